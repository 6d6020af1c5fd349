// The sample-and-hold bank, control sequence and step index kernels.
#include "synth_core/control_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core {
namespace {

// Computes, frame by frame, channels that hold a signal on a clock, a sequence of timed steps and
// a plain step index. Each turns its triggers into edges through latches kept in its state, and a
// reset wins over the other inputs. In the sequence, a tick first fits the index to the step
// count, then picks one action; moves pass over skipped rows until a row is entered, which sets
// mode, duration and phase. Events raised on the way are read out at the end of the tick and
// cleared.
template <class T>
T kernel_finite_or(T value, T fallback, T low, T high) {
    return std::clamp(std::isfinite(value) ? value : fallback, low, high);
}

template <class T>
void hold_bank_step(HoldBankState<T>& state, std::span<const HoldBankChannel> controls,
                    const HoldBankInputs<T>& inputs, HoldBankOutputs<T>& outputs) {
    pcm_core::require(inputs.channels.size() <= 32, "sample-and-hold bank of at most 32 channels");
    // Updated once, before the loop, so that one edge resets all channels of this frame together.
    const bool bank_reset = update_trigger_latch(state.bank_reset_latch, inputs.bank_reset, 0.5f, 0.0f).rising;
    const HoldBankChannel missing;
    // Cleared first, so entries past the channels given in this frame keep nothing from an earlier
    // one.
    outputs = HoldBankOutputs<T>{};
    for (std::size_t c = 0; c < inputs.channels.size(); ++c) {
        const HoldBankChannel& control = c < controls.size() ? controls[c] : missing;
        const HoldChannelInput<T>& input = inputs.channels[c];
        // The shared clock steps in when the channel has no connected clock of its own; threshold
        // and width still come from the channel.
        const BasicTriggerInput<T> clock = input.clock.connected ? input.clock : inputs.shared_clock;
        const TriggerEdge edge = update_trigger_latch(state.clock_latch[c], clock, control.threshold, control.width);
        const bool channel_reset = update_trigger_latch(state.reset_latch[c], input.reset, 0.5f, 0.0f).rising;
        const bool reset = bank_reset || channel_reset;
        // The first step loads the reset value even without a reset edge.
        if (reset || !state.initialised) {
            state.held[c] = static_cast<T>(finite_clamped(control.reset_value, 0.0f, -1e6f, 1e6f));
        }
        // Without this check an unconnected clock could pass for a low one and make TrackLow
        // capture in every frame.
        const bool live = clock.connected && std::isfinite(clock.value);
        bool capture = false;
        bool tracking = false;
        // A reset blocks capture in its own frame, so the reset value is what that frame outputs.
        if (live && inputs.capture_enabled && !reset) {
            switch (control.mode) {
                case CaptureMode::Falling: capture = edge.falling; break;
                case CaptureMode::Both: capture = edge.rising || edge.falling; break;
                case CaptureMode::TrackHigh: tracking = capture = edge.high; break;
                case CaptureMode::TrackLow: tracking = capture = !edge.high; break;
                default: capture = edge.rising; break;
            }
        }
        // A non-finite signal is dropped and the held value stays, though the tracking flag is
        // still reported.
        if (capture && std::isfinite(input.signal)) {
            state.held[c] = input.signal;
            outputs.captured[c] = true;
        }
        outputs.tracking[c] = tracking;
        const double gain = kernel_finite_or(static_cast<double>(control.gain), 1.0, -16.0, 16.0);
        const double offset = kernel_finite_or(static_cast<double>(control.offset), 0.0, -1e6, 1e6);
        outputs.held[c] = state.held[c];
        // Worked in binary64 for both signal types. Held 0.5 with gain 2 and offset 1 maps to 2. A
        // finite result beyond 1e6 is limited, while one that overflows to infinity becomes 0.
        outputs.mapped[c] = static_cast<T>(kernel_finite_or(gain * static_cast<double>(state.held[c]) + offset, 0.0, -1e6, 1e6));
        outputs.any_captured = outputs.any_captured || outputs.captured[c];
        outputs.any_tracking = outputs.any_tracking || tracking;
    }
    state.initialised = true;
}

// round(value) half away from zero, non-finite 0, limited to [0, count - 1].
template <class T>
std::uint8_t kernel_selected_index(T value, std::uint8_t count) {
    const T rounded = std::isfinite(value) ? std::round(value) : T{0};
    // Limited while still floating point, as converting an out-of-range value to an 8-bit integer
    // is undefined. The count must be at least 1. With count 4, 2.5 and 9 both give 3, and -0.7
    // gives 0.
    return static_cast<std::uint8_t>(std::clamp(rounded, T{0}, static_cast<T>(count - 1)));
}

}  // namespace

void sample_hold_bank_step(HoldBankState<float>& state, std::span<const HoldBankChannel> controls,
                           const HoldBankInputs<float>& inputs, HoldBankOutputs<float>& outputs) {
    hold_bank_step(state, controls, inputs, outputs);
}

void sample_hold_bank_step_wide(HoldBankState<double>& state, std::span<const HoldBankChannel> controls,
                                const HoldBankInputs<double>& inputs, HoldBankOutputs<double>& outputs) {
    hold_bank_step(state, controls, inputs, outputs);
}

ControlSequence ControlSequence::create(double sample_rate) {
    ControlSequence sequence;
    // The phase grows by the rate in Hz per tick, so the sample rate is the length of a step with
    // multiplier 1: at 48000 and 4 Hz it lasts 12000 ticks.
    sequence.step_unit = std::isfinite(sample_rate) ? std::clamp(sample_rate, 8000.0, 1536000.0) : 48000.0;
    // Lets the tick divide by the duration before a step has been entered.
    sequence.duration = sequence.step_unit;
    return sequence;
}

void ControlSequence::configure(const ControlSequenceSettings& new_settings) {
    settings.internal_rate_hz = finite_clamped(new_settings.internal_rate_hz, 4.0f, 0.0f, 1000.0f);
    settings.threshold = finite_clamped(new_settings.threshold, 0.5f, -16.0f, 16.0f);
    settings.width = finite_clamped(new_settings.width, 0.0f, 0.0f, 32.0f);
    settings.active_steps = std::clamp<std::uint8_t>(new_settings.active_steps, 1, 32);
    // Relies on active_steps being limited to at least 1 just above; with 0, the subtraction would
    // wrap to 255 and let any reset step through.
    settings.reset_step = std::min<std::uint8_t>(new_settings.reset_step, settings.active_steps - 1);
    // An unknown direction becomes Forward, since move() would otherwise report a move without
    // making one.
    settings.direction = static_cast<std::uint8_t>(new_settings.direction) <= 2 ? new_settings.direction
                                                                               : SequenceDirection::Forward;
    settings.loop = new_settings.loop;
}

// Makes the row at index the current step. Mode and duration are latched here, so later changes to
// them in the row wait for the next entry, while values and gate fraction are read in each tick.
// The index must lie within rows.
void ControlSequence::enter(std::span<const ControlStepRow> rows) {
    const ControlStepRow& row = rows[index];
    latched_mode = static_cast<std::uint8_t>(row.mode) <= 2 ? row.mode : StepMode::Normal;
    duration = static_cast<double>(finite_clamped(row.duration_multiplier, 1.0f, 0.125f, 128.0f)) * step_unit;
    phase = 0.0;
    phase_compensation = 0.0;
    entered_event = true;
    step_current = true;
    if (latched_mode == StepMode::Stop) {
        running = false;
        state = SequenceState::Holding;
    } else {
        state = running ? SequenceState::Running : SequenceState::Stopped;
    }
}

void ControlSequence::finish() {
    running = false;
    state = SequenceState::Finished;
    end_event = true;
}

// Moves the index by one step. At the end of a sequence without loop it returns false and changes
// nothing; for ping-pong, the end is the one it is heading for.
bool ControlSequence::move(bool from_advance) {
    const std::uint8_t last = count - 1;
    const bool at_end = [&] {
        switch (settings.direction) {
            case SequenceDirection::Forward: return index == last;
            case SequenceDirection::Reverse: return index == 0;
            default: return heading_up ? index == last : index == 0;
        }
    }();
    if (!settings.loop && at_end) {
        return false;
    }
    switch (settings.direction) {
        case SequenceDirection::Forward:
            heading_up = true;
            if (index == last) {
                index = 0;
                // Moves made while a restart looks past skipped rows don't count as wraps.
                wrapped_event = wrapped_event || from_advance;
            } else {
                ++index;
            }
            break;
        case SequenceDirection::Reverse:
            heading_up = false;
            if (index == 0) {
                index = last;
                wrapped_event = wrapped_event || from_advance;
            } else {
                --index;
            }
            break;
        case SequenceDirection::PingPong:
            // With a single step, the code below would turn downwards and wrap the index from 0 to
            // 255.
            if (count == 1) {
                break;
            }
            // The heading turns before the move, so four steps run 0, 1, 2, 3, 2, 1, 0.
            if (index == last) {
                heading_up = false;
            } else if (index == 0) {
                heading_up = true;
            }
            index = heading_up ? index + 1 : index - 1;
            break;
    }
    return true;
}

void ControlSequence::seek(std::span<const ControlStepRow> rows, bool from_advance, std::uint8_t previous) {
    for (std::size_t moves = 0; rows[index].mode == StepMode::Skip; ++moves) {
        // A full ping-pong cycle takes 2 x (count - 1) moves, so after 2 x count every step has
        // been seen and all are Skip. The index then returns to its earlier place and the sequence
        // stops.
        if (moves == 2u * count) {
            index = previous;
            running = false;
            state = SequenceState::AllSkip;
            return;
        }
        if (!move(from_advance)) {
            finish();
            return;
        }
    }
    enter(rows);
}

void ControlSequence::advance(std::span<const ControlStepRow> rows) {
    // Taken before the move, so that an all-Skip search can go back to the step it started from.
    const std::uint8_t previous = index;
    if (!move(true)) {
        finish();
        return;
    }
    seek(rows, true, previous);
}

void ControlSequence::restart(std::span<const ControlStepRow> rows) {
    const std::uint8_t previous = index;
    index = std::min<std::uint8_t>(count - 1, settings.reset_step);
    heading_up = true;
    // Cleared before seek(), which may raise new events: entered, or end if no playable row is
    // left without looping.
    entered_event = wrapped_event = end_event = false;
    // Must precede seek(), as enter() reads it to choose between Running and Stopped.
    running = true;
    state = SequenceState::Running;
    phase = 0.0;
    phase_compensation = 0.0;
    seek(rows, false, previous);
}

void ControlSequence::tick(std::span<const ControlStepRow> rows, const ControlSequenceInputs& inputs,
                           ControlSequenceOutputs& outputs) {
    pcm_core::require(!rows.empty() && rows.size() <= 32, "control sequence of 1 to 32 steps");
    // At least one step, also for settings written without configure().
    count = static_cast<std::uint8_t>(std::clamp<std::size_t>(settings.active_steps, 1, rows.size()));
    // When the step count shrinks, the index folds back: 10 with 4 steps becomes 2. A current step
    // is then entered again, so that mode and duration match the new row.
    const std::uint8_t reduced = index % count;
    if (reduced != index) {
        index = reduced;
        if (step_current) {
            enter(rows);
        }
    }
    const float t = settings.threshold;
    const float w = settings.width;
    // Every latch is updated before an action is chosen, so an edge that loses to a higher-ranking
    // input is used up and doesn't act later.
    const bool clock_edge = update_trigger_latch(clock_latch, inputs.clock, t, w).rising;
    const bool reset_edge = update_trigger_latch(reset_latch, inputs.reset, t, w).rising;
    const bool start_edge = update_trigger_latch(start_latch, inputs.start, t, w).rising;
    const bool stop_edge = update_trigger_latch(stop_latch, inputs.stop, t, w).rising;
    int triggered = -1;
    for (std::size_t s = 0; s < step_latches.size(); ++s) {
        const TriggerInput trigger = s < inputs.step_triggers.size() ? inputs.step_triggers[s] : TriggerInput{};
        // Latches past the count follow their inputs too, but select nothing. If several steps
        // rise together, the highest wins.
        if (update_trigger_latch(step_latches[s], trigger, t, w).rising && s < count) {
            triggered = static_cast<int>(s);
        }
    }
    const bool selection_mode = inputs.selection.connected;
    // At most one branch acts per frame, in the order reset, stop, step trigger, selection, start,
    // clock.
    if (reset_edge) {
        restart(rows);
    } else if (stop_edge) {
        running = false;
        state = SequenceState::Stopped;
    } else if (triggered >= 0) {
        // A trigger enters its row directly, even a Skip row, and doesn't start a stopped
        // sequence.
        index = static_cast<std::uint8_t>(triggered);
        enter(rows);
    } else if (selection_mode) {
        const std::uint8_t chosen = kernel_selected_index(inputs.selection.value, count);
        // Entering on a change alone lets the phase run on under a steady selection; entering in
        // every frame would keep setting it back to 0.
        if (chosen != index || !step_current) {
            index = chosen;
            enter(rows);
        }
        if (start_edge && latched_mode != StepMode::Stop) {
            running = true;
            state = SequenceState::Running;
        }
    } else if (start_edge) {
        switch (state) {
            case SequenceState::Running:
            case SequenceState::Stopped:
                running = true;
                state = SequenceState::Running;
                break;
            case SequenceState::Holding:
                // Set before advance(), so that the step after the held one is entered as Running.
                running = true;
                state = SequenceState::Running;
                advance(rows);
                break;
            default:
                // A sequence that has finished or found only Skip rows begins again at the reset
                // step.
                restart(rows);
                break;
        }
    } else if (inputs.run && running) {
        if (step_current) {
            if (!selection_mode && inputs.clock.connected && clock_edge) {
                advance(rows);
            }
        } else if (!inputs.clock.connected || clock_edge) {
            restart(rows);
        }
    }
    const double offset = std::isfinite(inputs.rate_offset_hz) ? inputs.rate_offset_hz : 0.0;
    const double rate = std::clamp(static_cast<double>(settings.internal_rate_hz) + offset, 0.0, 1000.0);
    if (!inputs.clock.connected && inputs.run && running && step_current) {
        // Compensated summation: the rounding error of each addition is carried into the next, so
        // long steps don't drift. Reordering this arithmetic would cancel the correction.
        const double increment = rate - phase_compensation;
        const double next = phase + increment;
        phase_compensation = (next - phase) - increment;
        phase = next;
        if (phase >= duration) {
            phase -= duration;
            // Under selection the phase starts over within the same step, as the index belongs to
            // the selection input.
            if (!selection_mode) {
                advance(rows);
            }
        }
    }
    const ControlStepRow& row = rows[index];
    outputs.index = index;
    for (std::size_t r = 0; r < 3; ++r) {
        outputs.values[r] = finite_clamped(row.values[r], 0.0f, -1e6f, 1e6f);
    }
    outputs.gate = false;
    if (inputs.run && running && step_current && latched_mode == StepMode::Normal) {
        if (inputs.clock.connected) {
            outputs.gate = clock_latch;
        } else {
            const double fraction = finite_clamped(row.gate_fraction, 0.5f, 0.0f, 1.0f);
            // With fraction 0.5 and duration 48000 the gate is open while the phase is below
            // 24000. At rate 0 the phase stands still, so the gate is closed rather than left
            // open.
            outputs.gate = rate > 0.0 && phase < fraction * duration;
        }
    }
    outputs.step_entered = entered_event;
    outputs.wrapped = wrapped_event;
    outputs.end = end_event;
    // Cleared once copied, so an event shows in the outputs of one tick.
    entered_event = wrapped_event = end_event = false;
    outputs.stopped = !running;
    outputs.phase_fraction = inputs.clock.connected ? 0.0 : phase / duration;
}

namespace {

struct StepIndexResult {
    bool pass = false;
    bool changed = false;
    bool wrapped = false;
};

template <class T>
StepIndexResult step_index_core(StepIndexState& state, const StepIndexInputs<T>& inputs) {
    // A count of 0 is treated as 1, which keeps the modulo and count - 1 valid.
    const std::uint8_t count = state.count == 0 ? 1 : state.count;
    state.effective_count = count;
    state.index = static_cast<std::uint8_t>(state.index % count);
    // Taken after the fold, so a smaller count alone doesn't report a change.
    const std::uint8_t before = state.index;
    StepIndexResult result;
    // Both latches follow their inputs even while disabled, so a clock edge from that time isn't
    // made up for later.
    const bool clock_edge = update_trigger_latch(state.clock_latch, inputs.clock, state.threshold, state.width).rising;
    const bool reset_edge = update_trigger_latch(state.reset_latch, inputs.reset, state.threshold, state.width).rising;
    // A NaN compares false and therefore disables.
    const bool enabled = inputs.enable >= T{0.5};
    if (reset_edge) {
        // The reset moves the index even while disabled; just the pass result depends on enable.
        state.index = std::min<std::uint8_t>(count - 1, state.reset_index);
        state.heading_up = true;
        result.pass = enabled;
    } else if (!enabled) {
        result.pass = false;
    } else {
        result.pass = true;
        if (inputs.selection_connected) {
            state.index = kernel_selected_index(inputs.selection, count);
        } else if (clock_edge) {
            const std::uint8_t last = count - 1;
            switch (state.direction) {
                case SequenceDirection::Forward:
                    state.heading_up = true;
                    // Decided before the index moves: with four steps, a clock edge at 3 gives
                    // wrapped and index 0. A single step wraps on each such edge without a change
                    // of index.
                    result.wrapped = state.index == last;
                    state.index = result.wrapped ? 0 : state.index + 1;
                    break;
                case SequenceDirection::Reverse:
                    state.heading_up = false;
                    result.wrapped = state.index == 0;
                    state.index = result.wrapped ? last : state.index - 1;
                    break;
                case SequenceDirection::PingPong:
                    if (count > 1) {
                        if (state.index == last) {
                            state.heading_up = false;
                        } else if (state.index == 0) {
                            state.heading_up = true;
                        }
                        state.index = state.heading_up ? state.index + 1 : state.index - 1;
                    }
                    break;
            }
        }
    }
    result.changed = state.index != before;
    return result;
}

}  // namespace

// Returns the pass flag alone; the caller finds the new index in the state.
bool step_index_update(StepIndexState& state, const StepIndexInputs<float>& inputs) {
    return step_index_core(state, inputs).pass;
}

// Packs the result into one word: bit 0 pass, bit 8 changed, bit 16 wrapped, and the index from
// bit 24 up. A passed move to index 3 gives 0x03000101.
std::uint32_t step_index_update_packed(StepIndexState& state, const StepIndexInputs<float>& inputs) {
    const StepIndexResult result = step_index_core(state, inputs);
    return (result.pass ? 1u : 0u) | (result.changed ? 1u << 8 : 0u) | (result.wrapped ? 1u << 16 : 0u) |
           (static_cast<std::uint32_t>(state.index) << 24);
}

// Uses the same bit layout as the binary32 version, so both can be unpacked alike.
std::uint32_t step_index_update_wide(StepIndexState& state, const StepIndexInputs<double>& inputs) {
    const StepIndexResult result = step_index_core(state, inputs);
    return (result.pass ? 1u : 0u) | (result.changed ? 1u << 8 : 0u) | (result.wrapped ? 1u << 16 : 0u) |
           (static_cast<std::uint32_t>(state.index) << 24);
}

}  // namespace synth_core
