/*
 * Keeps the parts of a spectrum that last over time and weakens those that spread over frequency,
 * such as clicks. For each bin in the band, a median over neighbouring frames is set against a
 * median over neighbouring bins, and their squares form a soft mask on the centre frame.
 * harmonic_persistence slides this over a whole list of spectra, with the window cut short at both
 * ends.
 */
#include "harmonic_persistence.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "chord_math.hpp"

namespace tonality_core::detail {
namespace {

constexpr std::size_t kTimeMedian = 2 * kPersistenceReach + 1;  // 7 frames
constexpr std::size_t kBinReach = 8;
constexpr std::size_t kBinMedian = 2 * kBinReach + 1;  // 17 bins
constexpr float kSmallestNormal = 1.1754944e-38F;

// Partly reorders the keys, so callers refill them for every bin. The count must be at least 1;
// for an even count the upper of the two middle values is taken, for example the third smallest of
// 4.
template <std::size_t N>
float median_of(std::array<std::int32_t, N>& keys, std::size_t count) {
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(keys.begin(), middle, keys.begin() + static_cast<std::ptrdiff_t>(count));
    return from_total_order_key(*middle);
}

}  // namespace

void harmonic_persistence_frame(std::span<const std::span<const float>> window, std::size_t centre, std::size_t lo,
                                std::size_t hi, std::span<float> out) {
    // Bins outside lo..hi stay 0, so the result holds nothing beyond the band.
    std::fill(out.begin(), out.end(), 0.0F);
    const std::span<const float> spectrum = window[centre];
    const std::size_t length = spectrum.size();
    if (length == 0) {
        return;
    }
    // hi is inclusive. The early return above keeps length - 1 from wrapping.
    const std::size_t last = std::min(hi, length - 1);
    std::array<std::int32_t, kTimeMedian> time_keys{};
    std::array<std::int32_t, kBinMedian> bin_keys{};
    const std::size_t frames = std::min(window.size(), kTimeMedian);
    for (std::size_t d = lo; d <= last; ++d) {
        for (std::size_t j = 0; j < frames; ++j) {
            // Each spectrum in the window must be at least as long as the centre one, as they are
            // all read at the same bin.
            time_keys[j] = total_order_key(window[j][d]);
        }
        const float h = median_of(time_keys, frames);
        const std::size_t from = d >= kBinReach ? d - kBinReach : 0;
        const std::size_t to = std::min(d + kBinReach + 1, length);
        for (std::size_t b = from; b < to; ++b) {
            bin_keys[b - from] = total_order_key(spectrum[b]);
        }
        const float p = median_of(bin_keys, to - from);
        const float h2 = h * h;
        const float den = h2 + p * p;
        // With h = 3 and p = 1 the bin keeps 9/10 of its value, with h = 1 and p = 3 only 1/10.
        // The floor makes a bin with both medians 0 come out as 0 instead of NaN.
        out[d] = spectrum[d] * h2 / (den > kSmallestNormal ? den : kSmallestNormal);
    }
}

std::vector<std::vector<float>> harmonic_persistence(std::span<const std::vector<float>> spectra, std::size_t lo,
                                                     std::size_t hi) {
    std::vector<std::vector<float>> filtered;
    filtered.reserve(spectra.size());
    std::vector<std::span<const float>> window;
    for (std::size_t i = 0; i < spectra.size(); ++i) {
        const std::size_t first = i >= kPersistenceReach ? i - kPersistenceReach : 0;
        const std::size_t end = std::min(i + kPersistenceReach + 1, spectra.size());
        // The window holds views of the caller's spectra, so no spectrum is copied.
        window.assign(spectra.begin() + static_cast<std::ptrdiff_t>(first),
                      spectra.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<float> out(spectra[i].size());
        // The centre is i - first and not a fixed 3, because the first frames have fewer
        // neighbours before them: frame 1 sits at index 1.
        harmonic_persistence_frame(window, i - first, lo, hi, out);
        filtered.push_back(std::move(out));
    }
    return filtered;
}

}  // namespace tonality_core::detail
