// The piano transcription run on given container bytes (the public run
// passes the embedded ones), and the reading of one model output.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "onnx_core/tensor.hpp"
#include "pitch_core/piano_transcription.hpp"

namespace pitch_core {

inline constexpr std::size_t piano_segment_samples = 160000;
inline constexpr std::size_t piano_segment_hop = 80000;
inline constexpr std::size_t piano_frame_samples = 160;
inline constexpr std::size_t piano_segment_frames = 1001;

// An empty container means the build carries no model.
[[nodiscard]] std::expected<std::vector<TranscribedNote>, TranscriptionError> run_piano_transcription_with(
    std::span<const std::byte> container, const pcm_core::AudioBuffer& audio,
    const onnx_core::RuntimeExpectation& runtime, const onnx_core::CancelToken& token,
    const TranscriptionProgress& progress, float onset_threshold);

// The values of the named output, in place: 1001 x 88 floats. `declared`
// are the session's outputs, in the order of `outputs`.
[[nodiscard]] std::expected<std::span<const float>, TranscriptionError> read_piano_output(
    std::span<const onnx_core::ValueInfo> declared, std::span<const onnx_core::Tensor> outputs,
    std::string_view name);

}  // namespace pitch_core
