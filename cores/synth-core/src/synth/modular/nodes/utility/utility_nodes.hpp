// The utility nodes: Performance, Mixer, Vca, Math, Constant and Output,
// with the state the Vca and Math keep.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "synth_core/modular_parameters.hpp"

namespace synth_core::modular {

enum class UtilityKind : std::uint8_t { Performance = 0, Mixer = 1, Vca = 2, Math = 3, Constant = 4, Output = 5 };

struct UtilityRuntime {
    UtilityKind kind = UtilityKind::Constant;
    MathOperation operation = MathOperation::Add;
    float curve = 0.0f;         // the Vca's response curve
    double curve_cache = 0.0;   // expm1(curve)
};

// The utility kind of a node kind; none for the others.
std::optional<UtilityKind> utility_kind_of(const NodeKind& node_kind);

// Stops the program for a kind that is no utility node.
UtilityRuntime make_utility_node(const NodeKind& node_kind, std::span<const float> controls);

// One frame; `performance` holds the eight performance values.
void utility_node_tick(UtilityRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                       std::span<const float, 8> performance, std::span<float> outputs);
// The same expressions in binary64 on the wide path, with binary64
// controls (wide) or binary32 ones widened (mixed); the Vca curve stays a
// binary32 value.
void utility_node_tick_wide(UtilityRuntime& state, std::span<const double> inputs, std::span<const double> controls,
                            std::span<const double, 8> performance, std::span<double> outputs);
void utility_node_tick_mixed(UtilityRuntime& state, std::span<const double> inputs, std::span<const float> controls,
                             std::span<const double, 8> performance, std::span<double> outputs);

}  // namespace synth_core::modular
