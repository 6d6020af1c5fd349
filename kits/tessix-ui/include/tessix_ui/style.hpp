// The toolkit's look: colour roles, spacing, text styles and timings, with a
// dark and a light variant and the user's theme preference. Values; the
// context holds one for each variant (UI thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tessix_ui/geometry.hpp"
#include "tessix_ui/shapes.hpp"

namespace tessix_ui {

enum class ThemePreference : std::uint8_t { System, Light, Dark };

// A soft shadow under a frame: the frame's rectangle moved by the offset,
// grown by the spread and faded out over the blur width. A transparent
// colour paints nothing.
struct Shadow {
  Vec2 offset;
  float blur = 0.0f;
  float spread = 0.0f;
  Color32 color;
  friend bool operator==(const Shadow&, const Shadow&) = default;
};

// How a widget in one state is drawn: the fill of its body (check boxes,
// rails), the weaker fill of buttons, its outline, the stroke of its text
// and marks, its corners and how far it grows when painted.
struct WidgetVisuals {
  Color32 bg_fill;
  Color32 weak_bg_fill;
  Stroke bg_stroke;
  Stroke fg_stroke;
  CornerRadius corner_radius;
  float expansion = 0.0f;
  friend bool operator==(const WidgetVisuals&, const WidgetVisuals&) = default;
};

// The widget states: not interactive, resting, hovered, pressed (active)
// and open (a popup's button while it shows).
struct WidgetStates {
  WidgetVisuals noninteractive;
  WidgetVisuals inactive;
  WidgetVisuals hovered;
  WidgetVisuals active;
  WidgetVisuals open;
  friend bool operator==(const WidgetStates&, const WidgetStates&) = default;
};

// The colour roles; the base palettes are the kit's dark and light ones.
struct Visuals {
  bool dark = true;
  Color32 background;     // panel fill
  Color32 surface;        // faint background, resting widgets
  Color32 raised;         // windows, popups, text-field background
  Color32 text;
  Color32 text_muted;
  Color32 border;         // window strokes, separators, outlines
  Color32 accent;         // selection fill, pressed and open outlines
  Color32 accent_strong;  // links, caret, hovered foreground
  Color32 on_accent;      // text on an accent fill
  Color32 accent_tint;    // pressed and open fill
  Color32 hover;          // hover fill
  Color32 danger;
  Color32 success;
  Color32 warning;
  // Drawn over everything below an open modal.
  Color32 modal_backdrop;
  WidgetStates widgets;
  CornerRadius window_corner_radius;  // windows and modal frames
  CornerRadius menu_corner_radius;    // popups, menus and tooltips
  Shadow window_shadow;
  Shadow popup_shadow;

  static Visuals dark_visuals();
  static Visuals light_visuals();
  friend bool operator==(const Visuals&, const Visuals&) = default;
};

enum class TextStyle : std::uint8_t { Small, Body, Button, Heading, Monospace };

// A family name of the font system and a size in points.
struct FontSelection {
  std::string family = "proportional";
  float size = 13.0f;
  friend bool operator==(const FontSelection&, const FontSelection&) = default;
};

struct Spacing {
  Vec2 item_spacing{8.0f, 4.0f};
  Vec2 button_padding{6.0f, 3.0f};
  Vec2 window_margin{8.0f, 8.0f};
  float indent = 18.0f;
  float interact_height = 20.0f;
  // Scroll bars. A floating bar lies over the content's edge: at rest
  // (dormant: the pointer neither over the bar's area nor dragging it) it is
  // drawn `scroll_floating_width` thin against the area's edge and widens to
  // `scroll_bar_width` while hovered or dragged; the content gives up
  // `scroll_floating_allocated_width` on that side, and only while it has
  // something to scroll there. A bar that does not float always has its
  // full width and a column of its own: inner margin, bar and outer margin.
  float scroll_bar_width = 8.0f;
  float scroll_handle_min_length = 16.0f;
  float scroll_bar_inner_margin = 0.0f;  // between the content and the bar
  float scroll_bar_outer_margin = 0.0f;  // between the bar and the area's edge
  bool scroll_floating = true;
  float scroll_floating_width = 8.0f;
  float scroll_floating_allocated_width = 0.0f;
  // Opacity (0..1) of the bar's background and of its handle while dormant,
  // while hovered (active) and while dragged. The toolkit paints no
  // background by default.
  float scroll_dormant_background_opacity = 0.0f;
  float scroll_active_background_opacity = 0.0f;
  float scroll_dragged_background_opacity = 0.0f;
  float scroll_dormant_handle_opacity = 1.0f;
  float scroll_active_handle_opacity = 1.0f;
  float scroll_dragged_handle_opacity = 1.0f;
  // The thin floating preset: bar 10 wide, handle at least 12 long, inner
  // margin 4, outer margin 0, 2 thin at rest, 6 taken from the content;
  // background and handle opaque at rest and hovered, at 60% while dragged.
  void set_thin_floating_scroll_bars();
  float tooltip_width = 320.0f;
  // Check boxes and radio buttons: the box, the mark inside it and the gap
  // to the label.
  float icon_width = 14.0f;
  float icon_width_inner = 8.0f;
  float icon_spacing = 4.0f;
  friend bool operator==(const Spacing&, const Spacing&) = default;
};

// How glyph coverage becomes alpha (alpha = coverage ^ (1 / gamma)) and
// whether outlines are hinted.
struct TextRendering {
  float coverage_gamma = 1.0f;
  bool hinting = true;
  friend bool operator==(const TextRendering&, const TextRendering&) = default;
};

struct Style {
  Visuals visuals = Visuals::dark_visuals();
  Spacing spacing;
  TextRendering text_rendering;
  // When set, every text of the toolkit's own widgets uses this font in
  // place of its text style's.
  std::optional<FontSelection> override_font;
  FontSelection text_styles[5] = {{"proportional", 10.0f}, {"proportional", 13.0f}, {"proportional", 13.0f},
                                  {"proportional", 18.0f}, {"monospace", 12.0f}};
  // Seconds a pointer rests on a widget before its tooltip shows.
  double tooltip_delay = 0.5;
  // Longest and shortest time of an animated scroll, and its speed in points
  // a second between them; a longest time of 0 scrolls at once.
  double scroll_animation_max = 0.3;
  double scroll_animation_min = 0.1;
  float scroll_animation_speed = 1000.0f;
  // Wheel scroll points per point of delta.
  float wheel_scale = 1.0f;
  // Seconds of the toolkit's short state animations (0: none).
  float animation_time = 1.0f / 12.0f;

  const FontSelection& text_style(TextStyle s) const { return text_styles[static_cast<int>(s)]; }
  // The font a toolkit widget uses for a text style: the override when set.
  const FontSelection& widget_font(TextStyle s) const { return override_font ? *override_font : text_style(s); }
  static Style dark();
  static Style light();
  friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace tessix_ui
