// Small value laws the models share.
#pragma once

#include <algorithm>
#include <cmath>

namespace synth_core {

// A control from outside: not finite takes the fallback, then the clamp.
inline float finite_clamped(float value, float fallback, float low, float high) {
    return std::clamp(std::isfinite(value) ? value : fallback, low, high);
}

// The pick attack's curve over r in 0..1.
inline float smoothstep(float r) { return (3.0f - 2.0f * r) * r * r; }

}  // namespace synth_core
