/*
 * Turns a line of text such as "echo:500 0=0.5,plate" into an effect graph in which each node
 * feeds the next. Commas separate nodes and blanks separate a node's kind from its key=value
 * parameters, while a colon attaches a payload to the kind. A single table drives both the kind
 * lookup and the list of known names. Parsing stops at the first error and returns its text;
 * whether parameter values suit an effect is not checked here.
 */
#include "fx_chain.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace analysis_probe {
namespace {

using fx_core::EffectKindTag;
using fx_core::EffectNodeKind;

enum class Payload : std::uint8_t { None, Variant, Capacity, Stages };

// One row of the table; payload_limit is read only for the Variant payload.
struct KindName {
    std::string_view name;
    EffectKindTag tag;
    Payload payload = Payload::None;
    unsigned payload_limit = 0;  // variants 0 .. limit
};

constexpr double kDefaultEchoCapacityMs = 2000.0;
constexpr std::uint32_t kDefaultPhaserStages = 4;

// The size is written out and has to match the rows: spare elements would have empty names, which
// a kind such as ":1" would then match. A name must not hold a comma, colon, space or tab, since
// the parser splits on those.
constexpr std::array<KindName, 34> kKinds{{
    {"gain-pan", EffectKindTag::GainPan},
    {"level", EffectKindTag::Level},
    {"eq-band", EffectKindTag::FilterBand, Payload::Variant, 4},
    {"echo", EffectKindTag::Echo, Payload::Capacity},
    {"plate", EffectKindTag::PlateReverb},
    {"bus-imager", EffectKindTag::StereoBusImager},
    {"bus-compressor", EffectKindTag::BusCompressor},
    {"compressor", EffectKindTag::Compressor},
    {"drive", EffectKindTag::Drive, Payload::Variant, 3},
    {"chorus", EffectKindTag::Chorus},
    {"phaser", EffectKindTag::Phaser, Payload::Stages},
    {"stereo-delay", EffectKindTag::StereoDelay},
    {"room", EffectKindTag::Room},
    {"de-esser", EffectKindTag::DeEsser},
    {"transient-shaper", EffectKindTag::TransientShaper},
    {"tremolo", EffectKindTag::Tremolo},
    {"auto-pan", EffectKindTag::AutoPan},
    {"flanger", EffectKindTag::Flanger},
    {"saturation", EffectKindTag::Saturation},
    {"stereo-chorus", EffectKindTag::StereoChorus},
    {"limiter", EffectKindTag::Limiter},
    {"dynamic-eq", EffectKindTag::DynamicEq},
    {"multiband", EffectKindTag::Multiband},
    {"expander", EffectKindTag::Expander, Payload::Variant, 3},
    {"rotary", EffectKindTag::RotarySpeaker},
    {"stereo-phaser", EffectKindTag::StereoPhaser},
    {"acoustic-room", EffectKindTag::AcousticRoom},
    {"pattern-delay", EffectKindTag::PatternDelay},
    {"harmonic-drive", EffectKindTag::HarmonicDrive},
    {"resonance", EffectKindTag::Resonance},
    {"octave", EffectKindTag::Octave},
    {"stereo-detune", EffectKindTag::StereoDetune},
    {"harmonic-tremolo", EffectKindTag::HarmonicTremolo},
    {"envelope-filter", EffectKindTag::EnvelopeFilter},
}};

// Any number from_chars reads, NaN and infinities included: the graph's
// validation is what refuses them.
std::optional<double> number(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    // The whole text has to be consumed, so "1.5x" is refused. A finite number too large for a
    // double, such as 1e999, is refused as out of range, although "inf" is read.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Decimal digits only: a sign, a fraction or a value above 64 bits gives nullopt.
std::optional<std::uint64_t> whole(std::string_view text) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) {
        return std::nullopt;
    }
    return value;
}

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Keeps empty parts, so "a,,b" gives three parts and an empty text gives one. That is how a
// doubled or trailing comma is noticed later. The parts are views into the caller's text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        s.remove_prefix(at + 1);
    }
}

// Drops the empty parts that split keeps, so runs of spaces and tabs count as one gap and a blank
// text gives no words.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::string_view part : split(s, ' ')) {
        for (std::string_view w : split(part, '\t')) {
            if (!w.empty()) {
                out.push_back(w);
            }
        }
    }
    return out;
}

}  // namespace

// Names appear in table order, joined by commas.
std::string effect_kind_names() {
    std::string names;
    for (const KindName& k : kKinds) {
        names += names.empty() ? "" : ", ";
        names += k.name;
    }
    return names;
}

// Looks up the part before the first colon by exact, case-sensitive match, then reads the rest as
// the row's payload type asks.
std::expected<EffectNodeKind, std::string> parse_effect_kind(std::string_view text) {
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    const auto found = std::ranges::find(kKinds, name, &KindName::name);
    if (found == kKinds.end()) {
        return std::unexpected(fmt::format("unknown node kind \"{}\"", name));
    }
    // A missing payload differs from an empty one: "echo" takes its default capacity, while
    // "echo:" is an error because the empty text is not a number.
    const std::optional<std::string_view> payload =
        colon == std::string_view::npos ? std::nullopt : std::optional(text.substr(colon + 1));
    switch (found->payload) {
    case Payload::None:
        if (payload) {
            return std::unexpected(fmt::format("{} takes no payload", name));
        }
        return EffectNodeKind::plain(found->tag);
    case Payload::Variant: {
        const auto v = payload ? whole(*payload) : std::optional<std::uint64_t>(0);
        // The limit also makes the narrowing to 8 bits below exact. With a limit of 4, "eq-band:4"
        // passes and "eq-band:5" does not.
        if (!v || *v > found->payload_limit) {
            return std::unexpected(fmt::format("{} payload must be 0..{}", name, found->payload_limit));
        }
        return EffectNodeKind{found->tag, static_cast<std::uint8_t>(*v)};
    }
    case Payload::Capacity: {
        const auto ms = payload ? number(*payload) : std::optional(kDefaultEchoCapacityMs);
        if (!ms) {
            // Reading *payload is valid here because a missing payload gives the default, so only
            // a payload that was present can fail.
            return std::unexpected(fmt::format("echo capacity \"{}\" is not a number", *payload));
        }
        return EffectNodeKind::echo(static_cast<float>(*ms));
    }
    case Payload::Stages: {
        const auto stages = payload ? whole(*payload) : std::optional<std::uint64_t>(kDefaultPhaserStages);
        // Checked before the narrowing to 32 bits, where 4294967296 would otherwise become 0. A
        // count of zero passes this check.
        if (!stages || *stages > 0xffffffffu) {
            return std::unexpected(fmt::format("phaser stages \"{}\" are not a count", *payload));
        }
        return EffectNodeKind::phaser(static_cast<std::uint32_t>(*stages));
    }
    }
    return std::unexpected("unknown payload");
}

std::expected<fx_core::EffectGraphDocument, std::string> parse_effect_chain(std::string_view chain,
                                                                           std::optional<std::uint32_t> schema) {
    fx_core::EffectGraphDocument document;
    // The default node sits at index 0, so the parsed nodes take identities from 1 on and the
    // first of them connects to 0.
    document.nodes.push_back(fx_core::EffectNode{});
    std::uint32_t version = 1;
    // Tested on its own so that a wholly blank chain gets its own message; the loop below would
    // call it an empty node.
    if (trimmed(chain).empty()) {
        return std::unexpected("the chain names no node");
    }
    for (std::string_view text : split(chain, ',')) {
        const std::vector<std::string_view> node_words = words(text);
        if (node_words.empty()) {
            return std::unexpected("an empty node in the chain");
        }
        auto kind = parse_effect_kind(node_words[0]);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        // Equal to the index the node will have once it is appended, which makes identity - 1 the
        // node before it. For "drive,room", drive is 1 and reads from 0, room is 2 and reads from
        // 1, and the output is 2.
        const auto identity = static_cast<std::uint32_t>(document.nodes.size());
        fx_core::EffectNode node{identity, *kind, {}, {}};
        node = std::move(node).with_connection(identity - 1, 1.0);
        for (std::size_t i = 1; i < node_words.size(); ++i) {
            const std::string_view word = node_words[i];
            const auto eq = word.find('=');
            // Splits at the first '=' only, so "3=1=2" leaves "1=2" as the value and is refused. A
            // word without '=' leaves both parts empty and fails the same test.
            const auto key = eq == std::string_view::npos ? std::nullopt : whole(word.substr(0, eq));
            const auto value = eq == std::string_view::npos ? std::nullopt : number(word.substr(eq + 1));
            // The key is checked before it is narrowed to 8 bits, since 256 would otherwise turn
            // into key 0.
            if (!key || *key > 255 || !value) {
                return std::unexpected(fmt::format("\"{}\" is not key=value with a key 0..255", word));
            }
            node = std::move(node).with_parameter(static_cast<std::uint8_t>(*key), *value);
        }
        // The document needs the highest base version among its kinds, and at least 1.
        version = std::max(version, kind->base_schema_version());
        document.nodes.push_back(std::move(node));
    }
    document.output = document.nodes.back().identity;
    // A version given by the caller replaces the computed one even when it is lower, and is not
    // checked here.
    document.schema_version = schema.value_or(version);
    return document;
}

}  // namespace analysis_probe
