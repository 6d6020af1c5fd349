// Resets of the control, noise, sample and wide value node families.
#include "family_reset.hpp"


namespace synth_core::modular {

bool family_node_reset(NodeStorage& storage, const GraphNode& node, float graph_rate) {
    NodeControlStorage& controls = storage.controls;
    const std::span<const float> values = controls.values;
    if (auto* clock = std::get_if<StepClockRuntime>(&storage.state)) {
        *clock = make_step_clock(node, clock->sample_rate);
    } else if (auto* bank = std::get_if<BoxedState<SampleHoldBankRuntime>>(&storage.state)) {
        **bank = make_sample_hold_bank(node);
    } else if (auto* delays = std::get_if<BoxedState<TriggerDelayRuntime>>(&storage.state)) {
        **delays = make_trigger_delay(node, graph_rate);
    } else if (auto* sequence = std::get_if<BoxedState<ControlSequenceRuntime>>(&storage.state)) {
        control_sequence_restart(**sequence, values);
    } else if (auto* slew = std::get_if<SlewRuntime>(&storage.state)) {
        *slew = make_slew(node, values, graph_rate);
    } else if (auto* noise = std::get_if<BoxedState<NoiseAdapter>>(&storage.state)) {
        (*noise)->restart(values);
        (*noise)->latch = false;
    } else if (auto* player = std::get_if<SamplePlayerRuntime>(&storage.state)) {
        sample_player_reset(player->player);
        player->tuning = TuningCache{};
    } else if (auto* grains = std::get_if<BoxedState<GranularRuntime>>(&storage.state)) {
        grain_cloud_reset((*grains)->cloud);
        (*grains)->tuning = TuningCache{};
    } else if (auto* adapter = std::get_if<WideValueAdapter>(&storage.state)) {
        if (controls.has_wide_values) {
            adapter->reset(controls.wide_values);
        } else {
            adapter->reset_binary32(values);
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace synth_core::modular
