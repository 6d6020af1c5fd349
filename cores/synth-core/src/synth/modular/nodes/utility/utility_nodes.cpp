// The utility node ticks.
#include "utility_nodes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <variant>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Keeps the curve finite and within 0 to 8, with its expm1 cached beside it. The two fields must
// change together, because the Vca tick divides by the cached value.
void refresh_vca_curve(UtilityRuntime& state, float control) {
    if (!std::isfinite(control)) {
        // A non-finite control falls back to curve 0, the linear response.
        if (state.curve != 0.0f) {
            state.curve = 0.0f;
            state.curve_cache = 0.0;
        }
        return;
    }
    const float curve = std::clamp(control, 0.0f, 8.0f);
    // The exponential is computed again only when the bits of the clamped curve change, which
    // keeps a steady control cheap although this runs on each Vca tick.
    if (std::bit_cast<std::uint32_t>(curve) != std::bit_cast<std::uint32_t>(state.curve)) {
        state.curve = curve;
        state.curve_cache = curve == 0.0f ? 0.0 : std::expm1(static_cast<double>(curve));
    }
}

template <class T>
T math_value(MathOperation operation, std::span<const T> inputs) {
    const T a = inputs[0];
    switch (operation) {
        case MathOperation::Add:
            return a + inputs[1];
        case MathOperation::Subtract:
            return a - inputs[1];
        case MathOperation::Multiply:
            return a * inputs[1];
        case MathOperation::Minimum:
            // A NaN operand gives way to the other one, so the result is NaN only when both are.
            // std::min alone would depend on the order of its arguments.
            return std::isnan(a) ? inputs[1] : std::isnan(inputs[1]) ? a : std::min(a, inputs[1]);
        case MathOperation::Maximum:
            return std::isnan(a) ? inputs[1] : std::isnan(inputs[1]) ? a : std::max(a, inputs[1]);
        case MathOperation::Absolute:
            return std::abs(a);
        case MathOperation::Clamp: {
            // Taking the magnitude keeps the bounds in order: an input of -2 or 2 clamps to the
            // same range, -2 to 2. A NaN in the first operand passes through.
            const T bound = std::abs(inputs[1]);
            pcm_core::require(!std::isnan(bound), "clamp bounds out of order or NaN");
            return std::clamp(a, -bound, bound);
        }
    }
    // Reached only by an operation value that has no case above.
    return T(0);
}

// One tick in the outputs' precision T; binary32 controls (C = float) are
// widened to T before use.
template <class T, class C>
void utility_tick(UtilityRuntime& state, std::span<const T> inputs, std::span<const C> given,
                  std::span<const T, 8> performance, std::span<T> outputs) {
    const auto control = [&](std::size_t i) { return static_cast<T>(given[i]); };
    switch (state.kind) {
        case UtilityKind::Performance:
            pcm_core::require(outputs.size() >= 8, "performance outputs");
            std::copy(performance.begin(), performance.end(), outputs.begin());
            break;
        case UtilityKind::Mixer:
            outputs[0] = ((control(0) * inputs[0] + control(1) * inputs[1]) + control(2) * inputs[2]) +
                         control(3) * inputs[3];
            break;
        case UtilityKind::Vca: {
            // Must precede the gain, which reads both the curve and its cache. The control is
            // narrowed to binary32 here even when the tick runs in binary64.
            refresh_vca_curve(state, static_cast<float>(given[2]));
            const T level = inputs[1] + control(1);
            T gain = T(0);
            // A level that is NaN, infinite or not above 0 leaves the gain at 0, so an infinite
            // level silences the signal rather than opening it fully.
            if (std::isfinite(level) && level > T(0)) {
                if (level >= T(1)) {
                    gain = T(1);
                } else if (state.curve != 0.0f) {
                    // Rises from 0 at level 0 to 1 at level 1, joining the branches on both sides.
                    // With curve 2 and level 0.5 the gain is (e - 1) / (e^2 - 1), about 0.269. The
                    // divisor is not 0, since this branch needs a curve other than 0.
                    gain = static_cast<T>(std::expm1(static_cast<double>(level) * state.curve) / state.curve_cache);
                } else {
                    gain = level;
                }
            }
            outputs[0] = (inputs[0] * gain) * control(0);
            break;
        }
        case UtilityKind::Math:
            // The scale and offset apply to the finished result, after any clamping, so the output
            // of a Clamp can exceed its bound.
            outputs[0] = math_value<T>(state.operation, inputs) * control(0) + control(1);
            break;
        case UtilityKind::Constant:
            outputs[0] = control(0);
            break;
        case UtilityKind::Output:
            // Control 1 is an equal-power balance: at 0 both factors are 1, at 1 they are 0 and
            // about 1.414, and their squares add up to 2. It has to stay within -1 to 1, as the
            // root of a negative number is NaN.
            outputs[0] = (control(0) * inputs[0]) * std::sqrt(T(1) - control(1));
            outputs[1] = (control(0) * inputs[1]) * std::sqrt(T(1) + control(1));
            break;
    }
}

}  // namespace

std::optional<UtilityKind> utility_kind_of(const NodeKind& node_kind) {
    if (std::holds_alternative<kind::Performance>(node_kind)) return UtilityKind::Performance;
    if (std::holds_alternative<kind::Mixer>(node_kind)) return UtilityKind::Mixer;
    if (std::holds_alternative<kind::Vca>(node_kind)) return UtilityKind::Vca;
    if (std::holds_alternative<kind::Math>(node_kind)) return UtilityKind::Math;
    if (std::holds_alternative<kind::Constant>(node_kind)) return UtilityKind::Constant;
    if (std::holds_alternative<kind::Output>(node_kind)) return UtilityKind::Output;
    return std::nullopt;
}

UtilityRuntime make_utility_node(const NodeKind& node_kind, std::span<const float> controls) {
    const auto utility = utility_kind_of(node_kind);
    // The empty result of utility_kind_of covers the kinds handled elsewhere; reaching this point
    // with one of them is a programming error, not a refusal the caller can handle.
    if (!utility) {
        pcm_core::precondition_failed(
            "internal error: entered unreachable code: construction bound an ordinary utility node");
    }
    UtilityRuntime state;
    state.kind = *utility;
    // Fills the curve cache ahead of the first tick. Only the Vca reads the controls here, and it
    // needs at least three of them.
    if (state.kind == UtilityKind::Vca) {
        refresh_vca_curve(state, controls[2]);
    } else if (state.kind == UtilityKind::Math) {
        state.operation = std::get<kind::Math>(node_kind).operation;
    }
    return state;
}

void utility_node_tick(UtilityRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                       std::span<const float, 8> performance, std::span<float> outputs) {
    utility_tick<float, float>(state, inputs, controls, performance, outputs);
}

void utility_node_tick_wide(UtilityRuntime& state, std::span<const double> inputs, std::span<const double> controls,
                            std::span<const double, 8> performance, std::span<double> outputs) {
    utility_tick<double, double>(state, inputs, controls, performance, outputs);
}

// The audio inputs and outputs are binary64 while the controls stay binary32; the tick widens each
// control as it reads it.
void utility_node_tick_mixed(UtilityRuntime& state, std::span<const double> inputs, std::span<const float> controls,
                             std::span<const double, 8> performance, std::span<double> outputs) {
    utility_tick<double, float>(state, inputs, controls, performance, outputs);
}

}  // namespace synth_core::modular
