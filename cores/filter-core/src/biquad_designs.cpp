/*
 * Computes biquad coefficients for bell, shelf, low-pass and high-pass responses with the Audio EQ
 * Cookbook formulas. Each double-precision design takes its intermediate terms from
 * design_terms(), returns the identity filter if that rejects the arguments, and otherwise divides
 * its raw coefficients by a0 in normalised(). The single-precision forms run the same
 * double-precision designs and round just the finished result. Nothing here keeps state.
 */
#include "filter_core/biquad_designs.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

namespace filter_core {
namespace {

// The cookbook's intermediate values after sanitising.
struct DesignTerms {
    double cos_w0;
    // sin(w0) / (2 q); positive, because w0 stays strictly between 0 and pi.
    double alpha;
    double a;  // 10^(gain / 40)
};

// One non-finite argument rejects the whole design; finite values out of range are clamped
// instead.
std::optional<DesignTerms> design_terms(double frequency_hz, double gain_db, double sample_rate_hz, double q) {
    if (!std::isfinite(sample_rate_hz) || !std::isfinite(frequency_hz) || !std::isfinite(q) ||
        !std::isfinite(gain_db)) {
        return std::nullopt;
    }
    const double rate = std::max(sample_rate_hz, 1.0);
    double frequency = std::max(frequency_hz, std::max(1e-6 * rate, 1e-4));
    // Staying below half the rate keeps sin(w0), and so alpha, above zero, which the stability of
    // the poles rests on. At 48000 Hz the frequency is held to 0.048 .. 23952 Hz.
    frequency = std::min(frequency, 0.499 * rate);
    const double clamped_q = std::clamp(q, 1e-4, 1e4);
    const double gain = std::clamp(gain_db, -120.0, 120.0);
    const double w0 = 2.0 * std::numbers::pi * frequency / rate;
    return DesignTerms{std::cos(w0), std::sin(w0) / (2.0 * clamped_q), std::pow(10.0, gain / 40.0)};
}

// The result drops a0, which becomes 1. The a1 and a2 signs are those of the denominator, so a
// filter step subtracts their terms.
BiquadCoefficients normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

BiquadCoefficientsF32 narrowed(const BiquadCoefficients& c) {
    return {static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2), static_cast<float>(c.a1),
            static_cast<float>(c.a2)};
}

}  // namespace

// The gain at the centre is a squared: +12 dB gives a = 1.995 and a gain of 3.98. At 0 dB a is 1,
// numerator and denominator agree and the signal passes unchanged. Negating the gain swaps the
// two, so a cut exactly mirrors a boost.
BiquadCoefficients biquad_bell(double frequency_hz, double gain_db, double sample_rate_hz, double q) {
    const auto t = design_terms(frequency_hz, gain_db, sample_rate_hz, q);
    if (!t) {
        return BiquadCoefficients::identity();
    }
    return normalised(1.0 + t->alpha * t->a, -2.0 * t->cos_w0, 1.0 - t->alpha * t->a, 1.0 + t->alpha / t->a,
                      -2.0 * t->cos_w0, 1.0 - t->alpha / t->a);
}

// The gain is a squared at DC and 1 at half the sample rate: +6 dB gives a = 1.413 and a DC gain
// of 1.995.
BiquadCoefficients biquad_low_shelf(double frequency_hz, double gain_db, double sample_rate_hz, double q) {
    const auto t = design_terms(frequency_hz, gain_db, sample_rate_hz, q);
    if (!t) {
        return BiquadCoefficients::identity();
    }
    const double a = t->a;
    const double c = t->cos_w0;
    const double s = 2.0 * std::sqrt(a) * t->alpha;
    return normalised(a * ((a + 1.0) - (a - 1.0) * c + s), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - s), (a + 1.0) + (a - 1.0) * c + s,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - s);
}

// The low shelf mirrored in frequency: the cosine terms and the middle coefficients change sign,
// so the gain is 1 at DC and a squared at half the rate.
BiquadCoefficients biquad_high_shelf(double frequency_hz, double gain_db, double sample_rate_hz, double q) {
    const auto t = design_terms(frequency_hz, gain_db, sample_rate_hz, q);
    if (!t) {
        return BiquadCoefficients::identity();
    }
    const double a = t->a;
    const double c = t->cos_w0;
    const double s = 2.0 * std::sqrt(a) * t->alpha;
    return normalised(a * ((a + 1.0) + (a - 1.0) * c + s), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - s), (a + 1.0) - (a - 1.0) * c + s,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - s);
}

BiquadCoefficients biquad_low_pass(double frequency_hz, double sample_rate_hz, double q) {
    // The 0 dB gain just satisfies the finite check; the term a goes unused.
    const auto t = design_terms(frequency_hz, 0.0, sample_rate_hz, q);
    if (!t) {
        return BiquadCoefficients::identity();
    }
    const double c = t->cos_w0;
    // Numerator and denominator both sum to 2 (1 - c), so the gain at DC is 1.
    return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + t->alpha, -2.0 * c, 1.0 - t->alpha);
}

BiquadCoefficients biquad_high_pass(double frequency_hz, double sample_rate_hz, double q) {
    const auto t = design_terms(frequency_hz, 0.0, sample_rate_hz, q);
    if (!t) {
        return BiquadCoefficients::identity();
    }
    const double c = t->cos_w0;
    // The numerator sums to zero, which blocks DC, and the gain at half the rate is 1.
    return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + t->alpha, -2.0 * c, 1.0 - t->alpha);
}

BiquadCoefficientsF32 biquad_bell_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q) {
    return narrowed(biquad_bell(frequency_hz, gain_db, sample_rate_hz, q));
}

BiquadCoefficientsF32 biquad_low_shelf_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q) {
    return narrowed(biquad_low_shelf(frequency_hz, gain_db, sample_rate_hz, q));
}

BiquadCoefficientsF32 biquad_high_shelf_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q) {
    return narrowed(biquad_high_shelf(frequency_hz, gain_db, sample_rate_hz, q));
}

BiquadCoefficientsF32 biquad_high_pass_f32(float frequency_hz, float sample_rate_hz, float q) {
    return narrowed(biquad_high_pass(frequency_hz, sample_rate_hz, q));
}

}  // namespace filter_core
