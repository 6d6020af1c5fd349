// EffectGraphRuntime: the running form of one compiled effect bus. Built once
// by instantiate() from a CompiledEffectBus, allocating exactly the bytes and
// allocations that compilation accounted for; from then on it is driven frame
// by frame (process_block, process_frame), controlled (set_parameter,
// preview_parameter, layout_matches, reset, is_silent) and handed over to a
// replacement (is_compatible, adopt_state). None of those allocate, lock or
// throw.
//
// Every node owns its processor state in one record of its own; nothing is
// shared between nodes or runtimes. The studio kinds (12 to 34) have their
// own processor, which this runtime holds but does not build.
//
// One owner, one thread at a time (the render thread once running).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "filter_core/filter_band.hpp"
#include "filter_core/stereo_frame.hpp"
#include "fx_core/delay/echo_kernel.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/graph/compressor_kernel.hpp"
#include "fx_core/graph/effect_compile.hpp"
#include "fx_core/graph/effect_latency.hpp"
#include "fx_core/graph/modulation_processors.hpp"
#include "fx_core/graph/stereobus.hpp"
#include "fx_core/reverb/dattorro.hpp"

namespace fx_core {

// The drive node's kernel: the same drive gain, output gain and curve for
// both channels. x = sample x drive gain, held to +-1 for the cubic curve
// (0) and +-3 for the others, then 0: x - x^3/3, 1: tanh x, 2: x itself,
// 3: 1 - e^-2x above 0 and e^2x - 1 otherwise; times the output gain.
struct DriveKernel {
    // Drive in dB and output gain as a pair of f32, the curve code.
    static DriveKernel create(float drive_db, float output_gain, std::uint8_t curve);
    // New gains when (drive_db, output_gain) differ bit for bit from the
    // settings last applied.
    void update(float drive_db, float output_gain);
    filter_core::StereoFrame process_frame(float left, float right) const;

    std::array<float, 2> settings{};  // drive dB, output gain as last applied
    std::array<float, 2> drive_gain{};
    std::array<float, 2> output_gain{};
    std::array<std::uint8_t, 2> curve{};
};

// The echo with its ten parameter values as last applied.
struct EchoProcessor {
    EchoKernel kernel;
    std::array<double, 10> applied{};
};

// The plate reverb with its nine parameter values as last applied.
struct PlateReverbProcessor {
    PlateReverbKernel kernel;
    std::array<double, 9> applied{};
};

// The processor of a studio kind; built, run and described by its own code.
struct StudioProcessor;
struct StudioProcessorDelete {
    void operator()(StudioProcessor* processor) const noexcept;
};

struct InputProcessor {};
struct GainPanProcessor {};
struct LevelProcessor {};

// The variant's index is the node kind for kinds 0 to 11; 12 holds every
// studio kind.
using NodeProcessor =
    std::variant<InputProcessor, GainPanProcessor, LevelProcessor, std::unique_ptr<filter_core::FilterBand>,
                 std::unique_ptr<EchoProcessor>, std::unique_ptr<PlateReverbProcessor>,
                 std::unique_ptr<StereoBusImagerKernel>, std::unique_ptr<BusCompressorKernel>,
                 std::unique_ptr<CompressorKernel>, std::unique_ptr<DriveKernel>, std::unique_ptr<ChorusProcessor>,
                 std::unique_ptr<PhaserProcessor>, std::unique_ptr<StudioProcessor, StudioProcessorDelete>>;

// Which storage a processor was built with, compared at hand-over. Tags 0 to
// 9 are the basic processors (0 none, 1 imager, 2 bus compressor,
// 3 compressor, 4 filter band, 5 drive, 6 chorus, 7 phaser, 8 echo, 9 plate),
// 10 to 30 the studio kinds, 31 no layout. Unused fields stay 0.
struct ProcessorStorageLayout {
    std::uint8_t tag = 31;
    std::uint8_t byte = 0;
    float sample_rate_hz = 0.0f;
    std::array<std::uint64_t, 4> lengths{};
    std::array<std::uint64_t, 14> tail{};

    // Same tag, byte, rate (bit for bit) and lengths.
    bool equals(const ProcessorStorageLayout& other) const noexcept;
};

struct ParameterSlot {
    double current = 0.0;      // the smoothed value the processor uses
    double target = 0.0;       // where smoothing moves
    double coefficient = 1.0;  // per frame; 1 jumps
    double value = 0.0;        // the resolved value the node was built with
    double smoothing_ms = 0.0;
    EffectParameterDescriptor descriptor;
};

struct NodeInput {
    std::size_t source = 0;  // node index
    double gain = 1.0;
};

struct EffectRuntimeNode {
    NodeProcessor processor;
    std::vector<ParameterSlot> slots;       // descriptor order
    std::vector<CompensationLine> lines;    // empty, or one per connection
    ProcessorStorageLayout storage_layout;  // as built
    float sample_rate_hz = 0.0f;
    std::uint32_t identity = 0;
    std::uint32_t structure = 0;  // echo capacity as f32 bits, phaser stages; else 0
    std::uint8_t kind = 0;
    std::uint8_t variant = 0;  // band type, drive curve, expander lookahead; else 0

    // The processor is the one its kind gives and the layout derived from
    // it equals the one recorded at build.
    bool storage_matches_layout() const noexcept;
};

struct ParameterResult {
    bool found = false;
    double value = 0.0;

    friend bool operator==(const ParameterResult&, const ParameterResult&) = default;
};

// One node's output over a chunk of process_block's frames.
inline constexpr std::size_t effect_block_frames = 64;
struct EffectNodeBlock {
    std::array<float, effect_block_frames> left;
    std::array<float, effect_block_frames> right;
};

class EffectGraphRuntime {
public:
    // Consumes the bus. Broken preconditions (a bus not compiled from its
    // document) stop the program.
    static EffectGraphRuntime instantiate(CompiledEffectBus bus);

    // In place, with the result of process_frame on each frame in turn (a
    // chunk at a time, node by node, where the order allows it: on the
    // stack, 32 KiB at most); unequal lengths give UnequalChannels and
    // change nothing.
    [[nodiscard]] std::expected<void, EffectGraphError> process_block(std::span<float> left,
                                                                      std::span<float> right) noexcept;
    filter_core::StereoFrame process_frame(float left, float right) noexcept;

    // The order positions where the graph can be cut into stages that run
    // one after another on a block, each as process_block runs its nodes:
    // p (0 < p < order size) is a cut when every node from position p on
    // reads only nodes from p on or the one node at p - 1, none of them is
    // an input node, and the output node is the last in the order. Empty
    // when process_block goes frame by frame, or when some node is in no
    // position. Allocates: for set-up, not for the render.
    std::vector<std::size_t> stage_cuts() const;
    // The nodes at order positions [first, last) over a block, the same
    // chunks and the same calls process_block gives them: the block holds
    // the graph's input when first is 0, else the output of the node at
    // first - 1 (the stage before, as it left the block), and is left
    // holding the output of the node at last - 1. first and last must be 0,
    // a cut or the order size; running the stages between the cuts in turn
    // on a block gives every sample process_block gives. Nodes outside the
    // stage are not touched, so stages of one graph may run on different
    // threads on different blocks, each stage on one thread at a time.
    [[nodiscard]] std::expected<void, EffectGraphError> process_stage(std::span<float> left, std::span<float> right,
                                                                      std::size_t first, std::size_t last) noexcept;

    // The first node of that identity, its first slot of that key: the value
    // clamped to the slot's domain (whole when discrete) becomes the target.
    // Not finite or not found: (false, value).
    ParameterResult set_parameter(std::uint32_t identity, std::uint8_t key, double value) noexcept;
    // The same answer, nothing stored.
    ParameterResult preview_parameter(std::uint32_t identity, std::uint8_t key, double value) const noexcept;
    // The document has this runtime's shape: version, nodes, kinds, output
    // and connections (gains bit for bit); parameter values are not compared.
    bool layout_matches(const EffectGraphDocument& document) const noexcept;
    static bool is_compatible(const EffectGraphRuntime& incoming, const EffectGraphRuntime& outgoing) noexcept;
    // When compatible: matching nodes exchange processors, compensation
    // rings and smoothed slot values, and incoming takes outgoing's tempo.
    static bool adopt_state(EffectGraphRuntime& incoming, EffectGraphRuntime& outgoing) noexcept;
    void reset() noexcept;
    // A copy of the whole running state (processors, compensation rings,
    // smoothed slots, tempo), for a render that resumes from it; none when a
    // node's processor is of a studio kind, whose state is not copied.
    // Allocates: not for the render thread's blocks.
    std::optional<EffectGraphRuntime> checkpoint_copy() const;
    // Built from equal buses: the same rate, order, connections (gains bit
    // for bit) and output, node for node the same identity, kind, payloads,
    // storage layout and slots with the values they were built with (bit for
    // bit). The running state is not compared.
    static bool same_build(const EffectGraphRuntime& a, const EffectGraphRuntime& b) noexcept;
    // The memory the running state holds: the delay lines compilation
    // counted and the node records, slots, rings and processors.
    std::size_t state_bytes() const noexcept;
    bool is_silent() const noexcept;
    // Whether the nodes at order positions [first, last) hold no sound;
    // is_silent for every node, when the order names each node.
    bool stage_is_silent(std::size_t first, std::size_t last) const noexcept;

    const std::vector<EffectRuntimeNode>& nodes() const { return nodes_; }
    std::vector<EffectRuntimeNode>& nodes() { return nodes_; }
    const std::vector<std::size_t>& order() const { return order_; }
    const std::vector<std::vector<NodeInput>>& inputs() const { return inputs_; }
    const std::vector<filter_core::StereoFrame>& outputs() const { return outputs_; }
    std::size_t output() const { return output_; }
    std::uint64_t history_bytes() const { return history_bytes_; }
    std::uint64_t output_latency() const { return output_latency_; }
    float sample_rate_hz() const { return sample_rate_hz_; }
    std::uint32_t schema_version() const { return schema_version_; }

    // Beats per minute for the studio processors; 120 at build, written by
    // the owner.
    double tempo = 120.0;

private:
    static constexpr std::size_t kMaxBlockNodes = 64;
    static constexpr std::size_t kNodeBlockFrames = effect_block_frames;
    using NodeBlock = EffectNodeBlock;

    bool evaluates_node_by_node() const noexcept;
    void process_chunk(float* left, float* right, std::size_t n, std::array<NodeBlock, kMaxBlockNodes>& blocks,
                       std::size_t first, std::size_t last) noexcept;
    void sum_inputs(std::size_t i, const std::array<NodeBlock, kMaxBlockNodes>& blocks, NodeBlock& in,
                    std::size_t n) noexcept;
    void run_node(EffectRuntimeNode& node, const NodeBlock& in, NodeBlock& out, std::size_t n) noexcept;

    std::vector<std::size_t> order_;
    std::vector<std::vector<NodeInput>> inputs_;  // per node, connection order
    std::vector<EffectRuntimeNode> nodes_;
    std::vector<filter_core::StereoFrame> outputs_;
    std::size_t output_ = 0;
    std::uint64_t history_bytes_ = 0;
    std::uint64_t output_latency_ = 0;
    float sample_rate_hz_ = 0.0f;
    std::uint32_t schema_version_ = 0;
};

}  // namespace fx_core
