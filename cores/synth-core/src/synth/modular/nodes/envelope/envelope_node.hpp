// The Envelope node: an ADSR law driven by its gate input (or by the note
// when the gate is unconnected), its output the level times "Level".
#pragma once

#include <array>
#include <span>

#include "synth_core/modular_laws.hpp"

namespace synth_core::modular {

struct EnvelopeAdapter {
    EnvelopeLaw law;
    std::array<float, 4> controls{};  // attack, decay, sustain, release last configured
    EnvelopeForm form = EnvelopeForm::Binary32;
    float sample_rate = 48000.0f;
    bool previous_gate = false;

    // At least four controls; the rate as the envelope law takes it.
    static EnvelopeAdapter create(std::span<const float> controls, EnvelopeForm form, float sample_rate);
    // The law configured again when the four differ bit for bit from the
    // remembered ones.
    void refresh_law(std::span<const float> controls);
    // Stage idle, level 0, previous gate false.
    void reset();
    // Attack from the current level, the gate taken as held.
    void start_on_note();
    // Gate edges (on at 0.5 or more), one step; output 0 = level x control 4.
    void tick(std::span<const float> inputs, std::span<const float> controls, bool overlay,
              std::span<float> outputs);
    // Into an existing twin; the two forms must agree.
    void copy_checkpoint(const EnvelopeAdapter& source);
};

}  // namespace synth_core::modular
