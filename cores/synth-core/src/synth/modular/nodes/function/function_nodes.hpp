// The FunctionGenerator node: its engine fed from the node's parameters
// (0 initial value, 1 time multiplier, 2 loop mode, 3-4 loop segments,
// 5 hold, 6 release segment, 7 restart level, 8 gain, 9 offset, then three
// per segment) and inputs (0 gate, 1 trigger, 2 reset, 3 freeze, 4
// time-multiplier offset), writing nine outputs. The binary32 node runs the
// binary32 engine; the wide node (the binary64 render path) the wide one.
#pragma once

#include <cstdint>
#include <span>

#include "synth/envelope/mseg/wide_engine.hpp"
#include "synth_core/envelope.hpp"

namespace synth_core::modular {

// Parameters 0 .. 7 and input 4 as an engine request (levels in T).
template <class T>
MsegControlsOf<T> load_mseg_controls(std::span<const T> parameters, T multiplier_offset);

struct FunctionNodeRuntime {
    MsegEngine engine;
    std::uint8_t count = 1;
};

struct WideFunctionNodeRuntime {
    WideMsegEngine engine;
    std::uint8_t count = 1;
};

FunctionNodeRuntime make_function_node(std::uint8_t mode, std::uint8_t count, std::span<const float> parameters,
                                       float sample_rate);
// From a binary32 or a binary64 parameter array.
WideFunctionNodeRuntime make_wide_function_node(std::uint8_t mode, std::uint8_t count,
                                                std::span<const double> parameters, float sample_rate);

void function_node_tick(FunctionNodeRuntime& state, std::span<const float> inputs,
                        std::span<const float> parameters, std::span<float> outputs);
void wide_function_node_tick(WideFunctionNodeRuntime& state, std::span<const double> inputs,
                             std::span<const double> parameters, std::span<double> outputs);

// Reset: rows and controls reloaded, the engine idle at its initial level.
void function_node_reset(FunctionNodeRuntime& state, std::span<const float> parameters);
void wide_function_node_reset(WideFunctionNodeRuntime& state, std::span<const double> parameters);
// Note start of a node whose gate and trigger inputs are unconnected: rows
// and controls reloaded, the engine started at its first segment (as a
// start edge starts it).
void function_node_note_start(FunctionNodeRuntime& state, std::span<const float> parameters);
void wide_function_node_note_start(WideFunctionNodeRuntime& state, std::span<const double> parameters);

}  // namespace synth_core::modular
