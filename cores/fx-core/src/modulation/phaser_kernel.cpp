/*
 * Runs each sample through a chain of second-order all-pass stages whose shared frequency is swept
 * by a sine oscillator, then mixes the result with the input. The coefficients come from the phase
 * before process_with advances it, so they are computed first for every sample. A stereo pair
 * shares one computation when both kernels would get the same coefficients.
 */
#include "fx_core/modulation/phaser_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "filter_core/state_flush.hpp"
#include "fx_core/history/delay_buffer.hpp"
#include "kernel_values.hpp"

namespace fx_core {
PhaserKernel::PhaserKernel(std::uint64_t stages, float sample_rate_hz)
    : x1_(zeroed_f32_buffer(stages)),
      x2_(zeroed_f32_buffer(stages)),
      y1_(zeroed_f32_buffer(stages)),
      y2_(zeroed_f32_buffer(stages)),
      sample_rate_hz_(sample_rate_hz) {}

PhaserKernel::Sections PhaserKernel::sections() const {
    const float lfo = std::sin(phase_);
    // Depth narrows the sweep around its middle: depth 1 covers 200 to 2000 Hz, depth 0.5 covers
    // 650 to 1550 Hz, and depth 0 stays at 1100 Hz.
    const float sweep = (0.5f * lfo + 0.5f) * depth + 0.5f * (1.0f - depth);
    const float frequency = 200.0f + 1800.0f * sweep;
    const float w = kTwoPiF * frequency / sample_rate_hz_;
    const float alpha = 0.5f * std::sin(w);
    return {(1.0f - alpha) / (1.0f + alpha), -2.0f * std::cos(w) / (1.0f + alpha)};
}

// Compares the bits of everything sections() reads, so a match guarantees equal coefficients. An
// input added there must be added here too.
bool PhaserKernel::same_sections(const PhaserKernel& other) const {
    return std::bit_cast<std::uint32_t>(phase_) == std::bit_cast<std::uint32_t>(other.phase_) &&
           std::bit_cast<std::uint32_t>(depth) == std::bit_cast<std::uint32_t>(other.depth) &&
           std::bit_cast<std::uint32_t>(sample_rate_hz_) == std::bit_cast<std::uint32_t>(other.sample_rate_hz_);
}

float PhaserKernel::process_with(float input, Sections c) {
    using filter_core::flush_state;
    // A sample that is not finite counts as 0; at a dry/wet of 0 it is
    // passed on as it came. Every stored state passes the flush: the input
    // of the first stage and each stage's output (the next stage's input).
    const float clean = finite_or_zero(input);
    float x = flush_state(clean);
    for (std::size_t i = 0; i < x1_.size(); ++i) {
        // The all-pass form needs only two coefficients: b0 also weights y2, b1 also weights y1,
        // and x2 has weight 1.
        const float y = flush_state(c.b0 * (x - y2_[i]) + c.b1 * (x1_[i] - y1_[i]) + x2_[i]);
        x2_[i] = x1_[i];
        x1_[i] = x;
        y2_[i] = y1_[i];
        y1_[i] = y;
        x = y;
    }
    phase_ += kTwoPiF * rate_hz / sample_rate_hz_;
    // One subtraction is enough while rate_hz stays below the sample rate.
    if (phase_ > kTwoPiF) {
        phase_ -= kTwoPiF;
    }
    // Tested after the stages and phase have advanced, so raising the mix later finds current
    // state.
    if (dry_wet == 0.0f) {
        return input;
    }
    return (0.3f * feedback * clean + x) * dry_wet + (1.0f - dry_wet) * clean;
}

float PhaserKernel::process_sample(float input) { return process_with(input, sections()); }

StereoFrame PhaserKernel::process_pair(PhaserKernel& left, PhaserKernel& right, StereoFrame frame) {
    const Sections l = left.sections();
    const Sections r = left.same_sections(right) ? l : right.sections();
    return {left.process_with(frame.left, l), right.process_with(frame.right, r)};
}

// Restarts the sweep at phase 0 and keeps the settings.
void PhaserKernel::reset() {
    for (std::vector<float>* states : {&x1_, &x2_, &y1_, &y2_}) {
        std::fill(states->begin(), states->end(), 0.0f);
    }
    phase_ = 0.0f;
}

// Looks at stage memory only; the oscillator phase does not count, and a kernel with no stages is
// silent.
bool PhaserKernel::is_silent() const {
    for (const std::vector<float>* states : {&x1_, &x2_, &y1_, &y2_}) {
        for (const float v : *states) {
            if (v != 0.0f) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace fx_core
