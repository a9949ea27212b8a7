# Windows programs: their resources (version record, manifest, icon) and the release archive (cpack -G ZIP
# in the build tree, or scripts/windows.sh --package).

set(TORVAK_VERSION4 ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0)
string(REPLACE "." "," TORVAK_VERSION_COMMAS ${TORVAK_VERSION4})
set(TORVAK_MANIFEST ${PROJECT_BINARY_DIR}/windows/torvak.manifest)
configure_file(${PROJECT_SOURCE_DIR}/data/windows/torvak.manifest ${TORVAK_MANIFEST} @ONLY)

# The application icon, rendered from its drawing in the sizes Windows picks from (small lists to the
# largest Explorer view): bitmaps, but the 256 px one PNG, as Windows' own icons are made (as a bitmap it
# alone would take 256 KiB). Made once, on first use.
set(TORVAK_ICON ${PROJECT_BINARY_DIR}/windows/torvak.ico)
set(TORVAK_ICON_SIZES 16 24 32 48 64 256)
function(torvak_windows_icon)
  if(TARGET torvak_windows_icon)
    return()
  endif()
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  find_program(ICOTOOL icotool REQUIRED)
  set(svg ${PROJECT_SOURCE_DIR}/data/icons/cz.torvak.Speedtest.svg)
  set(dir ${PROJECT_BINARY_DIR}/windows/icon)
  set(pngs)
  set(entries)
  foreach(px IN LISTS TORVAK_ICON_SIZES)
    set(png ${dir}/${px}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${RSVG_CONVERT} -w ${px} -h ${px} -o ${png} ${svg}
      DEPENDS ${svg}
      COMMENT "Rendering the ${px} px Windows icon")
    list(APPEND pngs ${png})
    if(px GREATER_EQUAL 256)
      list(APPEND entries --raw=${png})
    else()
      list(APPEND entries ${png})
    endif()
  endforeach()
  add_custom_command(OUTPUT ${TORVAK_ICON}
    COMMAND ${ICOTOOL} -c -o ${TORVAK_ICON} ${entries}
    DEPENDS ${pngs}
    COMMENT "Making the Windows icon")
  add_custom_target(torvak_windows_icon DEPENDS ${TORVAK_ICON})
endfunction()

# torvak_windows_resources(TARGET DESCRIPTION [ICON])
# Gives a program its version record (description in the user's language) and the manifest: per-monitor
# DPI awareness v2, system awareness on Windows versions before it, and the rights of the user. ICON adds
# the application icon as icon group 1: the first one, which Explorer shows for the file, and the one
# the window loads with MAKEINTRESOURCE(1).
function(torvak_windows_resources target description)
  cmake_parse_arguments(PARSE_ARGV 2 arg "ICON" "" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "torvak_windows_resources: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(TORVAK_TARGET ${target})
  set(TORVAK_DESCRIPTION ${description})
  set(TORVAK_ICON_RESOURCE "")
  set(depends ${TORVAK_MANIFEST})
  if(arg_ICON)
    torvak_windows_icon()
    set(TORVAK_ICON_RESOURCE "1 ICON \"${TORVAK_ICON}\"")
    list(APPEND depends ${TORVAK_ICON})
    add_dependencies(${target} torvak_windows_icon)
    set_target_properties(${target} PROPERTIES TORVAK_ICON_SIZES "${TORVAK_ICON_SIZES}")
  endif()
  set(rc ${PROJECT_BINARY_DIR}/windows/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/data/windows/torvak.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_target_properties(${target} PROPERTIES TORVAK_DESCRIPTION ${description})
  set_property(GLOBAL APPEND PROPERTY TORVAK_WINDOWS_PROGRAMS ${target})
  # windres reports no dependencies of its own. The property is set where the target lives, which may
  # be another directory than the caller's.
  set_property(SOURCE ${rc} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${depends})
endfunction()

# The window program loads WebView2Loader.dll from its own folder: the SDK's copy lies beside it in the
# build tree, so it starts from there too, and in the archive.
if(TARGET torvak-speedtest)
  if(NOT WEBVIEW2_LOADER_DLL)
    message(FATAL_ERROR "torvak-speedtest but no WEBVIEW2_LOADER_DLL: cmake/webview2.cmake is included "
      "in the top directory")
  endif()
  get_target_property(programDir torvak-speedtest RUNTIME_OUTPUT_DIRECTORY)
  if(NOT programDir)
    get_target_property(programDir torvak-speedtest BINARY_DIR)
  endif()
  add_custom_command(OUTPUT ${programDir}/WebView2Loader.dll
    COMMAND ${CMAKE_COMMAND} -E copy ${WEBVIEW2_LOADER_DLL} ${programDir}/WebView2Loader.dll
    DEPENDS ${WEBVIEW2_LOADER_DLL}
    COMMENT "Copying WebView2Loader.dll beside torvak-speedtest.exe")
  add_custom_target(torvak_webview2_loader DEPENDS ${programDir}/WebView2Loader.dll)
  add_dependencies(torvak-speedtest torvak_webview2_loader)
  install(FILES ${WEBVIEW2_LOADER_DLL} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT speedtest)
endif()

# The archive: the programs at its top, beside a short text on how to run them. Without the window, the
# text is the console program's part of it under the same title.
set(readme ${PROJECT_SOURCE_DIR}/data/windows/README.txt)
if(NOT TARGET torvak-speedtest)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
  file(READ ${readme} text)
  string(FIND "${text}" "\n" titleEnd)
  string(FIND "${text}" "\nPříkazový řádek: torvak-cli.exe\n" cliStart)
  if(cliStart LESS 0)
    message(FATAL_ERROR "data/windows/README.txt has no line \"Příkazový řádek: torvak-cli.exe\"")
  endif()
  string(SUBSTRING "${text}" 0 ${titleEnd} title)
  string(SUBSTRING "${text}" ${cliStart} -1 cliPart)
  set(readme ${PROJECT_BINARY_DIR}/windows/README.txt)
  file(WRITE ${readme} "${title}\n${cliPart}")
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME torvak-speedtest)
set(CPACK_PACKAGE_VENDOR TORVAK)
set(CPACK_PACKAGE_FILE_NAME torvak-speedtest-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Our programs without their symbols, half the size; the loader is installed as a file, as the SDK signed it.
set(CPACK_STRIP_FILES ON)
install(FILES ${readme} DESTINATION . COMPONENT cli)
include(CPack)
