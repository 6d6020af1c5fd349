// The control-rate nodes around the trigger, hold and sequence kernels: the
// step sequencer, the sample-and-hold bank, the trigger delay bank, the
// control sequencer and the slew. Each state records at construction which
// of its inputs the graph connects; the ticks read binary32 inputs and
// controls and write binary32 outputs (the dispatcher zeroes them before and
// sanitises them after). Nothing here allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "synth_core/compensated_phase.hpp"
#include "synth_core/control_kernels.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/trigger_delay.hpp"

namespace synth_core::modular {

struct StepClockRuntime {
    CompensatedPhase phase;  // in hertz-samples: the period is the sample rate
    float sample_rate = 48000.0f;
    std::uint32_t index = 0;
    bool clock_latch = false;
    bool started = false;
    bool externally_clocked = false;  // the node's step flag
};

struct SampleHoldBankRuntime {
    HoldBankState<float> bank;
    std::array<HoldBankChannel, 32> channels{};
    std::array<bool, 32> clock_connected{};
    std::array<bool, 32> reset_connected{};
    bool shared_clock_connected = false;
    std::uint8_t count = 1;
};

struct TriggerDelayRuntime {
    TriggerDelayBank bank;
    std::array<TriggerDelayControls, 32> channels{};
    std::array<bool, 32> trigger_connected{};
    bool reset_connected = false;
    std::uint8_t count = 1;
};

struct ControlSequenceRuntime {
    ControlSequence sequence;
    std::array<ControlStepRow, 32> rows{};
    std::array<bool, 39> connected{};  // inputs 0 to 38
    std::uint8_t steps = 1;
};

struct SlewRuntime {
    SlewState slew;
};

// Construction from the node row and its current control values.
StepClockRuntime make_step_clock(const GraphNode& node, float sample_rate);
SampleHoldBankRuntime make_sample_hold_bank(const GraphNode& node);
TriggerDelayRuntime make_trigger_delay(const GraphNode& node, float sample_rate);
ControlSequenceRuntime make_control_sequence(const GraphNode& node, std::span<const float> controls,
                                             float sample_rate);
SlewRuntime make_slew(const GraphNode& node, std::span<const float> controls, float sample_rate);

void step_clock_tick(StepClockRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                     std::span<float> outputs);
void sample_hold_bank_tick(SampleHoldBankRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs);
void trigger_delay_tick(TriggerDelayRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs);
void control_sequence_tick(ControlSequenceRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs);
void slew_tick(SlewRuntime& state, std::span<const float> inputs, std::span<const float> controls,
               std::span<float> outputs);
// The wide path's slew, with binary64 or binary32 controls.
void slew_tick_wide(SlewRuntime& state, std::span<const double> inputs, std::span<const double> controls,
                    std::span<double> outputs);
void slew_tick_mixed(SlewRuntime& state, std::span<const double> inputs, std::span<const float> controls,
                     std::span<double> outputs);

// Note start: each state restarts when its reset-on-note target (the value
// the smoother heads for) is at least 0.5; the step sequencer never does.
void sample_hold_bank_note_start(SampleHoldBankRuntime& state, std::span<const float> targets);
void trigger_delay_note_start(TriggerDelayRuntime& state, std::span<const float> targets);
void control_sequence_restart(ControlSequenceRuntime& state, std::span<const float> controls);
void control_sequence_note_start(ControlSequenceRuntime& state, std::span<const float> targets);
void slew_note_start(SlewRuntime& state, std::span<const float> targets);

// The ports of the kinds here (counted kinds by their payload); none for
// other kinds.
std::optional<NodePorts> control_node_ports(const NodeKind& node_kind);

}  // namespace synth_core::modular
