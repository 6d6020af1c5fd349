// Instantiation of a compiled bus: every list sized exactly and every
// processor in a record of its own, so that the allocations are the ones
// compilation counted.
#include <algorithm>
#include <bit>
#include <cmath>

#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/graph/studio_processor.hpp"
#include "graph/runtime_internal.hpp"
#include "kernel_values.hpp"
#include "pcm_core/precondition.hpp"

namespace fx_core {
namespace {

using Tag = EffectKindTag;

// The most parameters any kind has.
constexpr std::size_t kMaxBuilderValues = 38;

// A non-finite value starts the glide at 0, but the slot's own value field keeps the input
// unchanged, so the builders can still see that it was not finite. Current and target start equal,
// so a new slot has nothing to glide.
ParameterSlot make_slot(const ResolvedParameter& p, double rate) {
    const double start = std::isfinite(p.value) ? p.value : 0.0;
    return {start, start, SmoothedParameter::smoothing_coefficient(p.smoothing_ms, rate), p.value, p.smoothing_ms,
            p.descriptor};
}

// Types 3 and 4 take two values: the second of them goes to the third setting, and the middle one
// is fixed at 0. The other types use three values in their given order.
filter_core::FilterBandSettings filter_band_settings(std::span<const double> p, std::uint8_t band_type) {
    if (band_type == 3 || band_type == 4) {
        pcm_core::require(p.size() >= 2, "filter band needs two parameter values");
        return {p[0], 0.0, p[1], band_type};
    }
    pcm_core::require(p.size() >= 3, "filter band needs three parameter values");
    return {p[0], p[1], p[2], band_type};
}

// The one failure for a plan that does not fit its node kind. It does not return, so shape_of may
// dereference its pointer after the check.
[[noreturn]] void wrong_layout() {
    pcm_core::precondition_failed("the borrowed document retains its validated processor layout");
}

// The result refers into the compiled node itself, not to a copy, so a caller can move parts out
// of it, as the studio case in build_processor does with its config.
template <class Shape>
Shape& shape_of(CompiledEffectNode& compiled) {
    Shape* shape = std::get_if<Shape>(&compiled.processor);
    if (shape == nullptr) {
        wrong_layout();
    }
    return *shape;
}

// The kinds without a storage plan: compilation gives them none.
void require_no_plan(const CompiledEffectNode& compiled) {
    if (!std::holds_alternative<std::monostate>(compiled.processor)) {
        wrong_layout();
    }
}

// Turns one node and its plan into a processor. Only the echo and the plate write to layout here;
// for the other kinds it stays as it came in, and instantiate fills it from the live processor
// afterwards.
NodeProcessor build_processor(const EffectNode& node, CompiledEffectNode& compiled, std::span<const double> p,
                              float rate, ProcessorStorageLayout& layout) {
    const EffectNodeKind& kind = node.kind;
    // This first pass only rejects a stray plan on kinds that need none, before anything is built.
    // Kinds that do have a plan are checked by shape_of in their own case below.
    switch (kind.tag) {
    case Tag::GraphInput:
    case Tag::GainPan:
    case Tag::Level:
    case Tag::FilterBand:
    case Tag::StereoBusImager:
    case Tag::BusCompressor:
    case Tag::Compressor:
    case Tag::Drive:
        require_no_plan(compiled);
        break;
    default:
        break;
    }
    switch (kind.tag) {
    case Tag::GraphInput:
        return InputProcessor{};
    case Tag::GainPan:
        pcm_core::require(p.size() >= 2, "gain/pan needs two parameter values");
        return GainPanProcessor{};
    case Tag::Level:
        pcm_core::require(!p.empty(), "level needs one parameter value");
        return LevelProcessor{};
    case Tag::FilterBand:
        return std::make_unique<filter_core::FilterBand>(filter_band_settings(p, kind.variant), rate);
    case Tag::Echo: {
        const EchoShape& shape = shape_of<EchoShape>(compiled);
        const std::span<const double> v = leading_values(p, 10, "echo needs ten parameter values");
        // The kernel's constructor takes only values 0 to 5; values 6 to 9 reach it through
        // apply_echo_extras. The applied list then records all ten as the values the kernel now
        // holds.
        auto echo = std::make_unique<EchoProcessor>(
            EchoProcessor{EchoKernel(shape.frames, shape.sample_rate_hz, echo_settings(v)), {}});
        apply_echo_extras(*echo, v);
        std::copy_n(v.begin(), 10, echo->applied.begin());
        layout.sample_rate_hz = shape.sample_rate_hz;
        layout.lengths[0] = shape.frames;
        return echo;
    }
    case Tag::PlateReverb: {
        const PlateReverbLayout& plate_layout = shape_of<PlateReverbLayout>(compiled);
        const std::span<const double> v = leading_values(p, 9, "plate reverb needs nine parameter values");
        auto plate = std::make_unique<PlateReverbProcessor>(PlateReverbProcessor{PlateReverbKernel(plate_layout), {}});
        apply_plate_core(plate->kernel, v);
        // The kernel has not run yet, so the diffusion values become its currents as well as its
        // targets, and the first frame does not glide toward them.
        apply_plate_diffusion(plate->kernel, v);
        apply_plate_wet(plate->kernel, v);
        std::copy_n(v.begin(), 9, plate->applied.begin());
        layout.sample_rate_hz = plate_layout.sample_rate_hz;
        // One flat list in a fixed order: predelay at 0, input diffusers at 1 to 4, modulated
        // lines at 5 to 8, tank delays at 9 to 12, tank diffusers at 13 and 14. Entries 15 to 17
        // stay 0.
        std::array<std::uint64_t, 18> lengths{};
        lengths[0] = plate_layout.predelay_length;
        for (std::size_t i = 0; i < 4; ++i) {
            lengths[1 + i] = plate_layout.input_diffuser_lengths[i];
            lengths[5 + i] = plate_layout.modulated_lengths[i];
            lengths[9 + i] = plate_layout.tank_delay_lengths[i];
        }
        lengths[13] = plate_layout.tank_diffuser_lengths[0];
        lengths[14] = plate_layout.tank_diffuser_lengths[1];
        // The layout stores the list in two pieces, 4 and then 14 entries, so the input diffusers
        // are split: three end up in lengths and the fourth in tail[0].
        std::copy_n(lengths.begin(), 4, layout.lengths.begin());
        std::copy_n(lengths.begin() + 4, 14, layout.tail.begin());
        return plate;
    }
    case Tag::StereoBusImager:
        // The frames hand the imager its eight slots every frame.
        return std::make_unique<StereoBusImagerKernel>(
            leading_values(p, 8, "stereo bus imager needs eight parameter values"), rate);
    case Tag::BusCompressor:
        return std::make_unique<BusCompressorKernel>(BusCompressorKernel::from_parameters(p, rate));
    case Tag::Compressor:
        return std::make_unique<CompressorKernel>(p, rate);
    case Tag::Drive: {
        pcm_core::require(p.size() >= 2, "drive needs two parameter values");
        return std::make_unique<DriveKernel>(
            DriveKernel::create(static_cast<float>(p[0]), static_cast<float>(p[1]), kind.variant));
    }
    case Tag::Chorus: {
        const ChorusShape& shape = shape_of<ChorusShape>(compiled);
        return std::make_unique<ChorusProcessor>(build_chorus_processor(shape.frames, shape.sample_rate_hz, p));
    }
    case Tag::Phaser: {
        const PhaserShape& shape = shape_of<PhaserShape>(compiled);
        return std::make_unique<PhaserProcessor>(build_phaser_processor(shape.stages, shape.sample_rate_hz, p));
    }
    // The remaining tags are taken as studio kinds; one without a studio plan stops in shape_of.
    // The config is moved out, so the compiled node cannot be built from a second time.
    default:
        return StudioProcessor::build(std::move(shape_of<StudioShape>(compiled).config), p);
    }
}

}  // namespace

// Takes the bus by value because it uses it up: studio configs are moved out and parameter lists
// emptied. The document is only borrowed and must stay alive during the call.
EffectGraphRuntime EffectGraphRuntime::instantiate(CompiledEffectBus bus) {
    pcm_core::require(bus.document != nullptr, "one validated layout per node");
    const EffectGraphDocument& document = *bus.document;
    const std::size_t n = document.nodes.size();
    pcm_core::require(bus.nodes.size() == n, "one validated layout per node");
    // The output must be an index into the nodes, so a document without nodes fails here too.
    pcm_core::require(bus.graph.inputs.size() == n && bus.graph.output < n,
                      "the compiled bus was compiled from this document");

    EffectGraphRuntime runtime;
    runtime.nodes_.reserve(n);
    const auto rate = static_cast<double>(bus.sample_rate_hz);
    for (std::size_t i = 0; i < n; ++i) {
        const EffectNode& node = document.nodes[i];
        CompiledEffectNode& compiled = bus.nodes[i];
        EffectRuntimeNode out;
        out.slots.reserve(compiled.parameters.size());
        for (const ResolvedParameter& p : compiled.parameters) {
            out.slots.push_back(make_slot(p, rate));
        }
        // The builders read the resolved values, not the made-finite ones.
        pcm_core::require(out.slots.size() <= kMaxBuilderValues, "the borrowed document retains its validated processor layout");
        // A fixed array on the stack adds no allocation to the counted ones. The span over it
        // covers just the filled part, so the builders' size checks see the node's real parameter
        // count and not 38.
        std::array<double, kMaxBuilderValues> values{};
        for (std::size_t k = 0; k < out.slots.size(); ++k) {
            values[k] = out.slots[k].value;
        }
        const std::span<const double> p(values.data(), out.slots.size());
        out.processor = build_processor(node, compiled, p, bus.sample_rate_hz, out.storage_layout);
        out.sample_rate_hz = bus.sample_rate_hz;
        out.identity = node.identity;
        out.kind = node.kind.number();
        // For other kinds the variant is recorded as 0, whatever the document holds.
        out.variant = (node.kind.tag == Tag::FilterBand || node.kind.tag == Tag::Drive || node.kind.tag == Tag::Expander)
                          ? node.kind.variant
                          : 0;
        // The echo's capacity is kept as its raw 32 bits, not as a rounded number of milliseconds,
        // so two capacities give the same structure value only when their bits agree.
        out.structure = node.kind.tag == Tag::Echo     ? std::bit_cast<std::uint32_t>(node.kind.capacity_ms)
                        : node.kind.tag == Tag::Phaser ? node.kind.stages
                                                       : 0;
        // Keep what build_processor wrote, because the next line overwrites it, and the live
        // layout of an echo or a plate carries no lengths.
        const ProcessorStorageLayout plan = out.storage_layout;
        out.storage_layout = live_storage_layout(out);
        if (out.storage_layout.tag == 8 || out.storage_layout.tag == 9) {
            out.storage_layout = plan;  // the echo and the plate as compilation planned them
        }
        out.lines.reserve(compiled.compensation.size());
        // Compensation entry j belongs to connection j, which names the source of the delayed
        // signal. There may be fewer entries than connections, but not more.
        for (std::size_t j = 0; j < compiled.compensation.size(); ++j) {
            pcm_core::require(j < node.connections.size(), "one validated layout per node");
            out.lines.push_back(CompensationLine::create(compiled.compensation[j].delay_frames, node.connections[j].source));
        }
        runtime.nodes_.push_back(std::move(out));
        // The slots hold their own copies by now, and nothing below reads the resolved values
        // again.
        compiled.parameters = {};
    }
    runtime.outputs_.assign(n, filter_core::StereoFrame{});
    runtime.order_.assign(bus.graph.order.begin(), bus.graph.order.end());
    runtime.inputs_.reserve(n);
    for (const auto& inputs : bus.graph.inputs) {
        std::vector<NodeInput> list;
        list.reserve(inputs.size());
        for (const auto& [source, gain] : inputs) {
            list.push_back({source, gain});
        }
        runtime.inputs_.push_back(std::move(list));
    }
    runtime.output_ = bus.graph.output;
    runtime.history_bytes_ = bus.history_bytes;
    runtime.output_latency_ = bus.output_latency;
    // The tempo comes from neither the bus nor the document: each new runtime starts at 120.
    runtime.tempo = 120.0;
    runtime.sample_rate_hz_ = bus.sample_rate_hz;
    runtime.schema_version_ = document.schema_version;
    return runtime;
}

}  // namespace fx_core
