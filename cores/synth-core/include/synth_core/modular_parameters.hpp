// The words of the modular synthesizer: node kinds with their payloads, the
// identifiers of a patch, parameter descriptors and the 64-bit parameter key,
// and the lookups everything else addresses parameters through.
//
// A node's parameter values are a dense array in the order of its kind's
// descriptor list; the position in that list is the parameter's column.
// Ids 171 to 212 are indexed: a counted kind has one descriptor of such an id
// per instance (oscillator, partial, channel, step or segment), told apart by
// `instance`; for every other id the instance is ignored.
//
// All descriptor lists are constant data (no allocation, no initialisation at
// run time). Every function here is pure; any thread may call it.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace synth_core::modular {

// Identifiers: one u32 each, ordered by it, printed as "NodeId(7)".
struct NodeId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(NodeId, NodeId) = default;
};
struct SampleId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(SampleId, SampleId) = default;
};
struct SpectrumId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(SpectrumId, SpectrumId) = default;
};
struct WavetableId {
    std::uint32_t value = 0;
    friend constexpr auto operator<=>(WavetableId, WavetableId) = default;
};

// Payload enumerations; the codes are stored, never to be renumbered.
enum class OscillatorShape : std::uint8_t { Sine, Saw, Pulse, Triangle };
enum class UnisonWaveform : std::uint8_t { Sine, Saw, Pulse, Triangle };
enum class CombMode : std::uint8_t { Feedback, DecayPositive, DecayNegative };
enum class LfoShape : std::uint8_t { Sine, Triangle };
enum class FilterMode : std::uint8_t { Lowpass, Bandpass, Highpass };
enum class LadderMode : std::uint8_t { Lowpass, Highpass };
enum class MathOperation : std::uint8_t { Add, Subtract, Multiply, Minimum, Maximum, Absolute, Clamp };
enum class SlewMode : std::uint8_t { Linear, Exponential };
enum class FunctionGeneratorMode : std::uint8_t { OneShot, Gated };
enum class SpectralInterpolation : std::uint8_t { Polar, Cartesian };

// The node kinds, one struct per variant; the variant index of `NodeKind`
// is significant (it selects the descriptor list).
namespace kind {
#define LORVANE_FIELDLESS_KIND(name)                            \
    struct name {                                               \
        friend constexpr bool operator==(name, name) = default; \
    }
LORVANE_FIELDLESS_KIND(Performance);
struct Oscillator {
    OscillatorShape waveform = OscillatorShape::Sine;
    friend constexpr bool operator==(Oscillator, Oscillator) = default;
};
struct SyncOscillator {
    OscillatorShape waveform = OscillatorShape::Sine;
    friend constexpr bool operator==(SyncOscillator, SyncOscillator) = default;
};
LORVANE_FIELDLESS_KIND(MultiWaveOscillator);
LORVANE_FIELDLESS_KIND(Wavefolder);
struct CombResonator {
    std::uint16_t minimum_frequency_hz = 0;
    CombMode mode = CombMode::Feedback;
    friend constexpr bool operator==(CombResonator, CombResonator) = default;
};
struct Unison {
    UnisonWaveform waveform = UnisonWaveform::Sine;
    std::uint8_t oscillators = 0;
    friend constexpr bool operator==(Unison, Unison) = default;
};
LORVANE_FIELDLESS_KIND(FmOperator);
struct Additive {
    std::uint8_t partials = 0;
    friend constexpr bool operator==(Additive, Additive) = default;
};
struct Wavetable {
    WavetableId bank;
    friend constexpr bool operator==(Wavetable, Wavetable) = default;
};
struct Lfo {
    LfoShape shape = LfoShape::Sine;
    friend constexpr bool operator==(Lfo, Lfo) = default;
};
LORVANE_FIELDLESS_KIND(Envelope);
struct Filter {
    FilterMode mode = FilterMode::Lowpass;
    friend constexpr bool operator==(Filter, Filter) = default;
};
LORVANE_FIELDLESS_KIND(StateVariableFilter);
struct LadderFilter {
    LadderMode mode = LadderMode::Lowpass;
    friend constexpr bool operator==(LadderFilter, LadderFilter) = default;
};
LORVANE_FIELDLESS_KIND(FilterBank);
LORVANE_FIELDLESS_KIND(Mixer);
LORVANE_FIELDLESS_KIND(Vca);
struct Math {
    MathOperation operation = MathOperation::Add;
    friend constexpr bool operator==(Math, Math) = default;
};
LORVANE_FIELDLESS_KIND(Noise);
struct ColoredNoise {
    std::uint8_t sections = 0;
    friend constexpr bool operator==(ColoredNoise, ColoredNoise) = default;
};
struct PhysicalNoise {
    std::uint8_t sections = 0;
    friend constexpr bool operator==(PhysicalNoise, PhysicalNoise) = default;
};
LORVANE_FIELDLESS_KIND(SampleHold);
struct SampleHoldBank {
    std::uint8_t channels = 0;
    friend constexpr bool operator==(SampleHoldBank, SampleHoldBank) = default;
};
struct TriggerDelay {
    std::uint8_t channels = 0;
    friend constexpr bool operator==(TriggerDelay, TriggerDelay) = default;
};
struct Slew {
    SlewMode mode = SlewMode::Linear;
    friend constexpr bool operator==(Slew, Slew) = default;
};
LORVANE_FIELDLESS_KIND(StepSequencer);
LORVANE_FIELDLESS_KIND(MusicalClock);
struct SequentialSwitch {
    std::uint8_t channels = 0;
    friend constexpr bool operator==(SequentialSwitch, SequentialSwitch) = default;
};
struct ControlSequencer {
    std::uint8_t steps = 0;
    friend constexpr bool operator==(ControlSequencer, ControlSequencer) = default;
};
LORVANE_FIELDLESS_KIND(UnitDelay);
LORVANE_FIELDLESS_KIND(Constant);
LORVANE_FIELDLESS_KIND(Output);
LORVANE_FIELDLESS_KIND(ContourEnvelope);
struct FunctionGenerator {
    std::uint8_t segments = 0;
    FunctionGeneratorMode mode = FunctionGeneratorMode::OneShot;
    friend constexpr bool operator==(FunctionGenerator, FunctionGenerator) = default;
};
struct SpectralMorph {
    std::uint8_t partials = 0;
    SpectrumId bank;
    SpectralInterpolation interpolation = SpectralInterpolation::Polar;
    friend constexpr bool operator==(SpectralMorph, SpectralMorph) = default;
};
struct SamplePlayer {
    SampleId sample;
    friend constexpr bool operator==(SamplePlayer, SamplePlayer) = default;
};
struct Granular {
    SampleId sample;
    std::uint8_t grains = 0;
    friend constexpr bool operator==(Granular, Granular) = default;
};
#undef LORVANE_FIELDLESS_KIND
}  // namespace kind

using NodeKind = std::variant<kind::Performance, kind::Oscillator, kind::SyncOscillator, kind::MultiWaveOscillator,
                              kind::Wavefolder, kind::CombResonator, kind::Unison, kind::FmOperator, kind::Additive,
                              kind::Wavetable, kind::Lfo, kind::Envelope, kind::Filter, kind::StateVariableFilter,
                              kind::LadderFilter, kind::FilterBank, kind::Mixer, kind::Vca, kind::Math, kind::Noise,
                              kind::ColoredNoise, kind::PhysicalNoise, kind::SampleHold, kind::SampleHoldBank,
                              kind::TriggerDelay, kind::Slew, kind::StepSequencer, kind::MusicalClock,
                              kind::SequentialSwitch, kind::ControlSequencer, kind::UnitDelay, kind::Constant,
                              kind::Output, kind::ContourEnvelope, kind::FunctionGenerator, kind::SpectralMorph,
                              kind::SamplePlayer, kind::Granular>;

inline constexpr std::size_t node_kind_count = std::variant_size_v<NodeKind>;

// "Oscillator", "Granular", ... by variant index; empty past the last.
std::string_view node_kind_name(std::size_t index);
// A kind by its variant name, every payload field at its default (count 0).
std::optional<NodeKind> node_kind_from_name(std::string_view name);
// The variant name, then the payload fields in braces:
// "Unison { waveform: Saw, oscillators: 4 }".
std::string describe(const NodeKind& node_kind);
std::string describe(NodeId id);

// The count that sizes a counted kind's list, with its valid range.
struct KindCount {
    std::uint8_t value = 0;
    std::uint8_t smallest = 1;
    std::uint8_t largest = 1;
};
// None for kinds whose list does not depend on a count.
std::optional<KindCount> kind_count(const NodeKind& node_kind);
// The same kind with its count replaced (unchanged for other kinds; a
// Granular node's grain capacity, which sizes no list, is its count here).
NodeKind with_count(NodeKind node_kind, std::uint8_t count);
// The same kind with a payload field set by the name `describe` prints:
// "waveform" (Oscillator, SyncOscillator, Unison), "mode" (CombResonator,
// Filter, LadderFilter, Slew, FunctionGenerator), "shape" (Lfo),
// "operation" (Math), "interpolation" (SpectralMorph); none when the kind
// has no such field or the name is not one of its values.
std::optional<NodeKind> with_payload(NodeKind node_kind, std::string_view field, std::string_view name);

enum class ParameterUnit : std::uint8_t {
    Hertz = 0,
    Milliseconds = 1,
    Semitones = 2,
    Cents = 3,
    Plain = 4,
    Phase = 5,
    ModulationIndex = 6,
    Discrete = 7,
    Decibels = 8,
    Slope = 9,
    Q = 10,
    PerSecond = 11,
};
enum class ParameterScale : std::uint8_t { Linear = 0, Logarithmic = 1, Stepped = 2 };

std::string_view unit_name(ParameterUnit unit);
std::string_view scale_name(ParameterScale scale);

inline constexpr std::uint8_t first_indexed_id = 171;
inline constexpr std::uint8_t last_indexed_id = 212;
constexpr bool is_indexed_id(std::uint8_t id) { return id >= first_indexed_id && id <= last_indexed_id; }

struct ParameterAddress {
    std::uint8_t id = 0;
    std::uint8_t instance = 0;

    // Equal ids, and for an indexed id equal instances too.
    static constexpr bool same_target(ParameterAddress a, ParameterAddress b) {
        return a.id == b.id && (!is_indexed_id(a.id) || a.instance == b.instance);
    }
};

// 0.45 x min(max(rate, 8000), 384000); 21600 for a non-finite rate.
float frequency_limit(float sample_rate);

struct ParameterDescriptor {
    std::string_view label;
    float minimum = 0.0f;
    float maximum = 0.0f;
    float default_value = 0.0f;
    float smoothing_ms = 0.0f;  // 0, 5 or 10; 0 jumps to the target
    std::uint8_t id = 0;
    std::uint8_t instance = 0;
    ParameterUnit unit = ParameterUnit::Plain;
    ParameterScale scale = ParameterScale::Linear;

    constexpr ParameterAddress address() const { return {id, instance}; }
    // The maximum, for Hertz lowered to the frequency limit when that is
    // smaller (or the maximum is NaN).
    float upper_bound(float sample_rate) const;
    // A stored value: non-finite gives the default, then clamped to
    // [minimum, upper_bound] in the value's own precision, stepped values
    // rounded half away from zero.
    float resolve_value(float value, float sample_rate) const;
    double resolve_value(double value, float sample_rate) const;
};

// The kind's descriptor list in column order; empty for Performance,
// SampleHold, UnitDelay and for a count outside its valid range.
std::span<const ParameterDescriptor> node_parameter_names(const NodeKind& node_kind);

// The column of the first descriptor naming the same target as
// (id, instance); computed, not scanned, for the per-instance blocks.
std::optional<std::size_t> parameter_index(const NodeKind& node_kind, std::uint8_t id, std::uint8_t instance);

// Bits 0-31 node id, 32-39 parameter id, 40-47 instance, 48-63 ignored.
struct ParameterKey {
    std::uint64_t bits = 0;

    static constexpr ParameterKey make(NodeId node, std::uint8_t id, std::uint8_t instance) {
        return {static_cast<std::uint64_t>(node.value) | (static_cast<std::uint64_t>(id) << 32) |
                (static_cast<std::uint64_t>(instance) << 40)};
    }
    constexpr NodeId node() const { return {static_cast<std::uint32_t>(bits)}; }
    constexpr std::uint8_t id() const { return static_cast<std::uint8_t>(bits >> 32); }
    constexpr std::uint8_t instance() const { return static_cast<std::uint8_t>(bits >> 40); }
};

// One row of a graph's node table: the table is sorted by ascending id.
struct NodeTableRow {
    NodeId id;
    NodeKind kind;
};

// Any table that lists its rows in ascending NodeId order.
template <class Table>
concept NodeTable = requires(const Table& table, std::size_t row) {
    { table.node_count() } -> std::convertible_to<std::size_t>;
    { table.node_id(row) } -> std::convertible_to<NodeId>;
    { table.node_kind(row) } -> std::convertible_to<const NodeKind&>;
};

// A node table over a span of rows.
struct NodeTableView {
    std::span<const NodeTableRow> rows;
    std::size_t node_count() const { return rows.size(); }
    NodeId node_id(std::size_t row) const { return rows[row].id; }
    const NodeKind& node_kind(std::size_t row) const { return rows[row].kind; }
};

struct ParameterLocation {
    std::size_t node = 0;    // position in the node table
    std::size_t column = 0;  // position in the node's descriptor list
    friend constexpr bool operator==(ParameterLocation, ParameterLocation) = default;
};

// Binary search for the key's node, then parameter_index on its kind; none
// when either does not exist.
template <NodeTable Table>
std::optional<ParameterLocation> resolve_parameter_key(const Table& table, ParameterKey key) {
    const NodeId wanted = key.node();
    std::size_t low = 0;
    std::size_t high = table.node_count();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (table.node_id(middle) < wanted) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == table.node_count() || table.node_id(low) != wanted) {
        return std::nullopt;
    }
    const auto column = parameter_index(table.node_kind(low), key.id(), key.instance());
    if (!column) {
        return std::nullopt;
    }
    return ParameterLocation{low, *column};
}

}  // namespace synth_core::modular
