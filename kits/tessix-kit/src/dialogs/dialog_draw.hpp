// Drawing steps the kit's dialogs share: closed-rectangle tests, text
// placed as a widget, the close icon button, the divider and the row hover
// fill. Internal to the dialogs area. UI thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "dialogs/inside_closed.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit::dialog_draw {

inline constexpr IconKind kCloseIcon = 76;

// The UI clock; negative or non-finite readings count as 0.
inline double clock_now(const tessix_ui::Context& ctx) {
  const double now = animation_clock(ctx);
  return std::isfinite(now) && now > 0.0 ? now : 0.0;
}

// 1 - (1 - t)^3 over t clamped to 0..1.
inline float ease_out_cubic(double t) {
  const double u = 1.0 - std::clamp(t, 0.0, 1.0);
  return static_cast<float>(1.0 - u * u * u);
}

// The text as one line, or wrapped at `wrap` points, allocated in the ui;
// a label for assistive technology.
tessix_ui::Response text(tessix_ui::Ui& ui, std::string_view text, const tessix_ui::FontId& font,
                         tessix_ui::Color32 color, std::optional<float> wrap = std::nullopt);

// The kit's close icon button (IconKind 76, labelled) centred in `area`,
// or at the ui's cursor when no area is given; true when clicked.
bool close_button(tessix_ui::Ui& ui, std::string_view label, std::optional<tessix_ui::Rect> area = std::nullopt);

// A full-width strip 1 point high in the colour.
void divider(tessix_ui::Ui& ui, tessix_ui::Color32 color);

// A 1-point line from 12 points inside the left edge to 12 inside the right.
void inset_divider(tessix_ui::Ui& ui, tessix_ui::Color32 color);

}  // namespace tessix_kit::dialog_draw
