// Drawing steps the kit's dialogs share: closed-rectangle tests, text
// placed as a widget, the close icon button, the divider and the row hover
// fill. Internal to the dialogs area. UI thread.
#pragma once

#include <optional>
#include <string_view>

#include "dialogs/inside_closed.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit::dialog_draw {

inline constexpr IconKind kCloseIcon = 76;

// The text as one line, or wrapped at `wrap` points, allocated in the ui.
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
