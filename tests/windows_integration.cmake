# The Windows integration tests: the engine, App and torvak-cli.exe under Wine against a native
# torvak-server on loopback. Each test program runs through tests/windows/with_native_server.sh, which
# starts a server of its own beside it; the test fixture (tests/windows/server_fixture_windows.cpp) finds
# it there and drives its control API through WinHTTP. The test sources that do not depend on Linux are
# the native ones.
set(TORVAK_NATIVE_SERVER ${PROJECT_SOURCE_DIR}/build/server/torvak-server CACHE FILEPATH
  "torvak-server built for this machine, for the Windows integration tests")
if(NOT EXISTS ${TORVAK_NATIVE_SERVER})
  message(WARNING "No native torvak-server at ${TORVAK_NATIVE_SERVER}: the integration tests will fail "
    "until it is built (ninja -C build torvak-server) or TORVAK_NATIVE_SERVER names another one")
endif()

add_library(torvak_test_server_windows STATIC windows/server_fixture_windows.cpp windows/process_windows.cpp
  support/server_control.cpp)
target_link_libraries(torvak_test_server_windows PUBLIC torvak_test_support)
torvak_pch(torvak_test_server_windows test)

add_executable(torvak-cli-short integration/cli_short_main.cpp)
target_include_directories(torvak-cli-short PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(torvak-cli-short PRIVATE torvak_cli)
torvak_pch(torvak-cli-short lib)

add_executable(integration_tests
  integration/measure_test.cpp
  integration/run_test.cpp
  integration/telemetry_test.cpp
  integration/wire_headers_test.cpp
  integration/cli_test.cpp
  windows/cli_short_test.cpp)
# No precompiled header: the header below must come first. In a unity build its sources are one compiler
# run anyway.
target_link_libraries(integration_tests PRIVATE torvak_test_server_windows torvak_test_main GTest::gmock)
# Alone in a unity build: its own command-line helper has the name of the CLI tests' one.
set_source_files_properties(windows/cli_short_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_compile_options(integration_tests PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/posix_compat.h)
target_compile_definitions(integration_tests PRIVATE
  TORVAK_CLI_PATH="$<TARGET_FILE:torvak-cli>" TORVAK_CLI_SHORT_PATH="$<TARGET_FILE:torvak-cli-short>")
add_dependencies(integration_tests torvak-cli torvak-cli-short)
set_target_properties(integration_tests PROPERTIES CROSSCOMPILING_EMULATOR
  "${CMAKE_CURRENT_SOURCE_DIR}/windows/with_native_server.sh;${TORVAK_NATIVE_SERVER};${PROJECT_SOURCE_DIR}/cmake/wine-run.sh;${PROJECT_BINARY_DIR}/wine")
# The full-length run of torvak-cli is for the native build and for hand runs (TORVAK_SHORT_ONLY).
# Left out here:
# - Cli.CtrlCAbortsWith130, Cli.CtrlCBetweenRepeatedTestsEndsTheRun: a Windows program under Wine cannot
#   send a console event to another (Wine delivers Ctrl-C as SIGINT from outside); cli_ctrl_c below does
#   that from the shell.
# - MeasureTest.PingSkipsAFailedSampleAndCountsErrorStatuses: WinHTTP (Wine's at least) does not send a
#   request again when the kept-alive connection it reused turns out closed, as libcurl does, so such a
#   sample counts as failed.
# - MeasureTest.ResetMidBodyKeepsWhatArrived: Wine's WinHTTP reads a body slowly and reports the reset
#   without the bytes still waiting in the socket (most runs on an idle machine), so nothing arrived.
gtest_discover_tests(integration_tests DISCOVERY_TIMEOUT 120 PROPERTIES LABELS integration TIMEOUT 300
  ENVIRONMENT TORVAK_SHORT_ONLY=1
  TEST_FILTER
  "-Cli.CtrlCAbortsWith130:Cli.CtrlCBetweenRepeatedTestsEndsTheRun:MeasureTest.PingSkipsAFailedSampleAndCountsErrorStatuses:MeasureTest.ResetMidBodyKeepsWhatArrived")

# Ctrl-C in torvak-cli.exe: the signal Wine turns into the console's Ctrl-C event, during the download.
add_test(NAME cli_ctrl_c COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/with_native_server.sh ${TORVAK_NATIVE_SERVER}
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/cli_ctrl_c.sh ${PROJECT_BINARY_DIR}/wine $<TARGET_FILE:torvak-cli>)
set_tests_properties(cli_ctrl_c PROPERTIES LABELS integration TIMEOUT 300)
