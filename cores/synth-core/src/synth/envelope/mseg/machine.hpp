// The segment engines' state machine, shared by the binary32 and the wide
// engine: edges, settle, finish, gate off, control and row changes. An
// engine supplies its fields (segments, controls, state, index, mode,
// value, elapsed, length, the flags) and hooks for its arithmetic:
// enter_segment(k) (length and curve from the current value), resolve(n)
// (the curve again over n samples), step_curve() and zero_curve().
#pragma once

#include <algorithm>
#include <cstdint>

#include "synth_core/envelope.hpp"

namespace synth_core::mseg_machine {

// Entering a row at or past the end finishes the run: with 3 rows, k = 3 sets Finished while index
// stays at the last row and value keeps its level. State and index are written before
// enter_segment because an engine's hook may read the row through index, as the wide engine's
// resolve does.
template <class Engine>
void enter(Engine& e, std::size_t k) {
    e.elapsed = 0;
    if (k >= e.segment_count()) {
        e.state = MsegState::Finished;
        return;
    }
    e.state = MsegState::Running;
    e.index = static_cast<std::uint8_t>(k);
    e.enter_segment(k);
}

// Decides what follows a completed segment: hold first, then loop, then the next row. A row that
// is both hold segment and loop end therefore holds while the gate is up, and reaches the loop
// test only when settle calls again after the hold ends. Loop mode 1 needs the gate, mode 2 does
// not, and release stops both.
template <class Engine>
void finish_segment(Engine& e, std::uint8_t i, MsegReport& report) {
    const auto& c = e.controls;
    if (e.previous_gate && !e.released && c.hold_enabled && i == c.hold_segment) {
        e.state = MsegState::Holding;
        e.index = i;
        return;
    }
    // With loop_first 1 and loop_last 3, finishing row 3 goes back to 1, and finishing row 2 goes
    // on to 3. A loop_last below loop_first turns looping off.
    std::uint8_t next = static_cast<std::uint8_t>(i + 1);
    if (!e.released && c.loop_last >= c.loop_first &&
        ((c.loop_mode == 2 && i == c.loop_last) || (c.loop_mode == 1 && i == c.loop_last && e.previous_gate))) {
        next = c.loop_first;
        report.looped = true;
    }
    enter(e, next);
}

// Carries out the changes that take no sample time: it leaves a hold whose condition has gone,
// then passes through segments already at their end. Afterwards a Running engine has elapsed <
// length, which tick relies on.
template <class Engine>
void settle(Engine& e, MsegReport& report) {
    const auto& c = e.controls;
    if (e.state == MsegState::Holding &&
        (!e.previous_gate || e.released || !c.hold_enabled || e.index != c.hold_segment)) {
        finish_segment(e, e.index, report);
    }
    // One bit per visited row stops an endless pass. If rows 0 and 1 both have length 0 and loop,
    // the walk goes 0, 1, 0 and ends as Stalled on the second visit to 0.
    std::uint64_t visited = 0;
    while (e.state == MsegState::Running && e.elapsed >= e.length) {
        const std::uint64_t bit = std::uint64_t{1} << (e.index & 63);
        if ((visited & bit) != 0) {
            e.state = MsegState::Stalled;
            return;
        }
        visited |= bit;
        // The target is stored before the next row is entered, since that row's curve starts from
        // the current value.
        e.value = e.row_target(e.index);
        report.segment_ended = true;
        finish_segment(e, e.index, report);
    }
}

// Runs after tick has stored the new gate, so previous_gate is already false here. Mode 1 jumps
// once to the release segment, starting from the current value. In the other modes a running
// segment simply continues, and a hold is ended by the next settle.
template <class Engine>
void gate_off(Engine& e) {
    const auto& c = e.controls;
    const bool live = e.state == MsegState::Running || e.state == MsegState::Holding || e.state == MsegState::Stalled;
    if (e.mode == 1 && !e.released && live) {
        e.released = true;
        enter(e, c.release_segment);
        return;
    }
    // A mode 2 loop ignores the gate and would only stall again, so it is left alone. Otherwise
    // re-entry lets settle walk the rows again with the gate down.
    if (e.state == MsegState::Stalled) {
        if (!e.released && c.loop_last >= c.loop_first && c.loop_mode == 2) {
            return;
        }
        enter(e, e.index);
    }
}

// Without restart_at_initial the first segment starts from the present value, so a retrigger makes
// no jump. Clearing released makes holds, loops and a later mode 1 release possible again.
template <class Engine>
void restart(Engine& e) {
    if (e.controls.restart_at_initial) {
        e.value = e.controls.initial_level;
    }
    e.released = false;
    e.elapsed = 0;
    if (e.segment_count() > 0) {
        enter(e, 0);
    } else {
        e.state = MsegState::Finished;
    }
}

// Advances one sample. A reset edge takes precedence over a start edge, and a start edge over a
// falling gate. Freeze holds back settling and stepping, but edges still act.
template <class Engine>
MsegReport tick(Engine& e, const MsegFlags& flags) {
    MsegReport report;
    const bool start = (flags.gate && !e.previous_gate) || (flags.trigger && !e.previous_trigger);
    const bool gate_fell = e.previous_gate && !flags.gate;
    const bool reset_rose = flags.reset && !e.previous_reset;
    // The edges are computed above, before these writes, and the handlers below read previous_gate
    // as the present gate. A gate that rises together with reset is used up here and does not
    // start the engine on the next sample.
    e.previous_gate = flags.gate;
    e.previous_trigger = flags.trigger;
    e.previous_reset = flags.reset;
    if (reset_rose) {
        e.value = e.controls.initial_level;
        e.state = MsegState::Idle;
        e.elapsed = 0;
        e.length = 0;
        e.index = 0;
        e.zero_curve();
        e.released = false;
    } else {
        if (start) {
            restart(e);
        } else if (gate_fell) {
            gate_off(e);
        }
        if (!flags.freeze) {
            settle(e, report);
            if (e.state == MsegState::Running) {
                ++e.elapsed;
                e.value = e.step_curve();
                // Equality is enough because settle left elapsed below length. A segment of length
                // 4 takes four steps, and the fourth lands on the exact target. The second settle
                // then passes through zero-length rows, whose targets replace the value within the
                // same sample.
                if (e.elapsed == e.length) {
                    e.value = e.row_target(e.index);
                    report.segment_ended = true;
                    finish_segment(e, e.index, report);
                    settle(e, report);
                }
            }
        }
    }
    report.value = e.value;
    report.index = e.index;
    switch (e.state) {
        case MsegState::Idle:
            break;
        case MsegState::Running:
            // While frozen, settle has not run, so a zero length or an elapsed count beyond a
            // shortened length can still be seen here.
            report.progress = e.length == 0 ? 0.0
                                            : std::min(1.0, static_cast<double>(e.elapsed) /
                                                                static_cast<double>(e.length));
            report.has_segment = true;
            break;
        case MsegState::Holding:
            report.progress = 1.0;
            report.has_segment = true;
            break;
        case MsegState::Stalled:
            report.has_segment = true;
            break;
        case MsegState::Finished:
            report.progress = 1.0;
            break;
    }
    report.active = e.state == MsegState::Running || e.state == MsegState::Holding || e.state == MsegState::Stalled;
    report.finished = e.state == MsegState::Finished;
    report.stalled = e.state == MsegState::Stalled;
    return report;
}

// After a change that restarts a stalled engine.
template <class Engine>
void restart_stalled(Engine& e) {
    if (e.state == MsegState::Stalled) {
        enter(e, e.index);
    }
}

// The comparison is made after clamping, so a request that clamps to the present controls neither
// re-solves a curve nor restarts a stall.
template <class Engine, class Controls>
void set_controls(Engine& e, const Controls& requested) {
    const Controls next = requested.clamped(e.segment_count());
    if (next == e.controls) {
        return;
    }
    const bool multiplier_changed = next.time_multiplier != e.controls.time_multiplier;
    e.controls = next;
    // Elapsed time is kept and the rest is solved again from the current value. At elapsed 300, a
    // new length of 1000 leaves 700 samples, while a new length of 200 leaves 0 and the next
    // settle ends the segment.
    if (e.state == MsegState::Running && multiplier_changed) {
        e.length = e.segment_length(e.index);
        e.resolve(e.length > e.elapsed ? e.length - e.elapsed : 0);
    } else if (e.state == MsegState::Stalled) {
        restart_stalled(e);
    }
}

// After row k was replaced by a different one.
template <class Engine>
void row_changed(Engine& e, std::size_t k, bool target_changed) {
    if (e.state == MsegState::Stalled) {
        restart_stalled(e);
    } else if (e.state == MsegState::Holding) {
        // A new target on the held row runs that row again at full length from the held value,
        // after which it can hold again. A change of duration or curvature alone leaves the hold
        // as it is.
        if (k == e.controls.hold_segment && k == e.index && target_changed) {
            enter(e, k);
        }
    } else if (e.state == MsegState::Running && k == e.index) {
        e.length = e.segment_length(k);
        e.resolve(e.length > e.elapsed ? e.length - e.elapsed : 1);
    }
}

}  // namespace synth_core::mseg_machine
