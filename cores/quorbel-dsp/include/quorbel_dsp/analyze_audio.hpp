// analyze_audio: the single entry of the track analysis. Runs, in order,
// normalisation, silence trimming, the energy-flux onsets, one shared STFT,
// the multi-detector onset vote, the legacy tempo, the tempogram with its
// multi-resolution escalation and percussive fallback, the BPM choice, beat
// tracking and the key stage, and fills a TrackAnalysis (times in seconds,
// tempi in BPM, processing time in milliseconds from a monotonic clock).
//
// Copies the samples into a working buffer; keeps nothing after it returns.
// Logs through the analysis logging facade and, only when the settings
// carry a debug_track_id, writes DEBUG reports to standard error. Runs on
// the caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/track_analysis.hpp"
#include "quorbel_dsp/track_analysis_settings.hpp"

namespace quorbel {

[[nodiscard]] std::expected<TrackAnalysis, AnalysisError> analyze_audio(std::span<const float> samples,
                                                                        std::uint32_t sample_rate,
                                                                        TrackAnalysisSettings settings);

}  // namespace quorbel
