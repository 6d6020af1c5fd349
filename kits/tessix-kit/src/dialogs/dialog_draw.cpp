/*
 * Shared drawing steps for dialogs, built on the kit's text layout, icon button and painter
 * helpers. Text and dividers reserve their space in the ui first and paint into the rectangle they
 * get back, so the layout advances even where nothing is visible.
 */
#include "dialogs/dialog_draw.hpp"

#include <algorithm>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/text/text.hpp"

namespace tessix_kit::dialog_draw {

using tessix_ui::Rect;
using tessix_ui::Ui;

tessix_ui::Response text(Ui& ui, std::string_view s, const tessix_ui::FontId& font, tessix_ui::Color32 color,
                         std::optional<float> wrap) {
  tessix_ui::GalleyRef g;
  if (wrap) {
    // Wrapping needs the context's fonts; without them the text falls back to one line. The width
    // is kept at 1 point or more.
    const auto fonts = ui.ctx().fonts();
    g = fonts ? layout_text_wrapped(*fonts, s, font, std::max(*wrap, 1.0f)) : layout_text(ui.painter(), s, font);
  } else {
    g = layout_text(ui.painter(), s, font);
  }
  const tessix_ui::Response r = ui.allocate_exact_size({g->width, g->height}, tessix_ui::Sense::hover());
  if (ui.is_rect_visible(r.rect)) paint_galley(ui.painter(), g, color, r.rect.min.x, r.rect.min.y);
  // The label callback owns a copy of the text, since the view may not outlive this call.
  describe_response(r, [t = std::string(s)] { return static_text_widget_info(t); });
  return r;
}

bool close_button(Ui& ui, std::string_view label, std::optional<Rect> area) {
  IconButton button;
  button.tooltip = label;
  button.icon = kCloseIcon;
  button.size = 2;
  if (!area) return button.show(ui).clicked;
  Ui holder = ui.child_ui(Rect::from_center_size(area->center(), {28.0f, 28.0f}), tessix_ui::Layout::vertical());
  return button.show(holder).clicked;
}

void divider(Ui& ui, tessix_ui::Color32 color) {
  const Rect r = ui.allocate_exact_size({std::max(ui.available_size().x, 1.0f), 1.0f}, tessix_ui::Sense::hover()).rect;
  ui.painter().rect_filled(r, tessix_ui::CornerRadius{}, color);
}

void inset_divider(Ui& ui, tessix_ui::Color32 color) {
  const Rect r = ui.allocate_exact_size({std::max(ui.available_size().x, 1.0f), 1.0f}, tessix_ui::Sense::hover()).rect;
  // The centre of the 1-point strip: for a strip from y 100 to 101 the stroke runs at 100.5 and
  // fills it exactly.
  paint_hline(ui.painter(), r.min.x + 12.0f, r.max.x - 12.0f, r.center().y, {1.0f, color});
}

}  // namespace tessix_kit::dialog_draw
