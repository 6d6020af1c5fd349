// The SamplePlayer and Granular nodes and the grain window requirement.
#include "sample_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth_core/prepared_sample.hpp"

namespace synth_core::modular {
namespace {

// A sample node needs two non-null pointers, the node's binding and the prepared sample inside it,
// and the program stops if either is missing. The reference returned points into data the node
// holds, so it must not outlive that.
const ModularSample& bound_sample(const GraphNode& node) {
    pcm_core::require(node.sample != nullptr && node.sample->sample != nullptr, "sample node has a bound sample");
    return *node.sample;
}

// Speed is signed: control 4 plus input 3, held to [-4, 4], then scaled by tuned frequency over
// reference frequency. With a reference of 220 Hz, a tuned 440 Hz at speed -1 gives -2. The ratio
// of sample rates is not included here.
double sample_node_speed(std::span<const float> inputs, std::span<const float> controls, TuningCache& tuning,
                         double reference_hz) {
    const float hz = tuning_law_frequency(tuning, inputs, controls);
    const float speed = std::clamp(controls[4] + inputs[3], -4.0f, 4.0f);
    return static_cast<double>(speed) * static_cast<double>(hz) / reference_hz;
}

// The negated test sends NaN to 0 along with zero and negative values. 4294967040 is the largest
// float below 2^32, so anything above it would overflow the cast, which is undefined, and
// saturates instead. Fractions truncate: 7.9 gives 7.
std::uint32_t grain_seed_value(float value) {
    if (!(value > 0.0f)) return 0;
    if (value > 4294967040.0f) return 0xffffffffu;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// The finite test must come first, because std::clamp would let a NaN through. It also means
// infinity becomes 48000 rather than the upper bound.
double sample_node_rate(float sample_rate) {
    return std::isfinite(sample_rate) ? std::clamp(static_cast<double>(sample_rate), 8000.0, 1536000.0) : 48000.0;
}

SamplePlayerRuntime make_sample_player(const GraphNode& node, float sample_rate) {
    const ModularSample& bound = bound_sample(node);
    // Source frames per output frame at unit speed: a 24000 Hz sample at a 48000 Hz output gives
    // 0.5. The divisor is at least 8000, so it cannot be zero.
    const double ratio = static_cast<double>(bound.sample->frames->sample_rate) / sample_node_rate(sample_rate);
    return SamplePlayerRuntime{SamplePlayer(bound.sample, ratio), TuningCache{}, bound.reference_hz};
}

void render_player(SamplePlayerRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 10 && controls.size() >= 15 && outputs.size() >= 4, "sample player slices");
    SamplePlayerControls region;
    region.region_start = controls[5];
    region.region_end = controls[6];
    region.note_start = controls[7];
    // Casting a NaN or an out-of-range float to an integer is undefined, so both are removed
    // before the cast. The value then truncates and is capped at 2: 1.9 selects mode 1, and 7
    // selects mode 2.
    const float mode = std::isnan(controls[8]) ? 0.0f : std::clamp(controls[8], 0.0f, 255.0f);
    region.mode = static_cast<std::uint8_t>(std::min<unsigned>(static_cast<unsigned>(mode), 2));
    region.overlap_ms = controls[9] + inputs[7];
    region.overlap_shape = controls[10];
    region.restart_on_note = controls[11] >= 0.5f;
    region.freeze = controls[12] >= 0.5f || inputs[9] >= 0.5f;
    const double speed = sample_node_speed(inputs, controls, state.tuning, state.reference_hz);
    const float displacement = controls[13] + inputs[4] * controls[14];
    const PlayerFrame frame =
        sample_player_render(state.player, region, inputs[5] >= 0.5f, inputs[6] >= 0.5f, speed, displacement);
    const float gain = controls[3] * inputs[8];
    outputs[0] = frame.left * gain;
    outputs[1] = frame.right * gain;
    const std::uint64_t frames = state.player.sample->frame_count();
    // The last frame index maps to 1, so position 500 in a sample of 1001 frames reports 0.5. With
    // zero or one frame the divisor is 1, which avoids both a division by zero and the unsigned
    // wrap of 0 - 1.
    const double span = frames > 1 ? static_cast<double>(frames - 1) : 1.0;
    const double place = frame.position / span;
    outputs[2] = static_cast<float>(std::isfinite(place) ? std::clamp(place, 0.0, 1.0) : 0.0);
    // This reads the player after the render call, so the activity output already reflects a start
    // or finish that happened in this frame.
    outputs[3] = frame.finished || !state.player.started ? 0.0f : 1.0f;
}

std::uint64_t grain_slot_budget(std::uint64_t grains) {
    if (grains < 4) return 0;
    // For 4 grains p is 256, f is (10240 - 128) / 16 = 632 and the result is 512. For 16 grains p
    // is 1024, f is 2528 and the result is 2048. Since p is at least 64 * grains, the subtraction
    // cannot wrap.
    const std::uint64_t p = std::bit_ceil(64 * grains);
    const std::uint64_t f = (40 * p - 32 * grains) / 16;
    return std::bit_floor(f);
}

GrainStorageLayout granular_storage_layout(std::uint8_t grains) {
    const std::uint64_t budget = grain_slot_budget(grains);
    // The budget is a power of two, so budget - 1 has all lower bits set, as an index mask does:
    // 512 gives 511. The zero case is split off because 0 - 1 would wrap to a huge value.
    return GrainStorageLayout{grains, budget > 0 ? 4u : 0u, budget, budget > 0 ? budget - 1 : 0};
}

GrainControls granular_settings(std::span<const float> controls, std::span<const float> inputs) {
    pcm_core::require(controls.size() >= 27, "granular controls");
    // A slot past the end of the inputs reads 0. That lets prepare_grain_window_requirement pass
    // no inputs at all and share this mapping with render_grains, so both read each control the
    // same way.
    const auto in = [&](std::size_t slot) { return slot < inputs.size() ? inputs[slot] : 0.0f; };
    GrainControls s;
    s.region_start = controls[6];
    s.region_end = controls[7];
    s.scan_position = controls[5] + in(4) * controls[26];
    s.scan_rate = controls[21];
    s.density = controls[8] + in(5);
    s.launch_spread = controls[16];
    s.duration_ms = controls[9] + in(6);
    s.duration_spread = controls[15];
    s.position_spread = controls[10];
    s.pitch_spread = controls[11];
    s.reverse_probability = controls[17];
    s.balance = controls[12] + in(9);
    s.pan_spread = controls[13];
    s.gain_spread = controls[14];
    s.window_width = controls[19];
    s.window_peak = controls[20];
    s.seed = grain_seed_value(controls[25]);
    const float shape = std::isnan(controls[18]) ? 0.0f : std::clamp(controls[18], 0.0f, 255.0f);
    s.window_shape = static_cast<std::uint8_t>(std::min<unsigned>(static_cast<unsigned>(shape), 3));
    const float boundary = controls[24];
    // Only exact 0 and 1 select the first two boundary values; anything else, including 0.5 and
    // NaN, selects 2. The window shape above truncates instead, so the two selectors treat
    // fractions differently.
    s.boundary = boundary == 0.0f ? 0 : boundary == 1.0f ? 1 : 2;
    s.restart_on_note = controls[22] >= 0.5f;
    s.freeze = controls[23] >= 0.5f || in(10) >= 0.5f;
    return s;
}

std::optional<GrainWindowGeometry> prepare_grain_window_requirement(std::uint8_t grains,
                                                                    std::span<const float> controls,
                                                                    float sample_rate) {
    pcm_core::require(grains >= 1 && grains <= 64, "compiled grain capacity is valid");
    const GrainControls s = sanitize_grain_controls(granular_settings(controls, {}));
    const double rate = sample_node_rate(sample_rate);
    // With no spread in launch or duration, the test is whether rate * grains / density fits the
    // slot budget. At 48000 Hz with 16 grains (budget 2048), density 400 gives 1920 and needs no
    // prepared window, while density 100 gives 7680 and goes on. The density test guards the
    // division.
    if (s.launch_spread == 0.0f && s.duration_spread == 0.0f && s.density > 0.0f) {
        const double budget = static_cast<double>(grain_slot_budget(grains));
        if (rate * grains / static_cast<double>(s.density) <= budget) {
            return std::nullopt;
        }
    }
    const auto shape = static_cast<GrainWindowShape>(s.window_shape);
    // The geometry carries a single length, so it cannot describe grains whose durations vary.
    if (shape == GrainWindowShape::Triangle || s.duration_spread != 0.0f) {
        return std::nullopt;
    }
    // The length rounds up to whole samples and is at least 2: 10.5 ms at 44100 Hz is 463.05, so
    // 464. The rate goes through sample_node_rate, as it does in make_granular, so both work from
    // the same rate.
    const auto length = static_cast<std::uint64_t>(std::ceil(rate * static_cast<double>(s.duration_ms) / 1000.0));
    return GrainWindowGeometry{std::max<std::uint64_t>(2, length), s.window_width, s.window_peak, shape};
}

GranularRuntime make_granular(const GraphNode& node, std::uint32_t seed, GrainWindowBinding binding,
                              float sample_rate) {
    const ModularSample& bound = bound_sample(node);
    const auto& granular = std::get<kind::Granular>(node.kind);
    pcm_core::require(granular.grains >= 1 && granular.grains <= 64, "compiled grain capacity is valid");
    // One layout sizes both the slots and the cloud, so their counts agree.
    const GrainStorageLayout layout = granular_storage_layout(granular.grains);
    return GranularRuntime{GrainCloud(bound.sample, layout, build_grain_slots(layout.slot_count), seed,
                                      std::move(binding), sample_node_rate(sample_rate)),
                           TuningCache{}, bound.reference_hz};
}

void GranularRuntime::copy_checkpoint(const GranularRuntime& source) {
    GrainCloud::copy_checkpoint(cloud, source.cloud);
    tuning = source.tuning;
    reference_hz = source.reference_hz;
}

void render_grains(GranularRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs) {
    pcm_core::require(inputs.size() >= 12 && controls.size() >= 27 && outputs.size() >= 5, "granular slices");
    const GrainControls settings = granular_settings(controls, inputs);
    const double speed = sample_node_speed(inputs, controls, state.tuning, state.reference_hz);
    // The launch count has to be taken before rendering. Output 3 compares it with the count
    // afterwards and is 1 for a frame that launched grains, however many there were.
    const std::uint64_t launched = state.cloud.stats.launched;
    const CloudFrame frame = grain_cloud_render(state.cloud, settings, inputs[7] >= 0.5f, inputs[8] >= 0.5f, speed);
    const float gain = controls[3] * inputs[11];
    outputs[0] = frame.left * gain;
    outputs[1] = frame.right * gain;
    outputs[2] = static_cast<float>(frame.active);
    outputs[3] = state.cloud.stats.launched != launched ? 1.0f : 0.0f;
    outputs[4] = static_cast<float>(frame.scan);
}

}  // namespace synth_core::modular
