// TrackAnalysis: the result of one track analysis (tempo, key, beat grid,
// warnings, quality flags, metadata), with the quality flag AnalysisFlag.
// Times in seconds. Plain value owned by the caller; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorbel_dsp/features/beat_tracking/time_signature.hpp"
#include "quorbel_dsp/features/period/tempogram_candidate.hpp"
#include "quorbel_dsp/key.hpp"

namespace quorbel {

enum class AnalysisFlag : std::uint8_t { LowBpmConfidence = 0, WeakTonality = 1, LowGridStability = 2 };

struct BeatGrid {
    std::vector<float> beats;
    std::vector<float> downbeats;
    std::vector<float> bar_starts;
};

struct TrackAnalysis {
    float bpm = 0.0f;  // 0 when no estimate was found
    float bpm_confidence = 0.0f;
    Key key;  // C major when detection was skipped or failed
    float key_confidence = 0.0f;
    float key_clarity = 0.0f;
    BeatGrid beat_grid;
    float grid_stability = 0.0f;
    // The meter of the beat grid and its confidence; 4/4 with confidence 0
    // when beat tracking did not run or failed.
    TimeSignature time_signature = TimeSignature::FourFour;
    float time_signature_confidence = 0.0f;
    float duration_seconds = 0.0f;  // after trimming
    std::uint32_t sample_rate = 0;
    float processing_time_ms = 0.0f;
    std::string algorithm_version;
    std::vector<std::string> methods_used;
    float energy_flux_onsets_found = 0.0f;  // 1.0 when the energy-flux detector found an onset
    std::vector<AnalysisFlag> flags;
    std::vector<std::string> warnings;
    std::optional<std::vector<TempogramCandidate>> tempogram_candidates;
    std::optional<bool> multi_res_triggered;
    std::optional<bool> multi_res_used;
    std::optional<bool> percussive_triggered;
    std::optional<bool> percussive_used;
};

}  // namespace quorbel
