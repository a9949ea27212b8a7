# Writes a file's bytes as a C++ array behind a function of shell/page.h:
#   cmake -DIN=index.html -DOUT=page_data.cpp [-DFUNC=embeddedPage] -P embed_page.cmake
if(NOT FUNC)
  set(FUNC embeddedPage)
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#include \"shell/page.h\"\n\nnamespace torvak::shell {\n\nnamespace {\nconst char kData[] = {\n${bytes}'\\0'};\n}  // namespace\n\nstd::string_view ${FUNC}() {\n  return {kData, ${size}};\n}\n\n}  // namespace torvak::shell\n")
file(RENAME "${OUT}.tmp" "${OUT}")
