// Reserving and preparing the shared resources of a modular program.
#include "node_resources.hpp"

#include <algorithm>
#include <bit>
#include <new>

#include "pcm_core/precondition.hpp"
#include "synth_core/generator_return.hpp"
#include "synth/phase_reconstruction/prefilter/filters/kernel.hpp"
#include "synth/phase_reconstruction/sine_kernel/sine_kernel.hpp"

namespace synth_core::modular {
namespace {

// A block of `bytes` split off the reservation (exactly its block size and
// one allocation), or the same block charged to nothing when the program is
// built without one.
dsp_core::SharedBacking split_block(std::optional<dsp_core::SynthesisReservation>& reservation,
                                    std::uint64_t bytes) {
    // The size counts allocations as well as bytes, and both are split off together below, so the
    // reservation can come out at zero in both.
    const auto size = dsp_core::SharedBacking::block_size(bytes);
    pcm_core::require(size.has_value(), "shared block must have an addressable layout");
    if (!reservation) {
        return dsp_core::SharedBacking::unbudgeted_block(bytes);
    }
    auto part = reservation->split_off(size->bytes, size->allocations);
    if (!part) {
        pcm_core::precondition_failed("consumed resource layout split");
    }
    pcm_core::require(part->size() == *size, "shared backing must consume its exact reserved layout");
    return dsp_core::SharedBacking::reserved_block(std::move(*part), bytes);
}

// Hands out a shared record's one block (the record and its reference
// counts) and stops unless it is exactly the size the plan counts. Empty,
// so that the block holds no copy of it.
template <class T, std::uint64_t Bytes>
struct ExactRecordAllocator {
    using value_type = T;
    // Spelled out because the standard's default rebinding handles only templates whose further
    // parameters are types, and Bytes is a value. Bytes passes through unchanged, so the size
    // check still applies after std::allocate_shared rebinds to its own block type.
    template <class U>
    struct rebind {
        using other = ExactRecordAllocator<U, Bytes>;
    };
    ExactRecordAllocator() = default;
    template <class U>
    ExactRecordAllocator(const ExactRecordAllocator<U, Bytes>&) noexcept {}
    // After rebinding, T is the library's combined block of counts and record, so Bytes has to
    // cover both. A standard library that lays this block out with another size stops here instead
    // of drifting from the plan.
    T* allocate(std::size_t n) {
        pcm_core::require(n * sizeof(T) == Bytes, "shared backing must consume its exact reserved layout");
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const ExactRecordAllocator<U, Bytes>&) const noexcept {
        // The allocator has no state and uses the global operator new and delete, so any instance
        // may free what another one allocated.
        return true;
    }
};

// A share of `bytes` in `allocations` split off the reservation.
dsp_core::SynthesisReservation split_share(dsp_core::SynthesisReservation& reservation, std::uint64_t bytes,
                                           std::uint64_t allocations) {
    auto part = reservation.split_off(bytes, allocations);
    if (!part) {
        pcm_core::precondition_failed("consumed resource layout split");
    }
    return std::move(*part);
}

// A present template slot's compiled moment bank. Bound: the record's share
// and the rows' share (nothing when there are no rows) split off, the plan
// prepared with the rows' share as its lease, and the plan kept with the
// record's share in one block of the planned size; a failure keeps its
// code, and the shares are released with it.
phase_reconstruction::MomentBank prepare_template_slot(std::optional<dsp_core::SynthesisReservation>& reservation,
                                                       const TemplateBinding& binding) {
    // An unbound slot returns before anything is split off, so it must not be counted in the
    // plan's resource share.
    if (binding.unbound) {
        return *binding.unbound;
    }
    const std::uint64_t rows_bytes = binding.mip_records * template_mip_record_bytes;
    dsp_core::SynthesisReservation record_share;
    std::optional<dsp_core::SynthesisReservation> lease;
    if (reservation) {
        record_share = split_share(*reservation, template_plan_record_bytes(), 1);
        // With no mip records both amounts are zero, so no allocation is charged for an empty row
        // table. The lease itself is still present, which differs from the no-reservation case,
        // where it stays nullopt.
        lease = split_share(*reservation, rows_bytes, rows_bytes > 0 ? 1 : 0);
    }
    // Tested only after the splits: the shares have left the reservation by now, so the final
    // check for an empty reservation holds for this slot too. Both are released when the locals go
    // out of scope.
    if (binding.bank == nullptr) {
        return wavetable::PhasePreparationFailure::HarmonicPreparation;
    }
    auto plan = wavetable::WavetableMixturePlan::prepare({binding.bank, binding.rate, binding.mip_records, rows_bytes},
                                                         std::move(lease));
    if (!plan) {
        return plan.error();
    }
    // Moving record_share into the record ties the charge to the block's lifetime: it is given
    // back when the last handle drops the record, not when this function returns.
    auto record = std::allocate_shared<const TemplatePlanRecord>(
        ExactRecordAllocator<TemplatePlanRecord, template_plan_block_bytes>{},
        TemplatePlanRecord{std::move(*plan), std::move(record_share)});
    // The plan's address is taken before record is moved from. The handle then points at the plan
    // while it shares ownership of the whole record, which is why TemplateSlice::plan() can cast
    // data() straight to the plan type.
    const wavetable::WavetableMixturePlan* view = &record->plan;
    return dsp_core::SharedBacking(std::shared_ptr<const void>(std::move(record), view));
}

// The plan counts each block from its record's own size.
static_assert(shared_resource_record_bytes == sizeof(NodeResourceRecord));
// These tie the planned sizes to the real types, so a changed type fails the build instead of
// failing the exact-consumption checks at run time.
static_assert(reconstruction_tables_bytes == phase_reconstruction::reconstructed_phase_plan_bytes);
static_assert(generator_return_plan_bytes == sizeof(GeneratorReturnPlan));
static_assert(prefilter_kernels_bytes == sizeof(phase_reconstruction::PrefilterKernels));

}  // namespace

std::uint64_t template_plan_record_bytes() { return template_plan_block_bytes; }

const wavetable::WavetableMixturePlan* TemplateSlice::plan() const {
    // get_if gives null when the bank holds a failure code. Otherwise the handle's data pointer is
    // the plan itself, as prepare_template_slot stored it.
    const auto* handle = std::get_if<dsp_core::SharedBacking>(&moment_bank);
    return handle != nullptr ? static_cast<const wavetable::WavetableMixturePlan*>(handle->data()) : nullptr;
}

const NodeResourceRecord& NodeResources::record() const {
    // The cast relies on reserve_node_resources having constructed a NodeResourceRecord in this
    // block before handing it to the constructor.
    return *static_cast<const NodeResourceRecord*>(record_.data());
}

NodeResources reserve_node_resources(const StoragePlan& plan, const ResourceLayout& layout,
                                     std::optional<dsp_core::SynthesisReservation> reservation) {
    if (reservation) {
        // Comparing the whole amount up front, together with the check for zero at the end, means
        // that every split in between must add up to the plan's share exactly.
        pcm_core::require(reservation->size() == plan.resource_share, "resource reservation equals the plan's share");
    }
    pcm_core::require(layout.nodes == plan.resources.nodes, "resource layout node count");
    pcm_core::require(layout.nodes == plan.voices.recipes.size(), "resource layout rows");
    pcm_core::require(layout.template_slots <= maximum_graph_templates, "resource layout template slots");
    // With no recipes all_of is true and any_of false, so an empty program builds neither the
    // reconstruction tables nor the prefilter kernels.
    const bool all_legacy = std::all_of(plan.voices.recipes.begin(), plan.voices.recipes.end(),
                                        [](const NodeStorageRecipe& r) { return r.laws.source == SourceLaw::LegacyPoint; });
    const bool moment = std::any_of(plan.voices.recipes.begin(), plan.voices.recipes.end(),
                                    [](const NodeStorageRecipe& r) { return r.laws.source == SourceLaw::Moment20; });
    std::optional<dsp_core::SharedBacking> reconstruction;
    std::optional<dsp_core::SharedBacking> return_kernels;
    if (!all_legacy) {
        // One allocation each: the reconstructed sources' kernel plan, then
        // the graph return's kernels.
        if (reservation) {
            const dsp_core::StorageSize size = *dsp_core::SharedBacking::block_size(reconstruction_tables_bytes);
            auto part = reservation->split_off(size.bytes, size.allocations);
            if (!part) {
                pcm_core::precondition_failed("consumed resource layout split");
            }
            reconstruction = phase_reconstruction::make_reconstructed_phase_plan(std::move(*part));
        } else {
            reconstruction = phase_reconstruction::make_reconstructed_phase_plan();
        }
        dsp_core::SharedBacking kernels = split_block(reservation, generator_return_plan_bytes);
        // The kernels are constructed in place in the reserved block. data() hands out a const
        // pointer because the block is read-only once shared; the cast is used only here, before
        // any other handle to it exists.
        new (const_cast<void*>(kernels.data())) GeneratorReturnPlan(GeneratorReturnPlan::create());
        return_kernels = std::move(kernels);
    }
    // The prefilter kernels come with the moment sources that read them.
    std::optional<dsp_core::SharedBacking> prefilter;
    if (moment) {
        dsp_core::SharedBacking kernels = split_block(reservation, prefilter_kernels_bytes);
        // The object is created in the block first and then filled by build(), so the kernels are
        // complete before the handle moves into the optional.
        auto* built = new (const_cast<void*>(kernels.data())) phase_reconstruction::PrefilterKernels;
        phase_reconstruction::PrefilterKernels::build(*built);
        prefilter = std::move(kernels);
    }

    std::array<std::optional<TemplateSlice>, maximum_graph_templates> templates;
    for (std::size_t slot = 0; slot < layout.template_slots; ++slot) {
        const auto& binding = layout.template_bindings[slot];
        if (!binding) {
            continue;
        }
        templates[slot] = TemplateSlice{prepare_template_slot(reservation, *binding), binding->mip_records};
    }

    // An empty window list means that no node has a grain window; otherwise there is exactly one
    // row per node, so the row index doubles as the node index.
    pcm_core::require(layout.windows.empty() || layout.windows.size() == layout.nodes, "resource layout window rows");
    pcm_core::require(layout.windows.size() <= maximum_graph_nodes, "resource layout window rows");
    std::array<std::optional<GrainWindowBlock>, maximum_graph_nodes> windows;
    for (std::size_t node = 0; node < layout.windows.size(); ++node) {
        const GrainResourceRow& row = layout.windows[node];
        if (row.kind == GrainResourceRow::Kind::Window) {
            // The window builder receives the reservation by pointer, null when there is none, so
            // that what it takes comes off the same running amount as the other blocks.
            windows[node] = build_grain_window(row, reservation ? &*reservation : nullptr);
        } else if (row.kind == GrainResourceRow::Kind::Shared) {
            // Nodes are visited in ascending order, so only a lower index can already be built:
            // node 5 may share the window of node 2, but not that of node 7. The named node may
            // itself be a sharer, since its entry is filled in the same way.
            pcm_core::require(row.shared_with < node && windows[row.shared_with].has_value(),
                              "a shared grain window names an earlier window");
            const GrainWindowBlock& owner = *windows[row.shared_with];
            // A sharing node only adds strong references to the owner's blocks and copies the
            // small fields. It splits nothing off the reservation, so the plan must count a shared
            // window once.
            windows[node] = GrainWindowBlock{owner.values.clone_strong(), owner.owner.clone_strong(), owner.count,
                                             owner.floor, owner.geometry};
        }
    }

    // Checked before the record is written, because the counts are narrowed to 32 and 16 bits
    // there. The template slot count, narrowed to 8 bits, was bounded at the top of the function.
    pcm_core::require(layout.nodes <= maximum_graph_nodes && layout.window_values <= maximum_graph_window_values,
                      "resource layout counts");
    dsp_core::SharedBacking record = split_block(reservation, shared_resource_record_bytes);
    new (const_cast<void*>(record.data()))
        NodeResourceRecord{plan.voices.sample_rate, plan.voices.graph_rate,
                           static_cast<std::uint32_t>(layout.window_values), static_cast<std::uint16_t>(layout.nodes),
                           static_cast<std::uint8_t>(layout.template_slots)};
    if (reservation) {
        // This has to follow the last split, which is the record's. Any bytes or allocations left
        // over mean that the plan counted a block that was not built.
        pcm_core::require(reservation->size() == StorageSize{}, "resource reservation consumed exactly");
    }
    NodeResources resources(std::move(record));
    resources.templates_ = std::move(templates);
    resources.template_slots_ = layout.template_slots;
    resources.windows_ = std::move(windows);
    resources.nodes_ = layout.nodes;
    resources.reconstruction_ = std::move(reconstruction);
    resources.return_kernels_ = std::move(return_kernels);
    resources.prefilter_ = std::move(prefilter);
    return resources;
}

PreparedNodeResources prepare_node_resources(const NodeResources& resources, const ResourceLayout& layout) {
    // The layout is only compared here, not read for contents: it must describe the same program
    // the resources were built from, and everything below is taken from the resources.
    pcm_core::require(layout.nodes == resources.node_count(), "prepared resource node count");
    pcm_core::require(layout.template_slots == resources.template_slots(), "prepared resource template slots");
    pcm_core::require(layout.window_values == resources.record().window_values, "prepared resource window values");
    PreparedNodeResources prepared{resources.share_record(), resources.node_count(), std::nullopt, std::nullopt,
                                   std::nullopt, {}, {}};
    if (resources.reconstruction()) {
        // Cloning adds a strong reference to the same block, so no table is rebuilt and no further
        // budget is taken.
        prepared.reconstruction = resources.reconstruction()->clone_strong();
    }
    if (resources.return_kernels()) {
        prepared.return_kernels = resources.return_kernels()->clone_strong();
    }
    if (resources.prefilter()) {
        prepared.prefilter = resources.prefilter()->clone_strong();
    }
    for (std::size_t slot = 0; slot < resources.template_slots(); ++slot) {
        if (const auto& slice = resources.template_slice(slot)) {
            // A slot holding a failure code is cloned as well, so a reader can tell a failed
            // preparation from an absent slot, which stays empty.
            prepared.moment_banks[slot] = phase_reconstruction::clone_moment_bank(slice->moment_bank);
        }
    }
    for (std::size_t node = 0; node < resources.node_count() && node < maximum_graph_nodes; ++node) {
        if (const auto& block = resources.grain_window(node)) {
            const GrainWindowGeometry& g = block->geometry;
            // The view carries a bare pointer to the values and takes no reference. Width and peak
            // are stored as their 32-bit patterns, not converted to integers, so no precision is
            // lost.
            prepared.grain_windows[node] = {block->view().data(), block->count, g.length,
                                            std::bit_cast<std::uint32_t>(g.width), std::bit_cast<std::uint32_t>(g.peak),
                                            g.shape};
        }
    }
    return prepared;
}

const phase_reconstruction::MomentBank* PreparedNodeResources::moment_bank(std::optional<std::uint8_t> slot) const {
    // The tests run in this order so that the slot is known to be present before it is compared,
    // and in range before it indexes the array. The pointer returned refers into this object and
    // is valid only as long as it is.
    if (!slot || *slot >= moment_banks.size() || !moment_banks[*slot]) {
        return nullptr;
    }
    return &*moment_banks[*slot];
}

GrainWindowBinding PreparedNodeResources::grain_window_binding(std::size_t node) const {
    // A node past the array and a node without a window get the same default binding, so callers
    // need no range check of their own.
    if (node >= grain_windows.size() || grain_windows[node].count == 0) {
        return {};
    }
    return GrainWindowBinding{1, nullptr, grain_windows[node]};
}

}  // namespace synth_core::modular
