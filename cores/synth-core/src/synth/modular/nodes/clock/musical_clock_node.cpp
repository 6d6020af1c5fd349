// The musical clock node.
#include "musical_clock_node.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {

// Turns the musical clock and two controls into a phase, from which the gate and, if flagged, the
// sine and cosine are derived. The tick stores its phase in the state, so the on-demand quadrature
// must be called after the tick whose phase it should match.
MusicalClockRuntime make_musical_clock_node(const GraphNode& node) {
    MusicalClockRuntime state;
    state.quadrature = node.step_flag != 0;
    return state;
}

void musical_clock_tick(MusicalClockRuntime& state, std::span<const float> controls, const MusicalClock& clock,
                        std::span<float> outputs) {
    pcm_core::require(controls.size() >= 3 && outputs.size() >= 6, "musical clock slices");
    const double phase = phase_at(state.cache, clock, controls[0], controls[1]);
    state.last_phase = phase;
    float gate = 0.0f;
    float running = 0.0f;
    if (clock.running != 0) {
        // A non-finite duty counts as 0.5. The comparison is strict: with duty 0.25 a phase of 0.2
        // gives 1 and a phase of 0.25 gives 0.
        const float duty = std::isfinite(controls[2]) ? std::clamp(controls[2], 0.0f, 1.0f) : 0.5f;
        gate = phase < static_cast<double>(duty) ? 1.0f : 0.0f;
        running = 1.0f;
    }
    outputs[0] = static_cast<float>(phase);
    outputs[1] = gate;
    if (state.quadrature) {
        const double angle = 2.0 * std::numbers::pi * phase;
        outputs[2] = static_cast<float>(std::sin(angle));
        outputs[3] = static_cast<float>(std::cos(angle));
    }
    outputs[4] = static_cast<float>(clock.tempo / 60.0);
    outputs[5] = running;
}

float musical_clock_quadrature(const MusicalClockRuntime& state, std::size_t output) {
    const double angle = 2.0 * std::numbers::pi * state.last_phase;
    return static_cast<float>(output == 2 ? std::sin(angle) : std::cos(angle));
}

}  // namespace synth_core::modular
