/*
 * Paints two pages straight onto the background region, each showing the same content in the dark
 * and the light palette. The icons page calls one panel routine twice with different colours, and
 * takes its positions from the constants of IconGrid, which also give the window its size. The
 * primitives page runs one loop body for the upper and the lower half, placing shapes by fixed
 * offsets within a row and leaving the last line to the layout. Neither page keeps state between
 * calls.
 */
#include "kit_pages.hpp"

#include <string>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_gallery {

using namespace tessix_ui;
using namespace tessix_kit;

namespace {

// Fills the grid row by row. Icon 45 goes to column 5, row 2, so its cell starts 550 points right
// of and 114 below the panel's corner. The panel has room for 12 rows of 20, that is 240 cells;
// more icon kinds than that would run past its bottom edge.
void icon_panel(const Painter& p, Vec2 origin, const Visuals& v) {
  const Rect panel = Rect::from_min_size(origin, {IconGrid::panel_w, IconGrid::panel_h});
  p.rect_filled(panel, CornerRadius::same(10), v.background);
  for (int k = 0; k < kIconCount; ++k) {
    const Vec2 cell = origin + Vec2{10.0f + static_cast<float>(k % IconGrid::columns) * IconGrid::cell_w,
                                    10.0f + static_cast<float>(k / IconGrid::columns) * IconGrid::cell_h};
    // Inset by 2 points on each side, which leaves a gap of 4 between neighbouring tiles.
    p.rect_filled(Rect::from_min_size(cell + Vec2{2, 2}, {IconGrid::cell_w - 4, IconGrid::cell_h - 4}),
                  CornerRadius::same(6), v.surface);
    paint_text_at(p, cell + Vec2{6, 5}, Anchor2::left_top(), std::to_string(k), FontId::proportional(11), v.text_muted);
    for (int s = 0; s < 3; ++s) {
      const float side = IconGrid::sizes[s];
      // size_x holds left edges, so half the side is added to get the centre: the 16-point icon
      // spans 18 to 34 and is centred at 26. All three sizes share one centre line, 30 points
      // below the cell's top.
      const Vec2 centre = cell + Vec2{IconGrid::size_x[s] + side * 0.5f, IconGrid::icons_y + 16.0f};
      paint_icon(static_cast<IconKind>(k), p, Rect::from_center_size(centre, {side, side}), v.text);
    }
  }
}

}  // namespace

void icons_page(const Context& ctx) {
  Ui root = ctx.background_ui();
  const Painter& p = root.painter();
  p.rect_filled(ctx.screen_rect(), CornerRadius{}, Color32::from_hex(0x202228));
  const Vec2 top{IconGrid::margin, IconGrid::margin};
  icon_panel(p, top, Visuals::dark_visuals());
  // One panel height and one gap lower: 20 + 644 + 20 puts the light panel's top at 684.
  icon_panel(p, top + Vec2{0, IconGrid::panel_h + IconGrid::panel_gap}, Visuals::light_visuals());
}

void primitives_page(const Context& ctx) {
  Ui root = ctx.background_ui();
  const Rect screen = ctx.screen_rect();
  for (int half = 0; half < 2; ++half) {
    const bool dark = half == 0;
    const Visuals v = dark ? Visuals::dark_visuals() : Visuals::light_visuals();
    // The lower edge of the first half is computed just as the upper edge of the second, so the
    // two meet: a height of 720 gives 0 to 360 and 360 to 720.
    const Rect area{{screen.min.x, screen.min.y + screen.height() * 0.5f * static_cast<float>(half)},
                    {screen.max.x, screen.min.y + screen.height() * 0.5f * static_cast<float>(half + 1)}};
    const Painter& p = root.painter();
    p.rect_filled(area, CornerRadius{}, v.background);
    Ui ui = root.child_ui(area.shrink(20), Layout::vertical());
    // The palette above reaches only the direct painter calls; the region needs its own style for
    // the widgets laid out in it.
    ui.set_style(dark ? Style::dark() : Style::light());
    ui.label(dark ? "Kit primitives, dark" : "Kit primitives, light");
    const Rect row = ui.allocate_space({ui.available_size().x, 120});
    // Rectangles are placed by hand, x points from the row's left and 10 below its top. To stay
    // inside the 120-point row a shape can be at most 110 high.
    const auto at = [&](float x, float w, float h) { return Rect::from_min_size(row.min + Vec2{x, 10}, {w, h}); };
    for (int level = 0; level < 3; ++level) {
      const Rect r = at(10.0f + 130.0f * static_cast<float>(level), 110, 70);
      // The shadow goes down before the panel fill, which then covers its middle. The three panels
      // start at 10, 140 and 270, with 20 points between them.
      paint_shadow(p, r, CornerRadius::same(10), elevation_shadow(dark, level));
      p.rect_filled(r, CornerRadius::same(10), v.raised);
      paint_inset_highlight(p, r, CornerRadius::same(10), Color32{40, 40, 40, 40});
      paint_text_at(p, r.center(), Anchor2::center_center(), "elevation " + std::to_string(level),
                    FontId::proportional(12), v.text);
    }
    const Rect field = at(410, 160, 32);
    p.rect_filled(field, CornerRadius::same(6), v.surface);
    paint_focus_halo(p, field, CornerRadius::same(6), v.accent);
    paint_text_at(p, field.center(), Anchor2::center_center(), format_number(-3.25, 2, "dB", true),
                  FontId::proportional(12), v.text);
    paint_vertical_gradient(p, at(600, 140, 90), CornerRadius::same(14), v.accent, v.raised);
    paint_drop_overlay(p, at(770, 260, 100), CornerRadius::same(10), dark, v.accent, "Drop files to open");
    paint_rect_stroke(p, at(1060, 80, 80), 12, {2, v.warning}, StrokeKind::Middle);
    // Centred in the stroked square above, which spans 1060 to 1140 across and 10 to 90 down.
    paint_circle_filled(p, row.min + Vec2{1100, 50}, 18, shade_color(v.accent, dark, 0.3f));
    paint_hline(p, row.min.x + 10, row.min.x + 1200, row.max.y - 4, {1, v.border});
    ui.horizontal([&](Ui& line) {
      const KitTheme theme = theme_for_ui(line);
      // This loop and the two after it run through tones 0 to 4; the last one casts the number to
      // ToneKind, so the range has to fit that enum.
      for (std::uint8_t tone = 0; tone <= 4; ++tone) icon_tile(line, theme, tone, icon::settings);
      for (std::uint8_t tone = 0; tone <= 4; ++tone)
        tone_tile(line, theme, TileEmblem{IconKind{icon::music_note}}, tone, tone == 1, 44, 0.1f);
      for (std::uint8_t tone = 0; tone <= 4; ++tone) callout_banner(line, "Tone " + std::to_string(tone), static_cast<ToneKind>(tone));
    });
  }
}

}  // namespace tessix_gallery
