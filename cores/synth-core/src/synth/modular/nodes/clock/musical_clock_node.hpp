// The musical clock node: a phase locked to the voice's musical clock, a
// pulse gate, the tempo and whether the transport runs.
#pragma once

#include <span>

#include "synth_core/engine.hpp"
#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

struct MusicalClockRuntime {
    PhaseCache cache;
    double last_phase = 0.0;
    bool quadrature = false;  // the tick computes outputs 2 and 3
};

// The quadrature outputs follow the node row's flag byte.
MusicalClockRuntime make_musical_clock_node(const GraphNode& node);

// Outputs (at least six): 0 phase, 1 gate (phase below the duty while the
// transport runs), 2 and 3 sine and cosine of 2 pi phase (with the
// quadrature flag, else 0), 4 tempo in quarters per second, 5 running.
void musical_clock_tick(MusicalClockRuntime& state, std::span<const float> controls, const MusicalClock& clock,
                        std::span<float> outputs);

// Output 2 or 3 on demand: sine or cosine of 2 pi x the last phase.
float musical_clock_quadrature(const MusicalClockRuntime& state, std::size_t output);

}  // namespace synth_core::modular
