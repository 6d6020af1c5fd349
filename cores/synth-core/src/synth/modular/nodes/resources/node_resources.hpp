// The read-only data every voice of a modular program shares, built once
// per program under the synthesis memory budget: each block is split off
// the program's resource reservation with exactly the bytes and allocations
// the plan counted, and the reservation must be used up.
//
// Built on the thread that builds the instrument; immutable afterwards and
// shared through atomic reference counts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/storage/grain_windows.hpp"
#include "synth/phase_reconstruction/source_moments/source_moments.hpp"
#include "synth/wavetable/reconstruction/mixture/plan.hpp"

namespace synth_core::modular {

// The shared record of a program's resources.
struct NodeResourceRecord {
    float sample_rate = 0.0f;
    float graph_rate = 0.0f;
    std::uint32_t window_values = 0;  // at most 65536
    std::uint16_t nodes = 0;          // at most 128
    std::uint8_t template_slots = 0;  // at most 16
};

// A bound template's prepared mixture plan (its rows hold the lease of
// their share) and the share its record took; the handle to the record
// reads as the plan.
struct TemplatePlanRecord {
    wavetable::WavetableMixturePlan plan;
    dsp_core::SynthesisReservation share;  // holds nothing when built without a reservation
};
// The reference counts std::allocate_shared keeps in front of the record
// (the control block's table pointer and its two counts).
inline constexpr std::uint64_t shared_count_bytes = sizeof(void*) + 2 * sizeof(int);
inline constexpr std::uint64_t template_plan_block_bytes = shared_count_bytes + sizeof(TemplatePlanRecord);
// The record follows the counts without padding only while it needs no
// stricter alignment than they have.
static_assert(alignof(TemplatePlanRecord) <= alignof(void*));
static_assert(sizeof(wavetable::MixturePlanRow) == template_mip_record_bytes);

// A template slot: its source's compiled moment bank (the plan's handle, or
// the code its preparation answered) and its mip record count.
struct TemplateSlice {
    phase_reconstruction::MomentBank moment_bank;
    std::uint64_t mip_count = 0;

    // The prepared plan; none when the slot holds a failure code.
    const wavetable::WavetableMixturePlan* plan() const;
};

class NodeResources {
public:
    const NodeResourceRecord& record() const;
    std::uint64_t node_count() const { return nodes_; }
    std::size_t template_slots() const { return template_slots_; }
    const std::optional<TemplateSlice>& template_slice(std::size_t slot) const { return templates_.at(slot); }
    // A node's prepared grain window (its own, or the one it shares).
    const std::optional<GrainWindowBlock>& grain_window(std::size_t node) const { return windows_.at(node); }
    // The shared record's handle (a second strong reference).
    dsp_core::SharedBacking share_record() const { return record_.clone_strong(); }
    const void* record_identity() const { return record_.data(); }
    // The reconstructed sources' kernel plan and the graph return's kernels
    // (a GeneratorReturnPlan): present when some source's law is not
    // LegacyPoint.
    const std::optional<dsp_core::SharedBacking>& reconstruction() const { return reconstruction_; }
    const std::optional<dsp_core::SharedBacking>& return_kernels() const { return return_kernels_; }
    // The moment prefilter's kernels (PrefilterKernels): present when some
    // source uses Moment20.
    const std::optional<dsp_core::SharedBacking>& prefilter() const { return prefilter_; }

private:
    friend NodeResources reserve_node_resources(const StoragePlan&, const ResourceLayout&,
                                                std::optional<dsp_core::SynthesisReservation>);
    explicit NodeResources(dsp_core::SharedBacking record) : record_(std::move(record)) {}
    dsp_core::SharedBacking record_;
    std::array<std::optional<TemplateSlice>, maximum_graph_templates> templates_;
    std::size_t template_slots_ = 0;
    std::array<std::optional<GrainWindowBlock>, maximum_graph_nodes> windows_;
    std::uint64_t nodes_ = 0;
    std::optional<dsp_core::SharedBacking> reconstruction_;
    std::optional<dsp_core::SharedBacking> return_kernels_;
    std::optional<dsp_core::SharedBacking> prefilter_;
};

// Builds the program's shared resources from its plan. With a reservation, its amount must equal the plan's resource share
// before anything is built, and every block is split off it exactly; what
// remains at the end must be nothing. These are fatal stops. Programs whose
// sources all use LegacyPoint need the shared record, the template slices
// and the grain windows alone.
//
// A bound template slot splits off its plan record's share and its rows'
// share ("consumed resource layout split" when the reservation lacks them)
// and prepares its mixture plan at the binding's rate with the rows' share
// as the plan's lease; a failed preparation keeps its code and releases
// both shares. An unbound slot keeps the code of why it is unbound, a slot
// without a bank HarmonicPreparation (its shares split off and released).
NodeResources reserve_node_resources(const StoragePlan& plan, const ResourceLayout& layout,
                                     std::optional<dsp_core::SynthesisReservation> reservation);

// A further handle set onto the same resources, with each node's prepared
// grain window (a view into the resources, which outlive the voices built
// on them; count 0 for none).
struct PreparedNodeResources {
    dsp_core::SharedBacking record;
    std::uint64_t nodes = 0;
    std::optional<dsp_core::SharedBacking> reconstruction;
    std::optional<dsp_core::SharedBacking> return_kernels;
    std::optional<dsp_core::SharedBacking> prefilter;
    std::array<SharedGrainWindowView, maximum_graph_nodes> grain_windows{};
    // Per template slot: its compiled moment bank; none for an absent slot.
    std::array<std::optional<phase_reconstruction::MomentBank>, maximum_graph_templates> moment_banks{};

    // The binding a node's grain cloud reads its window through.
    GrainWindowBinding grain_window_binding(std::size_t node) const;
    // The compiled moment bank of a template slot; none for an absent slot
    // or none named.
    const phase_reconstruction::MomentBank* moment_bank(std::optional<std::uint8_t> slot) const;
};
PreparedNodeResources prepare_node_resources(const NodeResources& resources, const ResourceLayout& layout);

}  // namespace synth_core::modular
