// The resets of the control, noise, sample and wide value node families, run by the
// voice on each node's storage (whatever their reset-on-note switches say).
#pragma once

#include "runtime_states.hpp"

namespace synth_core::modular {

// From the node's current control values at the graph rate; nothing
// allocates. False for kinds not handled here.
bool family_node_reset(NodeStorage& storage, const GraphNode& node, float graph_rate);

}  // namespace synth_core::modular
