// Where to look for the ONNX Runtime shared library, and the search itself.
//
// `explicit_path` is a library file named by the user (callers fill it from
// the environment variable ORT_DYLIB_PATH; an empty value counts as set);
// when present no directory is searched. Otherwise each directory is tried
// in order with the file names below, all names of one directory before the
// next directory. A file or its directory that is writable by group or
// others is never used: loading it would run code that other users can
// change. Reads the file system only; any thread.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

struct RuntimeSearch {
    std::optional<std::filesystem::path> explicit_path;
    std::vector<std::filesystem::path> directories;  // each at most once, in search order
};

// File names looked for in each directory, in this order (release 1.26.0,
// Linux x86-64).
inline constexpr std::array<std::string_view, 4> runtime_library_names = {
    "linux-x64/libonnxruntime.so",
    "linux-x64/libonnxruntime.so.1.26.0",
    "libonnxruntime.so",
    "libonnxruntime.so.1.26.0",
};

// The library file to use, as found (not made canonical).
[[nodiscard]] std::expected<std::filesystem::path, ModelRuntimeError> find_onnx_runtime_library(
    const RuntimeSearch& search);

}  // namespace onnx_core
