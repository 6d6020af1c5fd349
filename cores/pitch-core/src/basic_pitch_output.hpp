// Reading one output of a Basic Pitch window run into a frame list.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx_core/tensor.hpp"
#include "pitch_core/transcription_error.hpp"

namespace pitch_core {

// One output of a run together with its name.
struct NamedOutput {
    std::string name;
    const onnx_core::Tensor* tensor = nullptr;
};

// Appends rows 15 .. F-16 of every batch item of the named output ([B, F, 88]
// or [F, 88], F >= 31) to `destination`; AnalysisFailed with the output's
// name when it is missing or malformed.
[[nodiscard]] std::expected<void, TranscriptionError> decode_tensor_output(std::string_view name,
                                                                           std::span<const NamedOutput> outputs,
                                                                           std::vector<float>& destination);

}  // namespace pitch_core
