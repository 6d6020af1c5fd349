// The binary32 sequential switch and the comb resonator.
#include "switch_comb_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/adapters/wide_value.hpp"

namespace synth_core::modular {
namespace {

// A slot past the node's records counts as unconnected; the size test has to come first, since it
// guards the index.
bool switch_input_connected(const GraphNode& node, std::size_t slot) {
    return slot < node.inputs.size() && !node.inputs[slot].connections.empty();
}

// Runs before each clamp in sanitize_comb_controls, because std::clamp hands a NaN straight back.
double comb_finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Guards the values that feed the loop: a NaN written into the history would come back on a later
// read and go round again.
double comb_safe(double value) { return std::isfinite(value) ? value : 0.0; }

// The bound is the largest finite binary32 value, so a large binary64 result is pinned there
// before the narrowing instead of falling outside float's range.
float comb_output(double value) {
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return static_cast<float>(std::clamp(value, -3.4028234663852886e38, 3.4028234663852886e38));
}

// The sample written `age` frames ago (1 the last one).
double comb_read(const CombRuntime& state, std::uint64_t age) {
    // The age must lie in 1 to capacity. Adding the capacity first keeps the unsigned subtraction
    // from wrapping: with capacity 8, write 2 and age 3 the index is (2 + 8 - 3) % 8 = 7.
    const std::uint64_t capacity = state.history.size();
    return state.history[(state.write + capacity - age) % capacity];
}

}  // namespace

// The connected flags are read from the graph once, here, and the ticks use these copies; rewiring
// the node therefore needs a new runtime.
SwitchRuntime make_switch_node(const GraphNode& node, std::span<const float> controls) {
    pcm_core::require(node.inputs.size() >= 4, "sequential switch needs four input records");
    SwitchRuntime state;
    restart_switch_node(state, controls);
    state.clock_connected = switch_input_connected(node, 0);
    state.reset_connected = switch_input_connected(node, 1);
    state.selection_connected = switch_input_connected(node, 3);
    return state;
}

// Touches the law only; the three connected flags survive a restart.
void restart_switch_node(SwitchRuntime& state, std::span<const float> controls) {
    restart_switch(state.law, physical_control_values(controls));
}

void switch_node_tick(SwitchRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                      std::span<float> outputs) {
    StepIndexState& law = state.law;
    // Configured anew on each tick, before the routing, so that the law steps with this frame's
    // controls.
    configure_switch(law, physical_control_values(controls));
    pcm_core::require(inputs.size() >= 4 && outputs.size() >= 4 && controls.size() >= 8,
                      "sequential switch slices");
    // Output 0 and the channel flag are written only while a stage is active; otherwise they keep
    // what the span held before the call.
    route_switch_frame(law, state.clock_connected, state.reset_connected, state.selection_connected, inputs, controls,
                       outputs, step_index_update_packed);
}

CombControls sanitize_comb_controls(const CombControls& raw, const CombMemoryLayout& layout) {
    const double low = static_cast<double>(layout.minimum_frequency_hz);
    const double high = layout.sample_rate / 8.0;
    // std::clamp is undefined when its lower bound exceeds the upper one. At a rate of 48000 the
    // upper bound is 6000 Hz, so the minimum frequency may not be above that.
    pcm_core::require(low <= high, "comb frequency range in order");
    CombControls out;
    out.frequency_hz = std::clamp(comb_finite_or(raw.frequency_hz, 440.0), low, high);
    out.feedback = std::clamp(comb_finite_or(raw.feedback, 0.8), -0.999999, 0.999999);
    out.damping = std::clamp(comb_finite_or(raw.damping, 0.25), 0.0, 0.95);
    out.decay_ms = std::clamp(comb_finite_or(raw.decay_ms, 1000.0), 50.0, 60000.0);
    out.excitation_gain = std::clamp(comb_finite_or(raw.excitation_gain, 1.0), 0.0, 4.0);
    out.output_gain = std::clamp(comb_finite_or(raw.output_gain, 1.0), -4.0, 4.0);
    out.mix = std::clamp(comb_finite_or(raw.mix, 1.0), 0.0, 1.0);
    return out;
}

CombRuntime make_comb_node(const kind::CombResonator& comb, float sample_rate, std::span<const float> controls) {
    const auto layout = comb_memory_layout(sample_rate, comb.minimum_frequency_hz);
    pcm_core::require(layout.has_value(), "prepared comb construction and bounded internal sample rate");
    CombRuntime state;
    state.layout = *layout;
    state.mode = comb.mode;
    state.history.assign(static_cast<std::size_t>(layout->capacity), 0.0);
    // The tuning cache starts on the key -1 (so the first update computes
    // its ratio) and the first update always solves the loop: the settings
    // of a base frequency of 440 Hz with every other input at 0.
    state.tuning.semitone_bits = std::bit_cast<std::uint32_t>(-1.0f);
    // The ratio matches the key, 2^(-1/12) or about 0.944, so a first update that lands exactly on
    // -1 may skip the computation and still be right.
    state.tuning.power = std::exp2(-1.0f / 12.0f);
    // NaN equals nothing, which makes the comparison in update_comb_node ask for a solve even if
    // the clamped controls equal the defaults.
    state.loop.requested_hz = std::nan("");
    const float construction_frame[9] = {0.0f, 440.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    update_comb_node(state, construction_frame, controls);
    return state;
}

void update_comb_node(CombRuntime& state, std::span<const float> inputs, std::span<const float> controls) {
    pcm_core::require(inputs.size() >= 9 && controls.size() >= 8, "comb resonator slices");
    // The pitch offset in semitones: control 2 counts hundredths of one. With control 1 at 12,
    // control 2 at 50 and input 2 at 0, x is 12.5 and the ratio 2^(12.5 / 12), about 2.059.
    const float x = std::clamp(controls[2] / 100.0f + controls[1] + inputs[2], -192.0f, 192.0f);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    if (bits != state.tuning.semitone_bits || std::isnan(x)) {
        state.tuning.semitone_bits = bits;
        state.tuning.power = std::exp2(x / 12.0f);
    }
    // Input 3 is added in Hz after the ratio, so it shifts the frequency by the same amount at any
    // pitch: 440 x 1 x 2 + 5 gives 885.
    const float requested = inputs[3] + (inputs[1] * controls[0]) * state.tuning.power;
    CombControls raw;
    raw.frequency_hz = requested;
    // Control 3 serves as feedback or as decay, depending on the mode. The setting not in use is
    // held constant so that it cannot trigger a solve.
    if (state.mode == CombMode::Feedback) {
        raw.feedback = static_cast<double>(inputs[4]) + static_cast<double>(controls[3]);
        raw.decay_ms = 1000.0;
    } else {
        raw.decay_ms = static_cast<double>(inputs[6]) + static_cast<double>(controls[3]);
        raw.feedback = 0.8;
    }
    raw.damping = static_cast<double>(inputs[5]) + static_cast<double>(controls[4]);
    raw.excitation_gain = controls[5];
    raw.output_gain = controls[6];
    raw.mix = static_cast<double>(inputs[7]) + static_cast<double>(controls[7]);
    const CombControls clamped = sanitize_comb_controls(raw, state.layout);
    // The request before clamping goes to the solver too. A NaN kept here would compare unequal on
    // each frame and force a solve every time.
    const double asked = std::isfinite(requested) ? static_cast<double>(requested) : 440.0;
    const CombControls& old = state.controls;
    // Excitation gain, output gain and mix are left out, since the solver does not take them; the
    // tick applies them directly.
    const bool solve = clamped.frequency_hz != old.frequency_hz || clamped.feedback != old.feedback ||
                       clamped.damping != old.damping || clamped.decay_ms != old.decay_ms ||
                       !(asked == state.loop.requested_hz);
    if (solve) {
        const CombLoopControls loop_controls{clamped.frequency_hz, static_cast<float>(clamped.feedback),
                                             static_cast<float>(clamped.damping), static_cast<float>(clamped.decay_ms)};
        state.loop = solve_comb_loop(state.layout.sample_rate, loop_controls, state.mode, asked);
    }
    // Stored last, because `old` refers to this same object and the comparison needs the previous
    // values.
    state.controls = clamped;
}

void comb_node_tick(CombRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                    std::span<float> outputs) {
    pcm_core::require(outputs.size() == 10, "comb resonator has ten outputs");
    pcm_core::require(inputs.size() >= 9, "comb resonator slices");
    const bool high = inputs[8] > 0.0f;
    // Only a rising edge restarts the loop. The samples stay in the history, but with the fill at
    // 0 the reads below give 0 until new ones are written.
    if (high && !state.trigger) {
        state.damping_state = 0.0;
        state.write = 0;
        state.filled = 0;
    }
    state.trigger = high;
    update_comb_node(state, inputs, controls);
    const CombLoop& loop = state.loop;
    const std::uint64_t k = loop.delay;
    const std::uint64_t capacity = state.history.size();
    // With a delay of 100, this read gives 0 for the first 100 frames after a restart; the read
    // one sample older needs one more frame.
    const double h = k >= 1 && k <= capacity && state.filled >= k ? comb_read(state, k) : 0.0;
    const double m = k + 1 <= capacity && state.filled > k ? comb_read(state, k + 1) : 0.0;
    const double a = loop.interpolation;
    // Linear interpolation between ages k and k + 1: a delay of 100 and a fraction of 0.25 take
    // 0.75 of the newer sample and 0.25 of the older.
    const double o = comb_safe(m * a + (1.0 - a) * h);
    const double d = loop.damping;
    const double t = comb_safe(d * state.damping_state + (1.0 - d) * o);
    state.damping_state = t;
    const double excitation_in = std::isfinite(inputs[0]) ? static_cast<double>(inputs[0]) : 0.0;
    const double e = comb_safe(state.controls.excitation_gain * excitation_in);
    const double b = loop.feedback;
    const double v = comb_safe(b * t);
    const double w = comb_safe(e + v);
    // The write must follow both reads: a sample of age `capacity` sits in the very slot
    // overwritten here.
    state.history[state.write] = w;
    state.write = state.write + 1 == capacity ? 0 : state.write + 1;
    state.filled = std::min(state.filled + 1, capacity);
    const double mix = state.controls.mix;
    const double values[10] = {comb_safe((mix * o + (1.0 - mix) * e) * state.controls.output_gain),
                               o,
                               e,
                               w,
                               t,
                               v,
                               b,
                               a + static_cast<double>(k),
                               loop.clipped ? 1.0 : 0.0,
                               state.controls.frequency_hz};
    for (std::size_t i = 0; i < 10; ++i) {
        outputs[i] = comb_output(values[i]);
    }
}

// Unlike the trigger's restart this wipes the samples too. The trigger latch, the tuning and the
// solved loop stay, so an input still held high does not count as a new edge.
void clear_comb_node(CombRuntime& state) {
    std::fill(state.history.begin(), state.history.end(), 0.0);
    state.damping_state = 0.0;
    state.write = 0;
    state.filled = 0;
}

}  // namespace synth_core::modular
