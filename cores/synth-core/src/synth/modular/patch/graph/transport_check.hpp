// The check of a graph's delayed connections (its transport metadata).
#pragma once

#include <expected>
#include <string>

#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

// The reason the metadata cannot be rendered; nothing when it is absent or
// sound: a power-of-two period, every ring inside the history, one entry per
// node, taps of existing signals, read rows matching the slots, delays
// shorter than the period and a gate ring for a delayed gate.
std::expected<void, std::string> check_transport_metadata(const ValidatedModularGraph& graph);

}  // namespace synth_core::modular
