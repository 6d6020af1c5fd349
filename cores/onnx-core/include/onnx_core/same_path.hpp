// Equality of paths as paths: component by component, so that repeated
// separators, a trailing separator and "." components after the first do
// not matter ("/a//b/./c/" equals "/a/b/c"). Purely lexical: no file-system
// access, ".." is compared as written.
#pragma once

#include <filesystem>

namespace onnx_core {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace onnx_core
