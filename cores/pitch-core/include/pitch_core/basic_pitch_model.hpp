// Finding and opening the Basic Pitch ONNX model. The lookup reads the file
// system only and keeps no state; loading binds the ONNX Runtime and opens a
// session that belongs to the caller. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/session.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

struct ModelSearch {
    std::vector<std::filesystem::path> directories;  // search roots, in priority order
    std::optional<std::filesystem::path> explicit_path;  // a model file named outright, tried first
};

struct BasicPitchModelStatus {
    std::string runtime;   // "onnx"
    std::string model_id;  // "basic-pitch-onnx"
    std::string message;
    std::optional<std::filesystem::path> path;  // the file found
    bool ready = false;                         // a file was found
};

// SHA-256 (lower-case hex) of the model that scripts/setup produces.
std::string_view expected_basic_pitch_model_sha256();

// The explicit path, then under each root "models/basic-pitch-onnx/model.onnx",
// "models/basic-pitch-onnx/model.ort", "basic-pitch-onnx/model.onnx",
// "basic-pitch-onnx/model.ort": the first regular file with the extension
// onnx or ort (any ASCII case). The file found is hashed for the ready
// message, which quotes its SHA-256 when it is the model scripts/setup makes
// and says that it differs otherwise; a file that cannot be read still
// counts as found. Never fails.
BasicPitchModelStatus locate_basic_pitch_model(const ModelSearch& search);

// Intra-op threads for `processors` logical processors: half of them, at
// least 2, at most 6.
unsigned basic_pitch_thread_count(unsigned processors);

// Binds the runtime with the expectation, then opens the model with
// basic_pitch_thread_count of this process's processors (2 when unknown).
// Both failures are BackendUnavailable with the error's text.
[[nodiscard]] std::expected<onnx_core::Session, TranscriptionError> load_basic_pitch_model(
    const std::filesystem::path& model_path, const onnx_core::RuntimeExpectation& runtime);
// The same with the given intra-op thread count (0 counts as 1): one, when
// the caller runs the windows side by side itself.
[[nodiscard]] std::expected<onnx_core::Session, TranscriptionError> load_basic_pitch_model(
    const std::filesystem::path& model_path, const onnx_core::RuntimeExpectation& runtime,
    unsigned intra_op_threads);

}  // namespace pitch_core
