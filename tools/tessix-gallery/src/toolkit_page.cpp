/*
 * Lays out one page from top to bottom in a single vertical region: labels, rows of buttons in
 * several layouts, a strip of painted shapes, and a framed scroll area beside a disabled button.
 * The strip reserves its space from the same region and then paints at offsets from that space, so
 * it moves with whatever stands above it. The last rectangle instead has a fixed place in the
 * window. The buttons' clicks are not read.
 */
#include "toolkit_page.hpp"

#include <cmath>
#include <string>

#include "tessix_ui/containers.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_gallery {

using namespace tessix_ui;

namespace {

// All coordinates are offsets from the corner of the reserved row, which is 120 points high; the
// shapes reach 860 points to the right whatever width is available.
void shapes_row(Ui& ui) {
  const Visuals& v = ui.visuals();
  const Rect area = ui.allocate_space({ui.available_size().x, 120});
  const Painter& p = ui.painter();
  const Vec2 o = area.min;
  // Painted first, 4 points right of and 8 below the panel that follows, so that it shows as that
  // panel's shadow.
  p.rect_blurred(Rect::from_min_size(o + Vec2{14, 18}, {100, 80}), CornerRadius::same(10), 16, Color32{0, 0, 0, 160});
  p.rect(Rect::from_min_size(o + Vec2{10, 10}, {100, 80}), CornerRadius{0, 10, 20, 40}, v.raised,
         {2, v.accent_strong}, StrokeKind::Inside);
  // Same size and stroke width as the next one, to compare the stroke kinds: this one lies half
  // inside and half outside the edge, the next wholly outside.
  p.rect_stroke(Rect::from_min_size(o + Vec2{130, 10}, {80, 80}), CornerRadius::same(12), {4, v.success}, StrokeKind::Middle);
  p.rect_stroke(Rect::from_min_size(o + Vec2{230, 10}, {80, 80}), CornerRadius::same(12), {4, v.warning}, StrokeKind::Outside);
  p.circle_filled(o + Vec2{370, 50}, 38, v.danger);
  p.circle_stroke(o + Vec2{370, 50}, 30, {3, v.on_accent});
  std::vector<Vec2> star;
  // Ten corners, 36 degrees apart, alternate between radius 40 and 16. The quarter turn taken off
  // starts the star at the top, as y grows downwards: corner 0 lies at (470, 10), corner 1 at
  // about (479, 37).
  for (int i = 0; i < 10; ++i) {
    const float a = static_cast<float>(i) * 3.14159265f / 5 - 3.14159265f / 2;
    const float r = i % 2 ? 16.0f : 40.0f;
    star.push_back(o + Vec2{470 + r * std::cos(a), 50 + r * std::sin(a)});
  }
  p.path(star, true, v.warning, {1.5f, v.text});
  // The two middle points steer the curve without lying on it, so they may sit above and below the
  // row.
  const Vec2 curve[4] = {o + Vec2{530, 90}, o + Vec2{560, -20}, o + Vec2{620, 140}, o + Vec2{660, 20}};
  p.cubic_bezier(curve, false, {}, {3, v.accent_strong});
  p.line_segment(o + Vec2{680, 10}, o + Vec2{760, 90}, {2, v.text_muted});
  MeshShape mesh;
  mesh.vertices = {{o + Vec2{780, 90}, {}, Color32::from_hex(0xFF0000)},
                   {o + Vec2{860, 90}, {}, Color32::from_hex(0x00FF00)},
                   {o + Vec2{820, 10}, {}, Color32::from_hex(0x0000FF)}};
  // One triangle over the three vertices; each index must stay below the vertex count.
  mesh.indices = {0, 1, 2};
  p.mesh(std::move(mesh));
}

}  // namespace

void toolkit_page(const Context& ctx) {
  Ui root = ctx.background_ui();
  const Rect screen = ctx.screen_rect();
  Ui ui = root.child_ui(screen.shrink(24), Layout::vertical());
  ui.label("Tessix toolkit gallery");
  ui.label("Regions lay widgets out vertically, horizontally, right to left and wrapped; every shape below is "
           "tessellated into one draw list.");
  ui.horizontal([&](Ui& row) {
    for (const char* name : {"Open", "Save", "Export", "Settings"}) {
      row.button(name).on_hover_text(std::string("The ") + name + " button");
    }
  });
  // Placed from the right edge inwards, so the first button added ends up rightmost and the pair
  // reads "to left", "Right".
  ui.with_layout(Layout::right_to_left(), [&](Ui& row) {
    row.button("Right");
    row.button("to left");
  });
  // Chips that no longer fit the width continue on a new line, so the number of lines, and the
  // place of everything laid out below, depends on the window.
  ui.horizontal_wrapped([&](Ui& row) {
    for (int i = 0; i < 24; ++i) row.button("chip " + std::to_string(i));
  });
  shapes_row(ui);
  ui.horizontal([&](Ui& row) {
    Frame frame = Frame::window(row.style());
    frame.show(row, [&](Ui& inner) {
      ScrollArea::vertical().max_height(120).id_salt("gallery-list").show(inner, [&](Ui& list) {
        for (int i = 0; i < 30; ++i) list.label("Row " + std::to_string(i) + " of a scroll area");
      });
    });
    row.add_enabled_ui(false, [](Ui& off) { off.button("Disabled"); });
  });
  // The probe rectangle of the screenshot check, at a fixed place.
  ui.painter().rect_filled(Rect::from_min_size({40, 560}, {200, 100}), CornerRadius::same(20), Color32::from_hex(0x4F5DF0));
}

}  // namespace tessix_gallery
