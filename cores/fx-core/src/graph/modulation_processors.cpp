/*
 * Builds the stereo chorus and phaser processors and keeps their settings current. Each holds a
 * left and a right kernel that are given identical settings, plus the f32 values last applied. An
 * update narrows the incoming doubles to f32, compares them with that record and leaves the
 * kernels alone when nothing changed, which keeps a call on every frame cheap.
 */
#include "fx_core/graph/modulation_processors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// The span must hold at least N values. Narrowing comes before the comparison, so a change too
// small for f32 does not count as one.
template <std::size_t N>
std::array<float, N> as_f32(std::span<const double> values) {
    std::array<float, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = static_cast<float>(values[i]);
    }
    return out;
}

// Compares bit patterns, so an unchanged NaN counts as equal and does not reconfigure the kernels
// each time, while 0 and -0 count as different.
template <std::size_t N>
bool same_bits(const std::array<float, N>& a, const std::array<float, N>& b) {
    for (std::size_t i = 0; i < N; ++i) {
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return false;
        }
    }
    return true;
}

ChorusSettings chorus_settings(const std::array<float, 7>& p) {
    return {saturate_to_u64(p[0]), p[1], p[2], p[3], p[4], p[5], p[6]};
}

// Feedback stays short of unity in either direction, so 1.2 is applied as 0.95. The rate is taken
// as given.
void configure(PhaserKernel& kernel, const std::array<float, 4>& p) {
    kernel.rate_hz = p[0];
    kernel.depth = std::clamp(p[1], 0.0f, 1.0f);
    kernel.feedback = std::clamp(p[2], -0.95f, 0.95f);
    kernel.dry_wet = std::clamp(p[3], 0.0f, 1.0f);
}

}  // namespace

ChorusProcessor build_chorus_processor(std::uint64_t line_length, float sample_rate_hz,
                                       std::span<const double> values) {
    const std::array<float, 7> p = as_f32<7>(leading_values(values, 7, "chorus needs seven parameter values"));
    const ChorusSettings settings = chorus_settings(p);
    // Storing the values here makes a first update with the same ones return early.
    return {ChorusKernel(line_length, sample_rate_hz, settings), ChorusKernel(line_length, sample_rate_hz, settings),
            p};
}

void ChorusProcessor::update(std::span<const double> values) {
    const std::array<float, 7> p = as_f32<7>(leading_values(values, 7, "chorus needs seven parameter values"));
    if (same_bits(p, settings)) {
        return;
    }
    const ChorusSettings s = chorus_settings(p);
    left.apply_settings(s);
    right.apply_settings(s);
    settings = p;
}

PhaserProcessor build_phaser_processor(std::uint64_t stages, float sample_rate_hz, std::span<const double> values) {
    const std::array<float, 4> p = as_f32<4>(leading_values(values, 4, "phaser needs four parameter values"));
    PhaserProcessor processor{PhaserKernel(stages, sample_rate_hz), PhaserKernel(stages, sample_rate_hz), p, stages};
    // The constructors received only the stage count and rate, so both kernels need this before
    // use.
    configure(processor.left, processor.settings);
    configure(processor.right, processor.settings);
    return processor;
}

void PhaserProcessor::update(std::span<const double> values) {
    const std::array<float, 4> p = as_f32<4>(leading_values(values, 4, "phaser needs four parameter values"));
    if (same_bits(p, settings)) {
        return;
    }
    configure(left, p);
    configure(right, p);
    // Records the values before clamping, because the next comparison is made against unclamped
    // input.
    settings = p;
}

}  // namespace fx_core
