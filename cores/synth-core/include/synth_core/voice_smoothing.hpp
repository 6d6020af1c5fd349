// VoiceSmoothing: the per-voice bank of control smoothers of a modular voice.
// Four control lanes (each a 64-bit smoother with a 32-bit twin, toward the
// control values the voice writes), four per-note lanes and four transient
// lanes. The voice configures the bank when it is built, restarts it after
// new control values and starts it at every note start. Plain values: no
// allocation, one owner.
#pragma once

#include <array>
#include <optional>

#include "fx_core/graph/smoothed_parameter.hpp"

namespace synth_core {

struct VoiceSmoothing {
    std::array<fx_core::SmoothedParameter, 4> control;
    std::array<fx_core::SmoothedParameter, 4> per_note;
    std::array<fx_core::SmoothedParameter, 4> transient;
    std::array<float, 4> control_values{};
    std::array<fx_core::SmoothedParameterF32, 4> control32;
    // Cleared by every start; the voice reads it.
    bool start_mark = false;
    bool per_note_active = false;
    // Keeps a legato start with per-note values from gliding the controls.
    bool hold_controls = false;

    // Every smoother at 0 with a 5 ms coefficient (the 32-bit ones
    // 1 - exp(-1 / (max(rate, 1) x 0.005))), control values 0, flags off.
    void configure(double sample_rate);
    // Clears the per-note and transient lanes and, unless legato, snaps the
    // control smoothers to the (finite) control values.
    void restart(bool legato);
    // Clears the transient lanes. Without per-note values it restarts. With
    // them: a legato start glides the 64-bit controls from their twins'
    // values to the control values (unless per-note values are already
    // active or the controls are held), a fresh start snaps them; then the
    // per-note lanes snap to the (finite) values.
    void start(bool legato, const std::optional<std::array<float, 4>>& per_note_values);
};

}  // namespace synth_core
