// generate_beat_grid: the beat grid of a recording from its onset times
// (seconds, any order) and estimated tempo: lattice beats, Bayesian
// refinement of the windows whose tempo drifts (one beat per beat period
// where refined windows overlap), meter, downbeats and the grid stability.
// Times in seconds. Allocates its lists; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"

namespace quorbel {

struct BeatTrackingResult {
    std::vector<float> downbeats;   // ascending
    std::vector<float> beats;       // ascending
    std::vector<float> bar_starts;  // a copy of downbeats
    float stability = 0.0f;         // 0..1
    // The meter of the beat intervals (detect_time_signature), which
    // places the downbeats, and its confidence 0..1.
    TimeSignature time_signature = TimeSignature::FourFour;
    float time_signature_confidence = 0.0f;
};

// BPM outside (0, 300] (or NaN), no onsets or non-finite onsets fail with
// InvalidInput. The sample rate is not used by the tracking.
[[nodiscard]] std::expected<BeatTrackingResult, AnalysisError> generate_beat_grid(std::span<const float> onset_times,
                                                                                  std::uint32_t sample_rate, float bpm,
                                                                                  float bpm_confidence);

}  // namespace quorbel
