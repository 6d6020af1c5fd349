// The per-sample kernels of the event-driven control nodes: the
// sample-and-hold bank (binary32 and binary64), the control sequence and the
// sequential switch's step index law. Triggers follow TriggerInput and
// update_trigger_latch (trigger_delay.hpp): live when connected and finite,
// with a threshold and a hysteresis width; bank-level resets use a fixed
// threshold of 0.5 without hysteresis. At most 32 channels or steps. No
// allocation; each state belongs to one thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "synth_core/trigger_delay.hpp"

namespace synth_core {

// ----- Sample-and-hold bank -----------------------------------------------

enum class CaptureMode : std::uint8_t { Rising = 0, Falling = 1, Both = 2, TrackHigh = 3, TrackLow = 4 };

struct HoldBankChannel {
    float threshold = 0.5f;
    float width = 0.0f;
    float gain = 1.0f;           // [-16, 16], non-finite 1
    float offset = 0.0f;         // [-1e6, 1e6], non-finite 0
    float reset_value = 0.0f;    // [-1e6, 1e6], non-finite 0
    CaptureMode mode = CaptureMode::Rising;
};

template <class T>
struct HoldChannelInput {
    BasicTriggerInput<T> clock;  // the channel's own clock; the shared one when not connected
    BasicTriggerInput<T> reset;
    T signal = 0;
};

template <class T>
struct HoldBankInputs {
    std::span<const HoldChannelInput<T>> channels;  // one per channel, at most 32
    BasicTriggerInput<T> shared_clock;
    BasicTriggerInput<T> bank_reset;
    bool capture_enabled = true;
};

template <class T>
struct HoldBankState {
    std::array<T, 32> held{};
    std::array<bool, 32> clock_latch{};
    std::array<bool, 32> reset_latch{};
    bool bank_reset_latch = false;
    bool initialised = false;
};

template <class T>
struct HoldBankOutputs {
    std::array<T, 32> held{};
    std::array<T, 32> mapped{};
    std::array<bool, 32> captured{};
    std::array<bool, 32> tracking{};
    bool any_captured = false;
    bool any_tracking = false;
};

// Channels beyond the supplied records use the defaults above.
void sample_hold_bank_step(HoldBankState<float>& state, std::span<const HoldBankChannel> controls,
                           const HoldBankInputs<float>& inputs, HoldBankOutputs<float>& outputs);
void sample_hold_bank_step_wide(HoldBankState<double>& state, std::span<const HoldBankChannel> controls,
                                const HoldBankInputs<double>& inputs, HoldBankOutputs<double>& outputs);

// ----- Control sequence ---------------------------------------------------

enum class SequenceDirection : std::uint8_t { Forward = 0, Reverse = 1, PingPong = 2 };
enum class StepMode : std::uint8_t { Normal = 0, Skip = 1, Stop = 2 };
enum class SequenceState : std::uint8_t { Running = 0, Stopped = 1, Holding = 2, Finished = 3, AllSkip = 4 };

struct ControlStepRow {
    std::array<float, 3> values{};
    float duration_multiplier = 1.0f;  // [0.125, 128], non-finite 1, latched on entry
    float gate_fraction = 0.5f;        // [0, 1], non-finite 0.5
    StepMode mode = StepMode::Normal;  // latched on entry
};

struct ControlSequenceSettings {
    float internal_rate_hz = 4.0f;  // [0, 1000], non-finite 4
    float threshold = 0.5f;
    float width = 0.0f;
    std::uint8_t active_steps = 1;  // 1 .. 32
    std::uint8_t reset_step = 0;    // at most active - 1
    SequenceDirection direction = SequenceDirection::Forward;
    bool loop = true;  // traversal: once or loop
};

struct ControlSequenceInputs {
    TriggerInput clock;
    TriggerInput reset;
    TriggerInput start;
    TriggerInput stop;
    TriggerInput selection;  // selection mode while connected
    float rate_offset_hz = 0.0f;
    bool run = true;
    std::span<const TriggerInput> step_triggers;  // step s jumps to s
};

struct ControlSequenceOutputs {
    std::uint8_t index = 0;
    std::array<float, 3> values{};
    bool gate = false;
    bool step_entered = false;
    bool wrapped = false;
    bool end = false;
    bool stopped = false;
    double phase_fraction = 0.0;
};

struct ControlSequence {
    double step_unit = 48000.0;  // samples per step of multiplier 1 at 1 Hz: the sample rate
    double duration = 48000.0;
    double phase = 0.0;
    double phase_compensation = 0.0;
    ControlSequenceSettings settings;
    SequenceState state = SequenceState::Running;
    StepMode latched_mode = StepMode::Normal;
    bool clock_latch = false;
    bool reset_latch = false;
    bool start_latch = false;
    bool stop_latch = false;
    std::array<bool, 32> step_latches{};
    bool entered_event = false;
    bool wrapped_event = false;
    bool end_event = false;
    std::uint8_t index = 0;
    std::uint8_t count = 1;
    bool heading_up = true;
    bool step_current = false;
    bool running = true;

    // Running on the reset step with no step current. Unit: the sample rate
    // (non-finite 48000, clamped to [8000, 1536000]).
    static ControlSequence create(double sample_rate);
    // New settings, clamped.
    void configure(const ControlSequenceSettings& new_settings);
    void tick(std::span<const ControlStepRow> rows, const ControlSequenceInputs& inputs,
              ControlSequenceOutputs& outputs);

    void restart(std::span<const ControlStepRow> rows);
    void advance(std::span<const ControlStepRow> rows);
    void seek(std::span<const ControlStepRow> rows, bool from_advance, std::uint8_t previous);

private:
    void enter(std::span<const ControlStepRow> rows);
    // One move in the travel direction; false when once traversal ends.
    bool move(bool from_advance);
    void finish();
};

// ----- Step index law -----------------------------------------------------

struct StepIndexState {
    bool heading_up = true;
    SequenceDirection direction = SequenceDirection::Forward;
    std::uint8_t index = 0;
    std::uint8_t effective_count = 1;
    float threshold = 0.5f;
    float width = 0.0f;
    std::uint8_t count = 1;  // 0 counts as 1
    std::uint8_t reset_index = 0;
    bool clock_latch = false;
    bool reset_latch = false;
};

template <class T>
struct StepIndexInputs {
    BasicTriggerInput<T> clock;
    BasicTriggerInput<T> reset;
    T enable = 1;  // passes at 0.5 or more (NaN is off)
    bool selection_connected = false;
    T selection = 0;
};

// Whether the switch passes its input this sample.
bool step_index_update(StepIndexState& state, const StepIndexInputs<float>& inputs);

// Bit 0 the pass flag, bit 8 index changed, bit 16 wrapped, bits 24 to 31
// the new index.
std::uint32_t step_index_update_wide(StepIndexState& state, const StepIndexInputs<double>& inputs);
std::uint32_t step_index_update_packed(StepIndexState& state, const StepIndexInputs<float>& inputs);

}  // namespace synth_core
