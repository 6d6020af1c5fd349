// The storage rows of the control, noise, wide value and sample node
// families.
#include "family_rows.hpp"

#include <array>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core::modular {
namespace {

// The targets of the controls (as many as the control sequencer's 206), in
// binary32.
struct FamilyTargets {
    std::array<float, 208> values{};
    std::size_t count = 0;
    std::span<const float> view() const { return std::span<const float>(values.data(), count); }
};

FamilyTargets family_targets(const NodeControlStorage& controls) {
    FamilyTargets targets;
    if (controls.precision == SmootherPrecision::Binary32) {
        targets.count = std::min(controls.rows32.size(), targets.values.size());
        for (std::size_t i = 0; i < targets.count; ++i) targets.values[i] = controls.rows32[i].target;
    } else {
        targets.count = std::min(controls.rows64.size(), targets.values.size());
        for (std::size_t i = 0; i < targets.count; ++i) {
            targets.values[i] = static_cast<float>(controls.rows64[i].target);
        }
    }
    return targets;
}

template <class T>
StorageSize boxed_size() {
    return StorageSize{sizeof(T), 1};
}

}  // namespace

std::optional<NodePorts> family_node_ports(const NodeKind& node_kind) {
    if (auto ports = control_node_ports(node_kind)) return ports;
    if (std::holds_alternative<kind::ColoredNoise>(node_kind) || std::holds_alternative<kind::PhysicalNoise>(node_kind)) {
        return NodePorts{6, 3};
    }
    return std::nullopt;
}

bool family_storage_kind(NodeStorageKind storage_kind) {
    switch (storage_kind) {
        case NodeStorageKind::StepClock:
        case NodeStorageKind::SampleHoldBank:
        case NodeStorageKind::TriggerDelay:
        case NodeStorageKind::ControlSequence:
        case NodeStorageKind::Slew:
        case NodeStorageKind::ShapedNoise:
            return true;
        default:
            return false;
    }
}

StorageSize family_runtime_size(NodeStorageKind storage_kind) {
    switch (storage_kind) {
        case NodeStorageKind::SampleHoldBank: return boxed_size<SampleHoldBankRuntime>();
        case NodeStorageKind::TriggerDelay: return boxed_size<TriggerDelayRuntime>();
        case NodeStorageKind::ControlSequence: return boxed_size<ControlSequenceRuntime>();
        case NodeStorageKind::ShapedNoise: return boxed_size<NoiseAdapter>();
        default: return {};
    }
}

NodeRuntimeState build_family_runtime(const GraphNode& node, NodeStorageKind storage_kind,
                                      std::span<const float> controls, float sample_rate) {
    switch (storage_kind) {
        case NodeStorageKind::StepClock: return make_step_clock(node, sample_rate);
        case NodeStorageKind::Slew: return make_slew(node, controls, sample_rate);
        case NodeStorageKind::SampleHoldBank: return BoxedState(make_sample_hold_bank(node));
        case NodeStorageKind::TriggerDelay: return BoxedState(make_trigger_delay(node, sample_rate));
        case NodeStorageKind::ControlSequence:
            return BoxedState(make_control_sequence(node, controls, sample_rate));
        case NodeStorageKind::ShapedNoise: return BoxedState(make_noise_adapter(node, controls, sample_rate));
        default: pcm_core::precondition_failed("internal error: entered unreachable code: node storage row");
    }
}

void family_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs) {
    const std::span<const float> controls = storage.controls.values;
    std::visit(Overloaded{
                   [&](StepClockRuntime& s) { step_clock_tick(s, inputs, controls, outputs); },
                   [&](SlewRuntime& s) { slew_tick(s, inputs, controls, outputs); },
                   [&](BoxedState<SampleHoldBankRuntime>& s) { sample_hold_bank_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<TriggerDelayRuntime>& s) { trigger_delay_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<ControlSequenceRuntime>& s) { control_sequence_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<NoiseAdapter>& s) { s->tick(inputs, controls, outputs); },
                   [](auto&) { pcm_core::precondition_failed("internal error: entered unreachable code: node storage row"); },
               },
               storage.state);
}

void family_note_start(NodeStorage& storage) {
    const FamilyTargets targets = family_targets(storage.controls);
    std::visit(Overloaded{
                   [&](SlewRuntime& s) { slew_note_start(s, targets.view()); },
                   [&](BoxedState<SampleHoldBankRuntime>& s) { sample_hold_bank_note_start(*s, targets.view()); },
                   [&](BoxedState<TriggerDelayRuntime>& s) { trigger_delay_note_start(*s, targets.view()); },
                   [&](BoxedState<ControlSequenceRuntime>& s) { control_sequence_note_start(*s, targets.view()); },
                   [&](BoxedState<NoiseAdapter>& s) {
                       if (targets.count > 6 && targets.values[6] >= 0.5f) s->restart(targets.view());
                   },
                   [](auto&) {},
               },
               storage.state);
}

}  // namespace synth_core::modular
