// The sequential switch of the binary32 path and the comb resonator, with
// the comb's control clamps.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "synth_core/control_kernels.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/modular_storage.hpp"

namespace synth_core::modular {

// ----- Sequential switch ----------------------------------------------------

struct SwitchRuntime {
    StepIndexState law;
    bool clock_connected = false;
    bool reset_connected = false;
    bool selection_connected = false;
};

// One frame of the step index law and its routing, in either precision
// (`update` is the law's packed form for T): outputs 1 to 3 the stage,
// changed and wrapped flags; while a stage is active, output 0 its
// channel's input x its gain x control 6 + control 7 and its flag output 1.
// A stage past the node's channels routes nothing.
template <class T, class P, class Update>
void route_switch_frame(StepIndexState& law, bool clock_connected, bool reset_connected, bool selection_connected,
                        std::span<const T> inputs, std::span<const P> controls, std::span<T> outputs, Update update) {
    StepIndexInputs<T> frame;
    frame.clock = {clock_connected, inputs[0]};
    frame.reset = {reset_connected, inputs[1]};
    frame.enable = inputs[2] >= T(0.5) ? T(1) : T(0);
    frame.selection_connected = selection_connected;
    frame.selection = inputs[3];
    const std::uint32_t result = update(law, frame);
    const std::size_t stage = result >> 24;
    outputs[1] = static_cast<T>(stage);
    outputs[2] = (result >> 8) & 1u ? T(1) : T(0);
    outputs[3] = (result >> 16) & 1u ? T(1) : T(0);
    if ((result & 1u) != 0 && 8 + stage < controls.size() && 4 + stage < inputs.size()) {
        outputs[0] = inputs[4 + stage] * static_cast<T>(controls[8 + stage]) * static_cast<T>(controls[6]) +
                     static_cast<T>(controls[7]);
        if (4 + stage < outputs.size()) outputs[4 + stage] = T(1);
    }
}

// From the node's inputs and its first five controls (at least four inputs).
SwitchRuntime make_switch_node(const GraphNode& node, std::span<const float> controls);
// One frame: outputs 1 to 3 the stage, changed and wrapped; while a stage is
// active, output 0 its channel's input times its gain, and its flag output.
void switch_node_tick(SwitchRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                      std::span<float> outputs);
// The stage back at the reset stage, the latches clear.
void restart_switch_node(SwitchRuntime& state, std::span<const float> controls);

// ----- Comb resonator -------------------------------------------------------

struct CombControls {
    double frequency_hz = 440.0;
    double feedback = 0.8;
    double damping = 0.25;
    double decay_ms = 1000.0;
    double excitation_gain = 1.0;
    double output_gain = 1.0;
    double mix = 1.0;
    friend bool operator==(const CombControls&, const CombControls&) = default;
};

// Non-finite values take the defaults above, then each is clamped: the
// frequency to [minimum frequency, rate / 8] (the range must be ordered),
// feedback to +-0.999999, damping [0, 0.95], decay [50, 60000] ms,
// excitation [0, 4], output gain [-4, 4], mix [0, 1].
CombControls sanitize_comb_controls(const CombControls& raw, const CombMemoryLayout& layout);

struct CombRuntime {
    CombMemoryLayout layout;
    CombMode mode = CombMode::Feedback;
    TuningCache tuning;
    CombControls controls;
    CombLoop loop;
    double damping_state = 0.0;
    std::vector<double> history;  // layout.capacity samples
    std::uint64_t write = 0;
    std::uint64_t filled = 0;
    bool trigger = false;
};

CombRuntime make_comb_node(const kind::CombResonator& comb, float sample_rate, std::span<const float> controls);
// The controls of this frame, clamped; the loop solved again when they or
// the requested frequency changed.
void update_comb_node(CombRuntime& state, std::span<const float> inputs, std::span<const float> controls);
// One frame (at least 9 inputs and 8 controls, exactly 10 outputs): output
// 0 the mixed signal, then the resonant read, excitation, written value,
// damped value, feedback term, feedback, loop delay, clipped flag and
// frequency.
void comb_node_tick(CombRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                    std::span<float> outputs);
// The history, damping state and fill cleared.
void clear_comb_node(CombRuntime& state);

}  // namespace synth_core::modular
