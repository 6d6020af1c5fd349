// WaveguideString: the plucked-string loop shared by the pluck, guitar and
// guitar string models. A delay line with a one-pole loss filter, a DC
// blocker whose corner follows the pitch, a first-order allpass for the
// fractional period and a loop gain that sets the decay time and keeps every
// partial from growing. It is excited by a burst of low-passed, mean-free
// noise through a pick-position comb, added on top of what the loop holds.
#pragma once

#include <cstdint>
#include <vector>

namespace synth_core {

class WaveguideString {
public:
    static constexpr std::uint32_t default_seed = 0x2F6E2B1D;

    // A string at rest tuned to min(rate/8, max(lowest, 220)) Hz. A seed of
    // 0 acts as default_seed; the rate becomes 48000 when not finite and is
    // clamped to 8000..384000; the lowest frequency is min(rate/8,
    // max(lowest, 5)), 20 when not finite.
    WaveguideString(std::uint32_t seed, float sample_rate, float lowest_frequency);

    // Derives the DC pole and gain, the whole delay, the allpass and the loop
    // gain from frequency, sample_rate, damping and decay_s.
    void tune();
    // Sets the pitch (limited to min_frequency..rate/8), tunes and adds a burst.
    void excite(float frequency, float amplitude, float brightness, float position);
    float next_sample();
    // Silence; the noise generator rewinds to the initial seed.
    void reset();
    // Sets both the current and the initial noise seed (0 becomes default_seed).
    void set_seed(std::uint32_t seed);

    void set_damping(float b) { damping = b; tune(); }
    void set_decay(float seconds) { decay_s = seconds; tune(); }

    std::vector<float> delay_line;
    std::vector<float> burst;
    std::uint64_t write_pos = 0;
    float sample_rate = 48000.0f;
    float min_frequency = 20.0f;
    float delay = 2.0f;
    float frequency = 220.0f;
    float decay_s = 2.5f;
    float damping = 0.21f;
    float loss_state = 0.0f;
    float dc_pole = 0.0f;
    float dc_gain = 1.0f;
    float dc_x1 = 0.0f;
    float dc_y1 = 0.0f;
    float allpass_coef = 0.0f;
    float ap_x1 = 0.0f;
    float ap_y1 = 0.0f;
    float loop_gain = 0.0f;
    float energy_coef = 0.0f;
    float energy = 0.0f;
    std::uint32_t noise_seed = default_seed;
    std::uint32_t initial_seed = default_seed;
};

}  // namespace synth_core
