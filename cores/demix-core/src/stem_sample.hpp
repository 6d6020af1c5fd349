// One stem value as a 16-bit sample: limited to [-1, 1], times 32,767,
// truncated toward zero; not-a-number is 0. So -32,768 never occurs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace demix_core {

inline std::int16_t stem_sample_from_float(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    const float scaled = std::clamp(std::clamp(x, -1.0f, 1.0f) * 32767.0f, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(scaled);
}

}  // namespace demix_core
