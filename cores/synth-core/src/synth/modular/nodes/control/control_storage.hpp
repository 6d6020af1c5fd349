// The control storage's precise parts: the correct rounding of a value kept
// scaled by 2^512, the double-double smoother step, the control setter and
// the per-frame refresh of a node's controls around its modulation.
#pragma once

#include <cstdint>
#include <span>

#include "synth/modular/nodes/state/runtime_states.hpp"

namespace synth_core::modular {

inline constexpr double dd_smoother_scale = 0x1p512;
// The largest magnitude a double-double smoother takes (the binary32 maximum).
inline constexpr double dd_smoother_limit = 3.4028234663852886e38;

// How an exact tie of `dd_round_scaled` is broken.
enum class TieRule : std::uint8_t { Even = 0, Up = 1, Down = 2 };

// (high + low) x 2^-512 rounded once to binary64: high x 2^-512 when
// |high| exceeds 2^-510, else the pair rounded to the nearest multiple of
// 2^-1074 (the subnormal grid), a tie broken by `tie`.
double dd_round_scaled(double high, double low, TieRule tie = TieRule::Even);

// One step of a double-double smoother row; the new value, unscaled.
double double_double_smoother_step(DoubleDoubleSmootherRow& row);
// The row's current value, unscaled.
double double_double_current(const DoubleDoubleSmootherRow& row);

// A new target for smoother `index`: a non-finite value (and, for a
// double-double row, one beyond the binary32 maximum) is ignored; otherwise
// the smoother becomes active. False when the value was ignored.
bool set_control_target(NodeControlStorage& controls, std::size_t index, double value);

// Takes the last frame's modulation off, advances the active smoothers and
// puts this frame's modulation on (binary64 signals); true when the
// parameter values may have changed.
bool refresh_node_controls(NodeControlStorage& controls, const ModulationPlan& plan,
                           std::span<const double> signals);

}  // namespace synth_core::modular
