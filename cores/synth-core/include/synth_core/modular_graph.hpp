// A modular patch as the engine reads it: the validated graph (node rows in
// ascending id order with their stored values, laws, inputs, output spans and
// modulation plans; the evaluation order; the voice mode, key table, macros,
// host blocks and templates), how a patch is assembled into one
// (`ModularGraphBuilder`) and the check that a graph can be planned, built
// and rendered without reaching a fatal stop (`validate_modular_graph`).
//
// A graph that passed validation is immutable and shared: every voice and
// shared resource holds a strong reference (`SharedModularGraph`).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dsp_core/memory.hpp"
#include "dsp_core/storage_error.hpp"
#include "synth_core/host_update.hpp"
#include "synth_core/modular_parameters.hpp"

namespace synth_core {
struct PreparedSample;
}
namespace synth_core::wavetable {
class WavetableBank;
}

namespace synth_core::modular {

enum class ValuePrecision : std::uint8_t { Binary32 = 0, Binary64 = 1 };

// A value in the precision it was given in (binary32 or binary64).
using ParameterValue = std::variant<float, double>;
inline ValuePrecision precision_of(const ParameterValue& value) {
    return value.index() == 0 ? ValuePrecision::Binary32 : ValuePrecision::Binary64;
}
inline double widen(const ParameterValue& value) {
    return value.index() == 0 ? static_cast<double>(std::get<0>(value)) : std::get<1>(value);
}

// The laws a node row carries (one byte each; stored codes).
enum class SourceLaw : std::uint8_t { LegacyPoint = 0, Reconstructed20 = 1, Moment20 = 2 };
enum class FmArithmeticLaw : std::uint8_t { Binary32 = 0, Binary64 = 1 };
enum class SignalLaw : std::uint8_t { Ordinary = 0, WideValue = 1 };
enum class ParameterLaw : std::uint8_t { Binary32 = 0, Binary64 = 1 };

std::string_view source_law_name(SourceLaw law);  // "LegacyPoint", "Reconstructed20", "Moment20"

struct NodeLaws {
    SourceLaw source = SourceLaw::LegacyPoint;
    FmArithmeticLaw fm = FmArithmeticLaw::Binary32;
    SignalLaw signal = SignalLaw::Ordinary;
    ParameterLaw parameter = ParameterLaw::Binary32;
    std::uint8_t oscillator = 0;  // 0 band-limited, 1 shape, 2 and 3 binary64 tuning
    std::uint8_t native_filter = 0;
    std::uint8_t native_function = 0;
    std::uint8_t envelope = 0;
    std::uint8_t lfo = 0;
    friend bool operator==(const NodeLaws&, const NodeLaws&) = default;
};

// A node's stored parameter values, one per column of its kind's list.
// Binary32 values are held exactly in the binary64 slots.
struct PatchValues {
    ValuePrecision precision = ValuePrecision::Binary32;
    std::vector<double> values;
};

// gain x signal[source] + offset.
struct Connection {
    double gain = 1.0;
    std::uint64_t source = 0;  // index into the voice's signal values
    double offset = 0.0;
};

// What an unconnected input reads.
enum class InputFallback : std::uint8_t { Zero = 0, Frequency = 1, Gate = 2, One = 3, CopySlot = 4 };

struct InputSlot {
    std::vector<Connection> connections;  // summed; empty means the fallback
    InputFallback fallback = InputFallback::Zero;
    std::uint8_t copy_slot = 0;  // for CopySlot: an earlier slot of the same node
};

struct OutputSpan {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
};

struct ModulationTerm {
    ParameterValue depth = 0.0f;
    ParameterValue offset = 0.0f;
    std::uint64_t source = 0;  // index into the voice's signal values
};
// One term, or a sum of terms (possibly empty).
using ModulationExpression = std::variant<ModulationTerm, std::vector<ModulationTerm>>;

struct ModulationTarget {
    std::uint64_t parameter = 0;   // column
    std::uint64_t expression = 0;  // index into the plan's sources
};
// Target k drives column base + k.
struct DenseRun {
    std::vector<std::uint64_t> expressions;
    std::uint64_t base = 0;
};

struct ModulationPlan {
    std::vector<ModulationExpression> sources;
    std::vector<ModulationTarget> targets;
    std::vector<DenseRun> dense_runs;
    bool precise = false;

    // Direct targets plus the run lengths.
    std::uint64_t target_count() const;
    bool empty() const { return targets.empty() && dense_runs.empty(); }
};

// A sample a SamplePlayer or Granular node plays, shared by every voice:
// the prepared recording (its frames carry the source rate) and the
// frequency it sounds at when read at its own rate (its root key's).
struct ModularSample {
    SampleId id;
    std::shared_ptr<const PreparedSample> sample;
    double reference_hz = 261.6255653005986;
};

// A wavetable bank that Wavetable nodes naming its id read, shared by every
// voice.
struct ModularWavetable {
    WavetableId id;
    std::shared_ptr<const wavetable::WavetableBank> bank;
};

// A spectral bank a SpectralMorph node morphs through, shared by every
// voice: frames of partial records. A record holds the partial's sine and
// cosine coefficients in binary64, two values c0 and c1 (the cosine
// coefficient between this frame and the next is c0 + t x c1), its
// frequency ratio and the two coefficients again in binary32.
struct SpectralPartial {
    double sine = 0.0;
    double cosine = 0.0;
    double c0 = 0.0;
    double c1 = 0.0;
    float ratio = 1.0f;
    float sine32 = 0.0f;
    float cosine32 = 0.0f;
};
struct ModularSpectralBank {
    SpectrumId id;
    std::vector<std::vector<SpectralPartial>> frames;
};

struct GraphNode {
    NodeId id;
    NodeKind kind;
    PatchValues values;
    NodeLaws laws;
    std::vector<InputSlot> inputs;
    OutputSpan outputs;
    std::uint32_t seed_salt = 0;
    std::uint8_t step_flag = 0;
    ModulationPlan modulation;
    std::shared_ptr<const ModularSample> sample;  // SamplePlayer and Granular: the bound sample
    std::shared_ptr<const ModularWavetable> wavetable;  // Wavetable: the bound bank
    std::shared_ptr<const ModularSpectralBank> bank;  // SpectralMorph: the bound bank
    // A Wavetable node under Moment20: the template slot that holds its
    // mixture plan (set by the builder).
    std::optional<std::uint8_t> template_slot;
};

struct MacroTargetRow {
    double row_value = 0.0;
    std::uint64_t node = 0;    // position in the node table
    std::uint64_t column = 0;  // column of the node's list
};
struct MacroEntry {
    std::uint32_t id = 0;
    std::uint8_t slot = 0;  // 0 to 7
    ParameterValue value = 0.0f;
    std::vector<MacroTargetRow> targets;
};

// The host's envelope, velocity and gain controls.
struct HostBlocks {
    std::array<float, 4> envelope{5.0f, 150.0f, 0.7f, 250.0f};  // attack, decay, sustain, release
    bool envelope_wide = false;
    float velocity_amount = 1.0f;
    float voice_gain = 1.0f;
    // Tuning: the reference override (Hz), master transpose (semitones) and
    // fine tune (cents).
    std::optional<double> reference_override;
    float transpose = 0.0f;
    float fine_tune = 0.0f;
    std::optional<StoredGlideSettings> glide;
};

// Delayed connections: a history of past signal values, one ring of
// `period` values (a power of two) per recorded signal, laid end to end.
// After a node runs its taps write the recorded signals at base + write
// position; a connection with a read delay d reads base + ((write position
// - d) AND (period - 1)). The write position advances once per lane.
struct HistoryTap {
    std::uint64_t signal = 0;  // index into the voice's signal values
    std::uint64_t base = 0;    // first value of its ring
};
struct DelayedRead {
    std::uint64_t base = 0;
    std::uint16_t delay = 0;  // lanes; 0 reads the current value
};
struct TimedInputRow {
    std::vector<DelayedRead> connections;  // one per connection of the slot
    std::uint16_t gate_delay = 0;          // for a gate fallback
};
struct NodeTransport {
    std::vector<HistoryTap> taps;
    std::vector<TimedInputRow> reads;  // one per input slot (at most)
};
struct TransportMetadata {
    std::uint64_t history_length = 0;
    std::uint64_t period = 1;
    std::optional<std::uint64_t> gate_base;  // the gate's ring
    std::vector<NodeTransport> nodes;        // one per node
};

// A template slot: the mixture plan of one Moment20 wavetable source, its
// number of mip records (plan rows) and the source's bank. A template
// without a bank is sized like any other but has nothing to prepare.
struct WavetableTemplate {
    WavetableTemplate() = default;
    explicit WavetableTemplate(std::uint64_t records, std::shared_ptr<const wavetable::WavetableBank> source = nullptr)
        : mip_records(records), bank(std::move(source)) {}

    std::uint64_t mip_records = 0;
    std::shared_ptr<const wavetable::WavetableBank> bank;
};

// The plan rows a bank's template holds: one per level that has a gain.
std::uint64_t template_mip_records(const wavetable::WavetableBank& bank);

inline constexpr std::size_t maximum_graph_nodes = 128;
// Connections summed into one input slot. A patch feeds an input from a
// handful of sources; 64 lets half the nodes of a full graph meet in one
// input, and keeps what every lane of every frame sums there (and what the
// builder orders) small: an input fed by a million connections took 40 s
// to plan and bounce.
inline constexpr std::size_t maximum_input_connections = 64;
// Modulation terms on one node, over all its parameters: four sources on
// each of 64 parameters. Each term is evaluated on every lane of every
// frame, so the bound is on the voice's work as much as on its memory.
inline constexpr std::size_t maximum_node_modulations = 256;
inline constexpr std::size_t maximum_graph_templates = 16;
inline constexpr std::size_t maximum_macro_slots = 8;
inline constexpr std::uint64_t maximum_transport_latency = 65536;

struct ValidatedModularGraph {
    std::vector<GraphNode> nodes;  // ascending NodeId
    std::vector<std::uint64_t> evaluation_order;
    std::vector<std::uint64_t> delay_nodes;
    std::array<double, 128> key_table{};  // Hz per MIDI key; mapped when > 0
    double graph_reference = 440.0;
    bool equal_temperament = true;
    bool precise_arithmetic = false;  // compensated input sums on the wide path
    bool precise_controls = false;
    // Every voice renders in binary64 (the wide path): its signal values,
    // gathered inputs, pitch and performance values.
    bool wide_carrier = false;
    ValuePrecision parameter_precision = ValuePrecision::Binary32;
    ValuePrecision macro_precision = ValuePrecision::Binary32;
    std::vector<MacroEntry> macros;  // ascending id
    MonoSettings voice_mode;
    std::uint8_t oversampling = 0;  // 0, 1, 2: 1, 2 or 4 lanes per output frame
    std::uint64_t signal_slots = 0;
    std::uint64_t input_scratch = 0;  // the largest input count of a node
    std::uint64_t return_node = 0;    // position; its first two slots are the stereo return
    std::uint64_t transport_latency = 0;
    std::optional<TransportMetadata> transport;
    HostBlocks host;
    std::vector<std::optional<WavetableTemplate>> templates;

    // The node table concept of parameter addressing.
    std::size_t node_count() const { return nodes.size(); }
    NodeId node_id(std::size_t row) const { return nodes[row].id; }
    const NodeKind& node_kind(std::size_t row) const { return nodes[row].kind; }
};

// Why a graph is refused: always InvalidShape, with a reason.
struct GraphError {
    dsp_core::SynthesisStorageError error = dsp_core::SynthesisStorageError::InvalidShape;
    std::string reason;
};
// "synthesis storage does not match a valid construction shape: <reason>".
std::string to_string(const GraphError& error);

// Checks everything that planning, node construction and the render paths
// require of a graph (a graph it passes reaches no fatal stop there).
[[nodiscard]] std::expected<void, GraphError> validate_modular_graph(const ValidatedModularGraph& graph);

// Whether a node row has a storage row yet (construction, ticks, resets);
// the reason names the kind when it has none.
[[nodiscard]] std::expected<void, std::string> node_has_storage_row(const GraphNode& node);

// A strong reference to an immutable validated graph.
class SharedModularGraph {
public:
    const ValidatedModularGraph& operator*() const { return *graph_; }
    const ValidatedModularGraph* operator->() const { return graph_; }
    // One more strong reference (the count is atomic).
    SharedModularGraph clone_strong() const { return SharedModularGraph(backing_.clone_strong(), graph_); }

    // Validates and shares the graph.
    [[nodiscard]] static std::expected<SharedModularGraph, GraphError> share(ValidatedModularGraph graph);

private:
    SharedModularGraph(dsp_core::SharedBacking backing, const ValidatedModularGraph* graph)
        : backing_(std::move(backing)), graph_(graph) {}
    dsp_core::SharedBacking backing_;
    const ValidatedModularGraph* graph_;
};

// The number of input slots and outputs of a kind with a storage row
// (Oscillator 4 and 1, Noise 0 and 1, SampleHold 2 and 1, UnitDelay 1 and 1,
// the sound-making kinds: filters, shapers, oscillators, the contour
// envelope and the function generator; and the control, noise, sample and
// wide value families, counted kinds by their payload; the utility kinds:
// Performance 0 and 8, Mixer 4 and 1, Vca and Math 2 and 1, Constant 0 and
// 1, Output 2 and 2; Envelope 1 and 1); none for the others.
struct NodePorts {
    std::uint32_t inputs = 0;
    std::uint32_t outputs = 0;
};
std::optional<NodePorts> node_ports(const NodeKind& node_kind);

// Assembles a patch in its own words: nodes by id with values by label,
// connections by node and output, fallbacks, modulation, the return node
// and the graph-wide settings. `build` derives the output spans, the input
// scratch, the evaluation order (cycles only through unit delays), the
// delay list and the key table, then validates.
class ModularGraphBuilder {
public:
    class NodeDraft {
    public:
        NodeDraft& laws(NodeLaws node_laws);
        // A label the kind's list repeats names its k-th column as "LABEL #k".
        NodeDraft& value(std::string_view label, double value);
        // Input `slot` sums gain x output `output` of node `source` + offset.
        NodeDraft& connect(std::uint32_t slot, NodeId source, std::uint32_t output = 0, double gain = 1.0,
                           double offset = 0.0);
        NodeDraft& fallback(std::uint32_t slot, InputFallback fallback, std::uint8_t copy_slot = 0);
        // Adds depth x output of `source` + offset to the parameter `label`.
        NodeDraft& modulate(std::string_view label, NodeId source, std::uint32_t output, double depth,
                            double offset = 0.0);
        NodeDraft& seed_salt(std::uint32_t salt);
        // The render loop's per-node flag (a StepSequencer clocked by input 0).
        NodeDraft& step_flag(std::uint8_t flag);

    private:
        friend class ModularGraphBuilder;
        struct ConnectionDraft {
            std::uint32_t slot;
            NodeId source;
            std::uint32_t output;
            double gain;
            double offset;
        };
        struct FallbackDraft {
            std::uint32_t slot;
            InputFallback fallback;
            std::uint8_t copy_slot;
        };
        struct ModulationDraft {
            std::string label;
            NodeId source;
            std::uint32_t output;
            double depth;
            double offset;
        };
        NodeId id_;
        NodeKind kind_;
        NodeLaws laws_;
        std::uint32_t seed_salt_ = 0;
        std::uint8_t step_flag_ = 0;
        std::vector<std::pair<std::string, double>> values_;
        std::vector<ConnectionDraft> connections_;
        std::vector<FallbackDraft> fallbacks_;
        std::vector<ModulationDraft> modulation_;
    };

    // A second node with the same id is refused by `build`.
    NodeDraft& add_node(NodeId id, NodeKind kind);
    ModularGraphBuilder& return_node(NodeId id);
    ModularGraphBuilder& oversampling(std::uint8_t code);
    ModularGraphBuilder& voice_mode(MonoSettings settings);
    ModularGraphBuilder& precision(ValuePrecision parameters, bool precise_controls);
    // Voices render on the wide (binary64) path; with `compensated`, inputs
    // are summed exactly (the precise-arithmetic flag, else the parameter
    // precision decides it).
    ModularGraphBuilder& wide_carrier(bool on = true, std::optional<bool> compensated = std::nullopt);
    // Equal temperament around this reference (440 Hz by default).
    ModularGraphBuilder& reference_frequency(double hz);
    ModularGraphBuilder& macro(std::uint32_t id, std::uint8_t slot, ParameterValue value);
    ModularGraphBuilder& host(HostBlocks blocks);
    // Explicit templates take the first slots; `build` then gives every
    // Wavetable node under Moment20, in node order, a slot of its own (a
    // 17th template is refused).
    ModularGraphBuilder& add_template(std::optional<WavetableTemplate> entry);
    ModularGraphBuilder& transport_latency(std::uint64_t samples);
    // The sample that SamplePlayer and Granular nodes naming its id play.
    ModularGraphBuilder& sample(ModularSample entry);
    // The bank that Wavetable nodes naming its id read; a second bank under
    // one id is refused by the build, as a second node under one id is.
    ModularGraphBuilder& wavetable(ModularWavetable entry);
    // The bank that SpectralMorph nodes naming its id morph through.
    ModularGraphBuilder& spectral_bank(ModularSpectralBank entry);

    // The graph, validated.
    [[nodiscard]] std::expected<ValidatedModularGraph, GraphError> build_graph() const;
    [[nodiscard]] std::expected<SharedModularGraph, GraphError> build() const;

private:
    std::deque<NodeDraft> nodes_;  // stable references
    std::optional<NodeId> return_;
    std::uint8_t oversampling_ = 0;
    MonoSettings voice_mode_;
    ValuePrecision precision_ = ValuePrecision::Binary32;
    bool precise_controls_ = false;
    bool wide_carrier_ = false;
    std::optional<bool> compensated_;
    double reference_ = 440.0;
    std::vector<MacroEntry> macros_;
    HostBlocks host_;
    std::vector<std::optional<WavetableTemplate>> templates_;
    std::uint64_t latency_ = 0;
    std::vector<std::shared_ptr<const ModularSample>> samples_;
    std::vector<std::shared_ptr<const ModularWavetable>> wavetables_;
    std::vector<std::shared_ptr<const ModularSpectralBank>> banks_;
};

}  // namespace synth_core::modular
