// Resets of the control, noise, sample and wide value node families.
#include "family_reset.hpp"

namespace synth_core::modular {
namespace {

// The target of "Note start phase" (parameter 5) in binary32.
float note_start_phase_target(const NodeControlStorage& controls) {
    // Any precision other than Binary32 is read from rows64 and rounded. The size test guards
    // index 5, so a list of 5 rows or fewer gives phase 0.
    if (controls.precision == SmootherPrecision::Binary32) {
        return controls.rows32.size() > 5 ? controls.rows32[5].target : 0.0f;
    }
    return controls.rows64.size() > 5 ? static_cast<float>(controls.rows64[5].target) : 0.0f;
}

}  // namespace

// Finds the family by trying each state type in turn; a variant holds one, so at most one branch
// runs. Some states are replaced by a freshly made one, others are reset in place. Boxed states
// are assigned through the box, which keeps the existing allocation and changes only its contents.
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
        // Restarts from the current control values, whereas family_note_start hands the sequence
        // the targets.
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
    } else if (auto* partials = std::get_if<BoxedState<PartialAdapter>>(&storage.state)) {
        // Phases as at a note start (the start phase from its target), every
        // envelope back to idle.
        const float start = note_start_phase_target(controls);
        (*partials)->set_additive_phases(start, values);
        (*partials)->clear_envelopes();
    } else if (auto* spectral = std::get_if<BoxedState<SpectralAdapter>>(&storage.state)) {
        // Unlike the additive branch, this one sets no phases: it stores the start phase and
        // raises restart_pending. The envelopes are cleared at once.
        const float start = note_start_phase_target(controls);
        (*spectral)->note_start_phase = start;
        (*spectral)->restart_pending = true;
        (*spectral)->partials.clear_envelopes();
    } else if (auto* adapter = std::get_if<WideValueAdapter>(&storage.state)) {
        // Wide control values go in unrounded when the node has them; otherwise the binary32
        // values serve.
        if (controls.has_wide_values) {
            adapter->reset(controls.wide_values);
        } else {
            adapter->reset_binary32(values);
        }
    } else {
        // No branch matched, so the storage is unchanged and the caller learns that the node
        // belongs elsewhere.
        return false;
    }
    return true;
}

}  // namespace synth_core::modular
