// The ports and law checks of the sound-making node kinds (oscillators,
// filters and shapers, the contour envelope and the function generator).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

// Inputs and outputs of a sound-making kind with a storage row; none for
// the other kinds.
std::optional<NodePorts> sound_node_ports(const NodeKind& node_kind);

// The laws and payload bytes the storage rows accept; the refusal text
// otherwise.
std::expected<void, std::string> check_sound_node_laws(const GraphNode& node);
// The law of a node that only the wide (binary64) path renders, named;
// none when the binary32 path renders it too.
std::optional<std::string> wide_path_law(const GraphNode& node);

}  // namespace synth_core::modular
