// Effect chains written on the command line, for the probe's effect graph
// commands: CHAIN is a comma-separated series of nodes after the graph
// input, each `kind[:payload] [key=value ...]` with the kinds named as
// `analysis-probe fx` names them (plus the graph's own kinds gain-pan, level,
// plate, bus-imager, drive, tremolo and auto-pan) and the parameters by their
// numeric keys. The document is built as the engine builds its chains: input
// identity 0, nodes 1, 2, ... each fed by the previous one at gain 1.0, the
// last one the output, the schema version the largest base version of the
// kinds used.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fx_core/graph/effect_graph_document.hpp"

namespace analysis_probe {

// A node kind with its payload (`echo:350`, `eq-band:3`, `phaser:6`,
// `expander:2`, `drive:1`); without a payload the kind's default (an echo of
// 2000 ms, a bell band, four phaser stages, no lookahead, the cubic drive).
// The reason when the name or payload is not one.
std::expected<fx_core::EffectNodeKind, std::string> parse_effect_kind(std::string_view text);

// The chain's document; `schema` replaces the engine's schema version. The
// reason when the text is malformed (the document itself is not checked).
std::expected<fx_core::EffectGraphDocument, std::string> parse_effect_chain(std::string_view chain,
                                                                           std::optional<std::uint32_t> schema);

// The names parse_effect_kind() accepts, comma-separated.
std::string effect_kind_names();

}  // namespace analysis_probe
