# The window's tests run against a stand-in WebView2Loader.dll (windows/fake_webview2/), as no WebView2
# runtime runs under Wine 8. It is built beside the test programs, where the window looks for its loader;
# a test program links its import library for the fake's own functions (fake_webview2.h), so the window
# and the test share one module. C, against the SDK header's C interfaces.
enable_language(C)

add_library(fake_webview2 SHARED windows/fake_webview2/fake_webview2.c windows/fake_webview2/fake_webview2.def)
set_target_properties(fake_webview2 PROPERTIES
  OUTPUT_NAME WebView2Loader
  PREFIX ""
  C_STANDARD 11
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
target_include_directories(fake_webview2 INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/windows/fake_webview2)
target_link_libraries(fake_webview2 PRIVATE torvak_webview2 ole32 user32 uuid)
# Only system DLLs beside it: libgcc is linked in, and the C code needs no winpthread.
target_link_options(fake_webview2 PRIVATE -static-libgcc)

# The window itself (torvak_shell) with App, under Wine on a display of its own, against the stand-in,
# each scale in a Wine prefix of its own (tests/windows/with_display.sh): every test at 100 %, the size
# rules again at 150 %. Closing a shown window takes Wine about 2 s on a display without a window manager.
add_executable(win_shell_tests windows/win_shell_test.cpp)
target_link_libraries(win_shell_tests PRIVATE torvak_shell torvak_test_support torvak_test_main GTest::gmock
  fake_webview2 uuid)
torvak_pch(win_shell_tests test)
set_target_properties(win_shell_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
set(filter96 *)
set(filter144 *Sized*:*Failure*)
foreach(dpi 96 144)
  add_test(NAME WindowsWindow.dpi${dpi} COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/windows/with_display.sh
    ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${PROJECT_BINARY_DIR}/wine-window-${dpi} ${dpi}
    $<TARGET_FILE:win_shell_tests> --gtest_filter=${filter${dpi}})
  set_tests_properties(WindowsWindow.dpi${dpi} PROPERTIES LABELS window TIMEOUT 300)
endforeach()
