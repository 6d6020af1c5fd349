// Model files on disk: plain ONNX files and packed containers (see
// packed_model.hpp), told apart by content. A model may also be stored as
// its packed sibling, the path with ".lvmp" appended to the file name
// (model.onnx -> model.onnx.lvmp), which the lookup tries second.
//
// The identity of a model is the size and SHA-256 of its effective bytes:
// the restored bytes of a packed file, the content of a plain one, so both
// forms of one model have the same identity. Reentrant; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

struct ModelFileIdentity {
    std::uint64_t bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal characters
};

std::filesystem::path packed_model_sibling(const std::filesystem::path& path);

// The path itself when it is a regular file (links followed), else its
// packed sibling when that is one, else nothing.
std::optional<std::filesystem::path> resolve_model_path(const std::filesystem::path& path);

// True when the file begins with "LVMP" and version 1; false when it does
// not, is shorter, or cannot be read.
bool is_packed_model_file(const std::filesystem::path& path);

// The model bytes (unpacked when packed), or the message text: "ONNX model
// file was not found: {}", "failed to read ONNX model {}: {}" or one of
// unpack_packed_model's texts. Holds the whole file in memory.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> read_model_bytes(const std::filesystem::path& path);

// The identity of the model at the path. A plain file is hashed in 64 KiB
// reads without being held in memory; a packed one is unpacked in full.
// Every failure is Unavailable with its message.
[[nodiscard]] std::expected<ModelFileIdentity, ModelRuntimeError> read_verified_model(
    const std::filesystem::path& path);

}  // namespace onnx_core
