# Windows programs: their resources (version record, manifest) and the release archive of the console
# programs (cpack -G ZIP in the build tree, or scripts/windows.sh --package).

set(TORVAK_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," TORVAK_VERSION_COMMAS ${TORVAK_VERSION4})
set(TORVAK_MANIFEST ${PROJECT_BINARY_DIR}/windows/torvak.manifest)
configure_file(${PROJECT_SOURCE_DIR}/data/windows/torvak.manifest ${TORVAK_MANIFEST} @ONLY)

# Gives a program its version record (description in the user's language) and the manifest: per-monitor
# DPI awareness v2, system awareness on Windows versions before it, and the rights of the user.
function(torvak_windows_resources target description)
  set(TORVAK_TARGET ${target})
  set(TORVAK_DESCRIPTION ${description})
  set(rc ${PROJECT_BINARY_DIR}/windows/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/torvak.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_target_properties(${target} PROPERTIES TORVAK_DESCRIPTION ${description})
  set_property(GLOBAL APPEND PROPERTY TORVAK_WINDOWS_PROGRAMS ${target})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${TORVAK_MANIFEST})
endfunction()

# The archive: the programs at its top, beside a short text on how to run them.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME torvak-speedtest)
set(CPACK_PACKAGE_VENDOR TORVAK)
set(CPACK_PACKAGE_FILE_NAME torvak-speedtest-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
install(FILES ${PROJECT_SOURCE_DIR}/data/windows/README.txt DESTINATION . COMPONENT cli)
include(CPack)
