/*
 * Holds the behaviour of effect graph nodes and of the errors that graph work reports. A node's
 * kind supplies its base schema version and its parameter rows; keys set on the node can raise the
 * version it needs. Nodes are built by chained calls that return the changed node. An error
 * carries one payload that matches its kind, plus an optional place, and the text functions at the
 * end choose what to read by that kind.
 */
#include "fx_core/graph/effect_graph_document.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "fx_core/graph/effect_parameters.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

// Indexed by the kind's number, so rows must stay in that order. A forgotten row would be filled
// with 0, which asks for no version at all.
constexpr std::array<std::uint8_t, kEffectKindCount> kBaseVersions{
    1, 1, 1, 1, 1, 1, 2, 2, 3, 2, 2, 2,                                  // basic kinds 0 .. 11
    5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,  // studio kinds 12 .. 34
};

// The version in which `key` was introduced for the kind, 0 for "the base".
std::uint32_t key_version(EffectKindTag tag, std::uint8_t key) {
    const auto in = [key](std::initializer_list<int> keys) { return std::ranges::find(keys, key) != keys.end(); };
    // A result of 0 leaves the base version in force, because minimum_schema_version takes the
    // larger of the two.
    switch (tag) {
    case EffectKindTag::Echo:
        return in({14, 34, 35, 61}) ? 5 : 0;
    case EffectKindTag::PlateReverb:
        return in({14, 34, 35, 42, 62}) ? 5 : 0;
    case EffectKindTag::StereoBusImager:
        return key == 3 || (key >= 210 && key <= 215) ? 18 : 0;
    case EffectKindTag::Compressor:
        return in({34, 35, 45, 46, 47, 48, 63, 64, 65}) ? 5 : 0;
    default:
        return 0;
    }
}

// Compares only the field that the tag gives a meaning to, so differing leftovers in the other
// fields do not matter. A NaN capacity is unequal even to itself.
bool kinds_equal(const EffectNodeKind& a, const EffectNodeKind& b) {
    if (a.tag != b.tag) {
        return false;
    }
    switch (a.tag) {
    case EffectKindTag::FilterBand:
    case EffectKindTag::Drive:
    case EffectKindTag::Expander:
        return a.variant == b.variant;
    case EffectKindTag::Echo:
        return a.capacity_ms == b.capacity_ms;
    case EffectKindTag::Phaser:
        return a.stages == b.stages;
    default:
        return true;
    }
}

// Connections must match in order as well as in content. Values and gains are compared exactly,
// without a tolerance.
bool nodes_equal(const EffectNode& a, const EffectNode& b) {
    if (a.identity != b.identity || !kinds_equal(a.kind, b.kind) || a.parameters.size() != b.parameters.size() ||
        a.connections.size() != b.connections.size()) {
        return false;
    }
    if (!std::ranges::equal(a.parameters, b.parameters,
                            [](const auto& x, const auto& y) { return x.first == y.first && x.second == y.second; })) {
        return false;
    }
    return std::ranges::equal(a.connections, b.connections, [](const EffectConnection& x, const EffectConnection& y) {
        return x.gain == y.gain && x.source == y.source;
    });
}

}  // namespace

std::uint32_t EffectNodeKind::base_schema_version() const {
    // A number beyond the table gives 0 instead of reading past its end.
    return number() < kEffectKindCount ? kBaseVersions[number()] : 0;
}

// Returns a copy fitted to this node's kind, so the shared static rows stay unchanged.
std::vector<EffectParameterDescriptor> EffectNodeKind::descriptors() const {
    const std::span<const EffectParameterDescriptor> rows = static_descriptor_rows(number());
    std::vector<EffectParameterDescriptor> list(rows.begin(), rows.end());
    if (tag == EffectKindTag::FilterBand && (variant == 3 || variant == 4)) {
        // Without its row, key 3 is refused for these two variants as not belonging to the node.
        std::erase_if(list, [](const EffectParameterDescriptor& d) { return d.key == 3; });
    } else if (tag == EffectKindTag::Echo) {
        // Relies on the delay being the first of the echo's rows; reordering them would put these
        // limits on another parameter.
        EffectParameterDescriptor& delay = list.front();
        delay.maximum = capacity_ms;
        // The default may not exceed the maximum: a capacity of 200 ms gives a default of 200, one
        // of 1000 ms gives 350. std::min would pass a NaN capacity on, so that case is picked out
        // first.
        delay.default_value = std::isnan(capacity_ms) ? 350.0 : std::min<double>(capacity_ms, 350.0);
    }
    return list;
}

// Changes the temporary in place and moves it out, so a chain of calls does not copy the node at
// each step.
EffectNode EffectNode::with_connection(std::uint32_t source, double gain) && {
    connections.push_back({source, gain});
    return std::move(*this);
}
EffectNode EffectNode::with_connection(std::uint32_t source, double gain) const& {
    // The copy is a temporary, so this selects the overload above and leaves the original node as
    // it was.
    return EffectNode(*this).with_connection(source, gain);
}
EffectNode EffectNode::with_parameter(std::uint8_t key, double value) && {
    // A key set twice keeps the last value.
    parameters.insert_or_assign(key, value);
    return std::move(*this);
}
EffectNode EffectNode::with_parameter(std::uint8_t key, double value) const& {
    return EffectNode(*this).with_parameter(key, value);
}

// The largest demand wins: a kind with base version 2 that sets a key introduced in 5 needs 5.
std::uint32_t minimum_schema_version(const EffectNode& node) {
    std::uint32_t version = node.kind.base_schema_version();
    for (const auto& [key, value] : node.parameters) {
        version = std::max(version, key_version(node.kind.tag, key));
    }
    return version;
}

bool is_accepted_schema_version(std::uint32_t version) {
    // 0 and 4 are refused along with everything above 18.
    return (version >= 1 && version <= 3) || (version >= 5 && version <= 18);
}

// Compares the first `count` nodes and ignores what follows them. Both lists must be at least that
// long; a count of 0 is equal.
bool effect_nodes_equal(std::span<const EffectNode> a, std::span<const EffectNode> b, std::size_t count) {
    pcm_core::require(count <= a.size() && count <= b.size(), "effect node comparison must stay within both lists");
    for (std::size_t i = 0; i < count; ++i) {
        if (!nodes_equal(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// This and the next two factories set the payload that belongs to their kind. Reading another
// kind's payload yields nothing useful, so readers must look at the kind first.
EffectGraphError EffectGraphError::storage(dsp_core::SynthesisStorageError e) {
    EffectGraphError error(Kind::Storage);
    error.storage_ = e;
    return error;
}

EffectGraphError EffectGraphError::resource(dsp_core::SynthesisMemoryError e) {
    EffectGraphError error(Kind::Resource);
    error.memory_ = std::move(e);
    return error;
}

EffectGraphError EffectGraphError::invalid(std::string message) {
    EffectGraphError error(Kind::Invalid);
    error.message_ = std::move(message);
    return error;
}

// Works on a temporary, so the place is added as the error is made and returned. A second call
// replaces the first place.
EffectGraphError EffectGraphError::at(std::string place) && {
    place_ = std::move(place);
    return std::move(*this);
}

std::string_view effect_kind_name(EffectKindTag tag) {
    // The position is the tag's value, so a new kind needs its name at the same position.
    static constexpr std::string_view names[kEffectKindCount] = {
        "graph input", "gain/pan", "level", "filter band", "echo", "plate reverb", "stereo bus imager",
        "bus compressor", "compressor", "drive", "chorus", "phaser", "stereo delay", "room", "de-esser",
        "transient shaper", "tremolo", "auto-pan", "flanger", "saturation", "stereo chorus", "limiter",
        "dynamic EQ", "multiband", "expander", "rotary speaker", "stereo phaser", "acoustic room",
        "pattern delay", "harmonic drive", "resonance", "octave", "stereo detune", "harmonic tremolo",
        "envelope filter"};
    const auto index = static_cast<std::size_t>(tag);
    return index < kEffectKindCount ? names[index] : std::string_view("unknown kind");
}

namespace {

std::string display_without_place(const EffectGraphError& error) {
    switch (error.kind()) {
    case EffectGraphError::Kind::Storage:
        return std::string(dsp_core::to_string(error.storage_error()));
    case EffectGraphError::Kind::Resource:
        return std::string(dsp_core::to_string(error.memory_error()));
    case EffectGraphError::Kind::Invalid:
        return "invalid effect graph: " + error.message();
    case EffectGraphError::Kind::TooLarge:
        return "effect graph exceeds its document/node/connection/history limit";
    case EffectGraphError::Kind::UnsupportedVersion:
        return "unsupported effect graph schema";
    case EffectGraphError::Kind::InvalidSampleRate:
        return "effect graph sample rate must be finite, 8..=384kHz";
    case EffectGraphError::Kind::UnequalChannels:
        return "effect block has unequal stereo lengths";
    }
    // Reached only by a kind value outside the enumeration.
    return "unsupported effect graph schema";
}

}  // namespace

// The place follows in brackets, for example "invalid effect graph: duplicate node identity (node
// 2 (echo, identity 7))".
std::string to_string(const EffectGraphError& error) {
    std::string text = display_without_place(error);
    if (!error.place().empty()) {
        text += " (" + error.place() + ")";
    }
    return text;
}

// Gives the kind and its payload only; the place is left out, so errors that differ just in place
// read the same.
std::string debug_string(const EffectGraphError& error) {
    switch (error.kind()) {
    case EffectGraphError::Kind::Storage:
        return fmt::format("Storage({})", dsp_core::debug_string(error.storage_error()));
    case EffectGraphError::Kind::Resource:
        return fmt::format("Resource({})", dsp_core::debug_string(error.memory_error()));
    case EffectGraphError::Kind::Invalid: {
        std::string quoted;
        for (const char c : error.message()) {
            // Quotes and backslashes get a backslash in front so that the quoted message has a
            // clear end; other characters pass through as they are.
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
        return fmt::format("Invalid(\"{}\")", quoted);
    }
    case EffectGraphError::Kind::TooLarge:
        return "TooLarge";
    case EffectGraphError::Kind::UnsupportedVersion:
        return "UnsupportedVersion";
    case EffectGraphError::Kind::InvalidSampleRate:
        return "InvalidSampleRate";
    case EffectGraphError::Kind::UnequalChannels:
        return "UnequalChannels";
    }
    return "UnsupportedVersion";
}

}  // namespace fx_core
