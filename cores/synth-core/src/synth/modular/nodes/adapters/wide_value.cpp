// The wide value adapter and the physical clock controls.
#include "wide_value.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/utility/switch_comb_nodes.hpp"

namespace synth_core::modular {
namespace {

// NaN is tested first and the range clamped before the cast, since converting NaN or an
// out-of-range value to a byte is undefined. The fraction is cut off: 3.9 gives 3, 300 gives 255
// and -2 gives 0.
template <class T>
std::uint8_t wide_saturated_byte(T value) {
    return std::isnan(value) ? std::uint8_t{0} : static_cast<std::uint8_t>(std::clamp(value, T{0}, T{255}));
}

// One reading of the controls for float and double parameters, so both paths configure the switch
// by the same rules. The first five parameters are, in order, stages, reset stage, direction,
// threshold and hysteresis.
template <class T>
PhysicalControlValues physical_controls(std::span<const T> p) {
    pcm_core::require(p.size() >= 5, "physical control values need five parameters");
    PhysicalControlValues values;
    values.stages = wide_saturated_byte(p[0]);
    values.reset_stage = wide_saturated_byte(p[1]);
    const std::uint8_t direction = wide_saturated_byte(p[2]);
    // Directions other than 1 and 2 fall back to 0, which keeps the later cast to the enumeration
    // within three values: 2.7 reads as 2, but 7 reads as 0.
    values.direction = direction == 1 || direction == 2 ? direction : 0;
    values.threshold = static_cast<float>(p[3]);
    values.hysteresis = static_cast<float>(p[4]);
    return values;
}

// A slot past the node's inputs counts as unconnected, so callers need not check the input count
// first.
bool wide_input_connected(const GraphNode& node, std::size_t slot) {
    return slot < node.inputs.size() && !node.inputs[slot].connections.empty();
}

// Drops the running state and the last outputs. The channel count, the channel configuration and
// the connection flags stay, so the bank can go on without being created again.
void clear_bank(WideHoldBank& bank) {
    bank.bank = HoldBankState<double>{};
    bank.outputs = HoldBankOutputs<double>{};
    bank.capture_enabled = true;
}

// Advances whichever family the adapter holds by one frame. The template covers just the parameter
// type; inputs and outputs are double in either case.
template <class T>
void wide_tick(WideValueAdapter& adapter, std::span<const double> inputs, std::span<const T> parameters,
               std::span<double> outputs) {
    std::visit(
        [&](auto& family) {
            using F = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<F, WideSampleHold>) {
                pcm_core::require(inputs.size() >= 2 && !outputs.empty(), "wide sample-and-hold slices");
                const bool high = inputs[1] >= 0.5;
                // The input is taken on the frame where the gate goes from low to high and then
                // held while the gate stays high. Signals 1, 2, 3 with gates 0.2, 0.7, 0.9 leave 2
                // held. The gate must be stored after this test, or no edge would be seen.
                if (high && !family.high) {
                    family.held = inputs[0];
                }
                family.high = high;
                outputs[0] = family.held;
            } else if constexpr (std::is_same_v<F, WideSwitch>) {
                StepIndexState& law = family.law;
                // The configuration is read again on each tick, so parameter changes take effect
                // while running. It must come before the size check, which depends on the clamped
                // stage count: 3 stages need at least 7 inputs.
                configure_switch(law, physical_controls(parameters));
                pcm_core::require(inputs.size() >= 4u + law.count && outputs.size() >= 4 && parameters.size() >= 8,
                                  "wide sequential switch slices");
                route_switch_frame(law, family.clock_connected, family.reset_connected, family.selection_connected,
                                   inputs, parameters, outputs, step_index_update_wide);
            } else if constexpr (std::is_same_v<F, BoxedState<WideHoldBank>>) {
                WideHoldBank& bank = *family;
                // Three shared inputs come first, then signal, clock and reset per channel;
                // parameter 0 is not read here, and six parameters per channel follow it. Two
                // channels therefore need at least 9 inputs and 13 parameters.
                const std::size_t n = bank.channels;
                pcm_core::require(inputs.size() >= 3 + 3 * n && parameters.size() >= 1 + 6 * n && outputs.size() >= 2,
                                  "wide sample-and-hold bank slices");
                // A fixed array of 32 entries avoids allocating during a tick; it is large enough
                // because creation refuses a bank with more channels.
                std::array<HoldChannelInput<double>, 32> channels{};
                for (std::size_t c = 0; c < n; ++c) {
                    const std::uint8_t mode = wide_saturated_byte(parameters[1 + 6 * c]);
                    HoldBankChannel& configuration = bank.configuration[c];
                    // Mode bytes of 5 and above become Rising, so the cast sees only 0 to 4.
                    configuration.mode = mode >= 5 ? CaptureMode::Rising : static_cast<CaptureMode>(mode);
                    configuration.threshold = static_cast<float>(parameters[2 + 6 * c]);
                    configuration.width = static_cast<float>(parameters[3 + 6 * c]);
                    configuration.gain = static_cast<float>(parameters[4 + 6 * c]);
                    configuration.offset = static_cast<float>(parameters[5 + 6 * c]);
                    configuration.reset_value = static_cast<float>(parameters[6 + 6 * c]);
                    channels[c].signal = inputs[3 + 3 * c];
                    channels[c].clock = {bank.clock_connected[c], inputs[4 + 3 * c]};
                    channels[c].reset = {bank.reset_connected[c], inputs[5 + 3 * c]};
                }
                // The node's ports: input 0 the bank reset, input 1 the
                // shared clock (connected-only), as on the binary32 path.
                HoldBankInputs<double> bank_inputs;
                bank_inputs.channels = std::span<const HoldChannelInput<double>>(channels.data(), n);
                bank_inputs.bank_reset = {true, inputs[0]};
                bank_inputs.shared_clock = {bank.shared_clock_connected, inputs[1]};
                bank.capture_enabled = inputs[2] >= 0.5;
                bank_inputs.capture_enabled = bank.capture_enabled;
                // Cleared before the step so that nothing from the previous frame can remain in
                // the outputs.
                bank.outputs = HoldBankOutputs<double>{};
                sample_hold_bank_step_wide(bank.bank, std::span<const HoldBankChannel>(bank.configuration.data(), n),
                                           bank_inputs, bank.outputs);
                outputs[0] = bank.outputs.any_captured ? 1.0 : 0.0;
                outputs[1] = bank.outputs.any_tracking ? 1.0 : 0.0;
                // Only whole groups of four outputs are written, after the two bank flags: 10
                // outputs have room for (10 - 2) / 4 = 2 channels, even if the bank has 3. The
                // size check above keeps the unsigned subtraction from wrapping.
                const std::size_t written = std::min((outputs.size() - 2) / 4, n);
                for (std::size_t c = 0; c < written; ++c) {
                    outputs[2 + 4 * c] = bank.outputs.held[c];
                    outputs[3 + 4 * c] = bank.outputs.mapped[c];
                    outputs[4 + 4 * c] = bank.outputs.captured[c] ? 1.0 : 0.0;
                    outputs[5 + 4 * c] = bank.outputs.tracking[c] ? 1.0 : 0.0;
                }
            }
            // Unit delay: the dispatch reads and writes the delayed value.
        },
        adapter.family);
}

// The parameters matter to the switch alone, which restarts at its reset stage and keeps its
// connection flags. Sample-and-hold and unit delay return to their default state, and the bank is
// cleared but keeps its configuration.
template <class T>
void wide_reset(WideValueAdapter& adapter, std::span<const T> parameters) {
    std::visit(
        [&](auto& family) {
            using F = std::decay_t<decltype(family)>;
            if constexpr (std::is_same_v<F, WideSampleHold>) family = WideSampleHold{};
            else if constexpr (std::is_same_v<F, WideUnitDelay>) family = WideUnitDelay{};
            else if constexpr (std::is_same_v<F, WideSwitch>) restart_switch(family.law, physical_controls(parameters));
            else clear_bank(*family);
        },
        adapter.family);
}

}  // namespace

// The switch's configuration from its controls; the running state stays.
void configure_switch(StepIndexState& law, const PhysicalControlValues& values) {
    // Non-finite values are replaced before clamping, because a NaN would pass through the clamp
    // unchanged.
    law.threshold = std::isfinite(values.threshold) ? std::clamp(values.threshold, -16.0f, 16.0f) : 0.5f;
    law.width = std::isfinite(values.hysteresis) ? std::clamp(values.hysteresis, 0.0f, 32.0f) : 0.0f;
    // At least one stage is kept so that count - 1 below stays a valid index: 0 stages become 1
    // with reset index 0, and 4 stages with reset stage 9 give reset index 3.
    law.count = std::clamp<std::uint8_t>(values.stages, 1, 16);
    law.reset_index = std::min<std::uint8_t>(values.reset_stage, law.count - 1);
    law.direction = static_cast<SequenceDirection>(values.direction);
}

void restart_switch(StepIndexState& law, const PhysicalControlValues& values) {
    // Configure first: the index and the effective count below are taken from the freshly clamped
    // values.
    configure_switch(law, values);
    law.heading_up = true;
    law.index = law.reset_index;
    law.effective_count = law.count;
    law.clock_latch = false;
}

PhysicalControlValues physical_control_values(std::span<const float> parameters) {
    return physical_controls(parameters);
}

PhysicalControlValues physical_control_values_wide(std::span<const double> parameters) {
    return physical_controls(parameters);
}

// Picks the family from the node's kind and records which inputs are connected. Ticks read these
// stored flags and not the graph, so an adapter goes on using the connections it was created with.
WideValueAdapter WideValueAdapter::create(const GraphNode& node, std::span<const float> parameters) {
    WideValueAdapter adapter;
    if (std::holds_alternative<kind::SampleHold>(node.kind)) {
        adapter.family = WideSampleHold{};
    } else if (std::holds_alternative<kind::UnitDelay>(node.kind)) {
        adapter.family = WideUnitDelay{};
    } else if (const auto* bank_kind = std::get_if<kind::SampleHoldBank>(&node.kind)) {
        // The bound matches the fixed 32-entry channel array that each tick fills.
        pcm_core::require(bank_kind->channels <= 32, "sample-and-hold bank of at most 32 channels");
        WideHoldBank bank;
        bank.channels = bank_kind->channels;
        bank.count = std::clamp<std::uint8_t>(bank_kind->channels, 1, 32);
        bank.shared_clock_connected = wide_input_connected(node, 1);
        for (std::size_t c = 0; c < bank.channels; ++c) {
            // Same input layout as in the tick: channel 0 has its clock at input 4 and reset at 5,
            // channel 1 at 7 and 8.
            bank.clock_connected[c] = wide_input_connected(node, 4 + 3 * c);
            bank.reset_connected[c] = wide_input_connected(node, 5 + 3 * c);
        }
        adapter.family = BoxedState<WideHoldBank>(bank);
    } else if (std::holds_alternative<kind::SequentialSwitch>(node.kind)) {
        pcm_core::require(node.inputs.size() >= 4, "wide sequential switch inputs");
        WideSwitch flip;
        // Restarting here gives the switch a valid stage count and puts it on its reset stage
        // before the first tick.
        restart_switch(flip.law, physical_controls(parameters));
        flip.clock_connected = wide_input_connected(node, 0);
        flip.reset_connected = wide_input_connected(node, 1);
        flip.selection_connected = wide_input_connected(node, 3);
        adapter.family = flip;
    } else {
        pcm_core::precondition_failed("internal error: entered unreachable code: compiled wide value family");
    }
    return adapter;
}

void WideValueAdapter::tick(std::span<const double> inputs, std::span<const float> parameters,
                            std::span<double> outputs) {
    wide_tick(*this, inputs, parameters, outputs);
}

void WideValueAdapter::tick_from_wide(std::span<const double> inputs, std::span<const double> parameters,
                                      std::span<double> outputs) {
    wide_tick(*this, inputs, parameters, outputs);
}

void WideValueAdapter::reset(std::span<const double> parameters) { wide_reset(*this, parameters); }

void WideValueAdapter::reset_binary32(std::span<const float> parameters) { wide_reset(*this, parameters); }

// Restarts on a new note where a parameter asks for it with a value of 0.5 or more: parameter 5
// for the switch, parameter 0 for the bank. If the list is too short to hold that parameter
// nothing happens, and sample-and-hold and unit delay carry on across notes.
void WideValueAdapter::note_start(std::span<const double> targets) {
    if (auto* flip = std::get_if<WideSwitch>(&family); flip != nullptr && targets.size() > 5 && targets[5] >= 0.5) {
        restart_switch(flip->law, physical_controls(targets));
    } else if (auto* bank = std::get_if<BoxedState<WideHoldBank>>(&family);
               bank != nullptr && !targets.empty() && targets[0] >= 0.5) {
        clear_bank(**bank);
    }
}

void WideValueAdapter::copy_checkpoint(const WideValueAdapter& source) {
    // Both adapters must hold the same family. The check comes first because std::get below would
    // throw on a mismatch.
    if (family.index() != source.family.index()) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint wide value family");
    }
    std::visit(
        [&](auto& to) {
            using F = std::decay_t<decltype(to)>;
            to = std::get<F>(source.family);  // the bank box copies into its allocation
        },
        family);
}

}  // namespace synth_core::modular
