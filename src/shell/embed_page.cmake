# Writes the page's bytes as a C++ array: cmake -DIN=index.html -DOUT=page_data.cpp -P embed_page.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(([^,]*,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\n#include \"shell/page.h\"\n\nnamespace torvak::shell {\n\nnamespace {\nconst char kPage[] = {\n${bytes}'\\0'};\n}  // namespace\n\nstd::string_view embeddedPage() {\n  return {kPage, ${size}};\n}\n\n}  // namespace torvak::shell\n")
file(RENAME "${OUT}.tmp" "${OUT}")
