/*
 * Draws the kit's shared shapes, text, tiles and overlays through a Painter and holds the small
 * colour, radius and number helpers they use. Layered pieces are issued back to front, so a shadow
 * or fill comes before its outline, highlight and content. The vertical gradient is built as a
 * mesh of horizontal rows whose ends follow the rounded corners, and the drop overlay combines it
 * with the shadow and highlight helpers. Colours are stored premultiplied, so code that changes an
 * alpha first recovers the straight channels. The tile functions also reserve layout space and
 * return the rect they occupy.
 */
#include "tessix_kit/primitives/primitives.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_ui/text/galley.hpp"

namespace tessix_kit {

using tessix_ui::Align;
using tessix_ui::Color32;
using tessix_ui::CornerRadius;
using tessix_ui::FontId;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::StrokeKind;
using tessix_ui::Vec2;

namespace {

// The sum is taken as int, so it cannot wrap before the clamp: 250 + 10 gives 255 and 3 + -5 gives
// 0.
std::uint8_t add_saturating(std::uint8_t a, int b) { return static_cast<std::uint8_t>(std::clamp(a + b, 0, 255)); }

// Moves each corner by the same amount so that an outline drawn around a shape stays roughly
// concentric with it; a negative amount tightens the corners, stopping at 0.
CornerRadius grow(CornerRadius r, int by) {
  return {add_saturating(r.nw, by), add_saturating(r.ne, by), add_saturating(r.sw, by), add_saturating(r.se, by)};
}

// The straight colour's red, green and blue at a new straight alpha.
Color32 with_straight_alpha(Color32 c, std::uint8_t alpha) {
  // The stored channels are already scaled by the old alpha. Putting a new alpha on them directly
  // would scale them twice and darken the colour.
  const Color32 s = c.to_unmultiplied();
  return Color32::from_rgba_unmultiplied(s.r, s.g, s.b, alpha);
}

Color32 hex_alpha(std::uint32_t rgb, std::uint8_t alpha) {
  const Color32 c = Color32::from_hex(rgb);
  return Color32::from_rgba_unmultiplied(c.r, c.g, c.b, alpha);
}

// White at alpha a has all four premultiplied channels equal to a, so 26 is white at about 10%
// opacity.
constexpr Color32 white_premultiplied(std::uint8_t a) { return {a, a, a, a}; }

Color32 tile_tone_color(const KitTheme& t, std::uint8_t tone) {
  return tone_color(t, tone_kind_from_byte(tone));
}

}  // namespace

void paint_rect_filled(const Painter& p, Rect rect, std::uint8_t radius, Color32 fill) {
  p.rect_filled(rect, CornerRadius::same(radius), fill);
}
void paint_rect_stroke(const Painter& p, Rect rect, std::uint8_t radius, Stroke stroke, StrokeKind kind) {
  p.rect_stroke(rect, CornerRadius::same(radius), stroke, kind);
}
void paint_rect_stroke_corners(const Painter& p, Rect rect, CornerRadius radius, Stroke stroke, StrokeKind kind) {
  p.rect_stroke(rect, radius, stroke, kind);
}
// A transparent fill adds no shape at all, so callers can pass one to mean no background.
void paint_surface(const Painter& p, Rect rect, CornerRadius radius, Color32 fill) {
  if (!fill.is_transparent()) p.rect_filled(rect, radius, fill);
}
// The one-unit line lies wholly within the rect, so it does not spill over neighbouring content.
void paint_inner_stroke(const Painter& p, Rect rect, CornerRadius radius, Color32 color) {
  p.rect_stroke(rect, radius, {1.0f, color}, StrokeKind::Inside);
}
// NaN is handled apart because clamp would let it through, and converting it to a byte is
// undefined. Other values are rounded and then limited: 7.5 gives 8, -3 gives 0 and 300 gives 255.
CornerRadius corner_radius_for(float radius) {
  const float r = std::isnan(radius) ? 0.0f : std::clamp(std::round(radius), 0.0f, 255.0f);
  return CornerRadius::same(static_cast<std::uint8_t>(r));
}
void paint_circle_filled(const Painter& p, Vec2 center, float radius, Color32 fill) { p.circle_filled(center, radius, fill); }
void paint_circle_stroke(const Painter& p, Vec2 center, float radius, Stroke stroke) {
  p.circle_stroke(center, radius, stroke);
}
void paint_hline(const Painter& p, float x_from, float x_to, float y, Stroke stroke) {
  p.line_segment({x_from, y}, {x_to, y}, stroke);
}
void paint_vline(const Painter& p, float x, float y_from, float y_to, Stroke stroke) {
  p.line_segment({x, y_from}, {x, y_to}, stroke);
}

// Treats pos as the anchored point of the box on each axis separately. With pos.x = 100 and a
// width of 40, the left edge is 100 for Min, 80 for Center and 60 for Max.
Rect anchor_rect(Vec2 pos, Anchor2 anchor, Vec2 size) {
  const auto start = [](float at, Align a, float extent) {
    switch (a) {
      case Align::Min: return at;
      case Align::Center: return at - extent * 0.5f;
      case Align::Max: break;
    }
    return at - extent;
  };
  return Rect::from_min_size({start(pos.x, anchor.x, size.x), start(pos.y, anchor.y, size.y)}, size);
}

// Lays the text out first, because its measured size is needed to turn the anchor into a top-left
// corner. Returns the occupied rect; empty text is neither laid out nor painted, yet still yields
// a rect for the anchor.
Rect paint_text_at(const Painter& p, Vec2 pos, Anchor2 anchor, std::string_view text, const FontId& font, Color32 color) {
  if (text.empty()) return anchor_rect(pos, anchor, {});
  const tessix_ui::GalleyRef g = layout_text(p, text, font);
  const Rect r = anchor_rect(pos, anchor, {g->width, g->height});
  paint_galley(p, g, color, r.min.x, r.min.y);
  return r;
}

// Levels outside 0 to 2 are pulled to the nearest row, so -1 acts as 0 and 7 as 2. Dark themes use
// much higher alphas, since a faint black shadow would hardly show on a dark background: level 2
// has alpha 168 there against 36 in light.
Shadow elevation_shadow(bool dark, int level) {
  struct Row {
    std::int8_t y;
    std::uint8_t blur;
    std::uint8_t alpha;
  };
  static constexpr Row light[] = {{1, 3, 13}, {2, 10, 12}, {14, 36, 36}};
  static constexpr Row dark_rows[] = {{1, 4, 64}, {4, 14, 72}, {18, 44, 168}};
  const std::size_t i = level <= 0 ? 0 : (level == 1 ? 1 : 2);
  const Row r = dark ? dark_rows[i] : light[i];
  return Shadow{Color32{0, 0, 0, r.alpha}, 0, r.y, r.blur, 0};
}

// Call this before filling the shape itself, or the blur lands on top of it. The negated
// comparisons also reject NaN sizes, which a plain <= test would let through.
void paint_shadow(const Painter& p, Rect rect, CornerRadius radius, const Shadow& s) {
  if (!(rect.width() > 1.0f) || !(rect.height() > 1.0f) || s.color.a == 0) return;
  const Rect r = rect.translate({static_cast<float>(s.offset_x), static_cast<float>(s.offset_y)}).expand(s.spread);
  // The corners grow by the same spread as the rect, which keeps the shadow's outline parallel to
  // the shape's.
  p.rect_blurred(r, grow(radius, s.spread), static_cast<float>(s.blur), s.color);
}

// Paints two rings: a soft one 3 units wide that starts 1.5 units outside the rect, and a crisp
// one 1.5 units wide just inside its edge. The soft ring therefore reaches 4.5 units beyond the
// rect, and a tighter clip cuts it off.
void paint_focus_halo(const Painter& p, Rect rect, CornerRadius radius, Color32 color) {
  p.rect_stroke(rect.expand(1.5f), grow(radius, 2), {3.0f, with_straight_alpha(color, 44)}, StrokeKind::Outside);
  p.rect_stroke(rect, radius, {1.5f, color}, StrokeKind::Inside);
}

// Draws a one-unit line just below the top edge, shortened at both ends to stay clear of the
// rounded corners. Nothing is drawn if 2 units or less remain: a width of 26 with radius 12 leaves
// exactly 2 and is skipped.
void paint_inset_highlight(const Painter& p, Rect rect, CornerRadius radius, Color32 color) {
  if (color.a == 0 || !(rect.width() > 4.0f) || !(rect.height() > 3.0f)) return;
  const float left = rect.min.x + std::max<float>(radius.nw, 2.0f);
  const float right = rect.max.x - std::max<float>(radius.ne, 2.0f);
  if (right - left <= 2.0f) return;
  // Undoes the premultiplication, with 0.5 added to round to nearest. The division relies on the
  // early return for zero alpha. For white at alpha 120, 120 * 255 / 120 + 0.5 is 255.5, which the
  // clamp brings to 255.
  const auto straight = [&](std::uint8_t c) {
    return static_cast<std::uint8_t>(
        std::clamp(static_cast<float>(c) * 255.0f / static_cast<float>(color.a) + 0.5f, 0.0f, 255.0f));
  };
  // Partly transparent colours are softened to 55% of their alpha, so 120 becomes 66, but not
  // below 1, so that the line does not vanish. An opaque colour stays opaque.
  const std::uint8_t alpha =
      color.a == 255 ? 255 : static_cast<std::uint8_t>(std::max(std::round(color.a * 0.55f), 1.0f));
  const Color32 line = Color32::from_rgba_unmultiplied(straight(color.r), straight(color.g), straight(color.b), alpha);
  p.line_segment({left, rect.min.y + 1}, {right, rect.min.y + 1}, {1.0f, line});
}

float corner_inset(float dt, float db, float rt, float rb) {
  const auto part = [](float d, float r) {
    if (!(r > 0.2f && d < r)) return 0.0f;
    // The inner max keeps the square root's argument from going negative when d is slightly below
    // 0 through rounding.
    return std::max(r - std::sqrt(std::max(r * r - (r - d) * (r - d), 0.0f)), 0.0f);
  };
  const float top = part(dt, rt);
  const float bottom = part(db, rb);
  return std::isnan(top) ? bottom : std::max(top, bottom);
}

// Collects the heights at which the outline or colour needs a vertex, sorts and thins them, then
// emits a left and a right vertex for each and joins neighbouring rows with two triangles. Rects
// of half a unit or less on either axis are skipped, and equal colours take the cheaper plain
// fill.
void paint_vertical_gradient(const Painter& p, Rect rect, CornerRadius radius, Color32 top, Color32 bottom) {
  const float w = rect.width();
  const float h = rect.height();
  if (!(w > 0.5f) || !(h > 0.5f)) return;
  if (top == bottom) {
    p.rect_filled(rect, radius, top);
    return;
  }
  // No radius may exceed half the shorter side, or opposite corners would overlap: in a 20 by 10
  // rect a radius of 8 becomes 5.
  const float limit = std::max(0.0f, std::min(w, h) * 0.5f);
  const float nw = std::min<float>(limit, radius.nw), ne = std::min<float>(limit, radius.ne);
  const float sw = std::min<float>(limit, radius.sw), se = std::min<float>(limit, radius.se);
  // Left and right corners share the same rows, so the larger radius on each edge decides how far
  // the dense rows reach.
  const float rt = std::max(nw, ne);
  const float rb = std::max(sw, se);
  constexpr float kHalfPi = std::numbers::pi_v<float> / 2;

  std::vector<float> ys;
  // The most rows that can be collected: 9 for the top arc, 31 between and 9 for the bottom arc.
  ys.reserve(49);
  if (rt > 0.5f) {
    // Equal angle steps crowd the rows near the edge, where the inset changes fastest. With a
    // radius of 8 the first step is only about 0.15 units, and the last row lands exactly where
    // the arc ends.
    for (int k = 0; k <= 8; ++k) ys.push_back(rect.min.y + (1 - std::cos(static_cast<float>(k) / 8 * kHalfPi)) * rt);
  } else {
    ys.push_back(rect.min.y);
  }
  // The straight part runs from y0 to y1 and is split into 32 bands so the eased colour curve
  // stays smooth. At height 100 with radii of 8 it spans 8 to 92, in steps of 2.625.
  const float y0 = std::min(rect.min.y + rt, rect.center().y);
  const float y1 = std::max(rect.max.y - rb, y0);
  if (y1 - y0 > 1.0f) {
    for (int j = 1; j <= 31; ++j) {
      const float f = static_cast<float>(j) / 32;
      ys.push_back(f * y1 + (1 - f) * y0);
    }
  }
  if (rb > 0.5f) {
    // Mirrors the top arc: k = 0 is where the bottom curve begins and k = 8 is the bottom edge
    // itself.
    for (int k = 0; k <= 8; ++k) ys.push_back(rect.max.y - (1 + std::sin(-static_cast<float>(k) / 8 * kHalfPi)) * rb);
  } else {
    ys.push_back(rect.max.y);
  }
  // The thinning below compares each height with the last one kept, so it needs ascending order.
  // Where the two arcs meet, rounding can put them slightly out of order.
  std::sort(ys.begin(), ys.end());
  std::vector<float> rows;
  rows.reserve(ys.size());
  for (const float y : ys) {
    // Heights within 0.05 of the last kept row are dropped, which avoids needle-thin triangles.
    if (rows.empty() || std::fabs(y - rows.back()) > 0.05f) rows.push_back(y);
  }
  if (rows.size() < 2) {
    p.rect_filled(rect, radius, top);
    return;
  }
  tessix_ui::MeshShape mesh;
  mesh.vertices.reserve(rows.size() * 2);
  mesh.indices.reserve((rows.size() - 1) * 6);
  const float cx = rect.center().x;
  for (const float y : rows) {
    const float dt = y - rect.min.y;
    const float db = rect.max.y - y;
    // Neither side may cross the centre line or the other side, so a row can shrink to a point but
    // not turn inside out.
    const float lx = std::min(rect.min.x + corner_inset(dt, db, nw, sw), cx);
    const float rx = std::max(rect.max.x - corner_inset(dt, db, ne, se), lx);
    const float t = std::clamp(dt / std::max(h, 1.0f), 0.0f, 1.0f);
    // Smoothstep easing: the colour changes slowly at both ends and fastest in the middle. A
    // quarter of the way down, t = 0.25 gives s = 0.15625.
    const float s = t * t * (3 - 2 * t);
    const auto ch = [s](std::uint8_t a, std::uint8_t b) {
      return round_to_byte(static_cast<float>(a) + (static_cast<float>(b) - static_cast<float>(a)) * s);
    };
    const Color32 c{ch(top.r, bottom.r), ch(top.g, bottom.g), ch(top.b, bottom.b), ch(top.a, bottom.a)};
    mesh.vertices.push_back({{lx, y}, {}, c});
    mesh.vertices.push_back({{rx, y}, {}, c});
  }
  // Row k owns vertices 2k on the left and 2k + 1 on the right. The first band uses triangles 0,
  // 1, 3 and 0, 3, 2. Changing the order in which vertices are pushed breaks this numbering.
  for (std::uint32_t k = 0; k + 1 < rows.size(); ++k) {
    const std::uint32_t a = 2 * k;
    mesh.indices.insert(mesh.indices.end(), {a, a + 1, a + 3, a, a + 3, a + 2});
  }
  p.mesh(std::move(mesh));
}

// Veils the target with a nearly opaque scrim, then adds a faint accent gradient, an outline and a
// highlight. A label, if given, sits on a raised pill in the centre. The pill is not limited to
// the rect, so a long label can make it wider than the target.
void paint_drop_overlay(const Painter& p, Rect rect, CornerRadius radius, bool dark, Color32 accent,
                        std::string_view label) {
  p.rect_filled(rect, radius, dark ? hex_alpha(0x0B0D12, 172) : hex_alpha(0xF2F5FA, 188));
  paint_vertical_gradient(p, rect, radius, with_straight_alpha(accent, dark ? 28 : 20),
                          with_straight_alpha(accent, dark ? 8 : 6));
  p.rect_stroke(rect, radius, {1.0f, with_straight_alpha(accent, dark ? 110 : 130)}, StrokeKind::Inside);
  paint_inset_highlight(p, rect, radius, white_premultiplied(dark ? 26 : 120));
  if (label.empty()) return;
  const tessix_ui::GalleyRef g = layout_text(p, label, FontId::proportional(15));
  // The padding is 20 units left and right and 11 above and below, so text measuring 100 by 18
  // gets a pill of 140 by 40.
  const Rect pill = Rect::from_center_size(rect.center(), {g->width + 40, g->height + 22});
  const CornerRadius pr = CornerRadius::same(12);
  paint_shadow(p, pill, pr, elevation_shadow(dark, 2));
  p.rect_filled(pill, pr, dark ? hex_alpha(0x1C202A, 242) : hex_alpha(0xFFFFFF, 248));
  p.rect_stroke(pill, pr, {1.0f, with_straight_alpha(accent, dark ? 125 : 145)}, StrokeKind::Inside);
  paint_inset_highlight(p, pill, pr, white_premultiplied(dark ? 24 : 150));
  const Vec2 at = pill.center() - Vec2{g->width, g->height} * 0.5f;
  paint_galley(p, g, Color32::from_hex(dark ? 0xECF0F8 : 0x181C24), at.x, at.y);
}

// Blends each channel linearly toward black or white and keeps the alpha. With t = 0.25 toward
// white, a channel of 100 becomes 100 * 0.75 + 255 * 0.25 = 138.75 before rounding; t = 0 leaves
// it unchanged.
Color32 shade_color(Color32 color, bool toward_black, float t) {
  if (color.a == 0) return Color32::transparent();
  const float target = toward_black ? 0.0f : 255.0f;
  const auto ch = [&](std::uint8_t c) { return round_to_byte(static_cast<float>(c) * (1 - t) + target * t); };
  if (color.a == 255) return {ch(color.r), ch(color.g), ch(color.b), 255};
  return Color32::from_rgba_unmultiplied(ch(color.r), ch(color.g), ch(color.b), color.a);
}

std::pair<Color32, Color32> color_pair(Color32 color) { return {color, color}; }

std::string format_number(double value, std::uint32_t decimals, std::string_view unit, bool explicit_plus,
                          const std::function<std::string(double)>& custom) {
  if (custom) return custom(value);
  // At most 65,535 digits: a larger count is clamped rather than a stop.
  const std::uint32_t digits = std::min<std::uint32_t>(decimals, 65535);
  std::string out = explicit_plus && value > 0.0005 ? "+" : "";
  // Exact fixed-point digits, independent of the locale (a point always):
  // the sign, up to 309 integer digits, the point and the decimals.
  std::string number(static_cast<std::size_t>(digits) + 320, '\0');
  // The 320 spare characters cover the sign, 309 digits and the point, 311 in all, so the
  // conversion cannot run out of room and its error code is not read.
  const auto done = std::to_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed,
                                  static_cast<int>(digits));
  number.resize(static_cast<std::size_t>(done.ptr - number.data()));
  out += number;
  if (!unit.empty()) {
    out += ' ';
    out += unit;
  }
  return out;
}

// Reserves a fixed 34 by 34 space. Tones 1 to 4 tint the fill and outline and colour the icon; 0
// and values above 4 give a neutral tile.
Rect icon_tile(tessix_ui::Ui& ui, const KitTheme& t, std::uint8_t tone, IconKind icon) {
  const Rect r = ui.allocate_exact_size({34, 34}, tessix_ui::Sense::hover()).rect;
  Color32 fill, outline, icon_color;
  if (tone == 0 || tone > 4) {
    fill = t.dark ? mix_color(t.surface, t.raised, 0.55f) : t.surface;
    outline = t.border;
    icon_color = t.text_muted;
  } else {
    const Color32 c = tile_tone_color(t, tone);
    fill = mix_color(t.surface, c, t.dark ? 0.15f : 0.09f);
    outline = mix_color(t.border, c, t.dark ? 0.34f : 0.24f);
    icon_color = c;
  }
  const Painter& p = ui.painter();
  p.rect_filled(r, CornerRadius::same(8), fill);
  p.rect_stroke(r, CornerRadius::same(8), {1.0f, outline}, StrokeKind::Inside);
  paint_icon(icon, p, Rect::from_center_size(r.center(), {16.5f, 16.5f}), icon_color);
  return r;
}

// A scalable tile whose emblem is either an icon or a caller's paint function. The caller supplies
// phase, so the busy arc moves only if that value changes between frames.
Rect tone_tile(tessix_ui::Ui& ui, const KitTheme& t, const TileEmblem& emblem, std::uint8_t tone, bool busy,
               float size, float phase) {
  const Rect r = ui.allocate_exact_size({size, size}, tessix_ui::Sense::hover()).rect;
  // Painting is confined to the tile plus 4 units around it, which also bounds what a caller's
  // emblem function can draw.
  const Painter p = ui.painter().with_clip_rect(r.expand(4));
  // The radius follows the size within 8 to 16: size 48 gives 11.52, cut to 11, while size 80
  // gives 19.2 and is held at 16.
  const auto radius = CornerRadius::same(static_cast<std::uint8_t>(std::clamp(std::trunc(0.24f * size), 8.0f, 16.0f)));
  const Color32 c = tile_tone_color(t, tone);
  Color32 fill, outline, emblem_color;
  switch (tone > 4 ? 0 : tone) {
    case 0:
      fill = t.dark ? mix_color(t.surface, t.raised, 0.45f) : t.surface;
      outline = t.border;
      emblem_color = t.text_muted;
      break;
    // Tone 1 takes the theme's accent directly and uses the stronger accent for the emblem, unlike
    // the other tinted tones, which use one colour throughout.
    case 1:
      fill = mix_color(t.surface, t.accent, t.dark ? 0.18f : 0.10f);
      outline = mix_color(t.border, t.accent, t.dark ? 0.42f : 0.28f);
      emblem_color = t.accent_strong;
      break;
    default:
      fill = mix_color(t.surface, c, t.dark ? 0.15f : 0.085f);
      outline = mix_color(t.border, c, t.dark ? 0.34f : 0.22f);
      emblem_color = c;
      break;
  }
  p.rect_filled(r, radius, fill);
  p.rect_stroke(r, radius, {1.0f, outline}, StrokeKind::Inside);
  const float m = std::max(0.24f * size, 6.0f);
  p.line_segment({r.min.x + m, r.min.y + 1.5f}, {r.max.x - m, r.min.y + 1.5f},
                 {1.0f, white_premultiplied(t.dark ? 22 : 180)});
  if (busy && c.a != 0) {
    // A phase of 1 is one full turn. Subtracting a quarter turn moves the starting point for phase
    // 0 away from angle zero.
    const float start = phase * 2 * std::numbers::pi_v<float> - std::numbers::pi_v<float> / 2;
    p.line(arc_points(r.center(), 0.44f * size, start, 1.7592919f, 15), {1.6f, c});
  }
  if (const auto* painter_fn = std::get_if<1>(&emblem)) {
    // An empty function is skipped, since calling it would throw; the tile then shows no emblem.
    if (*painter_fn) (*painter_fn)(p, r.shrink(6));
  } else {
    const float side = 0.46f * size;
    paint_icon(std::get<0>(emblem), p, Rect::from_center_size(r.center(), {side, side}), emblem_color);
  }
  return r;
}

void start_window_drag(const tessix_ui::Context& ctx) { ctx.send_command(tessix_ui::command::StartDrag{}); }

}  // namespace tessix_kit
