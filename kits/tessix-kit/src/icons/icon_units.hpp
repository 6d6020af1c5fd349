// Constants the icon drawings share: pi in float, and the width of the
// regular line in grid units.
#pragma once

#include <numbers>

namespace tessix_kit::icon_units {

inline constexpr float kPi = std::numbers::pi_v<float>;
inline constexpr float kLine = 1.42f;

}  // namespace tessix_kit::icon_units
