/*
 * Reduces one frame's spectrum to chroma, bass and a single-note flag. Peaks are picked from the
 * filtered and plain magnitudes together, reinforced, thinned by weight and count, then folded
 * into pitch classes from low to high. The fold relies on the ascending frequency order that the
 * thinning restores, and it changes the peaks' residuals as it goes.
 */
#include "frame_evidence.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "../chord_math.hpp"
#include "spectral_peak.hpp"
#include "spectrum_core/chroma.hpp"

namespace tonality_core::detail {
namespace {

constexpr std::size_t kMaxPeaks = 128;

// Starting at 0 with fmax skips NaN values and gives 0 for an empty span.
float largest(std::span<const float> values) {
    float m = 0.0F;
    for (const float v : values) {
        m = std::fmax(m, v);
    }
    return m;
}

// The 128 heaviest peaks, back in ascending frequency.
void keep_heaviest(std::vector<SpectralPeak>& peaks) {
    // Stable sorting keeps peaks of equal weight in their earlier order, so the cut at 128 is
    // repeatable.
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const SpectralPeak& a, const SpectralPeak& b) { return total_less(b.weight, a.weight); });
    if (peaks.size() > kMaxPeaks) {
        peaks.resize(kMaxPeaks);
    }
    std::stable_sort(peaks.begin(), peaks.end(),
                     [](const SpectralPeak& a, const SpectralPeak& b) { return total_less(a.freq, b.freq); });
}

}  // namespace

FrameEvidence frame_evidence(std::span<const float> filtered, std::span<const float> magnitudes, std::uint32_t rate,
                             std::size_t fft_size, float tuning) {
    FrameEvidence evidence;
    if (magnitudes.size() < 3 || filtered.size() != magnitudes.size() || rate == 0 || fft_size == 0) {
        return evidence;
    }
    const FrameQuantities q{static_cast<float>(rate) / static_cast<float>(fft_size), largest(magnitudes),
                            largest(filtered), tuning};
    PeakLists lists = pick_spectral_peaks(filtered, magnitudes, q);
    reinforce_harmonic_support(magnitudes, q, lists.pitched, lists.raw);

    float max_weight = 0.0F;
    for (const SpectralPeak& p : lists.pitched) {
        max_weight = std::fmax(max_weight, p.weight);
    }
    const float threshold = 0.025F * max_weight;
    // The negated test also drops a peak whose weight is NaN. With a largest weight of 2 the
    // threshold is 0.05; with 0, peaks of zero weight stay.
    std::erase_if(lists.pitched, [threshold](const SpectralPeak& p) { return !(p.weight >= threshold); });

    keep_heaviest(lists.pitched);
    keep_heaviest(lists.raw);
    keep_heaviest(lists.harmonic);

    evidence.single_note = is_single_note(lists.raw, q.max_spec) || is_single_note(lists.harmonic, q.max_harm);

    // Fold the peaks into pitch classes from the lowest up; a peak within 38
    // cents of harmonic h = 2..7 of a contributing lower peak loses
    // residual / h^2 of that peak's residual first.
    const float reference_hz = 440.0F * std::exp2(tuning / 1200.0F);
    spectrum_core::Chroma chroma{};
    std::vector<SpectralPeak>& peaks = lists.pitched;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const SpectralPeak& p = peaks[i];
        // A peak mostly explained by lower ones is skipped, and then takes nothing from higher
        // peaks either: at weight 1 a residual of 0.1 is too small, being under 0.12.
        if (p.residual < threshold || 0.12F * p.weight > p.residual) {
            continue;
        }
        chroma[pitch_class_of(12.0F * std::log2(p.freq / reference_hz) + 69.0F)] += p.residual;
        // Harmonics lie above their peak, so only later entries need a look. A 220 Hz peak with
        // residual 1 lowers a 440 Hz peak from 0.6 to 0.35, and that remainder is what counts when
        // its own turn comes.
        for (std::size_t j = i + 1; j < peaks.size(); ++j) {
            const float ratio = peaks[j].freq / p.freq;
            const float h = std::round(ratio);
            if (h >= 2.0F && h <= 7.0F &&
                std::fabs(1200.0F * std::log2(ratio / h)) < kHarmonicToleranceCents) {
                peaks[j].residual = std::fmax(peaks[j].residual - p.residual / (h * h), 0.0F);
            }
        }
    }
    evidence.chroma = spectrum_core::normalize_chroma(chroma);
    evidence.bass = spectrum_core::normalize_chroma(lists.bass);
    return evidence;
}

}  // namespace tonality_core::detail
