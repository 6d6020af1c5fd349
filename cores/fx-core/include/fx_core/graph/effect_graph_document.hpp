// The effect graph document: one effect chain as a small directed graph of
// effect nodes of 35 kinds, with weighted input connections, exactly one
// stereo input node and one output node. Documents are built in code with
// the node builders and checked only when they are compiled, so a document
// with bad values can be built and held.
//
// EffectGraphError is the error value of the whole effect graph.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp_core/memory.hpp"

namespace fx_core {

struct EffectParameterDescriptor;

// The kind numbers (stored in documents: never renumber). 0 .. 11 are run by
// the graph's basic processors, 12 .. 34 by one studio processor each.
enum class EffectKindTag : std::uint8_t {
    GraphInput = 0,
    GainPan = 1,
    Level = 2,
    FilterBand = 3,  // payload: FilterBandType
    Echo = 4,        // payload: capacity in ms
    PlateReverb = 5,
    StereoBusImager = 6,
    BusCompressor = 7,
    Compressor = 8,
    Drive = 9,  // payload: DriveCurve
    Chorus = 10,
    Phaser = 11,  // payload: stage count
    StereoDelay = 12,
    Room = 13,
    DeEsser = 14,
    TransientShaper = 15,
    Tremolo = 16,
    AutoPan = 17,
    Flanger = 18,
    Saturation = 19,
    StereoChorus = 20,
    Limiter = 21,
    DynamicEq = 22,
    Multiband = 23,
    Expander = 24,  // payload: ExpanderLookahead
    RotarySpeaker = 25,
    StereoPhaser = 26,
    AcousticRoom = 27,
    PatternDelay = 28,
    HarmonicDrive = 29,
    Resonance = 30,
    Octave = 31,
    StereoDetune = 32,
    HarmonicTremolo = 33,
    EnvelopeFilter = 34,
};

inline constexpr std::uint8_t kEffectKindCount = 35;

// A node's kind with its payload. Only the payload field of the tag is
// looked at: `variant` for the filter band (0 bell, 1 low shelf, 2 high
// shelf, 3 low-pass, 4 high-pass), drive (0 cubic, 1 tanh, 2 hard clip, 3
// exponential) and expander (lookahead 0, 96, 240, 480 samples for 0 .. 3);
// `capacity_ms` for the echo (valid 1 .. 5000); `stages` for the phaser
// (valid 2 .. 12).
struct EffectNodeKind {
    EffectKindTag tag = EffectKindTag::GraphInput;
    std::uint8_t variant = 0;
    float capacity_ms = 0.0f;
    std::uint32_t stages = 0;

    static EffectNodeKind plain(EffectKindTag tag) { return {tag}; }
    static EffectNodeKind filter_band(std::uint8_t type) { return {EffectKindTag::FilterBand, type}; }
    static EffectNodeKind echo(float capacity_ms) { return {EffectKindTag::Echo, 0, capacity_ms}; }
    static EffectNodeKind drive(std::uint8_t curve) { return {EffectKindTag::Drive, curve}; }
    static EffectNodeKind phaser(std::uint32_t stages) { return {EffectKindTag::Phaser, 0, 0.0f, stages}; }
    static EffectNodeKind expander(std::uint8_t lookahead) { return {EffectKindTag::Expander, lookahead}; }

    std::uint8_t number() const { return static_cast<std::uint8_t>(tag); }
    bool is_studio() const { return number() >= 12; }
    // The lowest document schema version in which the kind may appear.
    std::uint32_t base_schema_version() const;
    // The kind's parameter rows in slot order (a fresh list; the echo's
    // Delay row reaches its capacity).
    std::vector<EffectParameterDescriptor> descriptors() const;
};

struct EffectConnection {
    std::uint32_t source = 0;  // identity of the feeding node
    double gain = 1.0;         // valid when finite and within -4 .. 4
};

struct EffectNode {
    std::uint32_t identity = 0;
    EffectNodeKind kind;
    std::map<std::uint8_t, double> parameters;  // at most one value per key, ascending keys
    std::vector<EffectConnection> connections;  // the node's inputs, in order

    // Appends an input; no check.
    EffectNode with_connection(std::uint32_t source, double gain) &&;
    EffectNode with_connection(std::uint32_t source, double gain) const&;
    // Sets a parameter, replacing an earlier value of the key; no check.
    EffectNode with_parameter(std::uint8_t key, double value) &&;
    EffectNode with_parameter(std::uint8_t key, double value) const&;
};

struct EffectGraphDocument {
    std::vector<EffectNode> nodes;  // document order gives each node its index
    std::uint32_t schema_version = 1;
    std::uint32_t output = 0;  // identity of the output node
};

// The base version of the node's kind, raised by the later keys of the echo,
// plate reverb, bus imager and compressor.
std::uint32_t minimum_schema_version(const EffectNode& node);

// Versions 1, 2, 3 and 5 .. 18.
bool is_accepted_schema_version(std::uint32_t version);

// The first `count` nodes of both lists are pairwise equal (floating-point
// comparison of gains, values and capacities, so NaN is never equal). A
// count beyond either list is a failed precondition.
bool effect_nodes_equal(std::span<const EffectNode> a, std::span<const EffectNode> b, std::size_t count);

class EffectGraphError {
public:
    enum class Kind : std::uint8_t {
        Storage,
        Resource,
        Invalid,
        TooLarge,
        UnsupportedVersion,
        InvalidSampleRate,
        UnequalChannels,
    };

    static EffectGraphError storage(dsp_core::SynthesisStorageError e);
    static EffectGraphError resource(dsp_core::SynthesisMemoryError e);
    static EffectGraphError invalid(std::string message);
    static EffectGraphError too_large() { return EffectGraphError(Kind::TooLarge); }
    static EffectGraphError unsupported_version() { return EffectGraphError(Kind::UnsupportedVersion); }
    static EffectGraphError invalid_sample_rate() { return EffectGraphError(Kind::InvalidSampleRate); }
    static EffectGraphError unequal_channels() { return EffectGraphError(Kind::UnequalChannels); }

    Kind kind() const { return kind_; }
    dsp_core::SynthesisStorageError storage_error() const { return storage_; }
    const dsp_core::SynthesisMemoryError& memory_error() const { return memory_; }
    const std::string& message() const { return message_; }

    // Where the fault lies and what was found there ("node 1 (echo,
    // identity 2), key 6 "Feedback" = nan, valid 0..=0.98"), shown in
    // parentheses after the display text; empty when the error has none.
    // The debug form leaves it out.
    EffectGraphError at(std::string place) &&;
    const std::string& place() const { return place_; }

    friend bool operator==(const EffectGraphError&, const EffectGraphError&) = default;

private:
    explicit EffectGraphError(Kind kind) : kind_(kind) {}

    Kind kind_;
    dsp_core::SynthesisStorageError storage_ = dsp_core::SynthesisStorageError::InvalidShape;
    dsp_core::SynthesisMemoryError memory_{dsp_core::SynthesisStorageError::InvalidShape};
    std::string message_;
    std::string place_;
};

// "invalid effect graph: duplicate node identity", "unsupported effect graph
// schema", ..., each followed by " (place)" when the error has a place.
std::string to_string(const EffectGraphError& error);

// "echo", "filter band", "stereo bus imager", ...: a kind as texts name it.
std::string_view effect_kind_name(EffectKindTag tag);
// Invalid("duplicate node identity"), Storage(CapacityOverflow), TooLarge, ...
std::string debug_string(const EffectGraphError& error);

}  // namespace fx_core
