// A new modulation mapping for a playing modular instrument, installed
// between two renders without a rebuild. A prepared `MappingProgram` holds
// the graph to install, the replacement overlays of the changed nodes for
// every voice (of the instrument, then of its staged twin), host updates, an
// optional pair of host snapshots and the budget claims that pay for the new
// overlays and macro routing. The preflight checks everything that can fail
// and changes nothing; the install runs the same preflight and then applies
// steps that cannot fail, swapping graph references, overlays, macro
// routing, the storage plan and budget amounts with the program. Nothing is
// allocated or freed: the consumed program holds everything retired until it
// is dropped, away from the render path. One thread: the instrument's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth_core/errors.hpp"
#include "synth_core/host_update.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/modular_storage.hpp"
#include "synth/modular/nodes/modulation/modulation.hpp"

namespace synth_core::modular {

class ModularInstrument;
class ModularVoice;

// One voice's part of a program: the new graph and one replacement overlay
// (or none) per changed node, in the program's order. After the install it
// holds what the voice had.
struct VoiceDelta {
    SharedModularGraph graph;
    std::vector<std::optional<ModulationOverlay>> overlays;
};

struct MappingSnapshots {
    PerformanceSnapshot base;    // the host state the old patch had
    PerformanceSnapshot target;  // the one the new patch asks for
};

struct MappingProgram {
    MappingProgram(SharedModularGraph base, SharedModularGraph next)
        : base_graph(std::move(base)), new_graph(std::move(next)) {}

    std::optional<MappingSnapshots> snapshots;
    // The graph the program was prepared against; the instrument must run it.
    SharedModularGraph base_graph;
    SharedModularGraph new_graph;
    // Kinds 2 to 5, checked against the new graph.
    std::vector<HostUpdate> updates;
    // Node positions whose overlays are replaced.
    std::vector<std::uint64_t> changed_nodes;
    // `voices` for the instrument, then `voices` for its staged twin.
    std::vector<VoiceDelta> deltas;
    // References to the new graph for the instrument and the twin; the
    // install leaves the old references in their place.
    std::array<std::optional<SharedModularGraph>, 2> graph_handles;
    std::uint64_t voices = 0;  // per copy
    // One copy's replaced and new storage: the changed nodes' overlays of
    // all its voices and its macro routing.
    StorageSize retired_size;
    StorageSize new_size;
    std::optional<dsp_core::SynthesisReservation> claim;  // holds copies x new_size
    std::optional<dsp_core::SynthesisReservation> retired_claim;
    std::optional<dsp_core::SynthesisReservation> retired_staged_claim;
    // Held against the instrument's budget; the install does not move it.
    std::optional<dsp_core::SynthesisReservation> extra_claim;
    float sample_rate = 48000.0f;
    bool staged = false;  // covers a staged twin too (two copies)
    bool consumed = false;
    // What the instrument keeps derived from its graph, prepared for the new
    // graph: the macro routing of each copy (the instrument's, then the
    // twin's) and the storage plan (its node recipes then describe the new
    // overlays, for a staged twin built later). The install leaves the old
    // routing in their place.
    std::array<std::vector<MacroGroup>, 2> macro_groups;
    StoragePlan plan;

    std::uint64_t copies() const { return staged ? 2 : 1; }
};

// The host snapshot to install: the target's host state, except where the
// new patch leaves a common parameter as the old one had it; there the
// instrument's current value stays. The stored glide settings follow
// `merge_host_snapshots`, where a performer's change wins.
PerformanceSnapshot merge_mapping_snapshot(const PerformanceSnapshot& base, const PerformanceSnapshot& current,
                                           const PerformanceSnapshot& target);

// An overlay agrees with a plan when both are empty, or the overlay is
// present, the plan has targets or runs and the shapes match.
bool overlay_agrees(const std::optional<ModulationOverlay>& overlay, const ModulationPlan& plan);

class MappingInstall {
public:
    [[nodiscard]] static std::expected<void, MappingInstallError> preflight(const ModularInstrument& instrument,
                                                                          const MappingProgram& program);
    [[nodiscard]] static std::expected<void, MappingInstallError> install(ModularInstrument& instrument,
                                                                        MappingProgram& program);
    // Copy 0 is the instrument, copy 1 its staged twin; `resources` is the
    // identity of the node resources its voices must use.
    static bool check_copy(const ModularInstrument& copy, const MappingProgram& program, std::size_t index,
                           const void* resources);
    static bool voice_matches(const ModularVoice& voice, const VoiceDelta& delta, const MappingProgram& program,
                              const void* resources);
    static bool all_voices_match(const ModularInstrument& copy, std::span<const VoiceDelta> deltas,
                                 const MappingProgram& program, const void* resources);
    static bool bank_matches_install(const ModularInstrument& copy, std::span<const VoiceDelta> deltas,
                                     const MappingProgram& program, const void* resources);
    [[nodiscard]] static std::expected<void, MappingInstallError> preflight_budget(const ModularInstrument& instrument,
                                                                                 const MappingProgram& program);
    // One delta to each voice in bank order.
    static void apply_voice_deltas(ModularInstrument& copy, std::span<VoiceDelta> deltas,
                                   std::span<const std::uint64_t> changed_nodes);

private:
    static void install_copy(ModularInstrument& copy, std::span<VoiceDelta> deltas, MappingProgram& program,
                             std::size_t index);
    static void transfer_claims(ModularInstrument& instrument, MappingProgram& program);
    static void evaluate_effective_values(ModularInstrument& instrument);
};

// What a program builder is asked for; everything else it derives from the
// instrument and the new graph.
struct MappingRequest {
    std::vector<HostUpdate> updates;
    std::optional<MappingSnapshots> snapshots;
    // The instrument's budget, for its claims (an instrument built without
    // one takes none).
    const dsp_core::SynthesisMemoryBudget* budget = nullptr;
};

// Prepares a program that installs `new_graph` (of the same node count and
// row shapes) into `instrument`: every node with modulation in either graph
// is changed, each voice of the instrument and of its staged twin gets new
// overlays, each of the two copies the new macro routing, and an instrument
// under a budget gets its claims for all of it from the same budget
// (LimitExceeded or Storage when the budget refuses). Allocates.
[[nodiscard]] std::expected<MappingProgram, MappingInstallError> prepare_mapping_program(
    const ModularInstrument& instrument, const SharedModularGraph& new_graph, MappingRequest request);

}  // namespace synth_core::modular
