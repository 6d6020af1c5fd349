// Building a modular voice's storage and copying it into its twin.
#include "voice_storage.hpp"

#include <algorithm>
#include <bit>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"

namespace synth_core::modular {
namespace {

// The stop of a node whose twin holds another storage kind; the kinds
// that stand for a precision or law of their node name that.
[[noreturn]] void kind_mismatch(NodeStorageKind a, NodeStorageKind b) {
    // The tests run in a fixed order and the first match names the stop. A NativeFm node against a
    // WideValue node is reported as an FM law mismatch, not as one of signal precision.
    const auto either = [&](NodeStorageKind k) { return a == k || b == k; };
    if (either(NodeStorageKind::NativeFm)) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint native FM law");
    }
    if (either(NodeStorageKind::NativeWideLadder) || either(NodeStorageKind::NativeWideStateVariable)) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint filter law");
    }
    if (either(NodeStorageKind::NativeFunction)) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint function law");
    }
    if (either(NodeStorageKind::WideValue)) {
        pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint signal precision");
    }
    pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint node kind");
}

// Laws a storage kind binds inside its state: twins must agree on them.
void require_same_state_law(const NodeStorage& to, const NodeStorage& from) {
    if (to.kind == NodeStorageKind::Oscillator) {
        const auto* a = std::get_if<ShapeOscillatorRuntime>(&to.state);
        const auto* b = std::get_if<ShapeOscillatorRuntime>(&from.state);
        // The state index is compared first. Once the indices agree, a non-null first pointer
        // means the second is non-null too, so reading both laws is valid. An oscillator in
        // another state form has only its index compared.
        if (to.state.index() != from.state.index() || (a != nullptr && a->oscillator_law != b->oscillator_law)) {
            pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint oscillator numerics");
        }
    } else if (const auto* lfo = std::get_if<LfoRuntime>(&to.state)) {
        // A twin holding another state type gives a null pointer here and stops just like a
        // differing law.
        const auto* other = std::get_if<LfoRuntime>(&from.state);
        if (other == nullptr || other->lfo_law != lfo->lfo_law) {
            pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint LFO phase law");
        }
    } else if (const auto* utility = std::get_if<UtilityRuntime>(&to.state)) {
        const auto* other = std::get_if<UtilityRuntime>(&from.state);
        if (other == nullptr || other->kind != utility->kind) {
            pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint utility kind");
        }
    }
}

// Elements are copied into the memory the destination already has. A plain vector assignment could
// reallocate when sizes differ, so unequal lengths stop the program first.
template <class T>
void copy_same_length(std::vector<T>& destination, const std::vector<T>& source, const char* message) {
    pcm_core::require(destination.size() == source.size(), message);
    std::copy(source.begin(), source.end(), destination.begin());
}

}  // namespace

// Multiplication binds before XOR, and unsigned arithmetic wraps at 2^32. With salt 0, voice 0
// gives 2654435769, and voice 1 gives 1013904242, which the final OR turns into 1013904243.
std::uint32_t node_voice_seed(std::uint32_t voice_index, std::uint32_t seed_salt) {
    return ((voice_index + 1u) * 2654435769u ^ seed_salt * 2246822507u) | 1u;
}

ModularVoiceStorage build_voice_storage(const SharedModularGraph& graph, const VoiceStoragePlan& plan,
                                        const PreparedNodeResources& resources, std::uint32_t voice_index,
                                        const dsp_core::SynthesisReservation* reservation) {
    // The reservation is only compared here and nothing is split off it. Its amount covers
    // plan.voice, without the separate voice_return.
    if (reservation) {
        pcm_core::require(reservation->size() == plan.voice, "voice storage reservation matches its plan");
    }
    const ValidatedModularGraph& rows = *graph;
    // The loop below indexes recipes and resources by node without bounds checks, so a plan or
    // resource set made for another node count must stop here.
    pcm_core::require(plan.recipes.size() == rows.nodes.size(), "voice plan recipes");
    pcm_core::require(resources.nodes == rows.nodes.size(), "voice resources rows");
    ModularVoiceStorage voice(graph.clone_strong());
    // Only this address is compared when checkpointing, so voices built from equal but separate
    // resources do not count as twins.
    voice.resources = resources.record.data();
    voice.sample_rate = plan.sample_rate;
    voice.graph_rate = plan.graph_rate;
    voice.voice_index = voice_index;
    // Reserving the exact node count keeps push_back from growing the vector, which would allocate
    // more often than the plan counts.
    voice.nodes.reserve(rows.nodes.size());
    for (std::size_t i = 0; i < rows.nodes.size(); ++i) {
        // Without prefilter kernels the pointer is null. The moment bank is looked up by the
        // node's template slot, not by its node index.
        const MomentBinding moment{resources.prefilter ? &*resources.prefilter : nullptr,
                                   resources.moment_bank(rows.nodes[i].template_slot)};
        voice.nodes.push_back(persist_node_storage(rows.nodes[i], node_voice_seed(voice_index, rows.nodes[i].seed_salt),
                                                   plan.recipes[i], plan.graph_rate,
                                                   resources.reconstruction ? &*resources.reconstruction : nullptr,
                                                   resources.grain_window_binding(i), moment));
    }
    // Buffer lengths come from the plan's layout, the same counts that plan_voice_storage charged
    // for, and start silent at zero.
    voice.signal_values.assign(plan.layout.signal_slots, 0.0f);
    voice.input_scratch.assign(plan.layout.input_scratch, 0.0f);
    return voice;
}

bool copy_node_checkpoint_state(ModularVoiceStorage& destination, const ModularVoiceStorage& source) {
    // Graphs are compared by address and rates by bits. This runs before the destination is
    // touched, so a true result leaves it unchanged.
    if (&*destination.graph != &*source.graph || destination.resources != source.resources ||
        std::bit_cast<std::uint32_t>(destination.sample_rate) != std::bit_cast<std::uint32_t>(source.sample_rate) ||
        std::bit_cast<std::uint32_t>(destination.graph_rate) != std::bit_cast<std::uint32_t>(source.graph_rate)) {
        return true;
    }
    const std::size_t count = std::min(destination.nodes.size(), source.nodes.size());
    for (std::size_t i = 0; i < count; ++i) {
        NodeStorage& to = destination.nodes[i];
        const NodeStorage& from = source.nodes[i];
        // Kinds are compared first, since the checks and the copy that follow assume both sides
        // hold the same kind of storage.
        if (to.kind != from.kind) {
            kind_mismatch(to.kind, from.kind);
        }
        // The message depends on the source's precision, so the same pair of voices can stop with
        // different words when the copy runs the other way.
        if (to.controls.precision != from.controls.precision) {
            pcm_core::precondition_failed(from.controls.precision == SmootherPrecision::DoubleDouble
                                              ? "internal error: entered unreachable code: checkpoint target precision"
                                              : "internal error: entered unreachable code: checkpoint construction precision");
        }
        if (to.controls.has_wide_values != from.controls.has_wide_values ||
            to.controls.wide_values.size() != from.controls.wide_values.size()) {
            pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint parameter domain");
        }
        // Nodes are checked and copied one at a time, so a mismatch in a later node stops the
        // program after earlier nodes have been overwritten.
        require_same_state_law(to, from);
        if (!copy_node_storage_checkpoint(to, from)) {
            pcm_core::precondition_failed("internal error: entered unreachable code: checkpoint construction shape");
        }
    }
    // These buffers are copied too, so the twin continues with the signal values the source had,
    // not with zeros.
    copy_same_length(destination.signal_values, source.signal_values, "checkpoint signal values");
    copy_same_length(destination.input_scratch, source.input_scratch, "checkpoint input scratch");
    // The destination also takes over the source's voice index. Graph, resources and rates need no
    // copy because they were found equal above.
    destination.voice_index = source.voice_index;
    destination.frames = source.frames;
    destination.note_serial = source.note_serial;
    destination.gate = source.gate;
    destination.velocity = source.velocity;
    return false;
}

}  // namespace synth_core::modular
