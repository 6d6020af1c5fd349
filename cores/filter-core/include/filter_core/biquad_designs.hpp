// Second-order (biquad) coefficient designs after the audio-EQ cookbook:
// bell (peaking), low shelf, high shelf, low-pass and high-pass, designed in
// double precision, with single-precision twins for callers that keep f32
// coefficients. Pure functions; they never fail and never allocate.
//
// Every design sanitises its arguments in one order: a non-finite sample
// rate, frequency or q (or gain, for the bell and the shelves) gives the
// identity section; the rate is raised to 1 Hz; the frequency is held to
// [max(1e-6 x rate, 1e-4), 0.499 x rate] Hz; q to [1e-4, 1e4]; the gain to
// [-120, +120] dB. The shelves use the Q form (2 sqrt(A) alpha), no slope.
#pragma once

namespace filter_core {

// H(z) = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2), a0 normalised to 1.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    static constexpr BiquadCoefficients identity() { return {}; }
    friend bool operator==(const BiquadCoefficients&, const BiquadCoefficients&) = default;
};

struct BiquadCoefficientsF32 {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;

    friend bool operator==(const BiquadCoefficientsF32&, const BiquadCoefficientsF32&) = default;
};

BiquadCoefficients biquad_bell(double frequency_hz, double gain_db, double sample_rate_hz, double q);
BiquadCoefficients biquad_low_shelf(double frequency_hz, double gain_db, double sample_rate_hz, double q);
BiquadCoefficients biquad_high_shelf(double frequency_hz, double gain_db, double sample_rate_hz, double q);
BiquadCoefficients biquad_low_pass(double frequency_hz, double sample_rate_hz, double q);
BiquadCoefficients biquad_high_pass(double frequency_hz, double sample_rate_hz, double q);

// The twins widen to f64, design as above and narrow each coefficient.
// There is no f32 low-pass.
BiquadCoefficientsF32 biquad_bell_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q);
BiquadCoefficientsF32 biquad_low_shelf_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q);
BiquadCoefficientsF32 biquad_high_shelf_f32(float frequency_hz, float gain_db, float sample_rate_hz, float q);
BiquadCoefficientsF32 biquad_high_pass_f32(float frequency_hz, float sample_rate_hz, float q);

}  // namespace filter_core
