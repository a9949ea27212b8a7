# The Windows test build: the unit tests that do not depend on Linux, as one program run under Wine.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include(GoogleTest)

# Helpers of the unit tests (headers only: the support sources start processes and network namespaces).
add_library(torvak_test_support INTERFACE)
target_include_directories(torvak_test_support INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(torvak_test_support INTERFACE torvak_app GTest::gtest nlohmann_json::nlohmann_json)

file(GLOB_RECURSE UNIT_SOURCES CONFIGURE_DEPENDS unit/*_test.cpp)
# Linux only: glibc's private cs_CZ locale (LOCPATH) and the terminal renderers' memory streams.
list(FILTER UNIT_SOURCES EXCLUDE REGEX "/unit/(locale_test|cli/terminal_test)\\.cpp$")

# The certificate check needs TLS servers, which its own program gets from a fixture (below).
list(FILTER UNIT_SOURCES EXCLUDE REGEX "/unit/engine/detect/tls_check_windows_test\\.cpp$")

if(NOT TARGET torvak_cli)
  list(FILTER UNIT_SOURCES EXCLUDE REGEX "/unit/cli/")
endif()

add_executable(unit_tests ${UNIT_SOURCES})
# Alone in a unity build: a file-private constant has the adapter test's name.
set_source_files_properties(unit/engine/link/link_windows_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(unit_tests PRIVATE torvak_test_support torvak_test_main GTest::gmock ws2_32)
torvak_pch(unit_tests test)
# The command line's tests (cli/options_test.cpp) come with the terminal front end.
if(TARGET torvak_cli)
  target_link_libraries(unit_tests PRIVATE torvak_cli)
endif()
# The program the restart and replacement tests start, beside unit_tests.exe.
add_executable(record_start support/windows/record_start.cpp)
target_link_libraries(record_start PRIVATE torvak_core)
torvak_pch(record_start lib)
add_dependencies(unit_tests record_start)
# Listing the tests starts Wine, which takes seconds the first time.
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit)

# Loopback TLS servers with a throwaway CA, made on the build machine with openssl (Wine's SChannel is
# only the client here), for the certificate check's tests.
find_program(OPENSSL_PROGRAM openssl)
if(NOT OPENSSL_PROGRAM)
  message(STATUS "openssl not found: the certificate check's tests under Wine are left out")
else()
  set(TLS_FIXTURE_DIR ${PROJECT_BINARY_DIR}/tls-fixture)
  set(TLS_FIXTURE sh ${CMAKE_CURRENT_SOURCE_DIR}/support/tls_fixture.sh)
  add_test(NAME tls_servers_start COMMAND ${TLS_FIXTURE} start ${TLS_FIXTURE_DIR})
  add_test(NAME tls_servers_stop COMMAND ${TLS_FIXTURE} stop ${TLS_FIXTURE_DIR})
  set_tests_properties(tls_servers_start PROPERTIES FIXTURES_SETUP tls_servers LABELS unit)
  set_tests_properties(tls_servers_stop PROPERTIES FIXTURES_CLEANUP tls_servers LABELS unit)
  add_executable(tls_check_tests unit/engine/detect/tls_check_windows_test.cpp)
  target_link_libraries(tls_check_tests PRIVATE torvak_test_support torvak_test_main crypt32 ws2_32)
  torvak_pch(tls_check_tests test)
  # Wine shows the build machine's root folder as drive Z:. Each test adds the CA to the prefix's root
  # certificates and removes it again, so they take turns.
  gtest_discover_tests(tls_check_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit
    FIXTURES_REQUIRED tls_servers RESOURCE_LOCK wine_root_certificates
    ENVIRONMENT "TORVAK_TLS_FIXTURE=Z:${TLS_FIXTURE_DIR}/servers.txt")
endif()
