// The kit's progress bar: an optional caption row (label at the left, value
// text or percentage at the right) above a pill-shaped track, filled to a
// fraction that eases toward its target with a moving sheen, or, busy, a
// sweeping segment. Built each pass; drawing only, it senses nothing. UI
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct ProgressBar {
  std::optional<std::string_view> label;       // borrowed for the pass
  std::optional<std::string_view> value_text;  // replaces the percentage
  tessix_ui::Id id;
  float fraction = 0.0f;  // 0..1
  float height_points = 6.0f;  // of the track
  std::uint8_t tone = 1;  // 0 text_muted, 1 accent, 2 success, 3 warning, 4 danger
  bool indeterminate = false;
  bool show_percent = false;

  // The fraction clamped to 0..1; one that is not finite counts as 0.
  ProgressBar(std::string_view id_text, float fraction);

  // A finite height clamped to 3..14 points; any other leaves the record.
  ProgressBar& height(float h);
  ProgressBar& with_label(std::string_view text) { label = text; return *this; }
  ProgressBar& with_value_text(std::string_view text) { value_text = text; return *this; }
  ProgressBar& with_tone(std::uint8_t t) { tone = t; return *this; }
  ProgressBar& with_indeterminate(bool on) { indeterminate = on; return *this; }
  ProgressBar& with_show_percent(bool on) { show_percent = on; return *this; }

  // Paints the bar across the available width; the response of its group.
  tessix_ui::Response show(tessix_ui::Ui& ui) const;
};

}  // namespace tessix_kit
