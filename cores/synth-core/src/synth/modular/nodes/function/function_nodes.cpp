// The function generator's node adapters.
#include "function_nodes.hpp"

#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Feeds a multi-segment envelope engine from flat parameter and input arrays and spreads its
// report over the node's outputs. The templates hold the shared logic, and thin functions bind
// them to the binary32 and binary64 engines. A tick reloads controls and segment rows before it
// advances the engine, so parameter changes reach the engine on the next tick. Reset and note
// start reload in the same way, but with a zero time-multiplier offset because they receive no
// inputs.
template <class T>
std::uint8_t mseg_byte(T value) {
    // The negated test also sends NaN to 0. Converting an out-of-range value to an integer type is
    // undefined, so both ends are handled before the cast, which drops the fraction: 2.9 gives 2.
    if (!(value >= 0)) return 0;
    if (value > 255) return 255;
    return static_cast<std::uint8_t>(value);
}

// Covers the fixed positions a tick reads and writes. The parameter minimum grows with the segment
// count: 4 segments need 22 values.
template <class T>
void require_function_shape(std::size_t inputs, std::size_t parameters, std::size_t outputs, std::uint8_t count) {
    pcm_core::require(inputs >= 5, "function generator inputs");
    pcm_core::require(parameters >= 10 + 3 * static_cast<std::size_t>(count), "function generator parameters");
    pcm_core::require(outputs >= 9, "function generator outputs");
}

// Row k takes three consecutive parameters from 10 + 3k, so row 2 reads 16, 17 and 18. Checking
// the last of them covers the other two.
template <class Row, class T>
Row mseg_row(std::span<const T> parameters, std::size_t k) {
    pcm_core::require(12 + 3 * k < parameters.size(), "function generator segment parameters");
    return Row{static_cast<decltype(Row{}.duration_ms)>(parameters[10 + 3 * k]),
               static_cast<decltype(Row{}.target)>(parameters[11 + 3 * k]),
               static_cast<decltype(Row{}.curvature)>(parameters[12 + 3 * k])};
}

template <class Engine, class Row, class T>
void update_segments(Engine& engine, std::uint8_t count, std::span<const T> parameters, T multiplier_offset) {
    engine.set_controls(load_mseg_controls<T>(parameters, multiplier_offset));
    for (std::size_t k = 0; k < count; ++k) {
        engine.set_segment(k, mseg_row<Row, T>(parameters, k));
    }
}

// Inputs count as on from 0.5 upwards; a NaN input compares false and reads as off.
template <class T>
MsegFlags mseg_flags(std::span<const T> inputs) {
    return {inputs[0] >= T(0.5), inputs[1] >= T(0.5), inputs[2] >= T(0.5), inputs[3] >= T(0.5)};
}

template <class T>
void write_mseg_outputs(const MsegReport& r, T gain, T offset, std::span<T> outputs) {
    // Only this output is scaled: a value of 0.75 with gain 2 and offset -1 gives 0.5, while
    // output 1 carries the plain 0.75.
    outputs[0] = static_cast<T>(gain * r.value + offset);
    outputs[1] = static_cast<T>(r.value);
    outputs[2] = static_cast<T>(r.progress);
    // Segment numbers are one-based here, so 0 is free to mean that no segment is current.
    outputs[3] = r.has_segment ? static_cast<T>(r.index + 1) : T(0);
    outputs[4] = r.active ? T(1) : T(0);
    outputs[5] = r.segment_ended ? T(1) : T(0);
    outputs[6] = r.looped ? T(1) : T(0);
    outputs[7] = r.finished ? T(1) : T(0);
    outputs[8] = r.stalled ? T(1) : T(0);
}

}  // namespace

template <class T>
MsegControlsOf<T> load_mseg_controls(std::span<const T> parameters, T multiplier_offset) {
    pcm_core::require(parameters.size() >= 8, "function generator controls");
    MsegControlsOf<T> c;
    c.initial_level = parameters[0];
    c.time_multiplier = parameters[1] + multiplier_offset;
    const std::uint8_t loop = mseg_byte(parameters[2]);
    // Modes above 2 are folded to 2, so a parameter of 7 selects mode 2.
    c.loop_mode = loop > 2 ? 2 : loop;
    c.loop_first = mseg_byte(parameters[3]);
    c.loop_last = mseg_byte(parameters[4]);
    const std::uint8_t hold = mseg_byte(parameters[5]);
    c.hold_enabled = hold != 0;
    // The parameter is one-based with 0 for no hold: 3 selects segment 2. A 0 wraps to 255 here,
    // so the index has meaning only when hold_enabled is set.
    c.hold_segment = static_cast<std::uint8_t>(hold - 1);
    c.release_segment = mseg_byte(parameters[6]);
    c.restart_at_initial = parameters[7] >= T(0.5);
    return c;
}
// The template body is in this source file, so other translation units can link only against the
// instantiations named here.
template MsegControlsOf<float> load_mseg_controls<float>(std::span<const float>, float);
template MsegControlsOf<double> load_mseg_controls<double>(std::span<const double>, double);

FunctionNodeRuntime make_function_node(std::uint8_t mode, std::uint8_t count, std::span<const float> parameters,
                                       float sample_rate) {
    pcm_core::require(count >= 1 && count <= 64, "function generator segment count");
    std::vector<MsegSegment> rows;
    rows.reserve(count);
    for (std::size_t k = 0; k < count; ++k) rows.push_back(mseg_row<MsegSegment, float>(parameters, k));
    // No input exists at construction, so the time multiplier starts without an offset; the first
    // tick adds input 4.
    return {MsegEngine::create(mode, std::move(rows), sample_rate, load_mseg_controls<float>(parameters, 0.0f)),
            count};
}

WideFunctionNodeRuntime make_wide_function_node(std::uint8_t mode, std::uint8_t count,
                                                std::span<const double> parameters, float sample_rate) {
    pcm_core::require(count >= 1 && count <= 64, "function generator segment count");
    std::vector<WideMsegSegment> rows;
    rows.reserve(count);
    for (std::size_t k = 0; k < count; ++k) rows.push_back(mseg_row<WideMsegSegment, double>(parameters, k));
    return {WideMsegEngine::create(mode, std::move(rows), sample_rate, load_mseg_controls<double>(parameters, 0.0)),
            count};
}

void function_node_tick(FunctionNodeRuntime& state, std::span<const float> inputs,
                        std::span<const float> parameters, std::span<float> outputs) {
    // The check must come first, because the following lines index inputs and parameters directly.
    require_function_shape<float>(inputs.size(), parameters.size(), outputs.size(), state.count);
    update_segments<MsegEngine, MsegSegment, float>(state.engine, state.count, parameters, inputs[4]);
    const MsegReport report = state.engine.tick(mseg_flags(inputs));
    write_mseg_outputs<float>(report, parameters[8], parameters[9], outputs);
}

void wide_function_node_tick(WideFunctionNodeRuntime& state, std::span<const double> inputs,
                             std::span<const double> parameters, std::span<double> outputs) {
    require_function_shape<double>(inputs.size(), parameters.size(), outputs.size(), state.count);
    update_segments<WideMsegEngine, WideMsegSegment, double>(state.engine, state.count, parameters, inputs[4]);
    const MsegReport report = state.engine.tick(mseg_flags(inputs));
    write_mseg_outputs<double>(report, parameters[8], parameters[9], outputs);
}

namespace {

// Reloads first, then sets the engine's running state by hand. The shape check of a tick is not
// needed: the control loader and the row reader check the parameters they use, and no gain, offset
// or output is touched.
template <class Engine, class Segment, class T, class State>
void reset_function_engine(State& state, std::span<const T> parameters) {
    update_segments<Engine, Segment, T>(state.engine, state.count, parameters, T(0));
    Engine& e = state.engine;
    e.state = MsegState::Idle;
    // Taken after the reload, so the idle value follows the current initial-level parameter.
    e.value = e.controls.initial_level;
    e.elapsed = 0;
    e.length = 0;
    e.index = 0;
    e.zero_curve();
    e.released = false;
}

}  // namespace

void function_node_reset(FunctionNodeRuntime& state, std::span<const float> parameters) {
    reset_function_engine<MsegEngine, MsegSegment, float>(state, parameters);
}

void wide_function_node_reset(WideFunctionNodeRuntime& state, std::span<const double> parameters) {
    reset_function_engine<WideMsegEngine, WideMsegSegment, double>(state, parameters);
}

void function_node_note_start(FunctionNodeRuntime& state, std::span<const float> parameters) {
    // The reload precedes the restart so that the first segment starts from the current
    // parameters, not those of the last tick.
    update_segments<MsegEngine, MsegSegment, float>(state.engine, state.count, parameters, 0.0f);
    state.engine.restart();
}

void wide_function_node_note_start(WideFunctionNodeRuntime& state, std::span<const double> parameters) {
    update_segments<WideMsegEngine, WideMsegSegment, double>(state.engine, state.count, parameters, 0.0);
    state.engine.restart();
}

}  // namespace synth_core::modular
