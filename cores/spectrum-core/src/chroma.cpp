/*
 * Folds a magnitude spectrum onto the twelve pitch classes and measures how far its energy lies
 * from equal-tempered pitch. Both jobs walk the bins upward, turn each frequency into a fractional
 * MIDI number and weight it by the magnitude; the first keeps the rounded note, the second the
 * remainder. Bin 0 is skipped because the logarithm of 0 Hz is not finite.
 */
#include "spectrum_core/chroma.hpp"

#include <climits>
#include <cmath>

#include "float_ops.hpp"
#include "spectrum_core/spectral_measures.hpp"

namespace spectrum_core {
namespace {

// Float to a 32-bit integer, saturating at the ends and 0 for NaN.
std::int32_t saturate_to_i32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    // 2^31 is exact in a float while INT32_MAX is not, hence this bound; casting a value that
    // large would be undefined behaviour.
    if (x >= 2147483648.0f) {
        return INT32_MAX;
    }
    if (x <= -2147483648.0f) {
        return INT32_MIN;
    }
    return static_cast<std::int32_t>(x);
}

}  // namespace

Chroma normalize_chroma(const Chroma& bins) {
    float sum = 0.0f;
    for (float b : bins) {
        sum += b;
    }
    // Written as a negation so that a NaN sum also returns the bins undivided.
    if (!(sum > kSilenceFloor)) {
        return bins;
    }
    Chroma out;
    for (std::size_t i = 0; i < kPitchClassCount; ++i) {
        out[i] = bins[i] / sum;
    }
    return out;
}

Chroma chroma_from_spectrum(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size,
                            float min_hz, float max_hz) {
    Chroma bins{};
    if (sample_rate == 0 || magnitudes.empty() || fft_size == 0) {
        return bins;
    }
    for (std::size_t i = 1; i < magnitudes.size(); ++i) {
        const float f = detail::bin_frequency(i, sample_rate, fft_size);
        if (!(f >= min_hz && f <= max_hz)) {
            if (f > max_hz) {
                break;  // frequencies only grow from here
            }
            continue;
        }
        // std::round rounds halves away from zero.
        const std::int32_t midi = saturate_to_i32(std::round(detail::midi_of(f)));
        // % keeps the sign of midi, so 12 is added before the second %: midi -1 gives -1, 11, 11
        // (B), while 69 gives 9, 21, 9 (A).
        const std::int32_t pitch_class = ((midi % 12) + 12) % 12;
        bins[static_cast<std::size_t>(pitch_class)] += detail::max_of(magnitudes[i], 0.0f);
    }
    return normalize_chroma(bins);
}

Chroma frame_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate, std::size_t fft_size) {
    return chroma_from_spectrum(magnitudes, sample_rate, fft_size, 20.0f, 5000.0f);
}

TuningDeviation accumulate_chroma(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                  std::size_t fft_size) {
    if (sample_rate == 0 || magnitudes.empty() || fft_size == 0) {
        return {};
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (std::size_t i = 1; i < magnitudes.size(); ++i) {
        const float f = detail::bin_frequency(i, sample_rate, fft_size);
        if (f > 5000.0f) {
            break;
        }
        if (f < 50.0f) {
            continue;
        }
        const float m = detail::midi_of(f);
        // Stays within -50..50, since rounding moves m by at most half a semitone: 69.25 gives 25,
        // 69.75 gives -25.
        const float deviation = (m - std::round(m)) * 100.0f;
        const float weight = detail::max_of(magnitudes[i], 0.0f);
        weighted += weight * deviation;
        total += weight;
    }
    // Also keeps a zero total out of the division below.
    if (total <= kSilenceFloor) {
        return {};
    }
    // Weights 3 at 10 cents and 1 at -10 give 20 / 4 = 5. The clamp holds the range even if float
    // rounding in the sums pushes the mean just past an end.
    return TuningDeviation{true, detail::clamp_to(weighted / total, -50.0f, 50.0f)};
}

std::optional<float> estimate_frame_tuning(std::span<const float> magnitudes, std::uint32_t sample_rate,
                                           std::size_t fft_size) {
    const TuningDeviation deviation = accumulate_chroma(magnitudes, sample_rate, fft_size);
    // Keeps "nothing found" apart from a spectrum exactly in tune, which gives 0 cents.
    if (!deviation.found) {
        return std::nullopt;
    }
    return deviation.cents;
}

}  // namespace spectrum_core
