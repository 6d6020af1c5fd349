// The storage rows of the control, noise, wide value and sample node
// families.
#include "family_rows.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "pcm_core/precondition.hpp"
#include "synth/value_helpers.hpp"

namespace synth_core::modular {
namespace {

// The targets of the controls (as many as the partial kinds' 907), in
// binary32.
struct FamilyTargets {
    // A fixed array, so collecting the targets at a note start needs no heap allocation. Rows
    // beyond 912 are dropped by family_targets.
    std::array<float, 912> values{};
    // How many leading entries are filled; view() exposes just these, so a short control list is
    // not mistaken for one padded with zeros.
    std::size_t count = 0;
    std::span<const float> view() const { return std::span<const float>(values.data(), count); }
};

// Copies where each control is heading, not where its smoother stands now, so that a note start
// acts on the settings asked for.
FamilyTargets family_targets(const NodeControlStorage& controls) {
    FamilyTargets targets;
    if (controls.precision == SmootherPrecision::Binary32) {
        // The smaller of the two sizes bounds both the read and the write: 7 rows give a count of
        // 7, and 1000 rows would give 912.
        targets.count = std::min(controls.rows32.size(), targets.values.size());
        for (std::size_t i = 0; i < targets.count; ++i) targets.values[i] = controls.rows32[i].target;
    } else {
        targets.count = std::min(controls.rows64.size(), targets.values.size());
        for (std::size_t i = 0; i < targets.count; ++i) {
            // Binary64 targets are rounded, as the note start functions that take this view work
            // on floats. Wide value nodes avoid the loss through their own path in
            // family_note_start.
            targets.values[i] = static_cast<float>(controls.rows64[i].target);
        }
    }
    return targets;
}

// The size of a state whose only allocation is its box: the bytes of T, counted once.
template <class T>
StorageSize boxed_size() {
    return StorageSize{sizeof(T), 1};
}

// A bank the node cannot morph through: unbound, without frames, or with a
// frame of fewer partials than the node plays.
std::optional<std::string> spectral_bank_refusal(const GraphNode& node, const kind::SpectralMorph& morph) {
    // The null test guards the id comparison, and a bank bound under another id counts as not
    // bound.
    if (node.bank == nullptr || node.bank->id != morph.bank) {
        return fmt::format("SpectrumId({}) is not bound to a spectral bank", morph.bank.value);
    }
    const auto& frames = node.bank->frames;
    if (frames.empty()) {
        return fmt::format("spectral bank SpectrumId({}) has no frames", morph.bank.value);
    }
    // Looks at each frame until one is too short, and names that one. For a node playing 64
    // partials, a frame of 64 or more passes and one of 32 is refused.
    for (std::size_t f = 0; f < frames.size(); ++f) {
        if (frames[f].size() < morph.partials) {
            return fmt::format("frame {} of spectral bank SpectrumId({}) has {} partials where the node plays {}", f,
                               morph.bank.value, frames[f].size(), morph.partials);
        }
    }
    return std::nullopt;
}

// Whether the controls may have moved since the last tick: a smoother
// still running, or modulation writing them.
bool partial_controls_changed(const NodeControlStorage& controls) {
    // An overlay counts as a change by being present, whatever values it writes.
    return controls.active_low != 0 || controls.active_summary != 0 || controls.overlay.has_value();
}

}  // namespace

// The control family is asked first and its answer is final; the kinds below are tried only when
// it has none.
std::optional<NodePorts> family_node_ports(const NodeKind& node_kind) {
    if (auto ports = control_node_ports(node_kind)) return ports;
    if (const auto* k = std::get_if<kind::SequentialSwitch>(&node_kind)) {
        // Four fixed ports plus one for each channel, on both sides: 8 channels give 12 inputs and
        // 12 outputs.
        return NodePorts{4u + k->channels, 4u + k->channels};
    }
    if (std::holds_alternative<kind::Additive>(node_kind)) return NodePorts{5, 1};
    if (std::holds_alternative<kind::SpectralMorph>(node_kind)) return NodePorts{6, 1};
    if (std::holds_alternative<kind::SamplePlayer>(node_kind)) return NodePorts{10, 4};
    if (std::holds_alternative<kind::Granular>(node_kind)) return NodePorts{12, 5};
    if (std::holds_alternative<kind::ColoredNoise>(node_kind) || std::holds_alternative<kind::PhysicalNoise>(node_kind)) {
        return NodePorts{6, 3};
    }
    return std::nullopt;
}

// These are the same kinds that build_family_runtime has a case for. A kind added here without a
// case there would run into its failed precondition.
bool family_storage_kind(NodeStorageKind storage_kind) {
    switch (storage_kind) {
        case NodeStorageKind::StepClock:
        case NodeStorageKind::SampleHoldBank:
        case NodeStorageKind::TriggerDelay:
        case NodeStorageKind::ControlSequence:
        case NodeStorageKind::Slew:
        case NodeStorageKind::ShapedNoise:
        case NodeStorageKind::SamplePlayer:
        case NodeStorageKind::Granular:
        case NodeStorageKind::WideValue:
        case NodeStorageKind::Partials:
        case NodeStorageKind::Spectral:
            return true;
        default:
            return false;
    }
}

// Covers the kinds whose size follows from the storage kind alone. The empty default stands both
// for states held directly in the node record, such as Slew, and for kinds that the overload below
// sizes from the node.
StorageSize family_runtime_size(NodeStorageKind storage_kind) {
    switch (storage_kind) {
        case NodeStorageKind::SampleHoldBank: return boxed_size<SampleHoldBankRuntime>();
        case NodeStorageKind::TriggerDelay: return boxed_size<TriggerDelayRuntime>();
        case NodeStorageKind::ControlSequence: return boxed_size<ControlSequenceRuntime>();
        case NodeStorageKind::ShapedNoise: return boxed_size<NoiseAdapter>();
        default: return {};
    }
}

// Handles the kinds whose size depends on the node's own settings and passes the rest to the
// overload above.
StorageSize family_runtime_size(const GraphNode& node, NodeStorageKind storage_kind) {
    // Of the wide value kinds only the hold bank adds a box; the others end at the empty default
    // size.
    if (storage_kind == NodeStorageKind::WideValue && std::holds_alternative<kind::SampleHoldBank>(node.kind)) {
        return boxed_size<WideHoldBank>();
    }
    if (const auto* additive = std::get_if<kind::Additive>(&node.kind)) {
        // One allocation for the boxed adapter and one for its partial entries, whose bytes grow
        // with the number of partials.
        return {sizeof(PartialAdapter) + partial_entry_bytes(additive->partials), 2};
    }
    if (const auto* morph = std::get_if<kind::SpectralMorph>(&node.kind)) {
        return {sizeof(SpectralAdapter) + partial_entry_bytes(morph->partials), 2};
    }
    const auto* granular = std::get_if<kind::Granular>(&node.kind);
    // Both conditions matter: the layout below reads the grain count through this pointer, so a
    // node of another kind must leave here.
    if (storage_kind != NodeStorageKind::Granular || granular == nullptr) {
        return family_runtime_size(storage_kind);
    }
    // The grain capacity decides the length of three tables that are allocated beside the boxed
    // runtime.
    const GrainStorageLayout layout = granular_storage_layout(granular->grains);
    StorageSize size = boxed_size<GranularRuntime>();
    const std::pair<std::uint64_t, std::uint64_t> tables[] = {
        {layout.slot_count, sizeof(GrainSlot)},
        {layout.descriptor_count, sizeof(GrainWindowCache::Descriptor)},
        {layout.value_count, sizeof(GrainWindowCache::Value)},
    };
    // An empty table adds neither bytes nor an allocation. With 4 slots, no descriptors and 100
    // values, the count is the box plus two, so 3.
    for (const auto& [count, bytes] : tables) {
        size.bytes += count * bytes;
        size.allocations += count > 0 ? 1u : 0u;
    }
    return size;
}

bool wide_value_kind(const NodeKind& node_kind) {
    return std::holds_alternative<kind::SampleHold>(node_kind) || std::holds_alternative<kind::SampleHoldBank>(node_kind) ||
           std::holds_alternative<kind::SequentialSwitch>(node_kind) || std::holds_alternative<kind::UnitDelay>(node_kind);
}

// Inputs and outputs are binary64 on both paths; only the precision of the controls differs. The
// state must be a WideValueAdapter, or std::get throws.
void wide_value_dispatch(NodeStorage& storage, std::span<const double> inputs, std::span<double> outputs) {
    WideValueAdapter& adapter = std::get<WideValueAdapter>(storage.state);
    const NodeControlStorage& controls = storage.controls;
    if (controls.has_wide_values) {
        adapter.tick_from_wide(inputs, controls.wide_values, outputs);
    } else {
        adapter.tick(inputs, controls.values, outputs);
    }
}

// Returns the first reason the node cannot be built. A spectral node is settled by its bank alone,
// and a node without a sample has nothing further to check.
std::optional<std::string> family_node_refusal(const GraphNode& node) {
    if (const auto* morph = std::get_if<kind::SpectralMorph>(&node.kind)) {
        return spectral_bank_refusal(node, *morph);
    }
    // Capacities 0 and 65 are refused, 1 and 64 accepted. This comes before the sample checks, so
    // a bad capacity is reported even when the sample is missing too.
    if (const auto* granular = std::get_if<kind::Granular>(&node.kind);
        granular != nullptr && (granular->grains < 1 || granular->grains > 64)) {
        return fmt::format("a grain capacity of {} (1..64)", granular->grains);
    }
    // Points at the id inside the node's kind, so the sample player and the granular node share
    // the checks below. It stays null for the other kinds.
    const SampleId* id = nullptr;
    if (const auto* player = std::get_if<kind::SamplePlayer>(&node.kind)) id = &player->sample;
    if (const auto* granular = std::get_if<kind::Granular>(&node.kind)) id = &granular->sample;
    if (id == nullptr) {
        return std::nullopt;
    }
    // The order matters: the binding must exist before its id and sample are read, and the lines
    // below use both pointers without testing them again.
    if (node.sample == nullptr || node.sample->id != *id || node.sample->sample == nullptr) {
        return fmt::format("SampleId({}) is not bound to a sample", id->value);
    }
    const ModularSample& bound = *node.sample;
    // The finite test turns away NaN and infinity, the second one zero and negative frequencies.
    if (!std::isfinite(bound.reference_hz) || !(bound.reference_hz > 0.0)) {
        return fmt::format("sample SampleId({}) has the reference frequency {} Hz (a finite frequency above 0)",
                           id->value, bound.reference_hz);
    }
    // A missing frame buffer must be caught here, because the rate check below reads through it.
    if (bound.sample->frames == nullptr || bound.sample->frame_count() == 0) {
        return fmt::format("sample SampleId({}) has no frames (a sample region requires source frames)", id->value);
    }
    if (bound.sample->frames->sample_rate == 0) {
        return fmt::format("sample SampleId({}) has the source rate 0 Hz", id->value);
    }
    return std::nullopt;
}

// Small states are returned as they are, large ones in a BoxedState. The storage kind has to agree
// with the node's kind: the Partials case, for one, reads the additive settings with std::get,
// which throws on a mismatch.
NodeRuntimeState build_family_runtime(const GraphNode& node, NodeStorageKind storage_kind,
                                      std::span<const float> controls, std::uint32_t seed, float sample_rate,
                                      const GrainWindowBinding& grain_window) {
    switch (storage_kind) {
        case NodeStorageKind::StepClock: return make_step_clock(node, sample_rate);
        case NodeStorageKind::Slew: return make_slew(node, controls, sample_rate);
        case NodeStorageKind::SampleHoldBank: return BoxedState(make_sample_hold_bank(node));
        case NodeStorageKind::TriggerDelay: return BoxedState(make_trigger_delay(node, sample_rate));
        case NodeStorageKind::ControlSequence:
            return BoxedState(make_control_sequence(node, controls, sample_rate));
        case NodeStorageKind::ShapedNoise: return BoxedState(make_noise_adapter(node, controls, sample_rate));
        case NodeStorageKind::SamplePlayer: return make_sample_player(node, sample_rate);
        case NodeStorageKind::WideValue: return WideValueAdapter::create(node, controls);
        case NodeStorageKind::Partials: {
            // The gate counts as present only if the fifth input exists and has a connection. A
            // node listing four inputs is treated as ungated, without reading past the end of the
            // list.
            const bool gate = node.inputs.size() > 4 && !node.inputs[4].connections.empty();
            PartialAdapter adapter = PartialAdapter::create(std::get<kind::Additive>(node.kind).partials,
                                                            additive_partial_head, controls, sample_rate, true, gate);
            // Sets the phases before the adapter moves into its box, so the node begins at its
            // start phase. Reading index 5 requires at least 6 controls.
            adapter.set_additive_phases(controls[5], controls);
            return BoxedState(std::move(adapter));
        }
        case NodeStorageKind::Spectral: return BoxedState(SpectralAdapter::create(node, controls, sample_rate, true));
        // The prepared window comes with the node resources (none: the cloud
        // computes its windows).
        case NodeStorageKind::Granular: return BoxedState(make_granular(node, seed, grain_window, sample_rate));
        default: pcm_core::precondition_failed("internal error: entered unreachable code: node storage row");
    }
}

// Runs one frame with the current control values by picking the tick that fits the state. Wide
// value states are not served here and end in the failed precondition; their way is
// wide_value_dispatch.
void family_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs) {
    const std::span<const float> controls = storage.controls.values;
    // Worked out once before the dispatch; only the two partial adapters receive it.
    const bool changed = partial_controls_changed(storage.controls);
    std::visit(Overloaded{
                   [&](StepClockRuntime& s) { step_clock_tick(s, inputs, controls, outputs); },
                   [&](SlewRuntime& s) { slew_tick(s, inputs, controls, outputs); },
                   [&](BoxedState<SampleHoldBankRuntime>& s) { sample_hold_bank_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<TriggerDelayRuntime>& s) { trigger_delay_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<ControlSequenceRuntime>& s) { control_sequence_tick(*s, inputs, controls, outputs); },
                   [&](BoxedState<NoiseAdapter>& s) { s->tick(inputs, controls, outputs); },
                   [&](SamplePlayerRuntime& s) { render_player(s, inputs, controls, outputs); },
                   [&](BoxedState<GranularRuntime>& s) { render_grains(*s, inputs, controls, outputs); },
                   [&](BoxedState<PartialAdapter>& s) { s->tick(inputs, controls, changed, outputs); },
                   [&](BoxedState<SpectralAdapter>& s) { s->tick(inputs, controls, changed, outputs); },
                   [](auto&) { pcm_core::precondition_failed("internal error: entered unreachable code: node storage row"); },
               },
               storage.state);
}

// Gives each family its note start, mostly from the targets of the controls. Sample player and
// granular states match none of the named handlers, so a note start leaves them as they are.
void family_note_start(NodeStorage& storage, const GraphNode& node) {
    // Wide value nodes come first and return early, because the shared list below would round
    // their binary64 targets to float.
    if (auto* adapter = std::get_if<WideValueAdapter>(&storage.state)) {
        std::array<double, 8> wide{};
        const NodeControlStorage& c = storage.controls;
        // At most 8 targets are passed, fewer when the node has fewer rows. Precisions other than
        // Binary32 take their count and values from rows64.
        const std::size_t count = std::min(wide.size(), c.precision == SmootherPrecision::Binary32 ? c.rows32.size()
                                                                                                 : c.rows64.size());
        for (std::size_t i = 0; i < count; ++i) {
            // The conditional has type double, so a float target is widened exactly and a binary64
            // target keeps its digits.
            wide[i] = c.precision == SmootherPrecision::Binary32 ? c.rows32[i].target : c.rows64[i].target;
        }
        adapter->note_start(std::span<const double>(wide.data(), count));
        return;
    }
    // Targets, since a smoother may still be on its way: a control moving from 0 to 1 already acts
    // as 1 for this note.
    const FamilyTargets targets = family_targets(storage.controls);
    const std::span<const float> current = storage.controls.values;
    // A missing row reads as 0, which is below the 0.5 threshold, so a node without a restart row
    // keeps running through the note.
    const auto target = [&](std::size_t i) { return i < targets.count ? targets.values[i] : 0.0f; };
    std::visit(Overloaded{
                   // Every note restarts the step clock.
                   [&](StepClockRuntime& s) { s = make_step_clock(node, s.sample_rate); },
                   [&](SlewRuntime& s) { slew_note_start(s, targets.view()); },
                   [&](BoxedState<SampleHoldBankRuntime>& s) { sample_hold_bank_note_start(*s, targets.view()); },
                   [&](BoxedState<TriggerDelayRuntime>& s) { trigger_delay_note_start(*s, targets.view()); },
                   [&](BoxedState<ControlSequenceRuntime>& s) { control_sequence_note_start(*s, targets.view()); },
                   [&](BoxedState<NoiseAdapter>& s) {
                       if (target(6) >= 0.5f) {
                           s->restart(targets.view());
                           s->latch = false;
                       }
                   },
                   // The start phase is the target of "Note start phase", the
                   // partial ratios and envelopes the current values.
                   [&](BoxedState<PartialAdapter>& s) {
                       // With the switch below 0.5 the phases run on from the last note, but
                       // note_start is called either way. When both happen, the phases are set
                       // first.
                       if (target(6) >= 0.5f) s->set_additive_phases(target(5), current);
                       s->note_start(current);
                   },
                   [&](BoxedState<SpectralAdapter>& s) {
                       // Only marks the restart and stores its phase, as the voice reset does. The
                       // envelopes below start with each note, whatever the switch says.
                       if (target(6) >= 0.5f) {
                           s->note_start_phase = target(5);
                           s->restart_pending = true;
                       }
                       s->partials.note_start(current);
                   },
                   [](auto&) {},
               },
               storage.state);
}

}  // namespace synth_core::modular
