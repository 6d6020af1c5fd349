// run_btc_inference: the BTC chord model over one recording. The audio is
// converted to mono at 22,050 Hz and walked in windows of 10 s (220,500
// samples); each window runs the front end, pads the spectrogram frames
// past the window's real samples with a fixed value, runs the chord model
// and turns each valid frame's 170 logits into probabilities (a softmax),
// with the frame's start and end in seconds from the buffer's start.
//
// Allocates the resampled audio, one zero-filled window input of 220,500
// floats and one spectrogram copy per window, and the frame list. Runs on
// the caller's thread (the sessions use their own intra-op threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "pcm_core/audio_buffer.hpp"
#include "tonality_core/btc_chord_model.hpp"
#include "tonality_core/chord_analysis_error.hpp"
#include "tonality_core/posterior_frame.hpp"

namespace tonality_core {

inline constexpr std::uint32_t kBtcSampleRate = 22050;     // Hz, mono
inline constexpr std::size_t kBtcWindowSamples = 220500;   // 10 s
inline constexpr std::size_t kBtcWindowFrames = 108;       // frames per window
inline constexpr float kBtcFrameSeconds = 0.09259259F;     // 10 / 108 s
inline constexpr std::size_t kBtcCqtBins = 144;            // log-CQT bins per frame
inline constexpr float kBtcPadValue = -2.227988F;          // log-CQT of frames past the real samples

// The window's valid frames for n real samples (1..220,500): min(floor(
// ceil(n / 2) / 1024), 107) + 1, so 1..108.
std::size_t btc_valid_frames(std::size_t samples);

// The frames in time order. An empty buffer gives none, as does a last
// window of a single sample. Resampling failures are the resampler's own
// error; every other failure is a Model error beginning "BTC chord
// inference: " (the runtime's text of a failed run, "missing output {}",
// "invalid {} tensor shape or values", "output {} is not a float tensor").
// A failure discards the frames of earlier windows; the model stays usable.
[[nodiscard]] std::expected<std::vector<PosteriorFrame>, ChordAnalysisError> run_btc_inference(
    const BtcChordModel& model, const pcm_core::AudioBuffer& buffer);

}  // namespace tonality_core
