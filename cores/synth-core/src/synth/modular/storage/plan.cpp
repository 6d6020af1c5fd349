// Planning every byte and allocation of a modular instrument.
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

#include "../nodes/state/runtime_states.hpp"
#include "grain_windows.hpp"
#include "pcm_core/precondition.hpp"
#include "synth/modular/host/parameter_rows.hpp"
#include "synth/modular/runtime/output/graph_return.hpp"

namespace synth_core::modular {
namespace {

using SizeResult = std::expected<StorageSize, SynthesisStorageError>;

// The note slot of a pool: a tag word and a note id.
struct PoolNoteSlot {
    // Only the size of this record matters here: two 64-bit words, 16 bytes per pooled voice.
    std::uint64_t tag = 0;
    std::uint64_t note = 0;
};
// A pool gate record: pressed, hold present, hold byte.
struct PoolGateRecord {
    // Likewise used for its size alone, three bytes per pooled voice.
    std::uint8_t pressed = 0;
    std::uint8_t hold_present = 0;
    std::uint8_t hold = 0;
};

// Bytes and allocations are checked separately, since either can overflow on its own. The partly
// written product is then discarded.
SizeResult plan_multiply(StorageSize size, std::uint64_t factor) {
    StorageSize product;
    if (__builtin_mul_overflow(size.bytes, factor, &product.bytes) ||
        __builtin_mul_overflow(size.allocations, factor, &product.allocations)) {
        return std::unexpected(SynthesisStorageError::CapacityOverflow);
    }
    return product;
}

// Accumulates checked sums; the first failure sticks.
struct PlanTotal {
    StorageSize size;
    std::optional<SynthesisStorageError> error;
    void add(const SizeResult& part) {
        // Later parts are ignored after a failure, so callers can add a whole series and test once
        // at the end; they get the earliest error.
        if (error) return;
        if (!part) {
            error = part.error();
            return;
        }
        const auto sum = checked_sum(size, *part);
        if (!sum) {
            error = sum.error();
            return;
        }
        size = *sum;
    }
    SizeResult result() const {
        if (error) return std::unexpected(*error);
        return size;
    }
};

// One shared resource block holding a record of `bytes`.
SizeResult shared_block(std::uint64_t bytes) { return dsp_core::SharedBacking::block_size(bytes); }

// The mask drops the six sticky exception flags, which ordinary arithmetic raises. A register
// reading 0x1FA0, with the inexact flag set, therefore still counts as default.
bool floating_point_state_is_default() {
    // Round to nearest, every exception masked, neither FTZ nor DAZ.
    return (_mm_getcsr() & ~0x3Fu) == 0x1F80u;
}

}  // namespace

// NaN and infinities become 48000 before the clamp, which would not catch a NaN. Other rates end
// as whole numbers from 8000 to 384000: 44100.4 gives 44100 and 1000 gives 8000.
float effective_sample_rate(float sample_rate) {
    if (!std::isfinite(sample_rate)) {
        return 48000.0f;
    }
    return std::round(std::clamp(sample_rate, 8000.0f, 384000.0f));
}

// A mono bank is one record in one allocation, whatever its voice count. A pool keeps five
// parallel arrays, each with one entry per voice, and each is added as an array of its own.
SizeResult voice_bank_storage_size(VoiceBankSection section) {
    if (!section.pool) {
        return StorageSize{mono_bank_record_bytes(), 1};
    }
    PlanTotal total;
    total.add(array_size(section.voices, pooled_voice_record_bytes()));
    total.add(array_size(section.voices, sizeof(std::uint8_t)));
    total.add(array_size(section.voices, sizeof(PoolNoteSlot)));
    total.add(array_size(section.voices, sizeof(std::uint64_t)));
    total.add(array_size(section.voices, sizeof(PoolGateRecord)));
    return total.result();
}

// Each macro costs one group entry plus a separate array for its targets, so the number of arrays
// grows with the number of macros.
SizeResult macro_groups_storage_size(const ValidatedModularGraph& graph) {
    PlanTotal total;
    total.add(array_size(graph.macros.size(), sizeof(MacroGroup)));
    for (const MacroEntry& entry : graph.macros) {
        total.add(array_size(entry.targets.size(), sizeof(ParameterMacroRow)));
    }
    return total.result();
}

// Sizes are gathered in two totals, one per voice and one for the parameter matrix, because they
// are multiplied differently later: the voice by the bank's voice count, the matrix by two. Shape
// and overflow problems come back as errors. The recipes and matrix rows end up in node order, one
// per node.
std::expected<VoiceStoragePlan, SynthesisStorageError> plan_voice_storage(const ValidatedModularGraph& graph,
                                                                         std::uint32_t polyphony,
                                                                         const MonoSettings& voice_mode,
                                                                         float sample_rate) {
    VoiceStoragePlan plan;
    plan.sample_rate = effective_sample_rate(sample_rate);
    if (voice_mode.polyphonic()) {
        // A polyphony of 0 plans one voice and 200 plans 64. The mono branch ignores the requested
        // polyphony.
        plan.bank = {true, std::clamp<std::uint64_t>(polyphony, 1, 64)};
    } else {
        plan.bank = {false, 1};
    }
    if (graph.nodes.size() > maximum_graph_nodes) {
        return std::unexpected(SynthesisStorageError::InvalidShape);
    }
    // Oversampling is an exponent, so 0, 1 and 2 mean factors of 1, 2 and 4. The check must
    // precede the shift below; at 48000 an exponent of 2 gives a graph rate of 192000.
    if (graph.oversampling > 2) {
        return std::unexpected(SynthesisStorageError::InvalidShape);
    }
    plan.graph_rate = plan.sample_rate * static_cast<float>(1u << graph.oversampling);
    plan.layout = {graph.signal_slots, graph.input_scratch, 0, 0, std::nullopt};
    // Counts stay below 2^61 because 2^61 elements of eight bytes would already be 2^64 bytes.
    if (graph.signal_slots >= (std::uint64_t{1} << 61) || graph.input_scratch >= (std::uint64_t{1} << 61)) {
        return std::unexpected(SynthesisStorageError::CapacityOverflow);
    }

    // Without a transport the history and period keep the zero and the empty value set in the
    // layout above.
    if (graph.transport) {
        if (graph.transport->history_length >= (std::uint64_t{1} << 61)) {
            return std::unexpected(SynthesisStorageError::CapacityOverflow);
        }
        plan.layout.timing_history = graph.transport->history_length;
        plan.layout.timing_period = graph.transport->period;
    }

    PlanTotal voice;
    voice.add(array_size(graph.nodes.size(), sizeof(NodeStorage)));
    voice.add(array_size(graph.signal_slots, sizeof(float)));
    voice.add(array_size(graph.input_scratch, sizeof(float)));
    voice.add(array_size(plan.layout.timing_history, sizeof(float)));
    // The wide buffers come on top of the float ones already counted, not in their place. Slots,
    // inputs and history are held again as doubles, while the two scratch buffers are floats.
    if (graph.wide_carrier) {
        WideLayout wide;
        wide.slots = graph.signal_slots;
        wide.inputs = graph.input_scratch;
        wide.scratch_inputs = graph.input_scratch;
        for (const GraphNode& node : graph.nodes) {
            // One output scratch is planned per voice, as long as the largest output count of any
            // node, not the sum. Nodes with 2, 6 and 1 outputs need 6.
            wide.scratch_outputs = std::max(wide.scratch_outputs, node.outputs.count);
        }
        if (wide.scratch_outputs >= (std::uint64_t{1} << 61)) {
            return std::unexpected(SynthesisStorageError::CapacityOverflow);
        }
        wide.timed = graph.transport.has_value();
        wide.history = plan.layout.timing_history;
        wide.period = plan.layout.timing_period;
        voice.add(array_size(wide.slots, sizeof(double)));
        voice.add(array_size(wide.inputs, sizeof(double)));
        voice.add(array_size(wide.scratch_inputs, sizeof(float)));
        voice.add(array_size(wide.scratch_outputs, sizeof(float)));
        voice.add(array_size(wide.history, sizeof(double)));
        plan.layout.wide = wide;
    }
    PlanTotal matrix;
    matrix.add(array_size(graph.nodes.size(), sizeof(ParameterRow)));
    for (const GraphNode& node : graph.nodes) {
        // The recipe is compiled at the graph rate, after oversampling, and its size goes into the
        // voice. build_voice_storage later reads the recipes by node index, so one must be pushed
        // for each node in order.
        auto recipe = compile_node_storage(node, graph.precise_controls, plan.graph_rate);
        if (!recipe) {
            return std::unexpected(recipe.error());
        }
        voice.add(recipe->size);
        plan.recipes.push_back(std::move(*recipe));
        const std::uint64_t count = node_parameter_names(node.kind).size();
        // A node must carry exactly one value per parameter name; too many is refused just like
        // too few.
        if (node.values.values.size() != count) {
            return std::unexpected(SynthesisStorageError::InvalidShape);
        }
        // The graph's precision sets the element size for each row alike. A row of 27 parameters
        // takes 216 bytes at Binary64 and 108 otherwise.
        const std::uint64_t element = graph.parameter_precision == ValuePrecision::Binary64 ? 8 : 4;
        plan.matrix_rows.push_back({graph.parameter_precision, count, count * element});
        matrix.add(array_size(count, element));
        // A single node with this law switches the whole plan to eager staging.
        if (node.laws.source == SourceLaw::Moment20) {
            plan.eager_staging = true;
        }
    }
    // The sums are tested only here because PlanTotal keeps its first error through the loop. If
    // both failed, the voice's error is the one returned.
    const auto voice_size = voice.result();
    const auto matrix_size = matrix.result();
    if (!voice_size) return std::unexpected(voice_size.error());
    if (!matrix_size) return std::unexpected(matrix_size.error());
    plan.voice = *voice_size;
    // The return's size is kept apart from plan.voice, since build_voice_storage compares its
    // reservation with plan.voice alone. Both are multiplied by the voice count below.
    plan.voice_return = GraphReturn::storage_size(graph);
    const auto whole_voice = checked_sum(plan.voice, plan.voice_return);
    if (!whole_voice) return std::unexpected(whole_voice.error());

    PlanTotal base;
    base.add(plan_multiply(*whole_voice, plan.bank.voices));
    base.add(voice_bank_storage_size(plan.bank));
    base.add(plan_multiply(*matrix_size, 2));  // patch rows and effective rows
    base.add(array_size(graph.nodes.size(), sizeof(std::uint64_t)));
    base.add(array_size(graph.nodes.size(), sizeof(std::uint64_t)));
    base.add(array_size(graph.templates.size(), sizeof(std::uint64_t)));
    base.add(macro_groups_storage_size(graph));
    const auto base_size = base.result();
    if (!base_size) return std::unexpected(base_size.error());
    plan.base = *base_size;
    // The staged size is the full base again plus one staging block, so a staged copy costs at
    // least as much as the base.
    const auto staged = checked_sum(plan.base, StorageSize{staging_block_bytes(), 1});
    if (!staged) return std::unexpected(staged.error());
    plan.staged = *staged;
    // Eager staging pays for the base and its staged copy together. With a base of 1000 bytes and
    // a staging block of 100, with_moment is 1000 + 1100 = 2100; without it, just 1000.
    if (plan.eager_staging) {
        const auto both = checked_sum(plan.base, plan.staged);
        if (!both) return std::unexpected(both.error());
        plan.with_moment = *both;
    } else {
        plan.with_moment = plan.base;
    }
    return plan;
}

// The total joins two shares: the mutable one, taken from the voice plan, and the resource one,
// made of tables, template plans and grain windows. The voice plan comes first because its graph
// rate and staging flag decide what the resources cost.
std::expected<StoragePlan, SynthesisStorageError> plan_modular_storage(const ValidatedModularGraph& graph,
                                                                      std::uint32_t polyphony, bool stage_now,
                                                                      float sample_rate) {
    StoragePlan plan;
    auto voices = plan_voice_storage(graph, polyphony, graph.voice_mode, sample_rate);
    if (!voices) {
        return std::unexpected(voices.error());
    }
    plan.voices = std::move(*voices);

    plan.macros.precision = graph.macro_precision;
    for (const MacroEntry& entry : graph.macros) {
        // The slot is checked before it indexes the fixed value table. If two entries name the
        // same slot, the later value stays.
        if (entry.slot >= maximum_macro_slots) {
            return std::unexpected(SynthesisStorageError::InvalidShape);
        }
        // A Binary32 graph refuses a wider macro value instead of rounding it. Any other graph
        // takes either precision, as values are widened on storing.
        if (graph.macro_precision == ValuePrecision::Binary32 && precision_of(entry.value) != ValuePrecision::Binary32) {
            return std::unexpected(SynthesisStorageError::InvalidShape);
        }
        plan.macros.values[entry.slot] = widen(entry.value);
    }
    // The template limit must hold before the loop below, which uses the slot as an index into the
    // fixed bindings array.
    if (graph.nodes.size() > maximum_graph_nodes || graph.templates.size() > maximum_graph_templates) {
        return std::unexpected(SynthesisStorageError::InvalidShape);
    }

    PlanTotal resources;
    // An empty graph also counts as all legacy, so it plans neither the tables nor the return
    // plan.
    const bool all_legacy = std::all_of(graph.nodes.begin(), graph.nodes.end(),
                                        [](const GraphNode& n) { return n.laws.source == SourceLaw::LegacyPoint; });
    resources.add(shared_block(shared_resource_record_bytes));
    if (!all_legacy) {
        resources.add(shared_block(reconstruction_tables_bytes));
        resources.add(shared_block(generator_return_plan_bytes));
    }
    if (plan.voices.eager_staging) {
        resources.add(shared_block(prefilter_kernels_bytes));
    }
    // Every present template is bound at 32 times the graph rate, or
    // records why it cannot be (and costs nothing).
    const double template_rate = static_cast<double>(plan.voices.graph_rate) * 32.0;
    std::optional<wavetable::PhasePreparationFailure> unbound;
    // The reason is settled once and applies to all templates, with a bad rate taking precedence.
    // The second test reads the calling thread's floating-point state, so the same graph can plan
    // to a smaller size on a thread that flushes denormals.
    if (!std::isfinite(template_rate) || !(template_rate > 0.0)) {
        unbound = wavetable::PhasePreparationFailure::InvalidRate;
    } else if (!floating_point_state_is_default()) {
        unbound = wavetable::PhasePreparationFailure::UnsupportedArithmetic;
    }
    std::array<std::optional<TemplateBinding>, maximum_graph_templates> bindings{};
    for (std::size_t slot = 0; slot < graph.templates.size(); ++slot) {
        const auto& entry = graph.templates[slot];
        if (!entry) {
            continue;
        }
        // The binding is stored before the skip below, so an unbound template still has an entry
        // that carries its reason.
        bindings[slot] = TemplateBinding{entry->mip_records, template_rate, entry->bank, unbound};
        if (unbound) {
            continue;
        }
        // This stops the program instead of returning an error, because a validated graph is taken
        // to meet the limit already.
        if (entry->mip_records >= (std::uint64_t{1} << 58)) {
            pcm_core::precondition_failed("validated template has addressable mip geometry");
        }
        resources.add(StorageSize{template_plan_record_bytes(), 1});
        resources.add(array_size(entry->mip_records, template_mip_record_bytes));
    }
    std::vector<std::optional<GrainWindowGeometry>> geometries;
    geometries.reserve(graph.nodes.size());
    for (const GraphNode& node : graph.nodes) {
        // Nodes without grains add an empty entry, which keeps the window rows aligned with node
        // indices.
        geometries.push_back(node_grain_window_geometry(node, plan.voices.graph_rate));
    }
    GrainWindowPlan windows = plan_grain_windows(geometries);
    resources.add(windows.size);
    const auto resource_size = resources.result();
    if (!resource_size) return std::unexpected(resource_size.error());
    plan.resources = {graph.nodes.size(), windows.window_values, *resource_size, bindings, graph.templates.size(),
                      std::move(windows.rows)};

    // Under eager staging with_moment already contains the staged copy, so stage_now adds nothing.
    // Otherwise with_moment equals the base, and the staged copy is added only on request.
    if (!stage_now || plan.voices.eager_staging) {
        plan.mutable_share = plan.voices.with_moment;
    } else {
        const auto both = checked_sum(plan.voices.base, plan.voices.staged);
        if (!both) return std::unexpected(both.error());
        plan.mutable_share = *both;
    }
    plan.resource_share = *resource_size;
    const auto total = checked_sum(plan.mutable_share, plan.resource_share);
    if (!total) return std::unexpected(total.error());
    plan.total = *total;
    return plan;
}

}  // namespace synth_core::modular
