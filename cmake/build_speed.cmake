# Build time: ccache when installed, precompiled headers for the third-party headers nearly every file
# includes, and unity builds of the test programs (bench/build_time.sh measures a cold build per stage).

# ccache. Its base directory is the source tree and the working directory is not hashed, so a clone in
# another folder hits the cache; the precompiled headers need the two sloppiness settings.
option(TORVAK_CCACHE "Compile through ccache when it is installed" ON)
if(TORVAK_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
      CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # Lets ccache see through a precompiled header in its preprocessor mode.
      add_compile_options(-fpch-preprocess)
    endif()
  endif()
endif()

# Precompiled headers: one per set of flags, made once and reused by every target of the set.
# CMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
set(TORVAK_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <utility> <vector>)
# torvak_pch(TARGET SET HEADER...): TARGET gets the set's header, made from HEADERs for the first target
# of the set and reused by the later ones (which must share its compiler flags).
function(torvak_pch target set)
  get_property(owner GLOBAL PROPERTY TORVAK_PCH_${set})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ARGN})
    set_property(GLOBAL PROPERTY TORVAK_PCH_${set} ${target})
  endif()
endfunction()

# Unity builds: each target compiles its sources in batches of eight, one compiler run per batch
# (CMAKE_UNITY_BUILD=OFF builds file by file). Names private to a file must then differ between the files
# of a target. The naming check still looks at every file on its own (scripts/naming_check.sh).
if(NOT DEFINED CMAKE_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
endif()
