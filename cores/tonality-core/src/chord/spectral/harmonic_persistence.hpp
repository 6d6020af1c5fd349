// Harmonic mask of the chord front end: keeps spectral lines that persist
// in time and suppresses broadband bursts. Each bin d of lo..hi becomes
//   s_i[d] x H^2 / (H^2 + P^2)
// with H the median of bin d over frames i-3..i+3 (a steady line) and P the
// median of spectrum i over bins d-8..d+8 (a broadband floor); other bins
// are 0. Medians are element floor(count / 2) in ascending total order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tonality_core::detail {

// Frames a filtered frame reads on each side of itself.
inline constexpr std::size_t kPersistenceReach = 3;

// The filtered spectrum of frame `centre` of a window of consecutive
// spectra (all of one length): window holds frames max(i - 3, 0) ..
// min(i + 4, n) - 1 of the full list in order, and centre is the position
// of frame i in it. out has the spectra's length.
void harmonic_persistence_frame(std::span<const std::span<const float>> window, std::size_t centre, std::size_t lo,
                                std::size_t hi, std::span<float> out);

// The filtered spectra of a whole list, one per spectrum, of the same shape.
std::vector<std::vector<float>> harmonic_persistence(std::span<const std::vector<float>> spectra, std::size_t lo,
                                                     std::size_t hi);

}  // namespace tonality_core::detail
