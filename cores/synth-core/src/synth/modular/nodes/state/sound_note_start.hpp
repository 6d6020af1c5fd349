// The note-start actions and resets of the sound-making node kinds
// (oscillators, filters and shapers, the contour envelope, the function
// generator), run by the voice on each node's storage.
#pragma once

#include "runtime_states.hpp"

namespace synth_core::modular {

// The kind's note-start action, with its switch read from the target of
// the smoother row (the value last set). False for kinds not handled here.
bool sound_node_note_start(NodeStorage& storage, const GraphNode& node);
// The kind's reset, whatever its switches say. False for kinds not handled
// here.
bool sound_node_reset(NodeStorage& storage, const GraphNode& node);

}  // namespace synth_core::modular
