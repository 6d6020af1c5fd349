// Nodes as the graph and runtime tests write them: a node of an identity and
// kind without connections, the graph input, and a kind without settings.
#pragma once

#include <cstdint>

#include "fx_core/graph/effect_graph_document.hpp"

namespace fx_core {

inline EffectNode node(std::uint32_t identity, EffectNodeKind kind) { return EffectNode{identity, kind, {}, {}}; }
inline EffectNode input(std::uint32_t identity = 0) {
    return node(identity, EffectNodeKind::plain(EffectKindTag::GraphInput));
}
inline EffectNodeKind plain(EffectKindTag tag) { return EffectNodeKind::plain(tag); }

}  // namespace fx_core
