// The key stage of a track analysis: the key spectrogram (its own STFT or
// the shared one), at most one conditioner, optional log-frequency and
// tuning steps, chroma, sharpening, median smoothing, edge trim, frame
// weights and one of four key detection modes, among them a sliding-window
// vote weighted by each window's key clarity. Degrades to C major with
// confidence and clarity 0 on its own failures (logged at warn level).
//
// Memory: frames are streamed from the STFT through the conditioner into
// the chroma, holding only the conditioner's moving window (about 25 frames
// at the defaults) instead of whole spectrograms; only the HPSS mask, which
// is off by default, holds its spectrogram. With tuning estimation the
// frames are streamed twice. Writes a DEBUG report to standard error when
// the settings carry a track id. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/key.hpp"
#include "quorbel_dsp/spectrogram.hpp"
#include "quorbel_dsp/track_analysis_settings.hpp"

namespace quorbel {

struct KeyStageResult {
    Key key;
    float confidence = 0.0f;
    float clarity = 0.0f;
};

// `shared` is the analysis spectrogram (frame_size, hop_size of the
// settings); `beat_times` the tracked beats (seconds, possibly empty).
// Fails only when the detector of a voting window fails, or with
// ProcessingError when its working memory cannot be had.
[[nodiscard]] std::expected<KeyStageResult, AnalysisError> run_key_stage(std::span<const float> samples,
                                                                         std::uint32_t sample_rate,
                                                                         SpectrogramView shared,
                                                                         std::span<const float> beat_times,
                                                                         const TrackAnalysisSettings& settings);

}  // namespace quorbel
