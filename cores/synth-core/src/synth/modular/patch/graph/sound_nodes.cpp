// Ports and law checks of the sound-making node kinds.
#include "synth/modular/patch/graph/sound_nodes.hpp"

#include <fmt/format.h>

namespace synth_core::modular {

// Gives the input and output counts of sound-making node kinds and judges whether a node's law
// bytes are ones it can be built with. The graph validator asks for the ports first, then runs the
// law checks, and then asks which law, if any, confines the node to the wide path. The functions
// share no state and read just the node passed in. Refusals come back as text without the node's
// id, which the validator puts in front.
std::optional<NodePorts> sound_node_ports(const NodeKind& node_kind) {
    return std::visit(
        [](const auto& k) -> std::optional<NodePorts> {
            using T = std::decay_t<decltype(k)>;
            // The branch is picked at compile time from the type held in the variant, so only the
            // Unison row needs an oscillators member. Its output count depends on the payload: 3
            // oscillators give 2 + 3 = 5 outputs. Kinds outside the chain, Oscillator among them,
            // end at nullopt and node_ports finds them elsewhere.
            if constexpr (std::is_same_v<T, kind::Filter>) return NodePorts{3, 1};
            else if constexpr (std::is_same_v<T, kind::StateVariableFilter>) return NodePorts{4, 7};
            else if constexpr (std::is_same_v<T, kind::LadderFilter>) return NodePorts{4, 8};
            else if constexpr (std::is_same_v<T, kind::FilterBank>) return NodePorts{18, 15};
            else if constexpr (std::is_same_v<T, kind::Wavefolder>) return NodePorts{6, 4};
            else if constexpr (std::is_same_v<T, kind::ContourEnvelope>) return NodePorts{1, 1};
            else if constexpr (std::is_same_v<T, kind::Lfo>) return NodePorts{0, 1};
            else if constexpr (std::is_same_v<T, kind::SyncOscillator>) return NodePorts{12, 9};
            else if constexpr (std::is_same_v<T, kind::MultiWaveOscillator>) return NodePorts{12, 11};
            else if constexpr (std::is_same_v<T, kind::FunctionGenerator>) return NodePorts{5, 9};
            else if constexpr (std::is_same_v<T, kind::Unison>) return NodePorts{6, 2u + k.oscillators};
            else return std::nullopt;
        },
        node_kind);
}

// Tests run one after another and the first failure is returned, so a node with two bad laws
// reports just one. A law byte is looked at only when the node is of a kind that uses it; a stray
// value on another kind passes here.
std::expected<void, std::string> check_sound_node_laws(const GraphNode& node) {
    if (std::holds_alternative<kind::Oscillator>(node.kind) && node.laws.oscillator > 3) {
        return std::unexpected(fmt::format("oscillator law {} of Oscillator is not 0 to 3",
                                           static_cast<unsigned>(node.laws.oscillator)));
    }
    // The sync laws' variant rides on the oscillator law byte: 0 (the
    // default) and 2 the tent filter, 3 the cubic one.
    const bool sync = std::holds_alternative<kind::SyncOscillator>(node.kind) ||
                      std::holds_alternative<kind::MultiWaveOscillator>(node.kind);
    // With the values 0, 2 and 3 let through, 1 is refused here although a plain Oscillator
    // accepts it. Anything above 3 is refused for both.
    if (sync && node.laws.oscillator != 0 && node.laws.oscillator != 2 && node.laws.oscillator != 3) {
        return std::unexpected(fmt::format("sync law variant {} of {} is not 2 or 3",
                                           static_cast<unsigned>(node.laws.oscillator),
                                           node_kind_name(node.kind.index())));
    }
    if (std::holds_alternative<kind::Lfo>(node.kind) && node.laws.lfo > 1) {
        return std::unexpected(
            fmt::format("LFO law {} of Lfo is not 0 or 1", static_cast<unsigned>(node.laws.lfo)));
    }
    const bool filter = std::holds_alternative<kind::StateVariableFilter>(node.kind) ||
                        std::holds_alternative<kind::LadderFilter>(node.kind);
    // The native laws compute from binary64 controls only: with binary32
    // ones the binary64 dispatcher would hand them to the binary32 one.
    if (filter && node.laws.native_filter > 1) {
        return std::unexpected(fmt::format("native filter law {} of {} is not 0 or 1",
                                           static_cast<unsigned>(node.laws.native_filter),
                                           node_kind_name(node.kind.index())));
    }
    if (filter && node.laws.native_filter == 1 && node.laws.parameter != ParameterLaw::Binary64) {
        return std::unexpected(fmt::format("native filter law 1 of {} needs binary64 parameters",
                                           node_kind_name(node.kind.index())));
    }
    const bool function = std::holds_alternative<kind::FunctionGenerator>(node.kind);
    // The range test comes before the precision test, so law 2 on binary32 parameters is reported
    // as an unknown law and not as a precision mismatch.
    if (function && node.laws.native_function > 1) {
        return std::unexpected(fmt::format("native function law {} of FunctionGenerator is not 0 or 1",
                                           static_cast<unsigned>(node.laws.native_function)));
    }
    if (function && node.laws.native_function == 1 && node.laws.parameter != ParameterLaw::Binary64) {
        return std::unexpected(std::string("native function law 1 of FunctionGenerator needs binary64 parameters"));
    }
    // The mode is compared as a raw byte because an enum object can hold a value that matches no
    // enumerator. Modes 0 and 1 pass; 2 and above are refused.
    if (const auto* ladder = std::get_if<kind::LadderFilter>(&node.kind);
        ladder != nullptr && static_cast<std::uint8_t>(ladder->mode) > 1) {
        return std::unexpected(fmt::format("ladder mode {} has no tap row (0 low-pass, 1 high-pass)",
                                           static_cast<unsigned>(ladder->mode)));
    }
    return {};
}

// Returns a phrase and not a full sentence: validate_modular_graph adds the node id before it and
// "runs only on the wide path" after it. Only the first matching law is named. A result is no
// error in itself, since it leads to a refusal only when the graph has no wide carrier.
std::optional<std::string> wide_path_law(const GraphNode& node) {
    const bool filter = std::holds_alternative<kind::StateVariableFilter>(node.kind) ||
                        std::holds_alternative<kind::LadderFilter>(node.kind);
    // Tests for any nonzero law, not just 1. The validator has already limited the byte to 0 or 1
    // through check_sound_node_laws by the time it asks.
    if (filter && node.laws.native_filter != 0) {
        return fmt::format("native filter law {} of {}", static_cast<unsigned>(node.laws.native_filter),
                           node_kind_name(node.kind.index()));
    }
    if (std::holds_alternative<kind::FunctionGenerator>(node.kind) && node.laws.native_function != 0) {
        return fmt::format("native function law {} of FunctionGenerator",
                           static_cast<unsigned>(node.laws.native_function));
    }
    if (node.laws.signal == SignalLaw::WideValue) {
        return fmt::format("the wide value signal law of {}", node_kind_name(node.kind.index()));
    }
    return std::nullopt;
}

}  // namespace synth_core::modular
