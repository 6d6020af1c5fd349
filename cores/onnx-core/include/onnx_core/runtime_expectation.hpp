// RuntimeExpectation: one exact ONNX Runtime library file, by its canonical
// path, its size in bytes (never 0) and the SHA-256 of its content (64
// lower-case hexadecimal characters). identify_runtime_library measures a
// file into one; it reads the whole file in 64 KiB pieces. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

struct RuntimeExpectation {
    std::filesystem::path path;
    std::string sha256;
    std::uint64_t bytes = 0;
};

// Same library: equal sizes, paths equal as paths (see same_path) and equal
// digest texts.
bool same_library(const RuntimeExpectation& a, const RuntimeExpectation& b);

// Canonical path, size and SHA-256 of the file, all taken from one open file.
[[nodiscard]] std::expected<RuntimeExpectation, ModelRuntimeError> identify_runtime_library(
    const std::filesystem::path& path);

}  // namespace onnx_core
