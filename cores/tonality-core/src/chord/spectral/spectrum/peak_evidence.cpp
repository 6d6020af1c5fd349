/*
 * Reduces one frame's magnitude spectrum and its filtered copy to peak lists and a bass pitch
 * class. pick_spectral_peaks scans the bins upwards, so the lists come out in ascending frequency,
 * and harmonic_support needs that order for its binary search. reinforce_harmonic_support runs
 * afterwards, raising entries of the pitched list by the partials it finds in the raw list. Both
 * spectra are indexed by the same bin number.
 */
#include <algorithm>
#include <cmath>

#include "../chord_math.hpp"
#include "spectral_peak.hpp"

namespace tonality_core::detail {
namespace {

constexpr float kLowestPeakHz = 40.0F;
constexpr float kHighestPeakHz = 5500.0F;
constexpr float kHighestBassHz = 350.0F;
constexpr float kSqrt2 = 1.4142135F;
// -ln 4: the log-magnitude curvature a - 2b + c of a clean windowed peak.
constexpr float kCleanPeakCurvature = -1.3862944F;

// Median of a small window: element floor(count / 2) after an ascending
// sort in total order.
float window_median(std::span<const float> values) {
    // Nine slots fit the widest window is_clear_bass passes, four bins either side of the peak. An
    // even count takes the upper middle: six values give the fourth smallest.
    std::array<float, 9> buffer{};
    const std::size_t n = std::min(values.size(), buffer.size());
    std::copy_n(values.begin(), n, buffer.begin());
    std::sort(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), total_less);
    return buffer[n / 2];
}

// The largest filtered magnitude (>= 0) over the octave band around freq:
// bins min(floor(freq / sqrt2 / width), e) .. e - 1 with
// e = min(ceil(freq x sqrt2 / width) + 1, length).
float octave_band_max(std::span<const float> filtered, float freq, float bin_width) {
    const std::size_t upper = to_count(std::ceil(freq * kSqrt2 / bin_width));
    // Adding 1 to SIZE_MAX would wrap to 0 and leave the band empty, so that value is passed on as
    // it is and cut to the length.
    const std::size_t e = std::min(upper == SIZE_MAX ? upper : upper + 1, filtered.size());
    const std::size_t from = std::min(to_count(std::floor(freq / kSqrt2 / bin_width)), e);
    float m = 0.0F;
    for (std::size_t i = from; i < e; ++i) {
        m = std::fmax(m, filtered[i]);
    }
    return m;
}

bool is_clear_bass(std::span<const float> filtered, std::span<const float> magnitudes, std::size_t k, float freq,
                   const FrameQuantities& q) {
    const float m = magnitudes[k];
    const float hf = filtered[k];
    // The tests are written as negated conditions so that a NaN, for which every comparison is
    // false, rejects the peak.
    if (!(freq <= kHighestBassHz && m >= 0.003F * q.max_spec && m > kTiny && hf >= 0.1F * m)) {
        return false;
    }
    const float x = semitone_position(freq, q.tuning);
    if (!(std::fabs(x - std::round(x)) <= 0.3F)) {
        return false;
    }
    // Near bin 0 the window is cut instead of wrapping below zero: k = 2 gives bins 0 to 6.
    const std::size_t from = k >= 4 ? k - 4 : 0;
    const std::size_t to = std::min(k + 5, magnitudes.size());
    if (!(m >= 4.0F * window_median(magnitudes.subspan(from, to - from)))) {
        return false;
    }
    // The peak must stand above the geometric mean of its neighbours. Both exist only because the
    // caller keeps k within 1 .. length - 2.
    if (!(m >= 1.6F * std::sqrt(magnitudes[k - 1] * magnitudes[k + 1]))) {
        return false;
    }
    return hf >= 0.035F * octave_band_max(filtered, freq, q.bin_width);
}

// Best support of a harmonic near `target` Hz among the raw peaks: each
// peak within 38 cents scores its closeness (1 at the exact harmonic, 0 at
// 38 cents) times clamp(gain x weight / m0, 0, 1).
float harmonic_support(std::span<const SpectralPeak> raw, float target, float gain, float m0) {
    const float lower = target / kHarmonicTolerance;
    const float upper = target * kHarmonicTolerance;
    auto it = std::lower_bound(raw.begin(), raw.end(), lower,
                               [](const SpectralPeak& p, float f) { return p.freq < f; });
    float best = 0.0F;
    for (; it != raw.end() && it->freq <= upper; ++it) {
        // A partial 19 cents off scores 0.5. The lower bound of 0 absorbs rounding at the edge of
        // the tolerance.
        const float closeness =
            std::fmax(1.0F - std::fabs(1200.0F * std::log2(it->freq / target)) / kHarmonicToleranceCents, 0.0F);
        // With gain 4 a partial of weight m0 / 8 counts half, and one of m0 / 4 or more counts
        // fully. m0 must be positive, which the caller ensures with kTiny.
        best = std::fmax(best, closeness * clampf(gain * it->weight / m0, 0.0F, 1.0F));
    }
    return best;
}

}  // namespace

float semitone_position(float freq, float tuning) {
    return 12.0F * std::log2(freq / 440.0F) + 69.0F - tuning / 100.0F;
}

float tuning_closeness(float freq, float tuning) {
    const float x = semitone_position(freq, tuning);
    const float d = 4.0F * (x - std::round(x));
    return std::exp(-0.5F * (d * d));
}

PeakLists pick_spectral_peaks(std::span<const float> filtered, std::span<const float> magnitudes,
                              const FrameQuantities& q) {
    PeakLists lists;
    const std::size_t length = magnitudes.size();
    bool bass_found = false;
    // Written as k + 1 < length because length - 1 would wrap for an empty spectrum.
    for (std::size_t k = 1; k + 1 < length; ++k) {
        const float m = magnitudes[k];
        const float hf = filtered[k];
        // Strict on the left only, so two equal top bins give one peak, at the first of them.
        if (!(magnitudes[k - 1] < m && magnitudes[k + 1] <= m)) {
            continue;
        }
        // Vertex of the parabola through the log magnitudes of k-1, k, k+1.
        const float a = std::log(std::fmax(magnitudes[k - 1], 1e-12F));
        const float b = std::log(std::fmax(m, 1e-12F));
        const float c = std::log(std::fmax(magnitudes[k + 1], 1e-12F));
        const float den = a - 2.0F * b + c;
        // With a = -1, b = 0, c = -0.5 the shift is -0.25 / -1.5 = 0.17 bins towards the louder
        // side. The clamp to half a bin also keeps neighbouring peaks in order.
        const float delta = std::fabs(den) > 1e-8F ? clampf((a - c) * 0.5F / den, -0.5F, 0.5F) : 0.0F;
        const float freq = (static_cast<float>(k) + delta) * q.bin_width;
        if (!(freq >= kLowestPeakHz && freq <= kHighestPeakHz)) {
            continue;
        }
        if (m >= 0.025F * q.max_spec && m > kTiny) {
            lists.raw.push_back({freq, m, m});
        }
        if (hf > kTiny) {
            if (hf >= 0.025F * q.max_harm) {
                lists.harmonic.push_back({freq, hf, hf});
            }
            // A peak with half the clean curvature keeps 0.25 x 0.7 + 0.3 = 0.475 of its weight; a
            // flat one still keeps 0.3.
            const float sharpness = clampf(den / kCleanPeakCurvature, 0.0F, 1.0F);
            lists.pitched.push_back(
                {freq, tuning_closeness(freq, q.tuning) * (sharpness * sharpness * 0.7F + 0.3F) * hf, hf});
        }
        // The lowest qualifying peak is the bass.
        if (!bass_found && is_clear_bass(filtered, magnitudes, k, freq, q)) {
            lists.bass[pitch_class_of(semitone_position(freq, q.tuning))] = 1.0F;
            bass_found = true;
        }
    }
    return lists;
}

void reinforce_harmonic_support(std::span<const float> magnitudes, const FrameQuantities& q,
                                std::vector<SpectralPeak>& pitched, std::span<const SpectralPeak> raw) {
    for (SpectralPeak& peak : pitched) {
        const float f = peak.freq;
        const std::size_t bin = std::min(to_count(std::round(f / q.bin_width)), magnitudes.size() - 1);
        const float m0 = std::fmax(magnitudes[bin], kTiny);
        float s2 = 0.0F;
        float s3 = 0.0F;
        if (!raw.empty()) {
            s2 = std::fmin(harmonic_support(raw, 2.0F * f, 4.0F, m0), 1.0F);
            s3 = harmonic_support(raw, 3.0F * f, 9.0F, m0);
        }
        // Both harmonics are needed: with either one absent the support is 0 and only the factor
        // 0.3 remains, which cannot exceed the weight pick_spectral_peaks gave.
        const float support = std::fmin(s2, s3);
        const float raised = (support * 0.7F + 0.3F) * tuning_closeness(f, q.tuning) * peak.residual;
        peak.weight = std::fmax(peak.weight, raised);
        // The residual is overwritten only after raised has used it, so a second pass over the
        // same list would start from different values.
        peak.residual = peak.weight;
    }
}

}  // namespace tonality_core::detail
