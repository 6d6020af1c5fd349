// Magnitude spectrogram of the analysis: one vector of f32 magnitudes per
// frame, bins 0..N/2 of an N-point transform (bin k at k x rate / N Hz),
// every frame of the length of the first. Operations take a read-only span
// of frames.
#pragma once

#include <span>
#include <vector>

namespace quorbel {

using Spectrogram = std::vector<std::vector<float>>;
using SpectrogramView = std::span<const std::vector<float>>;

}  // namespace quorbel
