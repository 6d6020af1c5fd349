// Small records that kit dialogs and widgets keep in the toolkit's memory
// (keys in keys.hpp). Values, copied whole.
#pragma once

#include <cstdint>

namespace tessix_kit {

// The shortcuts dialog's category: present 1 with the chosen index, or
// present 0 for all categories.
struct CategoryChoice {
  std::uint64_t present = 0;
  std::uint64_t index = 0;
  friend constexpr bool operator==(CategoryChoice, CategoryChoice) = default;
};

// A split pane's drag: the pointer coordinate along the split axis and the
// pane's size (points) when the drag began.
struct SplitDrag {
  float pointer_start = 0.0f;
  float size_start = 0.0f;
  friend constexpr bool operator==(SplitDrag, SplitDrag) = default;
};

// The pending small result of a dialog held across a discarded pass (one of
// six kinds), and the value that means nothing is held.
inline constexpr std::uint8_t kNoSmallResult = 6;

}  // namespace tessix_kit
