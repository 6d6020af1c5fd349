/*
 * Turns a path's native bytes into printable text for messages.
 */
#include "display_path.hpp"

#include "text_core/utf8_text.hpp"

namespace onnx_core {

std::string display_path(const std::filesystem::path& path) { return text_core::printable_text(path.native()); }

}  // namespace onnx_core
