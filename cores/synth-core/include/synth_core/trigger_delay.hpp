// TriggerDelayBank: up to 32 channels that answer a trigger with a pulse
// after a delay, both latched in whole samples when the trigger arrives.
// Times are converted exactly: time x rate is formed as a 256-bit fixed-point
// number (160 fractional bits) from the binary32 values and rounded up to
// whole samples, so delays of many minutes at high rates are exact to the
// sample. No allocation; the bank belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace synth_core {

// A trigger, gate or clock input: live when connected and finite. The wide
// kernels read binary64 values.
template <class T>
struct BasicTriggerInput {
    bool connected = false;
    T value = 0;
};
using TriggerInput = BasicTriggerInput<float>;
using WideTriggerInput = BasicTriggerInput<double>;

// A latch with a threshold and a hysteresis width (thresholds clamped to
// [-16, 16], non-finite 0.5; widths to [0, 32], non-finite 0): a clear latch
// sets at value >= threshold + width / 2 (a rising edge), a set latch clears
// below threshold - width / 2 (a falling edge). An input that is not live
// clears the latch without an edge.
struct TriggerEdge {
    bool rising = false;
    bool falling = false;
    bool high = false;
};
// The comparisons are made in the input's precision.
TriggerEdge update_trigger_latch(bool& latch, TriggerInput input, float threshold, float width);
TriggerEdge update_trigger_latch(bool& latch, WideTriggerInput input, float threshold, float width);

// An exact fixed-point number: 96 integer and 160 fractional bits in two
// halves.
struct FixedPoint256 {
    unsigned __int128 hi = 0;
    unsigned __int128 lo = 0;
    friend constexpr bool operator==(const FixedPoint256&, const FixedPoint256&) = default;
};

// a x b exactly, from the binary32 values' significands and exponents; both
// must be finite and not negative, and a scaled exponent outside the 256-bit
// range stops the program.
FixedPoint256 exact_product(float a, float b);

struct TriggerDelayControls {
    float delay_ms = 0.0f;   // [0, 60000], non-finite 0
    float pulse_ms = 10.0f;  // [0, 60000], non-finite 0
    float threshold = 0.5f;
    float width = 0.0f;
    float level = 1.0f;  // [-16, 16], non-finite 1
    std::uint8_t busy_mode = 1;  // 0 ignore, 1 restart, 2 extend
};

// Per channel: the trigger pair and the delay and pulse offsets in ms.
struct TriggerDelayChannelInput {
    TriggerInput trigger;
    float delay_offset_ms = 0.0f;
    float pulse_offset_ms = 0.0f;
};

enum class TriggerCoupling : std::uint8_t { Independent = 0, Parallel = 1, Series = 2 };

struct TriggerDelayOutputs {
    std::array<float, 32> level{};
    std::array<bool, 32> pulse_active{};
    std::array<bool, 32> pulse_started{};
    std::array<bool, 32> busy{};
    bool any_busy = false;
    bool any_started = false;
};

struct TriggerDelayChannel {
    std::uint64_t delay_counter = 0;
    std::uint64_t pending_pulse = 0;
    std::uint64_t pulse_counter = 0;
    bool delaying = false;
    bool chain = false;
};

struct TriggerDelayBank {
    FixedPoint256 limit;  // rate x 15,360,000 ms worth of samples, exactly
    float sample_rate = 48000.0f;
    std::array<TriggerDelayChannel, 32> channels{};
    std::uint8_t count = 1;
    std::array<bool, 32> latches{};
    bool reset_latch = false;

    // Count 0 becomes 1, at most 32; rate non-finite 48000, clamped to
    // [8000, 1536000].
    static TriggerDelayBank create(std::uint8_t channel_count, float sample_rate);

    // One sample. `controls` and `inputs` cover the channels they reach;
    // missing channels take the defaults.
    void tick(std::span<const TriggerDelayControls> controls, std::span<const TriggerDelayChannelInput> inputs,
              TriggerCoupling coupling, bool run, TriggerInput reset, TriggerDelayOutputs& outputs);
};

// ceil((time + offset) x rate / 1000) samples, exact. The offset is clamped
// to [-60000, 60000] (non-finite 0); a negative total gives 0 and a total
// above the bank's limit the limit. The time must be finite and not negative
// (the channels pass it clamped to [0, 60000]); one whose product leaves the
// fixed-point range stops the program.
std::uint64_t trigger_delay_samples(const TriggerDelayBank& bank, float time_ms, float offset_ms);

}  // namespace synth_core
