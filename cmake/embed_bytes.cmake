# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DNAME=name -P embed_bytes.cmake
# Writes a source file defining `const std::span<const std::uint8_t> NAME`
# over the input's bytes.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "#include <cstdint>\n#include <span>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr std::uint8_t ${NAME}_data[] = {\n${bytes}\n};\n}  // namespace\nextern const std::span<const std::uint8_t> ${NAME};\nconst std::span<const std::uint8_t> ${NAME}{${NAME}_data};\n}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
