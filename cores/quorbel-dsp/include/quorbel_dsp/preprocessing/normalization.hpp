// Loudness normalisation of mono f32 samples in place: to a peak level, an
// RMS level or an integrated loudness (LUFS with a -70 LUFS absolute gate).
// Levels are dBFS (20 log10 of a magnitude). The peak and RMS methods
// allocate nothing; the loudness method allocates a filtered copy and the
// block list. A failed call leaves the samples unchanged. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

enum class NormalizationMethod : std::uint8_t { Peak = 0, RMS = 1, Loudness = 2 };

// "Peak", "RMS", "Loudness".
std::string_view debug_name(NormalizationMethod method);

struct NormalizationConfig {
    float target_loudness_lufs = 0.0f;  // target integrated loudness; also the base of the RMS target
    float max_headroom_db = 0.0f;       // distance below full scale a peak may reach
    NormalizationMethod method = NormalizationMethod::Peak;
};

struct NormalizationResult {
    std::optional<float> loudness_lufs;  // measured loudness, Loudness method only
    float peak_db = 0.0f;                // input peak, before any gain
    float rms_db = 0.0f;
    float gain_db = 0.0f;
};

[[nodiscard]] std::expected<NormalizationResult, AnalysisError> normalize(std::span<float> samples,
                                                                          const NormalizationConfig& config,
                                                                          float sample_rate);

// Scales so that the peak sits `headroom_db` below full scale, never above
// 1.0. Silent input (peak <= 1e-10) is left unchanged with -inf levels.
[[nodiscard]] std::expected<NormalizationResult, AnalysisError> normalize_peak(std::span<float> samples,
                                                                               float headroom_db);

}  // namespace quorbel
