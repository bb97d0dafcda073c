# cmake -DIN=<file> -DOUT=<source> (-DINDEX=<n> | -DNAMESPACE=<ns> -DFUNCTION=<name>)
#       -P embed_file.cmake
# Writes a C++ source holding the bytes of IN and the function that gives them:
# corvane::http_server::generated::docs_asset_<n>() by default, else <ns>::<name>().
if(NOT DEFINED NAMESPACE)
  set(NAMESPACE "corvane::http_server::generated")
  set(FUNCTION "docs_asset_${INDEX}")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Sixty-four bytes per line keep the generated file readable for tools that read it by line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){64})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace {\n"
  "alignas(16) const unsigned char bytes[${size} + 1] = {\n${bytes}0x00};\n"
  "}  // namespace\n"
  "std::string_view ${FUNCTION}() {\n"
  "  return {reinterpret_cast<const char*>(bytes), ${size}};\n"
  "}\n"
  "}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
