/*
 * Draws the window chrome the kit paints for itself and turns pointer input on it into window
 * commands. The builder asks for a transparent window without a frame, and the buttons, hairline
 * and edge resizing take over what a window manager's frame would offer. These work from the
 * context of the current frame and keep no state here. Minimizing, zooming and resizing leave as
 * commands or through a hook, while a click on close is just returned for the caller to act on.
 * Hairline and resize zones are switched off while the window is maximized or fullscreen.
 */
#include "tessix_kit/window/window.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/layers.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::Rect;
using tessix_ui::ResizeDirection;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

// Distance between neighbouring button centres. With a radius of 6.5 the circles are 13 wide,
// which leaves 8 points between them.
constexpr float kStep = 21.0f;
constexpr float kRadius = 6.5f;

// Scales the colour channels by 0.8 and sets alpha to 204, which is 0.8 x 255, so an opaque fill
// stays correctly premultiplied: 255 becomes 204 and 85 becomes 68. The alpha of the input is not
// read, so pass opaque colours.
Color32 pressed_color(Color32 c) {
  const auto dim = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v * 0.8)); };
  return Color32{dim(c.r), dim(c.g), dim(c.b), 204};
}

// Offsets are relative to the button centre and stay within 2.65 of it on either axis, well inside
// the circle. The maximized flag matters for Zoom alone.
void paint_glyph(const tessix_ui::Painter& p, Vec2 c, WindowControlKind kind, bool maximized) {
  const Color32 ink = Color32::from_rgba_unmultiplied(0, 0, 0, 145);
  switch (kind) {
    case WindowControlKind::Close:
      p.line_segment(c + Vec2{-2.25f, -2.25f}, c + Vec2{2.25f, 2.25f}, Stroke{1.1f, ink});
      p.line_segment(c + Vec2{-2.25f, 2.25f}, c + Vec2{2.25f, -2.25f}, Stroke{1.1f, ink});
      break;
    case WindowControlKind::Minimize:
      p.line_segment(c + Vec2{-2.65f, 0.0f}, c + Vec2{2.65f, 0.0f}, Stroke{1.2f, ink});
      break;
    case WindowControlKind::Zoom: {
      using Tri = std::array<Vec2, 3>;
      // Two right triangles mirrored through the centre. Normally their right angles are the outer
      // corners at -2.45 and 2.45, so they point outwards; when maximized the right angles sit at
      // -0.55 and 0.55 and they point inwards.
      const std::array<Tri, 2> tris =
          maximized ? std::array<Tri, 2>{Tri{Vec2{-0.55f, -2.45f}, {-0.55f, -0.55f}, {-2.45f, -0.55f}},
                                         Tri{Vec2{0.55f, 2.45f}, {0.55f, 0.55f}, {2.45f, 0.55f}}}
                    : std::array<Tri, 2>{Tri{Vec2{-2.45f, -0.55f}, {-2.45f, -2.45f}, {-0.55f, -2.45f}},
                                         Tri{Vec2{2.45f, 0.55f}, {2.45f, 2.45f}, {0.55f, 2.45f}}};
      for (const Tri& t : tris) p.path({c + t[0], c + t[1], c + t[2]}, true, ink, Stroke{});
      break;
    }
  }
}

}  // namespace

// The initialisers are positional, so their order has to follow the fields of WindowControlTitles.
WindowControlTitles window_control_titles(UiLanguage language) {
  return {std::string(kit_catalog_lookup(language, "window.close")),
          std::string(kit_catalog_lookup(language, "window.minimize")),
          std::string(kit_catalog_lookup(language, "window.maximize")),
          std::string(kit_catalog_lookup(language, "window.restore"))};
}

// The theme is rebuilt from the context's style on each call, so the colours follow a theme
// applied earlier in the frame.
WindowControlStyle window_control_style(const Context& ctx) {
  const KitTheme t = theme_from_style(ctx.style());
  return {t.background, t.text, t.text_muted, t.accent, t.border};
}

// Returns true in the frame where close was clicked. The maximized argument picks the glyph, the
// tooltip and the direction of the zoom command, so it has to match the real window state or the
// zoom button asks for the state the window already has.
bool window_control_buttons(tessix_ui::Ui& ui, const WindowControlStyle& style, bool maximized, bool tinted,
                            const WindowControlTitles& titles) {
  // The strip senses hovering but no clicks, which leaves those to the buttons laid over it.
  const tessix_ui::Response strip = ui.allocate_exact_size({kWindowControlsWidth, 26.0f}, tessix_ui::Sense::hover());
  const Context& ctx = ui.ctx();
  const float cy = strip.rect.center().y;
  constexpr WindowControlKind kOrder[3] = {WindowControlKind::Minimize, WindowControlKind::Zoom,
                                           WindowControlKind::Close};
  bool close = false;
  for (int i = 0; i < 3; ++i) {
    const WindowControlKind kind = kOrder[i];
    // The first circle touches the strip's left edge: the centres lie at 6.5, 27.5 and 48.5 from
    // it.
    const Vec2 centre{strip.rect.min.x + kStep * static_cast<float>(i) + kRadius, cy};
    // Built from the kind and not from the slot or the parent ui, so a button keeps its id when
    // the order or the layout changes. Two strips in one context would share these ids.
    const tessix_ui::Id id = tessix_ui::kNoId.with("quillfen-window-control", static_cast<std::uint64_t>(kind));
    // The hit area is wider than the 13-point circle, and at a step of 21 it still leaves 1 point
    // between neighbours.
    const tessix_ui::Response r =
        ui.interact(Rect::from_center_size(centre, {20.0f, 26.0f}), id, tessix_ui::Sense::click_only());
    const std::string& title = kind == WindowControlKind::Close      ? titles.close
                               : kind == WindowControlKind::Minimize ? titles.minimize
                               : maximized                           ? titles.restore
                                                                     : titles.maximize;
    r.on_hover_text(title);
    // Captured by value, so the callback does not depend on how long the caller's titles live.
    ctx.describe_widget(id, r.layer, r.rect, [title] { return window_control_widget_info(title); });

    static constexpr std::uint32_t kTints[3] = {0xFF5F57, 0xFEBC2E, 0x28C840};
    // Indexed by the enum value, not by the slot i, so reordering the buttons does not swap their
    // colours.
    Color32 fill = tinted ? Color32::from_hex(kTints[static_cast<int>(kind)]) : Color32::from_hex(0x55555C);
    if (r.pointer_down_on) fill = pressed_color(fill);
    const tessix_ui::Painter& p = ui.painter();
    p.circle_filled(centre, kRadius, fill);
    p.circle_stroke(centre, kRadius, Stroke{0.75f, Color32::from_rgba_unmultiplied(0, 0, 0, tinted ? 36 : 24)});
    if (r.has_focus) p.circle_stroke(centre, 5.5f, Stroke{1.5f, style.accent});
    // Hovering the strip shows the three glyphs together. r.hovered adds the part of the first hit
    // area that starts 3.5 points left of the strip (6.5 - 10).
    if (strip.contains_pointer || r.hovered || r.has_focus) paint_glyph(p, centre, kind, maximized);

    if (!r.clicked) continue;
    switch (kind) {
      case WindowControlKind::Minimize: ctx.send_command(tessix_ui::command::Minimize{}); break;
      // Names the wanted state instead of toggling.
      case WindowControlKind::Zoom: ctx.send_command(tessix_ui::command::SetMaximized{!maximized}); break;
      case WindowControlKind::Close: close = true; break;
    }
  }
  return close;
}

void paint_root_hairline(const Context& ctx) {
  const WindowState w = viewport_window_state(ctx);
  if (w.maximized || w.fullscreen) return;
  const tessix_ui::LayerId layer{tessix_ui::Order::Foreground, tessix_ui::Id::from_str("quillfen-root-hairline")};
  const Rect screen = ctx.screen_rect();
  const tessix_ui::Painter p(ctx, layer, screen);
  // Shrinking by half a point and stroking inside keeps the line within the painter's clip, which
  // is the same screen rect.
  p.rect_stroke(screen.shrink(0.5f), tessix_ui::CornerRadius::same(10),
                Stroke{1.0f, Color32::from_rgba_unmultiplied(255, 255, 255, 26)}, tessix_ui::StrokeKind::Inside);
}

// Corners are tested first because their 12-point squares overlap the 7-point edge strips: with a
// rect starting at the origin, (5, 10) is NW while (5, 100) is W. Positions outside the rect also
// match, since the tests have no outer bound. Where zones overlap in a tiny rect, the earlier test
// wins.
std::optional<ResizeDirection> window_resize_zone(Rect s, Vec2 pos) {
  const float x = pos.x;
  const float y = pos.y;
  if (x <= s.min.x + 12 && y <= s.min.y + 12) return ResizeDirection::NW;
  if (x <= s.min.x + 12 && y >= s.max.y - 12) return ResizeDirection::SW;
  if (x >= s.max.x - 12 && y <= s.min.y + 12) return ResizeDirection::NE;
  if (x >= s.max.x - 12 && y >= s.max.y - 12) return ResizeDirection::SE;
  if (x <= s.min.x + 7) return ResizeDirection::W;
  if (x >= s.max.x - 7) return ResizeDirection::E;
  if (y <= s.min.y + 7) return ResizeDirection::N;
  if (y >= s.max.y - 7) return ResizeDirection::S;
  return std::nullopt;
}

// Meant to run per frame: it sets the cursor while the pointer is in a zone and starts the resize
// in the frame of the press. The hook may be null; if given, it gets the start instead of the
// command.
void window_edge_resize(const Context& ctx, ResizeHook* hook) {
  const ViewportReading v = viewport_info(ctx);
  // The pointer position is optional, and this check is what allows the dereference below.
  if (v.maximized || v.fullscreen || !v.pointer) return;
  const std::optional<ResizeDirection> zone = window_resize_zone(ctx.screen_rect(), *v.pointer);
  if (!zone) return;
  using tessix_ui::CursorIcon;
  switch (*zone) {
    case ResizeDirection::NW:
    case ResizeDirection::SE: ctx.set_cursor_icon(CursorIcon::ResizeNwSe); break;
    case ResizeDirection::NE:
    case ResizeDirection::SW: ctx.set_cursor_icon(CursorIcon::ResizeNeSw); break;
    case ResizeDirection::E:
    case ResizeDirection::W: ctx.set_cursor_icon(CursorIcon::ResizeHorizontal); break;
    case ResizeDirection::N:
    case ResizeDirection::S: ctx.set_cursor_icon(CursorIcon::ResizeVertical); break;
  }
  if (!v.primary_pressed) return;
  // Cleared before the resize starts, so a widget under the same press does not go on being
  // dragged.
  ctx.write([](tessix_ui::ContextState& s) { s.dragged = tessix_ui::kNoId; });
  if (hook) hook->begin_resize(*zone);
  else ctx.send_command(tessix_ui::command::BeginResize{*zone});
}

tessix_ui::WindowOptions window_builder(std::string title) {
  tessix_ui::WindowOptions options;
  options.title = std::move(title);
  options.transparent = true;
  // The kit draws the title bar and the window buttons: the window manager
  // is asked for no frame of its own, or two title bars would show.
  options.decorated = false;
  return options;
}

}  // namespace tessix_kit
