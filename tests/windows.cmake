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

add_executable(unit_tests ${UNIT_SOURCES} test_main.cpp)
target_link_libraries(unit_tests PRIVATE torvak_test_support GTest::gmock ws2_32)
# The program the restart and replacement tests start, beside unit_tests.exe.
add_executable(record_start support/windows/record_start.cpp)
add_dependencies(unit_tests record_start)
# Listing the tests starts Wine, which takes seconds the first time.
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS unit)
