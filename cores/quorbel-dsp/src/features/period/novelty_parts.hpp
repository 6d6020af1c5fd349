// The parts of the novelty curves before their final normalisation, for a
// spectrogram taken in consecutive slices: a flux value per pair of
// consecutive frames of a slice and an energy per frame, so that slices
// that share their boundary frame give, joined, the values of the whole
// spectrogram. Frames must be at least two, of one length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorbel_dsp/analysis_error.hpp"
#include "quorbel_dsp/spectrogram.hpp"

namespace quorbel::detail {

// Maximum-filtered flux of the compressed bins [lo, hi) (the filter of
// r >= 1 bins clipped to the band), frames.size() - 1 values.
std::vector<float> compressed_flux_curve(SpectrogramView frames, std::size_t lo, std::size_t hi, std::size_t r);

// Per-frame sum over k in [lo, hi) of (k as weight when `weighted`) x X[k]^2.
std::vector<float> frame_energies(SpectrogramView frames, std::size_t lo, std::size_t hi, bool weighted);

// The triangular mel bands of mel_flux_novelty over frames of `bins` bins.
struct MelTap {
    std::size_t bin;
    float weight;
};
using MelBands = std::vector<std::vector<MelTap>>;
[[nodiscard]] std::expected<MelBands, AnalysisError> mel_bands_of(std::size_t bins, std::uint32_t sample_rate,
                                                                  std::size_t mel_bands, float fmin_hz, float fmax_hz);

// Maximum-filtered flux of the mel band values (filter of r >= 1 bands),
// frames.size() - 1 values.
std::vector<float> mel_flux_curve(SpectrogramView frames, const MelBands& bands, std::size_t r);

// The same curves from frames already compressed by compress_frame: the
// flux of the bins [lo, hi) and the flux of the mel band values.
void compress_frame(std::span<const float> frame, std::vector<float>& out);
std::vector<float> flux_of_compressed(SpectrogramView compressed, std::size_t lo, std::size_t hi, std::size_t r);
std::vector<float> mel_flux_of_compressed(SpectrogramView compressed, const MelBands& bands, std::size_t r);

// Scales a curve so its largest value is 1.0 (unless flat at zero).
void normalise_curve(std::vector<float>& curve);

}  // namespace quorbel::detail
