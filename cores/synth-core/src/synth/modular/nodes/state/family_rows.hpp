// The storage rows of the control, noise, wide value and sample node
// families: their ports, the bytes their boxed states take, construction,
// ticks and note start. The generic node storage calls these for the kinds
// they name.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "runtime_states.hpp"

namespace synth_core::modular {

// Ports of the kinds of these families; none for others.
std::optional<NodePorts> family_node_ports(const NodeKind& node_kind);
// The allocation a state of this storage kind makes beside the node record.
StorageSize family_runtime_size(NodeStorageKind storage_kind);
StorageSize family_runtime_size(const GraphNode& node, NodeStorageKind storage_kind);
// Whether the storage kind is built here.
bool family_storage_kind(NodeStorageKind storage_kind);
NodeRuntimeState build_family_runtime(const GraphNode& node, NodeStorageKind storage_kind,
                                      std::span<const float> controls, std::uint32_t seed, float sample_rate,
                                      const GrainWindowBinding& grain_window);
// Why the validator refuses a node of these families that has a storage row
// (a sample the node cannot play); none when it can be built.
std::optional<std::string> family_node_refusal(const GraphNode& node);
void family_tick(NodeStorage& storage, std::span<const float> inputs, std::span<float> outputs);
// The kinds the wide value signal law runs through the wide value adapter.
bool wide_value_kind(const NodeKind& node_kind);
// One frame of a wide value adapter on the binary64 path, with the node's
// binary64 parameters when it keeps them.
void wide_value_dispatch(NodeStorage& storage, std::span<const double> inputs, std::span<double> outputs);
// Note start of these kinds: switches and start phases from the controls'
// targets, what is rebuilt or restarted from their current values; other
// kinds are left alone.
void family_note_start(NodeStorage& storage, const GraphNode& node);

}  // namespace synth_core::modular
