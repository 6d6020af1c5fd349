// The window's status bar: a 29-point strip along the bottom edge with the
// status message at the left, in a toned pill with its icon unless neutral,
// and a line of secondary information at the right that never takes more
// than half the strip. Filled by the caller each pass; no state. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

inline constexpr float kStatusBarHeight = 29.0f;

// Texts are borrowed for the pass.
struct StatusBar {
  std::string_view message;
  std::optional<std::string_view> detail;  // shown only in the tooltip
  std::uint8_t tone = 0;                   // 0 neutral, 1 accent, 2 success, 3 warning, 4 danger
  std::optional<std::string_view> info_text;
  std::span<const std::string_view> info_segments;  // joined with " · " without an info text
  tessix_ui::Id id = tessix_ui::Id::from_str("status-bar");
  bool rounded = false;  // bottom corners, unless maximized or fullscreen

  // The right side's text.
  [[nodiscard]] std::string info() const;
};

// The right side's share of a strip: its width, at most half the strip,
// and the gap before it.
struct StatusInfoSpan {
  float width = 0.0f;
  float gap = 0.0f;
};
[[nodiscard]] StatusInfoSpan status_info_span(float strip_width, float text_width);

// The bar as the bottom 29 points of the region's available space: the
// surface fill, margins 14 and 12, the top line; the panel's response.
tessix_ui::Response status_bar_frame(const StatusBar& bar, tessix_ui::Ui& ui);
// The contents over the region's available width; the strip's response.
tessix_ui::Response status_bar(const StatusBar& bar, tessix_ui::Ui& ui, const KitTheme& theme);

}  // namespace tessix_kit
