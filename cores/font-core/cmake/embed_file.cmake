# cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DFUNCTION=<name> -P embed_file.cmake
# Writes a C++ source that defines font_core::<name>() returning the bytes
# of INPUT as a span over a static array (named after the function, so that
# the generated sources can share one translation unit).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.part"
"// Generated from ${INPUT} by embed_file.cmake; do not edit.\n"
"#include <cstdint>\n#include <span>\n\nnamespace font_core {\nnamespace {\n"
"alignas(16) const std::uint8_t ${FUNCTION}_bytes[${byte_count}] = {\n${body}\n};\n}  // namespace\n\n"
"std::span<const std::uint8_t> ${FUNCTION}() { return ${FUNCTION}_bytes; }\n\n}  // namespace font_core\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
