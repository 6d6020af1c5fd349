// The storage of a modular instrument, planned before anything is built:
// per node a compiled recipe (storage kind, control layout, modulation
// layout, bytes and allocations), per voice and for the whole instrument the
// sizes that the synthesis memory budget admits, and the shared resources.
// Every sum is checked; an overflow is CapacityOverflow, an impossible shape
// InvalidShape.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dsp_core/memory.hpp"
#include "synth_core/grain_window.hpp"
#include "synth_core/modular_graph.hpp"
#include "synth_core/phase_failures.hpp"

namespace synth_core::modular {

using dsp_core::StorageSize;
using dsp_core::SynthesisStorageError;

// Field by field; CapacityOverflow on the first overflow.
[[nodiscard]] std::expected<StorageSize, SynthesisStorageError> checked_sum(StorageSize a, StorageSize b,
                                                                          StorageSize c = {});
// count x size of one element, in one allocation when count > 0.
[[nodiscard]] std::expected<StorageSize, SynthesisStorageError> array_size(std::uint64_t count,
                                                                         std::uint64_t element_bytes);

// Stored codes, never renumbered.
enum class NodeStorageKind : std::uint8_t {
    Oscillator = 0,
    SyncOscillator = 1,
    MultiWave = 2,
    Wavefolder = 3,
    Comb = 4,
    PhaseSource = 5,
    NativeFm = 6,
    Partials = 7,
    WavetableSource = 8,
    Lfo = 9,
    Envelope = 10,
    Svf = 11,
    StateVariable = 12,
    Ladder = 13,
    NativeWideLadder = 14,
    NativeWideStateVariable = 15,
    FilterBank = 16,
    WhiteNoise = 17,
    ShapedNoise = 18,
    SampleHold = 19,
    SampleHoldBank = 20,
    Slew = 21,
    StepClock = 22,
    MusicalClock = 23,
    SequentialSwitch = 24,
    ControlSequence = 25,
    TriggerDelay = 26,
    UnitDelay = 27,
    WideValue = 28,
    Utility = 29,
    Contour = 30,
    Function = 31,
    NativeFunction = 32,
    Spectral = 33,
    SamplePlayer = 34,
    Granular = 35,
    Unison = 36,
};
std::string_view storage_kind_name(NodeStorageKind kind);
// The storage kind a node row compiles to (reading the laws that split a kind).
NodeStorageKind storage_kind_of(const GraphNode& node);

enum class SmootherPrecision : std::uint8_t { Binary32 = 0, Binary64 = 1, DoubleDouble = 2 };
enum class OffsetLaw : std::uint8_t { Binary64 = 0, DoubleDouble = 1 };

// Smoother rows in their three precisions.
struct Binary32SmootherRow {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 1.0f;
};
struct Binary64SmootherRow {
    double current = 0.0;
    double target = 0.0;
    double coefficient = 1.0;
};
// The current value as (high, low) scaled by 2^512.
struct DoubleDoubleSmootherRow {
    double high = 0.0;
    double low = 0.0;
    double target = 0.0;
    double coefficient = 1.0;
};
struct ParameterDomain {
    float minimum = 0.0f;
    float maximum = 0.0f;
};

struct ModulationLayout {
    bool wide = false;
    std::uint64_t wide_targets = 0;
    std::uint64_t binary32_targets = 0;  // saved bases of the binary32 path
    std::uint64_t offset_slots = 0;
    OffsetLaw offset_law = OffsetLaw::Binary64;
    std::uint64_t domains = 0;
    friend bool operator==(const ModulationLayout&, const ModulationLayout&) = default;
};

struct ControlLayout {
    std::uint8_t kind_code = 0;  // NodeKind variant index
    std::uint64_t parameters = 0;
    SmootherPrecision precision = SmootherPrecision::Binary32;
    std::uint64_t binary32_values = 0;
    std::uint64_t active_words = 0;  // one per further 64 parameters beyond the first 64
    bool wide_values = false;
};

// The comb history of a CombResonator: capacity = ceil(rate / minimum) + 4.
struct CombMemoryLayout {
    double sample_rate = 0.0;
    std::uint64_t capacity = 0;
    std::uint64_t bytes = 0;
    std::uint16_t minimum_frequency_hz = 0;
    friend bool operator==(const CombMemoryLayout&, const CombMemoryLayout&) = default;
};

struct NodeStorageRecipe {
    NodeStorageKind storage_kind = NodeStorageKind::Oscillator;
    std::uint8_t shape = 0;    // waveform, count or mode byte
    std::uint8_t variant = 0;  // oscillator law, noise variant, LFO law
    ControlLayout controls;
    std::optional<ModulationLayout> modulation;
    StorageSize size;  // runtime state, control storage and modulation storage
    NodeLaws laws;
    NodeKind kind;  // the node kind key the construction checks against
    // A comb's history as the recipe sized it; the voice builds exactly this.
    std::optional<CombMemoryLayout> comb_layout;
};

// Compiles one node row: the storage kind, the shape checks, the control
// and modulation layouts and the sizes. Kinds without a storage row yet are
// InvalidShape.
[[nodiscard]] std::expected<NodeStorageRecipe, SynthesisStorageError> compile_node_storage(const GraphNode& node,
                                                                                          bool precise_controls,
                                                                                          float sample_rate);

enum class CombMemoryError : std::uint8_t { InvalidSampleRate, InvalidMinimumFrequency, HistoryCapacityOverflow };
[[nodiscard]] std::expected<CombMemoryLayout, CombMemoryError> comb_memory_layout(double sample_rate,
                                                                                 std::uint16_t minimum_frequency_hz);

// clamp(rate, 8000, 384000) rounded half away from zero; 48000 when not finite.
float effective_sample_rate(float sample_rate);

struct VoiceBankSection {
    bool pool = true;
    std::uint64_t voices = 1;  // 1 for a mono bank
};
// Pool: five arrays of n records (voices, keys, note slots, serials, gate
// records), one allocation each that is not empty; mono: the boxed voice.
[[nodiscard]] std::expected<StorageSize, SynthesisStorageError> voice_bank_storage_size(VoiceBankSection section);

// The macro routing an instrument (and a staged twin, once more) keeps for
// `graph`: the array of one MacroGroup per macro and each group's target
// rows, one allocation each that is not empty.
[[nodiscard]] std::expected<StorageSize, SynthesisStorageError> macro_groups_storage_size(
    const ValidatedModularGraph& graph);

struct MatrixRow {
    ValuePrecision precision = ValuePrecision::Binary32;
    std::uint64_t parameters = 0;
    std::uint64_t bytes = 0;
};

// The binary64 carrier of a voice on the wide path: its signal values and
// gathered inputs (binary64), the binary32 scratch of the nodes it runs
// through their binary32 ticks, and, for a timed graph, its binary64
// history of `history` values in rings of `period`.
struct WideLayout {
    std::uint64_t slots = 0;
    std::uint64_t inputs = 0;
    std::uint64_t scratch_inputs = 0;
    std::uint64_t scratch_outputs = 0;
    bool timed = false;
    std::uint64_t history = 0;
    std::uint64_t period = 0;
};

struct VoiceLayout {
    std::uint64_t signal_slots = 0;
    std::uint64_t input_scratch = 0;
    // The timing history of a graph with transport metadata (0: none).
    std::uint64_t timing_history = 0;
    std::uint64_t timing_period = 0;
    // Present for a graph marked for the wide carrier.
    std::optional<WideLayout> wide;
};

struct VoiceStoragePlan {
    float sample_rate = 48000.0f;  // effective
    float graph_rate = 48000.0f;
    std::vector<NodeStorageRecipe> recipes;
    std::vector<MatrixRow> matrix_rows;
    VoiceBankSection bank;
    VoiceLayout layout;
    StorageSize voice;  // one voice's node storages and arrays
    StorageSize voice_return;  // one voice's output return
    StorageSize base;
    StorageSize staged;
    StorageSize with_moment;
    bool eager_staging = false;
};

struct SelectionMacros {
    ValuePrecision precision = ValuePrecision::Binary32;
    std::array<double, 8> values{};
};

// What a granular node asks of its window.
struct GrainWindowGeometry {
    std::uint64_t length = 0;
    float width = 0.5f;
    float peak = 0.5f;
    GrainWindowShape shape = GrainWindowShape::Hann;
};
// All four fields equal, the two shape parameters bit for bit.
bool same_grain_geometry(const GrainWindowGeometry& a, const GrainWindowGeometry& b);

struct GrainResourceRow {
    enum class Kind : std::uint8_t { Absent = 0, Window = 1, Shared = 2 };
    Kind kind = Kind::Absent;
    std::uint64_t shared_with = 0;  // the node whose window a Shared row reads
    std::uint64_t granted = 0;      // window values
    GrainWindowGeometry geometry;
    // Each is one shared block (1 allocation) counted as
    // `dsp_core::SharedBacking::block_size` of what it holds, the block's
    // header included.
    StorageSize values;   // the block of granted x 8 bytes of window values
    StorageSize owner;    // the block of the window's record (sizeof(GrainWindow))
};

// The rate binding of a present template: its mip records and bank bound
// at `rate` (32 times the graph rate), or why no geometry is bound
// (InvalidRate: the rate is not positive and finite; UnsupportedArithmetic:
// the floating-point control state was not the default one at planning).
// An unbound template costs nothing.
struct TemplateBinding {
    std::uint64_t mip_records = 0;
    double rate = 0.0;
    std::shared_ptr<const wavetable::WavetableBank> bank;  // none for an explicit template without one
    std::optional<wavetable::PhasePreparationFailure> unbound;

    bool bound() const { return !unbound.has_value(); }
};

struct ResourceLayout {
    std::uint64_t nodes = 0;
    std::uint64_t window_values = 0;
    StorageSize size;
    // Per template slot: its rate binding; none for an absent template.
    std::array<std::optional<TemplateBinding>, maximum_graph_templates> template_bindings{};
    std::uint64_t template_slots = 0;
    std::vector<GrainResourceRow> windows;  // one per node
};

struct StoragePlan {
    VoiceStoragePlan voices;
    SelectionMacros macros;
    ResourceLayout resources;
    StorageSize mutable_share;
    StorageSize resource_share;
    StorageSize total;
};

[[nodiscard]] std::expected<VoiceStoragePlan, SynthesisStorageError> plan_voice_storage(
    const ValidatedModularGraph& graph, std::uint32_t polyphony, const MonoSettings& voice_mode, float sample_rate);
[[nodiscard]] std::expected<StoragePlan, SynthesisStorageError> plan_modular_storage(
    const ValidatedModularGraph& graph, std::uint32_t polyphony, bool stage_now, float sample_rate);

// Sizes of the records this program keeps (the accounting's constants).
// Each shared resource is one block holding its record after the block's
// header: the plan counts `dsp_core::SharedBacking::block_size` of these.
inline constexpr std::uint64_t shared_resource_record_bytes = 16;
inline constexpr std::uint64_t reconstruction_tables_bytes = 38560;
inline constexpr std::uint64_t generator_return_plan_bytes = 824;
inline constexpr std::uint64_t prefilter_kernels_bytes = 1544;
// A bound template: its plan record with the handle's counts in one
// allocation, then one allocation of this many bytes per mip record (a
// plan row).
std::uint64_t template_plan_record_bytes();
inline constexpr std::uint64_t template_mip_record_bytes = 32;
// The record of one voice of a pool (the pool's voice array holds them),
// and the mono bank's box: its voice, held-note table and mono state.
std::uint64_t pooled_voice_record_bytes();
std::uint64_t mono_bank_record_bytes();
// The staged storage's record: the staging buffers with the cold twin's
// own record inside (the twin's bank and rows are counted like the
// instrument's).
std::uint64_t staging_block_bytes();

}  // namespace synth_core::modular

namespace synth_core::modular {

// One macro's contribution to one parameter.
struct ParameterMacroRow {
    ParameterValue value = 0.0f;
    std::uint64_t node = 0;  // position in the node table
    std::uint64_t slot = 0;  // column
};
struct MacroGroup {
    std::uint8_t macro = 0;  // 0 to 7
    std::vector<ParameterMacroRow> rows;  // sorted by (node, slot) for a precise host
};
struct MappedValueHost {
    std::span<const MacroGroup> groups;
    const ValidatedModularGraph* graph = nullptr;
    bool precise = false;
};

// The current value plus every matching row x its macro's value, resolved
// against the parameter's descriptor in the current value's precision.
// A precise host sums exactly (compensated, products split by FMA); a plain
// one sums in binary64 products of binary32-rounded operands. A macro above
// 7 or a node or column outside the table stops the program.
[[nodiscard]] ParameterValue apply_mapped_value(const MappedValueHost& host, ParameterValue current,
                                                const std::array<double, 8>& macros, std::uint64_t node,
                                                std::uint64_t slot, float sample_rate);

}  // namespace synth_core::modular
