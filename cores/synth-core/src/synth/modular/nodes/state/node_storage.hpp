// Building a node's storage from its recipe, resetting it at note start,
// advancing its smoothers and running its tick.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth_core/errors.hpp"

#include "runtime_states.hpp"

namespace synth_core::modular {

// The node's storage for one voice; the recipe must belong to the row
// (fatal stops "node storage kind", "node storage source law", ...).
// `reconstruction` is the program's reconstructed phase plan, which
// Reconstructed20 and Moment20 sources bind; a Granular node reads its
// prepared window through `grain_window`; a Moment20 wavetable source binds
// the prefilter kernels and its template slot's moment bank of `moment`.
NodeStorage persist_node_storage(const GraphNode& node, std::uint32_t seed, const NodeStorageRecipe& recipe,
                                 float sample_rate, const dsp_core::SharedBacking* reconstruction = nullptr,
                                 const GrainWindowBinding& grain_window = {}, const MomentBinding& moment = {});

// Current values snap to finite targets; every smoother becomes active.
void reset_node_controls(NodeControlStorage& controls);

// Steps every active smoother once into the values; clears the settled.
void advance_smoothers(NodeControlStorage& controls);

// The eight performance values, in order: frequency, pitch, gate, velocity,
// lanes 1, 2, 0, 3.
struct PerformanceFrame {
    std::array<float, 8> values{};
    const MusicalClock* clock = nullptr;  // the voice's musical clock
};

// Zeroes the outputs, runs the tick, then a non-finite output becomes 0 and
// the others are clamped to [-1000000, 1000000].
void binary32_node_dispatch(NodeStorage& storage, std::span<const float> inputs, const PerformanceFrame& frame,
                            std::span<float> outputs);

// The eight performance values of the wide path, in the same order.
struct WidePerformanceFrame {
    std::array<double, 8> values{};
    const MusicalClock* clock = nullptr;
};

struct CheckedRenderContext;
// The checked form of the binary64 dispatch: a wavetable source renders
// through the checked context and may fail.
struct WideDispatchCheck {
    CheckedRenderContext* context = nullptr;
    std::uint32_t voice_index = 0;
    std::uint8_t lane = 0;
};

// The same for the binary64 path: Oscillator laws 2 and 3, Slew, the
// utility nodes, the wide value adapters and, with binary64 controls, NativeFm, the native filters and
// the native function run natively; every other kind runs its binary32
// tick on rounded inputs and performance values (the scratch slices, the
// caller's). Answers the failure of a checked wavetable source (the
// outputs then stay 0); nothing else fails.
std::optional<SourceRenderFailure> precise_wide_dispatch(NodeStorage& storage, std::span<const double> inputs,
                                                         const WidePerformanceFrame& frame, std::span<double> outputs,
                                                         std::span<float> scratch_inputs,
                                                         std::span<float> scratch_outputs,
                                                         const WideDispatchCheck* check = nullptr);
// The unchecked form with binary32 performance values (widened).
void precise_wide_dispatch(NodeStorage& storage, std::span<const double> inputs, const PerformanceFrame& frame,
                           std::span<double> outputs, std::span<float> scratch_inputs,
                           std::span<float> scratch_outputs);

// Copies a live state into its twin field by field; false when the two were
// not built alike (nothing copied).
bool copy_node_storage_checkpoint(NodeStorage& destination, const NodeStorage& source);

}  // namespace synth_core::modular
