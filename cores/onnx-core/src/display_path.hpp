// Paths shown in messages. A path is a byte string; the text shown keeps
// valid UTF-8 as it is, replaces each maximal invalid sequence by U+FFFD and
// escapes control characters ("\x1b"). Only messages use this form: files
// are always opened by their own bytes.
#pragma once

#include <filesystem>
#include <string>

namespace onnx_core {

std::string display_path(const std::filesystem::path& path);

}  // namespace onnx_core
