// The settings of one of the application's modal dialogs, built by the
// caller every frame.
#pragma once

#include <cmath>
#include <optional>
#include <string>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_ui/id.hpp"

namespace tessix_kit {

// The footer height a modal assumes until it has measured its footer.
inline constexpr float kModalFooterAssumed = 54.0f;

struct ModalSpec {
  bool has_max_height = false;
  float max_height = 0.0f;
  tessix_ui::Id id;
  std::string title;
  std::string close_label = "Close";
  std::optional<std::string> subtitle;
  float width_points = 480.0f;
  IconKind header_icon = 0;
  std::uint8_t header_tone = 5;  // 5: no icon tile
  bool show_close = true;
  bool close_on_backdrop = true;
  bool close_on_escape = true;
  bool present_at_once = false;

  // A finite width replaces the width, raised to at least 200; any other
  // leaves the record as it was.
  ModalSpec& width(float w) {
    if (std::isfinite(w)) width_points = std::fmax(w, 200.0f);
    return *this;
  }
};

}  // namespace tessix_kit
