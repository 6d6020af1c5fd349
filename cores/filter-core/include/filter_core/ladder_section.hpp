// LadderSection: the four-stage transistor-ladder filter of the synthesizer's
// ladder nodes. Each stage is a trapezoidal one-pole low-pass whose input and
// output pass through f(v) = a tanh(v) + (1 - a) v, and the fourth stage
// feeds back negatively (gain k = 4 x resonance) to the input. The four
// implicit stage equations
//   F_i = y_i - s_i - G (f(in_i) - f(y_i)),  in_1 = x - k y4, in_i = y_(i-1),
// are solved together every sample: in closed form when a = 0, else by
// Newton's method (at most 16 steps, each with a backtracking line search of
// at most 8 halvings), seeded with the previous sample's outputs.
//
// Two precisions over one state: process_f32() (the fast solve, absolute
// tolerance (max |s_i| + 1) x 1e-10) and process() (the precise solve with
// fused residuals, cancellation-free tanh differences and a relative
// tolerance of 2^-46). Runaway values are clamped to +-1e6 and counted as
// faults; unconverged samples are counted. Set operations may run every
// sample (trigonometry and powers run only on change). Never allocates; one
// owner, one thread.
//
// Parameter sanitising (both forms): cutoff 1200 Hz when not finite, then
// 20 .. 0.45 x rate; resonance 0.2, then 0 .. 1.25; drive 0 dB, then
// -24 .. +36 dB; nonlinear amount 1, then 0 .. 1; compensation 0, then 0 .. 1.
#pragma once

#include <array>
#include <cstdint>

namespace filter_core {

struct LadderParameters {
    double cutoff_hz = 1200.0;
    double resonance = 0.20000000298023224;
    double drive_db = 0.0;
    double nonlinear_amount = 1.0;
    double compensation = 0.0;
};

struct LadderParametersF32 {
    float cutoff_hz = 1200.0f;
    float resonance = 0.2f;
    float drive_db = 0.0f;
    float nonlinear_amount = 1.0f;
    float compensation = 0.0f;
};

// Rows indexed by slope 6, 12, 18, 24 dB per octave.
template <class T>
struct LadderOutputsOf {
    std::array<T, 4> low_pass{};
    std::array<T, 4> high_pass{};
    T band_pass_12 = 0;
    T band_pass_24 = 0;
};
using LadderOutputs = LadderOutputsOf<double>;
using LadderOutputsF32 = LadderOutputsOf<float>;

enum class LadderPrecision : std::uint8_t { Single, Double };

class LadderSection {
public:
    // Rate 48000 Hz when not finite, else 8000 .. 1536000 Hz; parameters in
    // single precision: cutoff min(0.45 x rate, 1200) Hz, resonance 0.2,
    // drive 0 dB, amount 1, compensation 0.
    explicit LadderSection(float sample_rate_hz);

    void set_parameters(const LadderParameters& parameters);
    void set_parameters_f32(const LadderParametersF32& parameters);

    LadderOutputs process(double x);
    LadderOutputsF32 process_f32(float x);

    double sample_rate_hz() const { return sample_rate_hz_; }
    LadderPrecision precision() const { return precision_; }
    // The parameters last applied, in their double form (single-precision
    // ones widened).
    const LadderParameters& parameters() const { return stored_; }
    double g() const { return g_; }
    double k() const { return k_; }
    double input_gain() const { return input_gain_; }
    const std::array<double, 4>& states() const { return s_; }
    const std::array<double, 4>& stage_outputs() const { return y_; }

    // Diagnostics: the largest absolute residual of the last solve, its
    // Newton step count (0 .. 16), samples whose solve ended above the
    // tolerance and non-finite or out-of-range stage values met (both
    // saturating; they only grow).
    double last_residual() const { return last_residual_; }
    std::uint8_t last_iteration_count() const { return last_iterations_; }
    std::uint64_t unconverged_count() const { return unconverged_; }
    std::uint64_t fault_count() const { return faults_; }

private:
    template <class Model>
    void solve(const Model& model);
    void update_states(bool flush_tiny);
    void apply(const LadderParameters& sanitized, LadderPrecision precision);
    double sanitized_input(double x) const;
    LadderOutputs outputs(double x) const;

    LadderParameters stored_;  // single-precision values widened
    LadderPrecision precision_ = LadderPrecision::Single;
    double sample_rate_hz_;
    double g_ = 0.0;
    double k_ = 0.0;
    double input_gain_ = 1.0;
    std::array<double, 4> s_{};
    std::array<double, 4> y_{};
    double last_residual_ = 0.0;
    std::uint64_t unconverged_ = 0;
    std::uint64_t faults_ = 0;
    std::uint8_t last_iterations_ = 0;
};

// The slope interpolation of a low-pass (mode 0) or high-pass (mode 1) row:
// slope 24 dB per octave when not finite, held to 6 .. 24; 6, 12, 18 and 24
// return the row's entries exactly, slopes between blend the two neighbours.
double ladder_slope_gain(const LadderOutputs& outputs, std::uint8_t mode, double slope_db_per_octave);
float ladder_slope_gain_f32(const LadderOutputsF32& outputs, std::uint8_t mode, float slope_db_per_octave);

}  // namespace filter_core
