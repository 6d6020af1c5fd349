// Paths shown in messages. A path is a byte string; the text shown keeps
// valid UTF-8 as it is and replaces each maximal invalid sequence by U+FFFD.
// Only messages use this form: files are always opened by their own bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace onnx_core {

std::string lossy_utf8(std::string_view bytes);
std::string display_path(const std::filesystem::path& path);

}  // namespace onnx_core
