// The storage rows of the source nodes (FmOperator and Wavetable): their
// ports, which laws the graph grants them, the state they allocate beside
// the node record, construction, ticks, note start and reset. The generic
// node storage calls these for the kinds they name.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "synth/modular/nodes/state/runtime_states.hpp"

namespace synth_core::modular {

// FmOperator 4 inputs and 1 output, Wavetable 5 and 1; none for others.
std::optional<NodePorts> source_node_ports(const NodeKind& node_kind);
// Why a node's source law (or its bank) cannot be built; none when it can.
// Non-source kinds are refused every law but LegacyPoint.
std::optional<std::string> source_law_refusal(const GraphNode& node);
bool source_storage_kind(NodeStorageKind storage_kind);
// The allocations a source's state makes beside the node record: the
// reconstructed kernel state and its decimator; for a Moment20 wavetable
// source the moment state's box, its decimator and its bounds state.
StorageSize source_runtime_size(const GraphNode& node, NodeStorageKind storage_kind);
// `plan` is the program's reconstructed phase plan (required by the
// Reconstructed20 and Moment20 laws); a Moment20 wavetable source also
// binds the prefilter kernels and its compiled moment bank of `moment`.
NodeRuntimeState build_source_runtime(const GraphNode& node, NodeStorageKind storage_kind,
                                      std::span<const float> controls, const dsp_core::SharedBacking* plan,
                                      float sample_rate, const MomentBinding& moment = {});
void source_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs);
// The native FM node's binary64 frame: output 0.
void native_fm_wide_tick(NodeStorage& storage, std::span<const double> inputs, std::span<double> outputs);
// The native FM node in the voice's binary32 loop of a binary64 graph: its
// binary64 frame from the widened inputs and its binary64 controls, the
// sample clamped like every node output and rounded to binary32.
void native_fm_binary32_loop_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs);
// Note start: the phase reset to `Note start phase` when `Restart phase on
// note` is at least 0.5 (the targets of the rows). False for other kinds.
bool source_node_note_start(NodeStorage& storage);
// Voice reset: the same reset whatever the switch says.
bool source_node_reset(NodeStorage& storage);

}  // namespace synth_core::modular
