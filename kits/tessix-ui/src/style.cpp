/*
 * Provides the ready-made dark and light looks and a preset for scroll bars. Each palette function
 * sets the colour roles first and then calls default_widgets, which derives the fills, outlines
 * and text strokes of the widget states from them. A role changed afterwards therefore does not
 * reach the widget states unless they are set again.
 */
#include "tessix_ui/style.hpp"

namespace tessix_ui {

namespace {

// The toolkit's own widget states over a palette: flat fills from the
// palette's roles, 1-point outlines, 4-point corners (2 for plain frames),
// no shadows.
void default_widgets(Visuals& v) {
  const Stroke outline{1.0f, v.border};
  v.widgets.noninteractive = {v.background, v.surface, outline, {1.0f, v.text}, CornerRadius::same(2), 0.0f};
  v.widgets.inactive = {v.surface, v.surface, outline, {1.0f, v.text}, CornerRadius::same(4), 0.0f};
  v.widgets.hovered = {v.hover, v.hover, outline, {1.5f, v.text}, CornerRadius::same(4), 0.0f};
  v.widgets.active = {v.accent_tint, v.accent_tint, {1.0f, v.accent}, {1.5f, v.text}, CornerRadius::same(4), 0.0f};
  // A copy, so it has to follow the assignment of active; later edits to active do not carry over.
  v.widgets.open = v.widgets.active;
  v.window_corner_radius = CornerRadius::same(6);
  v.menu_corner_radius = CornerRadius::same(6);
  v.window_shadow = {};
  v.popup_shadow = {};
}

}  // namespace

Visuals Visuals::dark_visuals() {
  Visuals v;
  v.dark = true;
  v.background = Color32::from_hex(0x0E0F14);
  v.surface = Color32::from_hex(0x15171E);
  v.raised = Color32::from_hex(0x1D202A);
  v.text = Color32::from_hex(0xF4F5FA);
  v.text_muted = Color32::from_hex(0x9CA2B2);
  v.border = Color32::from_hex(0x2D313F);
  v.accent = Color32::from_hex(0x4F5DF0);
  v.accent_strong = Color32::from_hex(0x94A3FF);
  v.on_accent = Color32::from_hex(0xFFFFFF);
  v.accent_tint = Color32::from_hex(0x1D213B);
  v.hover = Color32::from_hex(0x262A36);
  v.danger = Color32::from_hex(0xFA786C);
  v.success = Color32::from_hex(0x34D399);
  v.warning = Color32::from_hex(0xFBBF24);
  // Black at alpha 140 of 255, about 55 percent; the light palette uses 90, about 35 percent.
  v.modal_backdrop = Color32{0, 0, 0, 140};
  // Must come last, because it reads the background, surface, border, text, hover and accent roles
  // set above.
  default_widgets(v);
  return v;
}

Visuals Visuals::light_visuals() {
  Visuals v;
  v.dark = false;
  v.background = Color32::from_hex(0xF8F9FC);
  v.surface = Color32::from_hex(0xF0F2F7);
  v.raised = Color32::from_hex(0xFFFFFF);
  v.text = Color32::from_hex(0x17191F);
  v.text_muted = Color32::from_hex(0x5C616E);
  v.border = Color32::from_hex(0xDFE3EC);
  v.accent = Color32::from_hex(0x4353FF);
  v.accent_strong = Color32::from_hex(0x3442D4);
  v.on_accent = Color32::from_hex(0xFFFFFF);
  v.accent_tint = Color32::from_hex(0xE2E5F8);
  v.hover = Color32::from_hex(0xE8EBF3);
  v.danger = Color32::from_hex(0xB91C1C);
  v.success = Color32::from_hex(0x0A7248);
  v.warning = Color32::from_hex(0xA44800);
  v.modal_backdrop = Color32{0, 0, 0, 90};
  default_widgets(v);
  return v;
}

// Overwrites the scroll bar fields listed here and leaves the rest of the spacing alone.
void Spacing::set_thin_floating_scroll_bars() {
  scroll_bar_width = 10.0f;
  scroll_handle_min_length = 12.0f;
  scroll_bar_inner_margin = 4.0f;
  scroll_bar_outer_margin = 0.0f;
  scroll_floating = true;
  scroll_floating_width = 2.0f;
  scroll_floating_allocated_width = 6.0f;
  scroll_dormant_background_opacity = 1.0f;
  scroll_active_background_opacity = 1.0f;
  // Opacity drops to 0.6 for the dragged state, for background and handle alike; the dormant and
  // active states stay fully opaque.
  scroll_dragged_background_opacity = 0.6f;
  scroll_dormant_handle_opacity = 1.0f;
  scroll_active_handle_opacity = 1.0f;
  scroll_dragged_handle_opacity = 0.6f;
}

// Takes everything from the default member values of Style, so changing those changes this look.
Style Style::dark() { return Style{}; }

Style Style::light() {
  Style s;
  // Only the visuals differ from dark(); the other settings keep the same defaults.
  s.visuals = Visuals::light_visuals();
  return s;
}

}  // namespace tessix_ui
