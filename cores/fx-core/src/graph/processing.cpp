// Frame processing of the running graph: each node in evaluation order sums
// its (compensated) inputs, smooths its slots by one frame, pushes changed
// values into its processor and stores its output, made finite and held to
// +-1e6 at every boundary.
#include <algorithm>
#include <bit>
#include <cmath>

#include "filter_core/finite_values.hpp"
#include "fx_core/graph/runtime.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"
#include "fx_core/graph/studio_processor.hpp"
#include "graph/runtime_internal.hpp"

namespace fx_core {
namespace {

using filter_core::StereoFrame;
using NodeBlock = EffectNodeBlock;

constexpr std::size_t kSmoothedSlots = 16;
constexpr double kAudioLimit = 1e6;

float bounded(double value) { return static_cast<float>(filter_core::finite_clamped(value, kAudioLimit)); }
// The same for an f32 value, worked in f32 so that loops of it run in vector
// lanes: the limit is an f32 and a finite f32 held to it comes back from f64
// unchanged, so the result is the f64 form's bit for bit.
float bounded(float value) {
    constexpr auto limit = static_cast<float>(kAudioLimit);
    return std::isfinite(value) ? std::clamp(value, -limit, limit) : 0.0f;
}

bool any_changed(std::span<const double> values, std::span<const double> applied) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!same_bits(values[i], applied[i])) {
            return true;
        }
    }
    return false;
}

float drive_shape(float x, std::uint8_t curve) {
    switch (curve) {
    case 0:
        x = std::clamp(x, -1.0f, 1.0f);
        return x + x * x * x / -3.0f;
    case 1:
        return std::tanh(std::clamp(x, -3.0f, 3.0f));
    case 2:
        return std::clamp(x, -1.0f, 1.0f);
    default:
        x = std::clamp(x, -3.0f, 3.0f);
        return x > 0.0f ? 1.0f - std::exp(-2.0f * x) : std::exp(2.0f * x) - 1.0f;
    }
}

// One frame through a compensation ring: the frame written now comes out
// `ring.size()` frames later.
StereoFrame delay_through(CompensationLine& line, StereoFrame x) {
    const auto nonzero = [](StereoFrame f) { return f.left != 0.0f || f.right != 0.0f; };
    StereoFrame& slot = line.ring[line.position];
    const StereoFrame delayed = slot;
    slot = x;
    line.position = line.position + 1 == line.ring.size() ? 0 : line.position + 1;
    line.nonzero_count = line.nonzero_count + (nonzero(x) ? 1 : 0) - (nonzero(delayed) ? 1 : 0);
    return delayed;
}

// The first (at most 16) slots moved by one frame; their currents. Only
// those are written: every processor reads its own slots only (the build
// checked their counts), and clearing the rest would cost more than the
// frame of a simple node.
void smooth_slots(std::vector<ParameterSlot>& slots, std::array<double, kSmoothedSlots>& p) {
    const std::size_t n = std::min(slots.size(), kSmoothedSlots);
    for (std::size_t i = 0; i < n; ++i) {
        ParameterSlot& s = slots[i];
        glide_toward(s.current, s.target, s.coefficient);
        p[i] = s.current;
    }
}

void apply_values(NodeProcessor& processor, std::uint8_t variant, std::span<const double> p) {
    switch (processor.index()) {
    case 3: {
        auto& band = *std::get<3>(processor);
        band.update(variant == 3 || variant == 4 ? filter_core::FilterBandSettings{p[0], 0.0, p[1], variant}
                                                 : filter_core::FilterBandSettings{p[0], p[1], p[2], variant});
        break;
    }
    case 4: {
        EchoProcessor& echo = *std::get<4>(processor);
        const std::span<const double> last(echo.applied);
        if (any_changed(p.first(6), last.first(6))) {
            echo.kernel.apply_settings(echo_settings(p));
        }
        if (!same_bits(p[6], echo.applied[6])) {
            apply_echo_offset(echo.kernel, p[6]);
        }
        if (any_changed(p.subspan(7, 3), last.subspan(7, 3))) {
            apply_echo_wet(echo.kernel, p);
        }
        std::copy_n(p.begin(), 10, echo.applied.begin());
        break;
    }
    case 5: {
        PlateReverbProcessor& plate = *std::get<5>(processor);
        const std::span<const double> last(plate.applied);
        if (any_changed(p.first(4), last.first(4))) {
            apply_plate_core(plate.kernel, p);
        }
        if (any_changed(p.subspan(4, 2), last.subspan(4, 2))) {
            apply_plate_diffusion(plate.kernel, p);
        }
        if (any_changed(p.subspan(6, 3), last.subspan(6, 3))) {
            apply_plate_wet(plate.kernel, p);
        }
        std::copy_n(p.begin(), 9, plate.applied.begin());
        break;
    }
    case 6:
        std::get<6>(processor)->apply_settings(p.first(8));
        break;
    case 7:
        std::get<7>(processor)->update_parameters(p.first(9));
        break;
    case 8:
        std::get<8>(processor)->apply_settings(p.first(16));
        break;
    case 9:
        std::get<9>(processor)->update(static_cast<float>(p[0]), static_cast<float>(p[1]));
        break;
    case 10:
        std::get<10>(processor)->update(p.first(7));
        break;
    case 11:
        std::get<11>(processor)->update(p.first(4));
        break;
    default:
        break;  // the input, gain/pan and level read their slots directly
    }
}

StereoFrame run_processor(EffectRuntimeNode& node, StereoFrame in, const std::array<double, kSmoothedSlots>& p) {
    const auto a = static_cast<double>(in.left);
    const auto b = static_cast<double>(in.right);
    switch (node.processor.index()) {
    case 0:
        return in;
    case 1: {
        const double c = p[1];
        return {bounded((1.0 - std::max(c, 0.0)) * (a * p[0])), bounded((1.0 + std::min(c, 0.0)) * (b * p[0]))};
    }
    case 2:
        return {bounded(a * p[0]), bounded(b * p[0])};
    case 3:
        return std::get<3>(node.processor)->process_frame(in.left, in.right);
    case 4: {
        StereoFrame out = in;
        std::get<4>(node.processor)->kernel.process(std::span(&out.left, 1), std::span(&out.right, 1));
        return out;
    }
    case 5:
        return std::get<5>(node.processor)->kernel.process_frame(in.left, in.right);
    case 6:
        return std::get<6>(node.processor)->process_frame(in.left, in.right);
    case 7:
        return std::get<7>(node.processor)->process_frame(in);
    case 8:
        return std::get<8>(node.processor)->process_frame(in);
    case 9:
        return std::get<9>(node.processor)->process_frame(in.left, in.right);
    case 10:
        return std::get<10>(node.processor)->process_frame(in);
    case 11:
        return std::get<11>(node.processor)->process_frame(in);
    default:
        return in;  // the studio processors run on their own path
    }
}

// Every smoothed slot at its target: a glide changes nothing.
bool slots_at_rest(const std::vector<ParameterSlot>& slots) {
    const std::size_t n = std::min(slots.size(), kSmoothedSlots);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(slots[i].current == slots[i].target)) {
            return false;
        }
    }
    return true;
}

// run_processor over a chunk with fixed values, each output made finite
// and held as the frame rule does.
void run_processor_block(EffectRuntimeNode& node, const NodeBlock& in, NodeBlock& out, std::size_t n,
                         const std::array<double, kSmoothedSlots>& p) {
    switch (node.processor.index()) {
    case 0:
        std::copy_n(in.left.begin(), n, out.left.begin());
        std::copy_n(in.right.begin(), n, out.right.begin());
        return;
    case 3:
        std::get<3>(node.processor)->process_block(in.left.data(), in.right.data(), out.left.data(),
                                                   out.right.data(), n);
        break;
    case 5:
        std::get<5>(node.processor)->kernel.process_block(in.left.data(), in.right.data(), out.left.data(),
                                                          out.right.data(), n);
        break;
    case 6: {
        StereoBusImagerKernel& imager = *std::get<6>(node.processor);
        for (std::size_t t = 0; t < n; ++t) {
            const StereoFrame y = imager.process_frame(in.left[t], in.right[t]);
            out.left[t] = y.left;
            out.right[t] = y.right;
        }
        break;
    }
    case 10: {
        std::get<10>(node.processor)->process_block(in.left.data(), in.right.data(), out.left.data(),
                                                    out.right.data(), n);
        break;
    }
    case 9: {
        const DriveKernel& drive = *std::get<9>(node.processor);
        for (std::size_t t = 0; t < n; ++t) {
            const StereoFrame y = drive.process_frame(in.left[t], in.right[t]);
            out.left[t] = y.left;
            out.right[t] = y.right;
        }
        break;
    }
    default:
        for (std::size_t t = 0; t < n; ++t) {
            const StereoFrame y = run_processor(node, {in.left[t], in.right[t]}, p);
            out.left[t] = y.left;
            out.right[t] = y.right;
        }
        if (node.processor.index() <= 2) {
            return;
        }
        break;
    }
    for (std::size_t t = 0; t < n; ++t) {
        out.left[t] = bounded(out.left[t]);
        out.right[t] = bounded(out.right[t]);
    }
}

}  // namespace

DriveKernel DriveKernel::create(float drive_db, float output_gain, std::uint8_t curve) {
    DriveKernel kernel;
    kernel.curve = {curve, curve};
    kernel.settings = {drive_db, output_gain};
    const float gain = std::pow(10.0f, drive_db / 20.0f);
    kernel.drive_gain = {gain, gain};
    kernel.output_gain = {output_gain, output_gain};
    return kernel;
}

void DriveKernel::update(float drive_db, float gain) {
    if (same_bits(drive_db, settings[0]) && same_bits(gain, settings[1])) {
        return;
    }
    const float drive = std::pow(10.0f, drive_db / 20.0f);
    drive_gain = {drive, drive};
    output_gain = {gain, gain};
    settings = {drive_db, gain};
}

StereoFrame DriveKernel::process_frame(float left, float right) const {
    return {drive_shape(left * drive_gain[0], curve[0]) * output_gain[0],
            drive_shape(right * drive_gain[1], curve[1]) * output_gain[1]};
}

EchoSettings echo_settings(std::span<const double> p) { return {p[0], p[1], p[2], p[3], p[4], p[5] >= 0.5}; }

void apply_echo_offset(EchoKernel& kernel, double offset_ms) { kernel.set_offset_ms(offset_ms); }

void apply_echo_wet(EchoKernel& kernel, std::span<const double> p) {
    kernel.set_wet_cuts(p[7], p[8]);
    kernel.set_wet_width(p[9]);
}

void apply_echo_extras(EchoProcessor& echo, std::span<const double> p) {
    apply_echo_offset(echo.kernel, p[6]);
    apply_echo_wet(echo.kernel, p);
}

void apply_plate_core(PlateReverbKernel& kernel, std::span<const double> p) {
    kernel.set_decay(static_cast<float>(p[0]));
    kernel.set_damping(static_cast<float>(p[1]));
    if (const auto mix = static_cast<float>(p[2]); std::isfinite(mix)) {
        kernel.mix = std::clamp(mix, 0.0f, 1.0f);
    }
    if (const auto predelay = static_cast<float>(p[3]); std::isfinite(predelay)) {
        kernel.predelay_ms = std::clamp(predelay, 0.0f, 200.0f);
    }
}

void apply_plate_diffusion(PlateReverbKernel& kernel, std::span<const double> p) {
    if (const auto input = static_cast<float>(p[4]); std::isfinite(input)) {
        kernel.input_diffusion_target = std::clamp(input, 0.0f, 1.0f);
        if (!kernel.active()) {
            kernel.input_diffusion = kernel.input_diffusion_target;
        }
    }
    if (const auto tank = static_cast<float>(p[5]); std::isfinite(tank)) {
        kernel.tank_diffusion_target = std::clamp(tank, 0.0f, 1.0f);
        if (!kernel.active()) {
            kernel.tank_diffusion = kernel.tank_diffusion_target;
        }
    }
}

void apply_plate_wet(PlateReverbKernel& kernel, std::span<const double> p) {
    kernel.cut_filters.set_cutoffs(p[6], p[7], kernel.cut_filters.processing_started);
    kernel.cut_filters.set_width(p[8]);
}

std::expected<void, EffectGraphError> EffectGraphRuntime::process_block(std::span<float> left,
                                                                        std::span<float> right) noexcept {
    if (left.size() != right.size()) {
        return std::unexpected(EffectGraphError::unequal_channels());
    }
    if (!evaluates_node_by_node()) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            const StereoFrame out = process_frame(left[i], right[i]);
            left[i] = out.left;
            right[i] = out.right;
        }
        return {};
    }
    std::array<NodeBlock, kMaxBlockNodes> blocks;  // NOLINT: each node writes its own before it is read
    for (std::size_t at = 0; at < left.size(); at += kNodeBlockFrames) {
        const std::size_t n = std::min(kNodeBlockFrames, left.size() - at);
        process_chunk(left.data() + at, right.data() + at, n, blocks, 0, order_.size());
    }
    return {};
}

std::vector<std::size_t> EffectGraphRuntime::stage_cuts() const {
    std::vector<std::size_t> cuts;
    if (!evaluates_node_by_node() || order_.size() != nodes_.size() || order_.back() != output_) {
        return cuts;
    }
    // position[i]: where node i stands in the order.
    std::vector<std::size_t> position(nodes_.size(), 0);
    for (std::size_t p = 0; p < order_.size(); ++p) {
        position[order_[p]] = p;
    }
    for (std::size_t p = 1; p < order_.size(); ++p) {
        bool cut = true;
        for (std::size_t q = p; q < order_.size() && cut; ++q) {
            const std::size_t i = order_[q];
            if (nodes_[i].processor.index() == 0) {
                cut = false;
                break;
            }
            for (const NodeInput& input : inputs_[i]) {
                if (position[input.source] < p && input.source != order_[p - 1]) {
                    cut = false;
                    break;
                }
            }
        }
        if (cut) {
            cuts.push_back(p);
        }
    }
    return cuts;
}

std::expected<void, EffectGraphError> EffectGraphRuntime::process_stage(std::span<float> left, std::span<float> right,
                                                                        std::size_t first, std::size_t last) noexcept {
    if (left.size() != right.size()) {
        return std::unexpected(EffectGraphError::unequal_channels());
    }
    if (first == 0 && last == order_.size()) {
        return process_block(left, right);
    }
    std::array<NodeBlock, kMaxBlockNodes> blocks;  // NOLINT: each node writes its own before it is read
    for (std::size_t at = 0; at < left.size(); at += kNodeBlockFrames) {
        const std::size_t n = std::min(kNodeBlockFrames, left.size() - at);
        process_chunk(left.data() + at, right.data() + at, n, blocks, first, last);
    }
    return {};
}

// Node-major evaluation gives each node the same input sequence, slot
// values and processor calls as the frame-major rule as long as every
// source is evaluated before its node within one frame (the order is
// topological and names each node once): then no node sees a value of
// another frame.
bool EffectGraphRuntime::evaluates_node_by_node() const noexcept {
    if (order_.empty() || nodes_.size() > kMaxBlockNodes || output_ >= nodes_.size()) {
        return false;
    }
    std::array<bool, kMaxBlockNodes> evaluated{};
    for (const std::size_t i : order_) {
        if (i >= nodes_.size() || evaluated[i]) {
            return false;
        }
        if (nodes_[i].processor.index() != 0) {
            for (const NodeInput& input : inputs_[i]) {
                if (input.source >= nodes_.size() || !evaluated[input.source]) {
                    return false;
                }
            }
        }
        evaluated[i] = true;
    }
    return evaluated[output_];
}

// The nodes at order positions [first, last) over one chunk. A later stage
// finds in the chunk what the node before it gave, unchanged, where its
// nodes read it.
void EffectGraphRuntime::process_chunk(float* left, float* right, std::size_t n,
                                       std::array<NodeBlock, kMaxBlockNodes>& blocks, std::size_t first,
                                       std::size_t last) noexcept {
    NodeBlock graph_input;  // NOLINT: written for every frame of the chunk
    if (first == 0) {
        for (std::size_t t = 0; t < n; ++t) {
            graph_input.left[t] = bounded(left[t]);
            graph_input.right[t] = bounded(right[t]);
        }
    } else {
        NodeBlock& before = blocks[order_[first - 1]];
        std::copy_n(left, n, before.left.begin());
        std::copy_n(right, n, before.right.begin());
    }
    for (std::size_t position = first; position < last; ++position) {
        const std::size_t i = order_[position];
        EffectRuntimeNode& node = nodes_[i];
        NodeBlock& out = blocks[i];
        if (node.processor.index() == 0) {
            run_node(node, graph_input, out, n);
        } else {
            NodeBlock in;  // NOLINT: written for every frame of the chunk
            sum_inputs(i, blocks, in, n);
            run_node(node, in, out, n);
        }
        outputs_[i] = {out.left[n - 1], out.right[n - 1]};
    }
    const std::size_t result = last == order_.size() ? output_ : order_[last - 1];
    std::copy_n(blocks[result].left.begin(), n, left);
    std::copy_n(blocks[result].right.begin(), n, right);
}

void EffectGraphRuntime::sum_inputs(std::size_t i, const std::array<NodeBlock, kMaxBlockNodes>& blocks, NodeBlock& in,
                                    std::size_t n) noexcept {
    EffectRuntimeNode& node = nodes_[i];
    const std::vector<NodeInput>& sources = inputs_[i];
    const bool delayed = std::any_of(node.lines.begin(), node.lines.end(),
                                     [](const CompensationLine& line) { return !line.ring.empty(); });
    if (sources.size() == 1 && !delayed) {
        const NodeBlock& x = blocks[sources[0].source];
        const double gain = sources[0].gain;
        if (gain == 1.0) {
            // 0 + 1 x in f64 is x itself but for -0, which becomes +0; so is
            // x + 0 in f32.
            for (std::size_t t = 0; t < n; ++t) {
                in.left[t] = bounded(x.left[t] + 0.0f);
                in.right[t] = bounded(x.right[t] + 0.0f);
            }
            return;
        }
        for (std::size_t t = 0; t < n; ++t) {
            in.left[t] = bounded(0.0 + gain * static_cast<double>(x.left[t]));
            in.right[t] = bounded(0.0 + gain * static_cast<double>(x.right[t]));
        }
        return;
    }
    for (std::size_t t = 0; t < n; ++t) {
        double sum_left = 0.0;
        double sum_right = 0.0;
        for (std::size_t j = 0; j < sources.size(); ++j) {
            const NodeBlock& source = blocks[sources[j].source];
            StereoFrame x{source.left[t], source.right[t]};
            if (j < node.lines.size() && !node.lines[j].ring.empty()) {
                x = delay_through(node.lines[j], x);
            }
            sum_left += sources[j].gain * static_cast<double>(x.left);
            sum_right += sources[j].gain * static_cast<double>(x.right);
        }
        in.left[t] = bounded(sum_left);
        in.right[t] = bounded(sum_right);
    }
}

// A node whose slots have arrived (every glide a no-op) and whose processor
// reconfigures only on changed values gets its values once and runs the
// whole chunk: the later frames' glides and pushes would change nothing.
// Others, and the studio and compressor processors (which smooth or
// compare on their own), go frame by frame.
void EffectGraphRuntime::run_node(EffectRuntimeNode& node, const NodeBlock& in, NodeBlock& out,
                                  std::size_t n) noexcept {
    const std::size_t kind = node.processor.index();
    if (kind != 8 && kind != 12 && slots_at_rest(node.slots)) {
        std::array<double, kSmoothedSlots> p;  // NOLINT: the node's slots are written below
        smooth_slots(node.slots, p);
        apply_values(node.processor, node.variant, p);
        run_processor_block(node, in, out, n, p);
        return;
    }
    for (std::size_t t = 0; t < n; ++t) {
        StereoFrame frame;
        if (kind == 12) {
            StudioProcessor& studio = *std::get<12>(node.processor);
            studio.apply_parameters(node.slots);
            frame = studio.process_frame(in.left[t], in.right[t], tempo);
        } else {
            std::array<double, kSmoothedSlots> p;  // NOLINT: the node's slots are written below
            smooth_slots(node.slots, p);
            apply_values(node.processor, node.variant, p);
            frame = run_processor(node, {in.left[t], in.right[t]}, p);
        }
        out.left[t] = kind <= 2 ? frame.left : bounded(frame.left);
        out.right[t] = kind <= 2 ? frame.right : bounded(frame.right);
    }
}

StereoFrame EffectGraphRuntime::process_frame(float left, float right) noexcept {
    if (!order_.empty()) {
        const StereoFrame input{bounded(left), bounded(right)};
        for (const std::size_t i : order_) {
            EffectRuntimeNode& node = nodes_[i];
            StereoFrame in = input;
            if (node.processor.index() != 0) {
                double sum_left = 0.0;
                double sum_right = 0.0;
                const std::vector<NodeInput>& sources = inputs_[i];
                for (std::size_t j = 0; j < sources.size(); ++j) {
                    StereoFrame x = outputs_[sources[j].source];
                    if (j < node.lines.size() && !node.lines[j].ring.empty()) {
                        x = delay_through(node.lines[j], x);
                    }
                    sum_left += sources[j].gain * static_cast<double>(x.left);
                    sum_right += sources[j].gain * static_cast<double>(x.right);
                }
                in = {bounded(sum_left), bounded(sum_right)};
            }
            StereoFrame out;
            if (node.processor.index() == 12) {
                StudioProcessor& studio = *std::get<12>(node.processor);
                studio.apply_parameters(node.slots);
                out = studio.process_frame(in.left, in.right, tempo);
            } else {
                std::array<double, kSmoothedSlots> p;  // NOLINT: the node's slots are written below
                smooth_slots(node.slots, p);
                apply_values(node.processor, node.variant, p);
                out = run_processor(node, in, p);
            }
            // The input, gain/pan and level give bounded values already.
            outputs_[i] = node.processor.index() <= 2 ? out : StereoFrame{bounded(out.left), bounded(out.right)};
        }
    }
    return outputs_.empty() ? StereoFrame{} : outputs_[output_];
}

}  // namespace fx_core
