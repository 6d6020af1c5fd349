// The kit's painting vocabulary: thin wrappers over the toolkit's painter
// that fix the kit's conventions, the composed painters behind every
// surface (elevation shadows, focus halo, top highlight, vertical gradient,
// file-drop overlay), colour helpers, the slider value text, tone tiles and
// the window-move request. Stateless; UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/style.hpp"
#include "tessix_ui/text/font_data.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// Painter wrappers: one shape each.
void paint_rect_filled(const tessix_ui::Painter& p, tessix_ui::Rect rect, std::uint8_t radius, tessix_ui::Color32 fill);
void paint_rect_stroke(const tessix_ui::Painter& p, tessix_ui::Rect rect, std::uint8_t radius, tessix_ui::Stroke stroke,
                       tessix_ui::StrokeKind kind);
void paint_rect_stroke_corners(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                               tessix_ui::Stroke stroke, tessix_ui::StrokeKind kind);
void paint_circle_filled(const tessix_ui::Painter& p, tessix_ui::Vec2 center, float radius, tessix_ui::Color32 fill);
void paint_circle_stroke(const tessix_ui::Painter& p, tessix_ui::Vec2 center, float radius, tessix_ui::Stroke stroke);
void paint_hline(const tessix_ui::Painter& p, float x_from, float x_to, float y, tessix_ui::Stroke stroke);
// A kit surface: the rectangle filled with the colour, nothing when the
// colour is transparent.
void paint_surface(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                   tessix_ui::Color32 fill);
// A 1-point outline just inside the rectangle's edge, no fill.
void paint_inner_stroke(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                        tessix_ui::Color32 color);
// A radius in points as the toolkit's corner radii: rounded and clamped to
// 0..255 on all four corners; a radius that is not a number gives 0.
[[nodiscard]] tessix_ui::CornerRadius corner_radius_for(float radius);
void paint_vline(const tessix_ui::Painter& p, float x, float y_from, float y_to, tessix_ui::Stroke stroke);

// Which point of a rectangle is placed: left/centre/right by top/centre/bottom.
struct Anchor2 {
  tessix_ui::Align x = tessix_ui::Align::Min;
  tessix_ui::Align y = tessix_ui::Align::Min;
  static constexpr Anchor2 left_top() { return {}; }
  static constexpr Anchor2 center_center() { return {tessix_ui::Align::Center, tessix_ui::Align::Center}; }
  static constexpr Anchor2 right_center() { return {tessix_ui::Align::Max, tessix_ui::Align::Center}; }
  static constexpr Anchor2 left_center() { return {tessix_ui::Align::Min, tessix_ui::Align::Center}; }
};
// The rectangle of the size whose anchor point lies at the position.
tessix_ui::Rect anchor_rect(tessix_ui::Vec2 pos, Anchor2 anchor, tessix_ui::Vec2 size);
// Lays the text out as one line, places it by the anchor and paints it; an
// empty text paints nothing but still returns its (zero-size) rectangle.
tessix_ui::Rect paint_text_at(const tessix_ui::Painter& p, tessix_ui::Vec2 pos, Anchor2 anchor, std::string_view text,
                              const tessix_ui::FontId& font, tessix_ui::Color32 color);
template <class T>
tessix_ui::Rect paint_display_text(const tessix_ui::Painter& p, tessix_ui::Vec2 pos, Anchor2 anchor, const T& value,
                                   const tessix_ui::FontId& font, tessix_ui::Color32 color) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return paint_text_at(p, pos, anchor, std::string_view(value), font, color);
  } else {
    return paint_text_at(p, pos, anchor, std::to_string(value), font, color);
  }
}

struct Shadow {
  tessix_ui::Color32 color;
  std::int8_t offset_x = 0;
  std::int8_t offset_y = 0;
  std::uint8_t blur = 0;
  std::uint8_t spread = 0;
  friend constexpr bool operator==(const Shadow&, const Shadow&) = default;
};
// Black shadows of the three elevation levels (0 controls, 1, 2 floating
// pills and panels); a level above 2 reads as 2.
Shadow elevation_shadow(bool dark, int level);
// The rectangle moved by the offset, grown by the spread and blurred; nothing
// for a rect at most 1 point wide or high, or a transparent colour.
void paint_shadow(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius, const Shadow& shadow);
// The keyboard-focus marking of boxed fields: a faint 3-point halo outside
// and a 1.5-point ring inside.
void paint_focus_halo(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                      tessix_ui::Color32 color);
// A 1-point light line just inside the top edge, clear of the corners.
void paint_inset_highlight(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                           tessix_ui::Color32 color);
// A rounded rectangle filled top to bottom with a smooth two-colour blend,
// as one mesh of rows that follow the corners.
void paint_vertical_gradient(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius,
                             tessix_ui::Color32 top, tessix_ui::Color32 bottom);
// How far a rounded side is pulled in at a height: dt and db are the
// distances from the top and the bottom, rt and rb the corner radii there.
float corner_inset(float dt, float db, float rt, float rb);
// The panel shown while files are dragged over the window, with the label
// in a pill when it is not empty.
void paint_drop_overlay(const tessix_ui::Painter& p, tessix_ui::Rect rect, tessix_ui::CornerRadius radius, bool dark,
                        tessix_ui::Color32 accent, std::string_view label);

// The colour's red, green and blue moved toward black or white by t (not
// clamped); its alpha kept as straight alpha; alpha 0 is transparent.
tessix_ui::Color32 shade_color(tessix_ui::Color32 color, bool toward_black, float t);
// (fill, outline) of a surface whose fill and outline are the same.
std::pair<tessix_ui::Color32, tessix_ui::Color32> color_pair(tessix_ui::Color32 color);

// A slider's value text: "+" for an explicit plus above 0.0005, the value
// with exactly `decimals` digits (at most 65,535), " unit" when there is a
// unit. A custom formatter's text is returned as it is.
std::string format_number(double value, std::uint32_t decimals, std::string_view unit, bool explicit_plus,
                          const std::function<std::string(double)>& custom = {});

// Tone tiles (tone 0 neutral, 1 accent, 2 success, 3 warning, 4 danger),
// allocated without interaction; both return the tile's rectangle.
tessix_ui::Rect icon_tile(tessix_ui::Ui& ui, const KitTheme& theme, std::uint8_t tone, IconKind icon);
using TileEmblem = std::variant<IconKind, std::function<void(const tessix_ui::Painter&, tessix_ui::Rect)>>;
tessix_ui::Rect tone_tile(tessix_ui::Ui& ui, const KitTheme& theme, const TileEmblem& emblem,
                          std::uint8_t tone, bool busy, float size, float phase);

// Asks the window shell to start an interactive move of the window.
void start_window_drag(const tessix_ui::Context& ctx);

}  // namespace tessix_kit
