// Onset consensus: the onset lists of the four detectors (sample
// positions) are clustered by a time tolerance; each cluster gives one
// candidate with its mean position, a confidence from the weights of its
// members and the number of distinct detectors in it. Best first. Any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

// The four detectors' lists, need not be sorted; index 0..3 in this order.
struct OnsetConsensus {
    std::vector<std::size_t> energy_flux;
    std::vector<std::size_t> spectral_flux;
    std::vector<std::size_t> hfc;
    std::vector<std::size_t> hpss;
};

struct OnsetCandidate {
    std::size_t position = 0;        // integer mean of the members' positions, samples
    float time_seconds = 0.0f;       // position / sample rate
    float confidence = 0.0f;         // 0..1
    std::uint32_t method_count = 0;  // distinct detectors among the members, 1..4
};

// Weights in the order energy flux, spectral flux, HFC, HPSS, each >= 0.
// Sorted by confidence, highest first (stable: ties keep position order).
[[nodiscard]] std::expected<std::vector<OnsetCandidate>, AnalysisError> vote_onsets(OnsetConsensus onsets,
                                                                                    const std::array<float, 4>& weights,
                                                                                    std::uint32_t tolerance_ms,
                                                                                    std::uint32_t sample_rate);

}  // namespace quorbel
