# The shipped Windows programs' resources, read back as Windows reads them.
add_executable(resource_check windows/resource_check.cpp)
target_link_libraries(resource_check PRIVATE torvak_core version)
foreach(program IN LISTS TORVAK_WINDOWS_PROGRAMS)
  get_target_property(description ${program} TORVAK_DESCRIPTION)
  get_target_property(iconSizes ${program} TORVAK_ICON_SIZES)
  if(NOT iconSizes)
    set(iconSizes "")
  endif()
  list(JOIN iconSizes " " iconSizes)
  set(expected ${PROJECT_BINARY_DIR}/windows/${program}.expected)
  file(WRITE ${expected} "${PROJECT_VERSION}\n${description}\n${iconSizes}\n")
  add_test(NAME WindowsResources.${program} COMMAND resource_check $<TARGET_FILE:${program}> ${expected})
  set_tests_properties(WindowsResources.${program} PROPERTIES LABELS unit)
endforeach()

# The release archive, unpacked and run. With the window: the SDK's loader, which it must hold, and the
# tests' stand-in loader (fake_webview2, whichever file defines it), which the window program is run with.
if(TARGET torvak-cli)
  set(windowArgs)
  if(TARGET torvak-speedtest)
    set(windowArgs ${WEBVIEW2_LOADER_DLL}
      $<$<TARGET_EXISTS:fake_webview2>:${PROJECT_BINARY_DIR}/tests/WebView2Loader.dll>)
  endif()
  add_test(NAME WindowsArchive COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_windows_archive.sh
    ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh
    ${PROJECT_BINARY_DIR}/wine ${windowArgs})
  set_tests_properties(WindowsArchive PROPERTIES LABELS package TIMEOUT 300)
endif()
