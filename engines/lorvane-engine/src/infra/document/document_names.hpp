// The value names of the enumerations as the project document stores them,
// indexed by the enumeration's value.
#pragma once

#include <array>
#include <string_view>

namespace lorvane_engine::detail {

inline constexpr std::array<std::string_view, 4> grid_names{"Eighth", "Sixteenth", "ThirtySecond", "Triplet"};
inline constexpr std::array<std::string_view, 2> hand_names{"Right", "Left"};
inline constexpr std::array<std::string_view, 3> patch_names{"Acoustic", "Electric", "Synth"};

}  // namespace lorvane_engine::detail
