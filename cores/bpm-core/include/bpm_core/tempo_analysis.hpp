// analyze_tempo: the tempo of one recording, chosen among the analysis
// package's tempogram candidates, an onset-interval estimate of the raw
// signal and the half and double of the package's tempo, with one
// half/double-time correction and a repaired beat grid. Tempi in BPM,
// times in seconds. Runs the whole track analysis on the caller's thread
// (and on helper threads when given workers); keeps nothing after it
// returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bpm_core/beat_grid.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace bpm_core {

struct TempoCandidate {
    std::string source;  // the family that produced it
    std::string method;  // the rule within the family
    float bpm = 0.0f;
    float score = 0.0f;  // 0..1, except the correction candidate (its confidence, unclamped)
    bool selected = false;
};

struct TempoAnalysis {
    BeatGrid grid;
    std::string source = "quorbel-dsp";
    std::vector<TempoCandidate> candidates;  // in the order of creation
    float bpm = 0.0f;
    float confidence = 0.0f;  // 0..1
};

// The failure of a tempo analysis; `message` is its display text, e.g.
// "cannot analyze tempo for empty audio".
struct TempoError {
    std::string message;
};

// The BPM range (minimum, maximum), both inclusive.
using BpmRange = std::pair<float, float>;

// What the adapter reads of the analysis package's result.
struct PackageCandidate {
    float bpm = 0.0f;
    float score = 0.0f;
    bool selected = false;
};

struct PackageTempo {
    float bpm = 0.0f;  // 0 when the package found none
    float confidence = 0.0f;
    std::vector<PackageCandidate> tempogram_candidates;
    std::vector<float> beat_times;  // seconds
    float grid_stability = 0.0f;
};

// The track analysis runs its independent stages on up to `workers`
// threads, the calling one among them; the result does not depend on it.
[[nodiscard]] std::expected<TempoAnalysis, TempoError> analyze_tempo(const pcm_core::AudioBuffer& audio,
                                                                     BpmRange range, unsigned workers = 1);

// The candidate list, the correction rule and the grid from the package's
// result and the onset-interval tempo (if any), over sample_count samples
// at sample_rate. analyze_tempo ends with it; it cannot fail.
TempoAnalysis select_tempo(const PackageTempo& package, std::optional<float> onset_bpm, BpmRange range,
                           std::uint64_t sample_count, std::uint32_t sample_rate);

// The "music-core-onset-interval" tempo of mono samples: the median spacing
// of RMS peaks (1024-sample frames every 512 samples), 40..240 BPM, or none.
[[nodiscard]] std::optional<float> onset_interval_bpm(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace bpm_core
