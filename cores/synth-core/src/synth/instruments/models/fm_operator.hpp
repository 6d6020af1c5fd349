// The FM voice's operator kernel: one operator over a chunk of samples, its
// phase modulated by the sum of up to three other operators' outputs. The
// scalar form is the rule; the 256-bit (AVX2) and 512-bit (AVX-512F) forms
// compute every lane with the scalar form's IEEE operations in its order
// (no contraction), so all three give the same bits. Nothing allocates; any
// thread.
#pragma once

#include <cmath>
#include <cstddef>

namespace synth_core::fm_kernels {

// sin(x) in 64-bit arithmetic to about 1e-12 for the arguments an operator
// forms (a phase plus a bounded modulation): reduced to [-pi, pi] (rounding
// by the 2^52 + 2^51 addition), folded to [-pi/2, pi/2], then the odd Taylor
// series to x^15 (error at most about 6e-12). Rounded to 32 bits it agrees
// with the library sine except at a few arguments in a million, where the
// two differ by one unit in the last place; it costs a fraction of it.
inline constexpr double sine_pi = 3.141592653589793;
inline constexpr double sine_two_pi = 6.283185307179586;
inline constexpr double sine_round_shift = 6755399441055744.0;
inline constexpr double sine_c3 = -1.0 / 6.0;
inline constexpr double sine_c5 = 1.0 / 120.0;
inline constexpr double sine_c7 = -1.0 / 5040.0;
inline constexpr double sine_c9 = 1.0 / 362880.0;
inline constexpr double sine_c11 = -1.0 / 39916800.0;
inline constexpr double sine_c13 = 1.0 / 6227020800.0;
inline constexpr double sine_c15 = -1.0 / 1307674368000.0;

inline double operator_sine(double x) {
    const double turns = (x * (1.0 / sine_two_pi) + sine_round_shift) - sine_round_shift;
    const double r = x - turns * sine_two_pi;
    const double a = std::abs(r);
    const double folded = std::copysign(a > sine_pi / 2 ? sine_pi - a : a, r);
    const double r2 = folded * folded;
    return folded *
           (1.0 +
            r2 * (sine_c3 +
                  r2 * (sine_c5 + r2 * (sine_c7 + r2 * (sine_c9 + r2 * (sine_c11 + r2 * (sine_c13 + r2 * sine_c15)))))));
}

// One operator's chunk. `modulators` lists the outputs routed into it, in
// operator order (at most three; the others are not read); `base` is 2 pi
// times the phase in turns, `level` the envelope, both per sample.
struct OperatorChunk {
    const float* modulators[3] = {nullptr, nullptr, nullptr};
    std::size_t modulator_count = 0;
    const double* base = nullptr;
    const float* level = nullptr;
    float gain = 0.0f;
    float* out = nullptr;
    std::size_t count = 0;
};

// Sample i of the chunk: the sum of the modulators (from +0, each added in
// turn) times 8 radians, plus the base, through the sine, times the
// envelope and the gain; a silent operator (envelope 0) gives +0.
inline float operator_sample(const OperatorChunk& c, std::size_t i) {
    float m = 0.0f;
    for (std::size_t j = 0; j < c.modulator_count; ++j) {
        m += c.modulators[j][i];
    }
    m *= 8.0f;
    const float e = c.level[i];
    const float v = static_cast<float>(operator_sine(static_cast<double>(m) + c.base[i])) * e * c.gain;
    return e == 0.0f ? 0.0f : v;
}

enum class KernelWidth : unsigned char { Scalar = 0, Wide256 = 1, Wide512 = 2 };

// The widest form the processor runs (Scalar while dsp_core's scalar form is
// forced).
KernelWidth processor_width();

// Samples 0 .. count-1 of the chunk in the given form (a form the processor
// lacks must not be asked for).
void render_operator(const OperatorChunk& chunk, KernelWidth width);

// The wide forms' whole steps (4 or 8 samples each) from sample 0; they
// return how many samples they wrote, the rest is render_operator's.
std::size_t render_operator_avx2(const OperatorChunk& chunk);
std::size_t render_operator_avx512(const OperatorChunk& chunk);

}  // namespace synth_core::fm_kernels
