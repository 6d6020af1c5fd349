// A model read once for both checking and loading: the file is read whole in
// pieces of a given size (with the job's cancellation polled before every
// read), its identity is taken from exactly those bytes, and the session is
// then made from the same bytes in memory. No window exists in which the
// file could be replaced between being checked and being loaded.
//
// Memory: the file's bytes (for a packed file, the container, then the
// decoded and the restored model) are held by the caller; a session made
// from them takes its own copy inside the runtime, which while the session
// is being made holds about twice the model (its parsed copy and the
// weights). The peak is therefore about three times the model size; drop
// the bytes once the session is made. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <variant>
#include <vector>

#include "onnx_core/cancel_token.hpp"
#include "onnx_core/model_file.hpp"
#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

struct ModelReadOptions {
    std::size_t piece_bytes = 65536;       // bytes per read; at least 1
    const CancelToken* cancel = nullptr;  // polled before every read when given
};

struct VerifiedModel {
    std::filesystem::path path;  // the file read (the model or its packed sibling)
    bool packed = false;
    std::vector<std::byte> bytes;  // the effective model bytes
    ModelFileIdentity identity;    // of `bytes`
};

// The token was found set before a read; nothing was kept.
struct ModelReadCancelled {};
using ModelReadError = std::variant<ModelRuntimeError, ModelReadCancelled>;

// Failures are Unavailable with the texts of read_model_bytes ("ONNX model
// file was not found: {}", "failed to open ONNX model {}: {}", "failed to
// read ONNX model {}: {}", the unpacking texts).
[[nodiscard]] std::expected<VerifiedModel, ModelReadError> read_verified_model_bytes(
    const std::filesystem::path& path, const ModelReadOptions& options = {});

}  // namespace onnx_core
