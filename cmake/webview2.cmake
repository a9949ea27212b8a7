# The WebView2 SDK (the NuGet package Microsoft.Web.WebView2, unpacked): its headers and the x64 loader
# DLL that ships beside the window program. scripts/windows.sh fetches the pinned version into the build
# tree; WEBVIEW2_SDK_DIR may also name a package unpacked by hand. Without it the window is not built.
set(WEBVIEW2_SDK_DIR "" CACHE PATH "Unpacked Microsoft.Web.WebView2 package (holds build/native)")

set(TORVAK_WEBVIEW2 OFF)
if(WEBVIEW2_SDK_DIR)
  set(WEBVIEW2_INCLUDE ${WEBVIEW2_SDK_DIR}/build/native/include)
  set(WEBVIEW2_LOADER_DLL ${WEBVIEW2_SDK_DIR}/build/native/x64/WebView2Loader.dll)
  if(NOT EXISTS ${WEBVIEW2_INCLUDE}/WebView2.h OR NOT EXISTS ${WEBVIEW2_LOADER_DLL})
    message(FATAL_ERROR "WEBVIEW2_SDK_DIR=${WEBVIEW2_SDK_DIR} holds no build/native/include/WebView2.h and "
      "build/native/x64/WebView2Loader.dll")
  endif()
  # A system header: its MIDL pragmas would otherwise trip -Werror. It includes <EventToken.h>, which
  # mingw-w64 spells in lower case; our one-line header of that name bridges the two.
  add_library(torvak_webview2 INTERFACE)
  target_include_directories(torvak_webview2 SYSTEM INTERFACE ${WEBVIEW2_INCLUDE})
  target_include_directories(torvak_webview2 INTERFACE ${PROJECT_SOURCE_DIR}/src/shell/webview2_compat)
  set(TORVAK_WEBVIEW2 ON)
endif()
