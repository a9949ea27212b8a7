# A manual page with the version filled in, gzipped reproducibly (no name, no time stamp):
#   cmake -DIN=page.1 -DOUT=page.1.gz -DVERSION=1.2.3 -P gzip_man.cmake
set(PROJECT_VERSION ${VERSION})
get_filename_component(name ${IN} NAME)
configure_file(${IN} ${OUT}.src/${name} @ONLY)
execute_process(COMMAND gzip -9n -c ${OUT}.src/${name} OUTPUT_FILE ${OUT}.tmp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed for ${IN}")
endif()
file(RENAME ${OUT}.tmp ${OUT})
