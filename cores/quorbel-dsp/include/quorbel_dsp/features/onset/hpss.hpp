// Harmonic-percussive separation of a magnitude spectrogram by iterated
// median filtering (along time for the harmonic part, along frequency for
// the percussive part, half-width `margin`) with soft masks, at most 10
// iterations; harmonic + percussive equals the input in every cell. And the
// onsets of a percussive part: the rise of the frame energy, picked against
// a percentile. Separation keeps several copies of the spectrogram. Any
// thread.
#pragma once

#include <cstddef>
#include <expected>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

struct HpssParts {
    Spectrogram harmonic;
    Spectrogram percussive;
};

[[nodiscard]] std::expected<HpssParts, AnalysisError> separate_hpss(SpectrogramView frames, std::size_t margin);

// Ascending frame indices; frames may differ in length.
[[nodiscard]] std::expected<std::vector<std::size_t>, AnalysisError> detect_hpss_onsets(SpectrogramView frames,
                                                                                        float threshold_percentile);

}  // namespace quorbel
