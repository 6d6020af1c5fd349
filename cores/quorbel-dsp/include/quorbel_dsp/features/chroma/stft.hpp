// compute_stft: the magnitude spectrogram of mono f32 samples with a
// symmetric Hann window of frame_size samples (also the FFT size) and a hop
// of hop_size samples. Only whole frames: frame i covers samples
// [i x hop, i x hop + frame_size); fewer samples than one frame give no
// frames. Each frame holds the moduli of bins 0..frame_size/2 of the
// unnormalised DFT (bin k at k x rate / frame_size Hz). Allocates the
// result and one transform buffer per thread; the frames are shared out
// among up to `workers` threads (the calling one among them), which changes
// no value. Any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel {

// A hop of 0 or a frame size below 2 fails with InvalidInput; an FFT
// that cannot be planned or a spectrogram that does not fit in memory
// fails with ProcessingError.
[[nodiscard]] std::expected<Spectrogram, AnalysisError> compute_stft(std::span<const float> samples,
                                                                     std::size_t frame_size, std::size_t hop_size,
                                                                     unsigned workers = 1);

}  // namespace quorbel
