/*
 * Holds and moves the smoothers a voice uses: four control lanes, each with a 32-bit twin, and the
 * per-note and transient banks. configure sets the coefficients and zeroes the values, so it has
 * to come before start or restart. A start without per-note values goes through restart, which
 * also drops the per-note state; one with them marks that state active. A legato start leaves the
 * control lanes gliding, any other start snaps them to control_values.
 */
#include "synth_core/voice_smoothing.hpp"

#include <algorithm>
#include <cmath>

namespace synth_core {

namespace {

void clear_voice_smoother(fx_core::SmoothedParameter& s) {
    s.current = 0.0;
    s.target = 0.0;
}

void snap_voice_smoother(fx_core::SmoothedParameter& s, float value) {
    if (std::isfinite(value)) {
        s.current = value;
        s.target = value;
    }
}

// Both smoothers of every control lane to its control value (finite only).
void snap_voice_controls(VoiceSmoothing& v) {
    for (std::size_t i = 0; i < 4; ++i) {
        const float value = v.control_values[i];
        if (std::isfinite(value)) {
            v.control32[i].current = value;
            v.control32[i].target = value;
        }
        snap_voice_smoother(v.control[i], value);
    }
}

}  // namespace

void VoiceSmoothing::configure(double sample_rate) {
    // The 32-bit twins' coefficient in 32-bit arithmetic.
    const float rate32 = static_cast<float>(sample_rate);
    // The time constant is 5 ms in samples: at 48000 Hz time is 240 and the coefficient about
    // 0.00416. A non-finite rate gives time 0 and coefficient 1.
    const float time = std::isfinite(rate32) ? std::max(rate32, 1.0f) * 0.005f : 0.0f;
    const float coefficient32 = time > 0x1p-23f ? 1.0f - std::exp(-1.0f / time) : 1.0f;
    for (auto* bank : {&control, &per_note, &transient}) {
        for (auto& s : *bank) {
            s = fx_core::SmoothedParameter::create(0.0, 5.0, sample_rate);
        }
    }
    control_values.fill(0.0f);
    for (auto& s : control32) {
        s = fx_core::SmoothedParameterF32{0.0f, 0.0f, coefficient32};
    }
    start_mark = false;
    per_note_active = false;
    hold_controls = false;
}

void VoiceSmoothing::restart(bool legato) {
    start_mark = false;
    per_note_active = false;
    for (std::size_t i = 0; i < 4; ++i) {
        clear_voice_smoother(transient[i]);
        clear_voice_smoother(per_note[i]);
    }
    if (legato) {
        return;
    }
    snap_voice_controls(*this);
}

void VoiceSmoothing::start(bool legato, const std::optional<std::array<float, 4>>& per_note_values) {
    start_mark = false;
    for (auto& s : transient) {
        clear_voice_smoother(s);
    }
    if (!per_note_values) {
        restart(legato);
        return;
    }
    if (legato) {
        // On the first per-note start of a legato run the control lane takes over from the current
        // value of its 32-bit twin, so the glide goes on without a jump.
        if (!per_note_active && !hold_controls) {
            for (std::size_t i = 0; i < 4; ++i) {
                if (std::isfinite(control_values[i]) && std::isfinite(control32[i].current)) {
                    control[i].current = control32[i].current;
                    control[i].target = control_values[i];
                }
            }
        }
    } else {
        snap_voice_controls(*this);
    }
    per_note_active = true;
    for (std::size_t i = 0; i < 4; ++i) {
        snap_voice_smoother(per_note[i], (*per_note_values)[i]);
    }
}

}  // namespace synth_core
