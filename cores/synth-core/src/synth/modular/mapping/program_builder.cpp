// A mapping program prepared from a playing instrument and a new graph of
// the same shape. The system installs programs; how they are prepared is
// open, and this builder is the straightforward one: every node with
// modulation in either graph is replaced.
#include "pcm_core/precondition.hpp"
#include "synth/modular/host/modular_instrument.hpp"
#include "synth/modular/host/staging.hpp"
#include "synth/modular/mapping/mapping_install.hpp"

namespace synth_core::modular {
namespace {

using Error = MappingInstallError;

// The four overlay arrays of a modulation layout, one allocation each that
// is not empty (as the node recipes count them).
std::expected<StorageSize, SynthesisStorageError> planned_overlay_size(const std::optional<ModulationLayout>& layout) {
    StorageSize size{};
    if (!layout) {
        return size;
    }
    // A DoubleDouble offset takes two doubles, so 3 slots under that law count as 6 values, or 48
    // bytes, and 3 under another law as 24.
    const std::uint64_t slot_words = layout->offset_law == OffsetLaw::DoubleDouble ? 2 : 1;
    std::uint64_t offset_values = 0;
    if (__builtin_mul_overflow(layout->offset_slots, slot_words, &offset_values)) {
        return std::unexpected(SynthesisStorageError::CapacityOverflow);
    }
    const std::pair<std::uint64_t, std::uint64_t> arrays[] = {
        {offset_values, sizeof(double)},
        {layout->binary32_targets, sizeof(float)},
        {layout->domains, sizeof(ParameterDomain)},
        {layout->wide_targets, sizeof(double)},
    };
    for (const auto& [count, bytes] : arrays) {
        const auto part = array_size(count, bytes);
        if (!part) {
            return std::unexpected(part.error());
        }
        const auto sum = checked_sum(size, *part);
        if (!sum) {
            return std::unexpected(sum.error());
        }
        size = *sum;
    }
    return size;
}

// One copy's share of a graph and its plan: the overlays of the changed
// nodes in every voice, and the macro routing the copy keeps, both as the
// storage plan counts them.
std::expected<StorageSize, SynthesisStorageError> planned_copy_size(const ValidatedModularGraph& graph,
                                                                    const VoiceStoragePlan& plan,
                                                                    std::span<const std::uint64_t> changed,
                                                                    std::uint64_t voices) {
    // Add up one voice first, taking each node's recipe by its position in the graph. The same
    // list of changed nodes serves the old and the new graph, so the two totals cover the same
    // nodes.
    StorageSize voice{};
    for (const std::uint64_t n : changed) {
        const auto node = planned_overlay_size(plan.recipes.at(n).modulation);
        if (!node) {
            return node;
        }
        const auto sum = checked_sum(voice, *node);
        if (!sum) {
            return std::unexpected(sum.error());
        }
        voice = *sum;
    }
    StorageSize all;
    // Overlays exist once per voice but macro routing once per copy, so the routing is added after
    // this multiplication. Two changed nodes of 48 and 16 bytes in 8 voices give 64 x 8 = 512
    // bytes, and then the routing. Overflow is reported as an error, since a wrapped total would
    // claim too little.
    if (__builtin_mul_overflow(voice.bytes, voices, &all.bytes) ||
        __builtin_mul_overflow(voice.allocations, voices, &all.allocations)) {
        return std::unexpected(SynthesisStorageError::CapacityOverflow);
    }
    const auto macros = macro_groups_storage_size(graph);
    if (!macros) {
        return macros;
    }
    return checked_sum(all, *macros);
}

// A refused reservation, with the budget's figures.
Error reservation_refusal(const dsp_core::SynthesisMemoryError& error) {
    // The error carries either a layout error or the figures of the exceeded limit, so the limit
    // is dereferenced once a layout error is ruled out.
    if (const auto* layout = error.layout_error()) {
        return Error{*layout};
    }
    return Error{*error.limit_exceeded()};
}

}  // namespace

// The instrument is read and left as it is: everything new is built inside the program, so an
// error return drops the partial program with its overlays and claims. The order is plan, changed
// nodes, sizes, deltas, claims, and then the plan moves into the program.
std::expected<MappingProgram, MappingInstallError> prepare_mapping_program(const ModularInstrument& instrument,
                                                                           const SharedModularGraph& new_graph,
                                                                           MappingRequest request) {
    const ValidatedModularGraph& base = *instrument.graph();
    const ValidatedModularGraph& next = *new_graph;
    // Changed nodes are addressed by position in both graphs, and the loops below index both with
    // one counter, so unequal node counts must be refused before them.
    if (base.nodes.size() != next.nodes.size()) {
        return std::unexpected(Error{Error::StaleProgram{}});
    }
    const VoiceStoragePlan& running = instrument.plan().voices;
    const std::uint64_t voices = instrument.voice_count();
    // The new plan takes the voice count and sample rate of the running one, so its recipes
    // describe overlays for the voices that are already playing.
    auto plan = plan_modular_storage(next, static_cast<std::uint32_t>(voices), false, running.sample_rate);
    if (!plan) {
        return std::unexpected(Error{plan.error()});
    }
    MappingProgram program(instrument.graph().clone_strong(), new_graph.clone_strong());
    program.updates = std::move(request.updates);
    program.snapshots = request.snapshots;
    program.voices = voices;
    program.sample_rate = running.sample_rate;
    program.staged = instrument.staged_storage() != nullptr;
    for (std::uint64_t n = 0; n < next.nodes.size(); ++n) {
        // A node modulated in just one of the graphs is listed too: one that loses its modulation
        // still has an old overlay to hand back, and one that gains it needs a new one. A node
        // modulated in both is listed even when nothing about it differs.
        if (!base.nodes[n].modulation.empty() || !next.nodes[n].modulation.empty()) {
            program.changed_nodes.push_back(n);
        }
    }
    // The retired size pairs the old graph with the running plan and the incoming size pairs the
    // new graph with the new plan; mixing them would misstate the budget amounts. Both are for one
    // copy.
    const auto retired = planned_copy_size(base, running, program.changed_nodes, voices);
    const auto incoming = planned_copy_size(next, plan->voices, program.changed_nodes, voices);
    if (!retired || !incoming) {
        return std::unexpected(Error{!retired ? retired.error() : incoming.error()});
    }
    program.retired_size = *retired;
    program.new_size = *incoming;

    const std::uint64_t copies = program.copies();
    // Deltas lie copy by copy: with 4 voices and a staged twin, entries 0 to 3 belong to the
    // instrument and 4 to 7 to the twin. Without a twin the second graph handle and macro routing
    // stay empty.
    program.deltas.reserve(voices * copies);
    for (std::uint64_t c = 0; c < copies; ++c) {
        program.graph_handles.at(c) = new_graph.clone_strong();
        program.macro_groups.at(c) = macro_groups_of(next);
        for (std::uint64_t v = 0; v < voices; ++v) {
            VoiceDelta delta{new_graph.clone_strong(), {}};
            // Overlays follow the order of the changed nodes, because the voice pairs entry i of
            // one list with entry i of the other when it swaps them in.
            delta.overlays.reserve(program.changed_nodes.size());
            for (const std::uint64_t n : program.changed_nodes) {
                delta.overlays.push_back(ModulationOverlay::build(next.nodes[n].modulation,
                                                                  node_parameter_names(next.nodes[n].kind),
                                                                  plan->voices.recipes[n].modulation,
                                                                  plan->voices.graph_rate));
            }
            program.deltas.push_back(std::move(delta));
        }
    }

    // Claims are taken when the instrument itself holds a reservation and the request names a
    // budget; otherwise all four claims stay empty.
    if (instrument.reservation() && request.budget != nullptr) {
        const dsp_core::SynthesisMemoryBudget& budget = *request.budget;
        StorageSize total;
        // The new size is per copy, while a single claim pays for all copies: 1000 bytes in 3
        // allocations with a staged twin reserve 2000 bytes and 6 allocations.
        if (__builtin_mul_overflow(program.new_size.bytes, copies, &total.bytes) ||
            __builtin_mul_overflow(program.new_size.allocations, copies, &total.allocations)) {
            return std::unexpected(Error{SynthesisStorageError::CapacityOverflow});
        }
        auto claim = budget.reserve(total.bytes, total.allocations);
        if (!claim) {
            return std::unexpected(reservation_refusal(claim.error()));
        }
        program.claim.emplace(std::move(*claim));
        // The other three claims are present but hold nothing yet. They come from the same budget
        // as the main claim.
        for (auto* empty : {&program.retired_claim, &program.retired_staged_claim, &program.extra_claim}) {
            auto reserved = budget.reserve(0, 0);
            pcm_core::require(reserved.has_value(), "an empty reservation always succeeds");
            empty->emplace(std::move(*reserved));
        }
    }
    // The plan moves last because the loops above still read its recipes and graph rate.
    program.plan = std::move(*plan);
    return program;
}

}  // namespace synth_core::modular
