# The shipped Windows programs' resources, read back as Windows reads them.
add_executable(resource_check windows/resource_check.cpp)
target_link_libraries(resource_check PRIVATE torvak_core version)
foreach(program IN LISTS TORVAK_WINDOWS_PROGRAMS)
  get_target_property(description ${program} TORVAK_DESCRIPTION)
  set(expected ${PROJECT_BINARY_DIR}/windows/${program}.expected)
  file(WRITE ${expected} "${PROJECT_VERSION}\n${description}\n")
  add_test(NAME WindowsResources.${program} COMMAND resource_check $<TARGET_FILE:${program}> ${expected})
  set_tests_properties(WindowsResources.${program} PROPERTIES LABELS unit)
endforeach()

# The release archive of the console programs, unpacked and run.
if(TARGET torvak-cli)
  add_test(NAME WindowsArchive COMMAND ${PROJECT_SOURCE_DIR}/tests/package/check_windows_archive.sh
    ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/cmake/wine-run.sh ${PROJECT_BINARY_DIR}/wine)
  set_tests_properties(WindowsArchive PROPERTIES LABELS package TIMEOUT 300)
endif()
