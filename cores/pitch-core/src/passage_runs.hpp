// The pieces of piano passage detection below the public call: the layout
// of the classifier runs, the gap fill after smoothing, and the detection on
// given model bytes (the public call passes the embedded ones).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "pitch_core/piano_passages.hpp"

namespace pitch_core {

// One classifier run: `frames` frames starting at sample `start`, fed
// `length` = frames x 7,680 + 7,920 samples (audio, then zeros).
struct PassageRun {
    std::size_t start = 0;
    std::size_t frames = 0;
    std::size_t length = 0;
};

// Runs of at most 16 frames covering d samples, every 122,880 samples.
std::vector<PassageRun> plan_passage_runs(std::size_t samples);

// Sets entry k (1 <= k <= M - 2, in increasing order) when entries k - 1 and
// k + 1 are set.
void fill_passage_gaps(PassageMask& mask);

// An empty model means the build carries no classifier.
[[nodiscard]] std::expected<PassageMask, TranscriptionError> detect_piano_passages_with(
    std::span<const std::byte> model, const pcm_core::AudioBuffer& audio,
    const onnx_core::RuntimeExpectation& runtime, const onnx_core::CancelToken& token);

}  // namespace pitch_core
