// Confidences and scores limited to 0..1; NaN gives 0.
#pragma once

#include <algorithm>
#include <cmath>

namespace bpm_core::detail {

inline float clamp01(float x) { return std::isnan(x) ? 0.0f : std::clamp(x, 0.0f, 1.0f); }

}  // namespace bpm_core::detail
