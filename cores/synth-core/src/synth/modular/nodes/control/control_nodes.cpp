// The step sequencer, sample-and-hold bank, trigger delay, control
// sequencer and slew nodes.
#include "control_nodes.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core::modular {
namespace {

// Builds and ticks five control-rate nodes: step sequencer, sample-and-hold bank, trigger delay,
// control sequencer and slew. A make function reads the graph node once and stores what stays
// fixed, such as counts and, for the banks and the control sequencer, which inputs have
// connections. A tick then checks its slice sizes, decodes the flat control array into typed
// settings, runs the kernel held in the runtime state and spreads the result over the output
// slots. Those slots follow a fixed layout of a shared head and then equal blocks per channel or
// step, so the port counts, the make functions and the ticks must change together. Note-start
// functions take smoother targets instead of current values and restart a state only when its
// reset target is at least 0.5.
bool control_input_connected(const GraphNode& node, std::size_t slot) {
    return slot < node.inputs.size() && !node.inputs[slot].connections.empty();
}

// A control truncated from [0, 255] (NaN 0).
std::uint8_t control_byte(float value) {
    // NaN is tested first because clamp would pass it through and converting it to an integer is
    // undefined. The clamp then keeps the cast in range, so 2.9 gives 2 and -3 gives 0.
    return std::isnan(value) ? std::uint8_t{0} : static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
}

float control_flag(bool value) { return value ? 1.0f : 0.0f; }

// Counts the whole blocks that follow the head, capped at count, so a short slice is never read or
// written past its end. With 15 values, a head of 2 and blocks of 6, 13 / 6 gives 2 channels and
// the last value is ignored. The early return keeps the unsigned subtraction from wrapping.
std::size_t control_channel_reach(std::size_t available, std::size_t head, std::size_t block, std::size_t count) {
    return available < head ? 0 : std::min((available - head) / block, count);
}

// Decodes the 14 head controls that precede the step rows. The caller must pass at least one step,
// since the reset step is limited to the active count minus one.
ControlSequenceSettings sequence_settings(std::span<const float> controls, std::uint8_t steps) {
    pcm_core::require(controls.size() >= 14, "control sequencer controls");
    ControlSequenceSettings settings;
    settings.internal_rate_hz = finite_clamped(controls[0], 4.0f, 0.0f, 1000.0f);
    settings.threshold = finite_clamped(controls[4], 0.5f, -16.0f, 16.0f);
    settings.width = finite_clamped(controls[5], 0.0f, 0.0f, 32.0f);
    std::uint8_t active = control_byte(controls[1]);
    // A count of 0 becomes 1, then the node's own step count caps it. For a node of 8 steps, a
    // control of 12 gives 8 active steps, and a reset control of 20 then lands on step 7. The
    // active count must be settled before the reset step that depends on it.
    active = std::min<std::uint8_t>(active == 0 ? 1 : active, 32);
    settings.active_steps = std::min(active, steps);
    settings.reset_step = std::min<std::uint8_t>(control_byte(controls[2]), settings.active_steps - 1);
    const std::uint8_t direction = control_byte(controls[3]);
    settings.direction = direction == 1   ? SequenceDirection::Reverse
                         : direction == 2 ? SequenceDirection::PingPong
                                          : SequenceDirection::Forward;
    settings.loop = controls[7] >= 0.5f;
    return settings;
}

// Each row takes six controls after the head of 14: three values, duration multiplier, gate
// fraction and mode. Rows that the slice does not fully cover keep what they held before. Mode
// codes other than 1 and 2 mean a normal step.
void load_sequence_rows(ControlSequenceRuntime& state, std::span<const float> controls) {
    const std::size_t reach = control_channel_reach(controls.size(), 14, 6, state.steps);
    for (std::size_t s = 0; s < reach; ++s) {
        const std::span<const float> c = controls.subspan(14 + 6 * s, 6);
        ControlStepRow& row = state.rows[s];
        row.values = {c[0], c[1], c[2]};
        row.duration_multiplier = c[3];
        row.gate_fraction = c[4];
        const std::uint8_t mode = control_byte(c[5]);
        row.mode = mode == 1 ? StepMode::Skip : mode == 2 ? StepMode::Stop : StepMode::Normal;
    }
}

// The offsets come from input slots 4 and 5 and count as zero when the span is too short, which
// lets make_slew pass an empty span before any input exists.
SlewControls slew_controls(std::span<const float> controls, std::span<const float> inputs) {
    pcm_core::require(controls.size() >= 6, "slew controls");
    const float rise_offset = inputs.size() > 4 ? inputs[4] : 0.0f;
    const float fall_offset = inputs.size() > 5 ? inputs[5] : 0.0f;
    return SlewControls{controls[0] + rise_offset, controls[1] + fall_offset, controls[2]};
}

}  // namespace

// Returns input and output counts that mirror the size checks in the ticks. A sample-and-hold bank
// of 4 channels has 3 + 12 = 15 inputs and 2 + 16 = 18 outputs.
std::optional<NodePorts> control_node_ports(const NodeKind& node_kind) {
    if (std::holds_alternative<kind::StepSequencer>(node_kind)) return NodePorts{2, 2};
    if (const auto* k = std::get_if<kind::SampleHoldBank>(&node_kind)) {
        return NodePorts{3u + 3u * k->channels, 2u + 4u * k->channels};
    }
    if (const auto* k = std::get_if<kind::TriggerDelay>(&node_kind)) {
        return NodePorts{2u + 3u * k->channels, 2u + 3u * k->channels};
    }
    if (const auto* k = std::get_if<kind::ControlSequencer>(&node_kind)) {
        return NodePorts{7u + k->steps, 10u + k->steps};
    }
    if (std::holds_alternative<kind::Slew>(node_kind)) return NodePorts{6, 5};
    return std::nullopt;
}

StepClockRuntime make_step_clock(const GraphNode& node, float sample_rate) {
    StepClockRuntime state;
    state.sample_rate = sample_rate;
    // With the sample rate as the period, the phase can advance by the plain rate in hertz on each
    // tick. At 48000 Hz, a rate of 4 wraps after 12000 ticks.
    state.phase.period = sample_rate;
    state.externally_clocked = node.step_flag != 0;
    return state;
}

// Controls are rate, step count, gate fraction and then 32 step values, hence the minimum of 35.
// Input 0 is the external clock and input 1 the run level; the outputs are the step value and its
// gate.
void step_clock_tick(StepClockRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                     std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 2 && controls.size() >= 35 && outputs.size() >= 2,
                      "step sequencer slices");
    const float steps = controls[1];
    // Below 1 only a broken compiled graph (NaN modulation) reaches here.
    pcm_core::require(steps >= 1.0f, "step sequencer steps");
    // The cap at 32 comes before the cast and keeps the index inside the step values. A fractional
    // count truncates, so 4.7 plays 4 steps.
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(steps, 32.0f));
    // The count may have dropped since the last tick, so the stored index is folded back into
    // range before it selects a control. Index 6 with 4 steps becomes 2.
    state.index %= n;
    const float value = controls[3 + state.index];
    // Written as a negation so that a NaN run input also counts as stopped. Returning here leaves
    // index, phase and clock latch untouched, so playback resumes where it paused. A clock that
    // rose during the pause and is still high counts as a new edge on the first running tick.
    if (!(inputs[1] >= 0.5f)) {
        outputs[0] = value;
        outputs[1] = 0.0f;
        return;
    }
    if (state.externally_clocked) {
        const bool high = inputs[0] >= 0.5f;
        if (high && !state.clock_latch) {
            // The first rising edge only marks the sequence as started, so step 0 is heard on the
            // first clock instead of being skipped. Later edges move on by one step and wrap at
            // the count.
            if (state.started) {
                state.index = (state.index + 1) % n;
            }
            state.started = true;
        }
        state.clock_latch = high;
        // The value is read again because the index may just have moved. An external clock edge
        // therefore shows its new step in the same tick.
        outputs[0] = controls[3 + state.index];
        outputs[1] = control_flag(high);
        return;
    }
    const float rate = controls[0];
    // The gate fraction is scaled to the units of the phase. At 48000 Hz, a fraction of 0.5 keeps
    // the gate high while the phase is below 24000, which is half of each step at any steady rate.
    const double gate_end = static_cast<double>(controls[2]) * state.sample_rate;
    outputs[0] = value;
    outputs[1] = control_flag(state.phase.high < gate_end && rate > 0.0f);
    // The outputs are written before the phase advances, so a wrap shows the next step on the
    // following tick. A zero, negative or non-finite rate leaves phase and index where they are.
    if (rate > 0.0f && std::isfinite(rate)) {
        if (advance_compensated_phase(state.phase, rate, 1.0).wrapped) {
            state.index = (state.index + 1) % n;
        }
    }
}

SampleHoldBankRuntime make_sample_hold_bank(const GraphNode& node) {
    const auto& bank = std::get<kind::SampleHoldBank>(node.kind);
    // The per-channel arrays of the runtime hold 32 entries, so a larger bank must be refused
    // before the loops below index them.
    pcm_core::require(bank.channels <= 32, "sample-and-hold bank of at most 32 channels");
    SampleHoldBankRuntime state;
    state.count = std::clamp<std::uint8_t>(bank.channels, 1, 32);
    state.shared_clock_connected = control_input_connected(node, 1);
    for (std::size_t c = 0; c < state.count; ++c) {
        // Slots 0 to 2 are shared, then each channel has signal, clock and reset in that order.
        // Channel 2 therefore has its clock at slot 10 and its reset at slot 11.
        state.clock_connected[c] = control_input_connected(node, 4 + 3 * c);
        state.reset_connected[c] = control_input_connected(node, 5 + 3 * c);
    }
    return state;
}

void sample_hold_bank_tick(SampleHoldBankRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs) {
    const std::size_t n = state.count;
    pcm_core::require(inputs.size() >= 3 + 3 * n && outputs.size() >= 2, "sample-and-hold bank slices");
    std::array<HoldChannelInput<float>, 32> channel_inputs{};
    // Control 0 is the reset-on-note switch, so the channel blocks start at 1. Channels beyond the
    // reach keep their earlier settings.
    const std::size_t configured = control_channel_reach(controls.size(), 1, 6, n);
    for (std::size_t c = 0; c < configured; ++c) {
        const std::span<const float> v = controls.subspan(1 + 6 * c, 6);
        HoldBankChannel& channel = state.channels[c];
        const std::uint8_t mode = control_byte(v[0]);
        // The byte is cast straight to the enum, so the numeric order of CaptureMode is part of
        // the control layout. Codes from 5 upward fall back to Rising.
        channel.mode = mode >= 5 ? CaptureMode::Rising : static_cast<CaptureMode>(mode);
        channel.threshold = v[1];
        channel.width = v[2];
        channel.gain = v[3];
        channel.offset = v[4];
        channel.reset_value = v[5];
    }
    for (std::size_t c = 0; c < n; ++c) {
        channel_inputs[c].signal = inputs[3 + 3 * c];
        channel_inputs[c].clock = {state.clock_connected[c], inputs[4 + 3 * c]};
        channel_inputs[c].reset = {state.reset_connected[c], inputs[5 + 3 * c]};
    }
    HoldBankInputs<float> bank_inputs;
    bank_inputs.channels = std::span<const HoldChannelInput<float>>(channel_inputs.data(), n);
    // The bank reset is marked as connected whatever the graph says, so its input value is passed
    // on as a live trigger. The shared clock carries its real connection state instead.
    bank_inputs.bank_reset = {true, inputs[0]};
    bank_inputs.shared_clock = {state.shared_clock_connected, inputs[1]};
    bank_inputs.capture_enabled = inputs[2] >= 0.5f;
    HoldBankOutputs<float> result;
    sample_hold_bank_step(state.bank, std::span<const HoldBankChannel>(state.channels.data(), n), bank_inputs,
                          result);
    outputs[0] = control_flag(result.any_captured);
    outputs[1] = control_flag(result.any_tracking);
    // The size check guarantees only the two summary outputs. Channels whose four slots do not all
    // fit are left unwritten.
    const std::size_t written = control_channel_reach(outputs.size(), 2, 4, n);
    for (std::size_t c = 0; c < written; ++c) {
        outputs[2 + 4 * c] = result.held[c];
        outputs[3 + 4 * c] = result.mapped[c];
        outputs[4 + 4 * c] = control_flag(result.captured[c]);
        outputs[5 + 4 * c] = control_flag(result.tracking[c]);
    }
}

// Only the kernel's running state is replaced. Connection flags, channel count and decoded
// settings survive, since they do not depend on the note.
void sample_hold_bank_note_start(SampleHoldBankRuntime& state, std::span<const float> targets) {
    if (!targets.empty() && targets[0] >= 0.5f) {
        state.bank = HoldBankState<float>{};
    }
}

TriggerDelayRuntime make_trigger_delay(const GraphNode& node, float sample_rate) {
    const auto& delay = std::get<kind::TriggerDelay>(node.kind);
    pcm_core::require(delay.channels <= 32, "trigger delay of at most 32 channels");
    TriggerDelayRuntime state;
    state.bank = TriggerDelayBank::create(delay.channels, sample_rate);
    state.count = state.bank.count;
    state.reset_connected = control_input_connected(node, 0);
    for (std::size_t c = 0; c < state.count; ++c) {
        // Channel 0 counts as connected even when nothing is wired to its trigger slot, while the
        // later channels report their true state, so the kernel can tell a missing trigger from
        // one that is low.
        state.trigger_connected[c] = c == 0 || control_input_connected(node, 2 + 3 * c);
    }
    return state;
}

void trigger_delay_tick(TriggerDelayRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs) {
    const std::size_t n = state.count;
    pcm_core::require(inputs.size() >= 2 + 3 * n && controls.size() >= 2 && outputs.size() >= 2,
                      "trigger delay slices");
    const std::uint8_t coupling_code = control_byte(controls[0]);
    // Code 0 is independent and 2 is series; 1 and any higher code give parallel. The byte
    // conversion truncates first, so a control of 1.9 is still parallel.
    const TriggerCoupling coupling = coupling_code == 0   ? TriggerCoupling::Independent
                                     : coupling_code == 2 ? TriggerCoupling::Series
                                                          : TriggerCoupling::Parallel;
    // Controls 0 and 1 are the coupling and the reset-on-note switch, and six controls per channel
    // follow. The busy mode is folded to 0, 1 or 2, with unknown codes becoming 1.
    const std::size_t configured = control_channel_reach(controls.size(), 2, 6, n);
    for (std::size_t c = 0; c < configured; ++c) {
        const std::span<const float> v = controls.subspan(2 + 6 * c, 6);
        TriggerDelayControls& channel = state.channels[c];
        channel.delay_ms = v[0];
        channel.pulse_ms = v[1];
        channel.threshold = v[2];
        channel.width = v[3];
        const std::uint8_t busy = control_byte(v[4]);
        channel.busy_mode = busy == 0 ? 0 : busy == 2 ? 2 : 1;
        channel.level = v[5];
    }
    std::array<TriggerDelayChannelInput, 32> channel_inputs{};
    for (std::size_t c = 0; c < n; ++c) {
        // Inputs 0 and 1 are shared, then each channel has a trigger and two offsets in
        // milliseconds. The offsets travel beside the settings instead of being added here, so the
        // stored controls stay unmodulated.
        channel_inputs[c].trigger = {state.trigger_connected[c], inputs[2 + 3 * c]};
        channel_inputs[c].delay_offset_ms = inputs[3 + 3 * c];
        channel_inputs[c].pulse_offset_ms = inputs[4 + 3 * c];
    }
    TriggerDelayOutputs result;
    state.bank.tick(std::span<const TriggerDelayControls>(state.channels.data(), n),
                    std::span<const TriggerDelayChannelInput>(channel_inputs.data(), n), coupling, inputs[1] >= 0.5f,
                    TriggerInput{state.reset_connected, inputs[0]}, result);
    outputs[0] = control_flag(result.any_busy);
    outputs[1] = control_flag(result.any_started);
    const std::size_t written = control_channel_reach(outputs.size(), 2, 3, n);
    for (std::size_t c = 0; c < written; ++c) {
        outputs[2 + 3 * c] = result.level[c];
        outputs[3 + 3 * c] = control_flag(result.pulse_started[c]);
        outputs[4 + 3 * c] = control_flag(result.busy[c]);
    }
}

void trigger_delay_note_start(TriggerDelayRuntime& state, std::span<const float> targets) {
    if (targets.size() > 1 && targets[1] >= 0.5f) {
        // A new bank is built with the same channel count and sample rate, which drops the old
        // bank's running state. The connection flags and channel settings lie outside the bank and
        // stay.
        state.bank = TriggerDelayBank::create(state.count, state.bank.sample_rate);
    }
}

ControlSequenceRuntime make_control_sequence(const GraphNode& node, std::span<const float> controls,
                                             float sample_rate) {
    const auto& sequencer = std::get<kind::ControlSequencer>(node.kind);
    pcm_core::require(sequencer.steps >= 1 && sequencer.steps <= 32, "control sequencer of 1 to 32 steps");
    ControlSequenceRuntime state;
    state.steps = sequencer.steps;
    state.sequence = ControlSequence::create(sample_rate);
    // The 39 flags cover 7 shared inputs and up to 32 step triggers. Slots that the node does not
    // have read as unconnected.
    for (std::size_t i = 0; i < state.connected.size(); ++i) {
        state.connected[i] = control_input_connected(node, i);
    }
    state.sequence.configure(sequence_settings(controls, state.steps));
    load_sequence_rows(state, controls);
    // The reset step is known only after configure has taken the settings, so the starting index
    // has to be set after that call.
    state.sequence.index = state.sequence.settings.reset_step;
    return state;
}

void control_sequence_tick(ControlSequenceRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs) {
    const std::size_t n = state.steps;
    pcm_core::require(inputs.size() >= 7 + n && outputs.size() >= 10 + n, "control sequencer slices");
    // Settings and rows are decoded again on each tick, before the kernel runs, so a moved or
    // modulated control takes effect in that same tick.
    state.sequence.configure(sequence_settings(controls, state.steps));
    load_sequence_rows(state, controls);
    const auto pair = [&](std::size_t slot) {
        return TriggerInput{slot < state.connected.size() && state.connected[slot], inputs[slot]};
    };
    std::array<TriggerInput, 32> triggers{};
    for (std::size_t s = 0; s < n; ++s) {
        // Step triggers follow the seven shared inputs. Only the first n entries are filled and
        // passed on, matching the rows given to the kernel.
        triggers[s] = pair(7 + s);
    }
    ControlSequenceInputs kernel_inputs;
    kernel_inputs.clock = pair(0);
    kernel_inputs.reset = pair(1);
    kernel_inputs.selection = pair(3);
    kernel_inputs.start = pair(5);
    kernel_inputs.stop = pair(6);
    kernel_inputs.rate_offset_hz = inputs[4];
    kernel_inputs.run = inputs[2] >= 0.5f;
    kernel_inputs.step_triggers = std::span<const TriggerInput>(triggers.data(), n);
    ControlSequenceOutputs result;
    state.sequence.tick(std::span<const ControlStepRow>(state.rows.data(), n), kernel_inputs, result);
    for (std::size_t r = 0; r < 3; ++r) {
        // Each of the three values has its own scale in controls 8 to 10 and its own offset in 11
        // to 13. A step value of 0.5 with scale 2 and offset 1 comes out as 2.
        outputs[r] = controls[8 + r] * result.values[r] + controls[11 + r];
    }
    outputs[3] = static_cast<float>(result.index);
    outputs[4] = control_flag(result.gate);
    outputs[5] = control_flag(result.step_entered);
    outputs[6] = control_flag(result.wrapped);
    outputs[7] = control_flag(result.stopped);
    outputs[8] = static_cast<float>(result.phase_fraction);
    outputs[9] = control_flag(result.end);
    // One output per step marks the current step while running. Only that one slot is written, so
    // the others rely on the outputs being zeroed before the tick. The index check keeps the write
    // inside the n step outputs.
    if (kernel_inputs.run && result.index < n) {
        outputs[10 + result.index] = 1.0f;
    }
}

// Settings and rows are loaded before the kernel restarts, so the restart sees the controls given
// here and not those of the last tick. Clearing the latches makes the kernel forget the trigger
// levels it had seen, and the duration and step count go back to base values for the new settings.
void control_sequence_restart(ControlSequenceRuntime& state, std::span<const float> controls) {
    ControlSequence& sequence = state.sequence;
    sequence.configure(sequence_settings(controls, state.steps));
    load_sequence_rows(state, controls);
    sequence.clock_latch = sequence.reset_latch = sequence.start_latch = sequence.stop_latch = false;
    sequence.step_latches = {};
    sequence.duration = sequence.step_unit;
    sequence.count = sequence.settings.active_steps;
    sequence.restart(std::span<const ControlStepRow>(state.rows.data(), state.steps));
}

void control_sequence_note_start(ControlSequenceRuntime& state, std::span<const float> targets) {
    if (targets.size() > 6 && targets[6] >= 0.5f) {
        // The targets stand in for the controls, so the restart uses the values the smoothers are
        // heading for instead of values still in transit.
        control_sequence_restart(state, targets);
    }
}

SlewRuntime make_slew(const GraphNode& node, std::span<const float> controls, float sample_rate) {
    const auto& slew = std::get<kind::Slew>(node.kind);
    return SlewRuntime{prepare_slew_law(slew.mode, slew_controls(controls, {}), sample_rate)};
}

void slew_tick(SlewRuntime& state, std::span<const float> inputs, std::span<const float> controls,
               std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 6 && outputs.size() >= 5, "slew slices");
    // The law must be prepared before the step because the rise and fall offsets may change on
    // each tick.
    state.slew.prepare(slew_controls(controls, inputs));
    const SlewFlags flags{inputs[1] >= 0.5f, inputs[2] >= 0.5f, inputs[3] >= 0.5f};
    const SlewStep step = state.slew.step(inputs[0], flags);
    const float value = static_cast<float>(step.value);
    // Scale and offset apply to output 0 only; output 1 carries the plain slewed value. The last
    // three outputs flag rising, falling and moving, taken from the unrounded change, so a move
    // too small to alter the binary32 value still shows.
    outputs[0] = controls[4] * value + controls[5];
    outputs[1] = value;
    outputs[2] = control_flag(step.change > 0.0);
    outputs[3] = control_flag(step.change < 0.0);
    outputs[4] = control_flag(step.change != 0.0);
}

namespace {

// The binary64 frame: rise and fall (control + offset input) rounded to
// binary32 as the law keeps them, the target and outputs in binary64.
template <class C>
void wide_slew_tick(SlewRuntime& state, std::span<const double> inputs, std::span<const C> controls,
                    std::span<double> outputs) {
    pcm_core::require(inputs.size() >= 6 && controls.size() >= 6 && outputs.size() >= 5, "slew slices");
    // Control and offset are added in binary64 and rounded once, whereas slew_tick adds them in
    // binary32. The two paths can therefore differ in the last bit of the rise and fall settings.
    state.slew.prepare(SlewControls{static_cast<float>(static_cast<double>(controls[0]) + inputs[4]),
                                    static_cast<float>(static_cast<double>(controls[1]) + inputs[5]),
                                    static_cast<float>(controls[2])});
    const SlewFlags flags{inputs[1] >= 0.5, inputs[2] >= 0.5, inputs[3] >= 0.5};
    const SlewStep step = state.slew.step_wide(inputs[0], flags);
    outputs[0] = static_cast<double>(controls[4]) * step.value + static_cast<double>(controls[5]);
    outputs[1] = step.value;
    outputs[2] = step.change > 0.0 ? 1.0 : 0.0;
    outputs[3] = step.change < 0.0 ? 1.0 : 0.0;
    outputs[4] = step.change != 0.0 ? 1.0 : 0.0;
}

}  // namespace

void slew_tick_wide(SlewRuntime& state, std::span<const double> inputs, std::span<const double> controls,
                    std::span<double> outputs) {
    // The template deduces the control type from the span, so this function and slew_tick_mixed
    // share one body and cannot drift apart.
    wide_slew_tick(state, inputs, controls, outputs);
}

void slew_tick_mixed(SlewRuntime& state, std::span<const double> inputs, std::span<const float> controls,
                     std::span<double> outputs) {
    wide_slew_tick(state, inputs, controls, outputs);
}

void slew_note_start(SlewRuntime& state, std::span<const float> targets) {
    if (targets.size() > 3 && targets[3] >= 0.5f) {
        SlewState& slew = state.slew;
        // The slew jumps to its reset value, held within plus or minus one million. The remainder
        // belongs to the old value and must be cleared with it, or it would carry over into the
        // first steps of the new note.
        slew.value = finite_clamped(targets[2], 0.0f, -1e6f, 1e6f);
        slew.remainder = 0.0;
        slew.reset_held = false;
    }
}

}  // namespace synth_core::modular
