// The icon families other than the files: each kind's drawing on the 20 x 20
// grid, kept inside about 2.4..17.6 units, standard 1.42-unit lines.
#include <cmath>
#include <initializer_list>
#include <numbers>
#include <vector>

#include "icons/icon_units.hpp"
#include "tessix_kit/icons/icons.hpp"

namespace tessix_kit {

using tessix_ui::Vec2;

namespace {

using icon_units::kPi;
using icon_units::kLine;
// Thicker than the standard line, for strokes that carry a shape alone: the alert mark, the
// columns of the bar chart, the card's stripe and the battery's terminal.
constexpr float kHeavy = 1.95f;
// Width of the level and meter bars. They stand 3 units apart, which leaves a gap of 1.25 between
// neighbours.
constexpr float kMeter = 1.75f;

// Short names for the drawing of one icon.
struct Pen {
  // Borrowed from the caller, so a Pen must not outlive the path. Drawings also reach through it
  // for curves and ellipses, which have no short name here.
  const IconPath& p;

  void l(float x1, float y1, float x2, float y2, float w = kLine) const { p.line(x1, y1, x2, y2, w); }
  // The span looks into the braces' temporary array, which lasts just for the calling statement.
  // The vector overload below serves points that are computed first.
  void pl(std::initializer_list<Vec2> pts, float r = 0.38f) const {
    p.polyline(std::span<const Vec2>(pts.begin(), pts.size()), r);
  }
  void pl(const std::vector<Vec2>& pts, float r = 0.38f) const { p.polyline(pts, r); }
  void outline(std::initializer_list<Vec2> pts, float r) const {
    p.polygon_outline(std::span<const Vec2>(pts.begin(), pts.size()), r);
  }
  void outline(const std::vector<Vec2>& pts, float r) const { p.polygon_outline(pts, r); }
  void fill(std::initializer_list<Vec2> pts, float r) const {
    p.polygon(std::span<const Vec2>(pts.begin(), pts.size()), r);
  }
  void fill(const std::vector<Vec2>& pts, float r) const { p.polygon(pts, r); }
  void frame(float x1, float y1, float x2, float y2, float r = 2.0f) const { p.rect_outline_centered(x1, y1, x2, y2, r); }
  void block(float x1, float y1, float x2, float y2, float r) const { p.rounded_rect(x1, y1, x2, y2, r); }
  void circle(float cx, float cy, float r) const { p.circle_outline(cx, cy, r); }
  void dot(float cx, float cy, float r) const { p.dot(cx, cy, r); }
  void arc(int n, float cx, float cy, float r, float a0, float a1) const { p.arc(n, cx, cy, r, a0, a1); }
};

// Points on a circle at equal angles, alternating between two radii.
std::vector<Vec2> star_points(int points, float outer, float inner, float start) {
  std::vector<Vec2> out;
  for (int i = 0; i < points; ++i) {
    const float a = start + 2.0f * kPi * static_cast<float>(i) / static_cast<float>(points);
    // `points` counts tips and valleys together: a star of five tips asks for 10. The number has
    // to be even, or two tips would meet where the ring closes.
    const float r = i % 2 == 0 ? outer : inner;
    // Centred on the middle of the grid. Since y grows downward, a start of -kPi / 2 puts the
    // first tip at the top: with an outer radius of 7.4 it lies at (10, 2.6).
    out.push_back({10 + r * std::cos(a), 10 + r * std::sin(a)});
  }
  return out;
}

// The crescent left of a circle (c1, r1) when a circle (c2, r2) is cut
// away: its outer arc the long way round, then the inner arc back.
std::vector<Vec2> crescent(Vec2 c1, float r1, Vec2 c2, float r2) {
  const Vec2 d = c2 - c1;
  // Used as a divisor below, so the two centres must differ.
  const float dist = d.length();
  // Distance from c1, towards c2, of the line through the two crossing points. For the moon's
  // circles, 6.8 and 5.4 with centres about 5.37 apart, it is about 4.28, and half the chord, `h`,
  // is about 5.29.
  const float a = (r1 * r1 - r2 * r2 + dist * dist) / (2 * dist);
  // The clamp keeps the root real when the circles do not cross; the two crossing points then fall
  // together instead of becoming NaN.
  const float h = std::sqrt(std::max(r1 * r1 - a * a, 0.0f));
  const Vec2 u = d / dist;
  const Vec2 m = c1 + u * a;
  const Vec2 i1 = m + u.rot90() * h;
  const Vec2 i2 = m - u.rot90() * h;
  const float o0 = std::atan2(i1.y - c1.y, i1.x - c1.x);
  // atan2 answers within one turn, so the end angle may lie below the start. The loop adds full
  // turns until the sweep runs forward.
  float o1 = std::atan2(i2.y - c1.y, i2.x - c1.x);
  while (o1 < o0) o1 += 2 * kPi;
  // The 24 steps give 25 points, both tips included. The outlined moon splits the ring at that
  // index, so a change here must be carried over to it.
  std::vector<Vec2> pts = arc_points(c1, r1, o0, o1 - o0, 24);
  // The inner arc starts at the tip where the outer one ended and runs with falling angles, so the
  // ring returns to its start without crossing itself.
  float n0 = std::atan2(i2.y - c2.y, i2.x - c2.x);
  float n1 = std::atan2(i1.y - c2.y, i1.x - c2.x);
  while (n1 > n0) n1 -= 2 * kPi;
  const std::vector<Vec2> inner = arc_points(c2, r2, n0, n1 - n0, 14);
  // The first and last inner points are the tips, which the outer arc already holds; leaving them
  // out avoids doubled points in the ring.
  pts.insert(pts.end(), inner.begin() + 1, inner.end() - 1);
  return pts;
}

}  // namespace

// Draws kinds 0 to 29. Like the other family functions below, it answers false without drawing
// when the kind is not one of its own, so a caller can tell a drawn icon from an unknown one. Each
// takes its name from the lowest kind it handles.
bool icon_family_0(IconKind kind, const IconPath& path) {
  const Pen d{path};
  switch (kind) {
    case 0:  // home
      d.pl({{3, 9.6f}, {10, 3.2f}, {17, 9.6f}});
      // The walls start at y = 8 because the roof line passes x = 4.8 and x = 15.2 at about 7.95;
      // they meet it there while the eaves reach further out, to 3 and 17.
      d.pl({{4.8f, 8}, {4.8f, 16.8f}, {15.2f, 16.8f}, {15.2f, 8}}, 1.0f);
      d.pl({{8.4f, 16.8f}, {8.4f, 12}, {11.6f, 12}, {11.6f, 16.8f}});
      break;
    case 1:  // search
      d.circle(8.6f, 8.6f, 5.1f);
      // The handle begins about 5.4 from the lens centre, just outside the radius of 5.1 but
      // within half a line width, so the two strokes join. The zoom icons repeat these numbers.
      d.l(12.4f, 12.4f, 16.8f, 16.8f);
      break;
    // This and the next three kinds are one chevron in four directions, with arms of 5.5 by 5.5
    // units; a change to one should be made to the others.
    case 2: d.pl({{12.5f, 4.5f}, {7, 10}, {12.5f, 15.5f}}); break;
    case 3: d.pl({{7.5f, 4.5f}, {13, 10}, {7.5f, 15.5f}}); break;
    case 4: d.pl({{4.5f, 12.5f}, {10, 7}, {15.5f, 12.5f}}); break;
    case 5: d.pl({{4.5f, 7.5f}, {10, 13}, {15.5f, 7.5f}}); break;
    case 6:
      // Two chevrons 5 units apart, so that the tip of the second lies level with the arm ends of
      // the first.
      d.pl({{10, 5}, {5, 10}, {10, 15}});
      d.pl({{15, 5}, {10, 10}, {15, 15}});
      break;
    case 7:
      d.pl({{5, 5}, {10, 10}, {5, 15}});
      d.pl({{10, 5}, {15, 10}, {10, 15}});
      break;
    case 8:
      d.pl({{6, 7.5f}, {10, 3.8f}, {14, 7.5f}});
      d.pl({{6, 12.5f}, {10, 16.2f}, {14, 12.5f}});
      break;
    case 9:
      // The shaft ends exactly at the middle point of the head. The same holds for the three
      // arrows after it, which are this one turned.
      d.l(16, 10, 4, 10);
      d.pl({{9, 5}, {4, 10}, {9, 15}});
      break;
    case 10:
      d.l(4, 10, 16, 10);
      d.pl({{11, 5}, {16, 10}, {11, 15}});
      break;
    case 11:
      d.l(10, 16, 10, 4);
      d.pl({{5, 9}, {10, 4}, {15, 9}});
      break;
    case 12:
      d.l(10, 4, 10, 16);
      d.pl({{5, 11}, {10, 16}, {15, 11}});
      break;
    case 13:
      // The head's corner sits on the end of the diagonal at (15, 5), with arms of 8 units along
      // the axes. The next kind is the same arrow from the other end.
      d.l(5, 15, 15, 5);
      d.pl({{7, 5}, {15, 5}, {15, 13}});
      break;
    case 14:
      d.l(15, 5, 5, 15);
      d.pl({{5, 7}, {5, 15}, {13, 15}});
      break;
    case 15:  // corner_down_right
      d.pl({{4, 3.5f}, {4, 11}, {15.5f, 11}}, 1.5f);
      d.pl({{12, 7.5f}, {15.5f, 11}, {12, 14.5f}});
      break;
    case 16:  // corner_up_left
      d.pl({{16, 16.5f}, {16, 9}, {4.5f, 9}}, 1.5f);
      d.pl({{8, 5.5f}, {4.5f, 9}, {8, 12.5f}});
      break;
    case 17:  // external_link
      // The box is left open from (9, 4.5) to (15.5, 11), so that the arrow can leave through its
      // upper right corner.
      d.pl({{9, 4.5f}, {4.5f, 4.5f}, {4.5f, 15.5f}, {15.5f, 15.5f}, {15.5f, 11}}, 1.2f);
      d.l(9.5f, 10.5f, 16, 4);
      d.pl({{11, 4}, {16, 4}, {16, 9}});
      break;
    case 18:
      for (float x : {5.0f, 10.0f, 15.0f}) d.dot(x, 10, 1.5f);
      break;
    case 19:
      for (float y : {5.0f, 10.0f, 15.0f}) d.dot(10, y, 1.5f);
      break;
    case 20:  // move
      d.l(10, 3, 10, 17);
      d.l(3, 10, 17, 10);
      // Each head reaches 2.2 units back from the end of its bar, and the four are the same shape
      // turned by quarters.
      d.pl({{7.8f, 5.2f}, {10, 3}, {12.2f, 5.2f}});
      d.pl({{7.8f, 14.8f}, {10, 17}, {12.2f, 14.8f}});
      d.pl({{5.2f, 7.8f}, {3, 10}, {5.2f, 12.2f}});
      d.pl({{14.8f, 7.8f}, {17, 10}, {14.8f, 12.2f}});
      break;
    case 21:
      for (float x : {7.6f, 12.4f})
        for (float y : {5.0f, 10.0f, 15.0f}) d.dot(x, y, 1.3f);
      break;
    case 22:
      for (float y : {7.6f, 12.4f})
        for (float x : {5.0f, 10.0f, 15.0f}) d.dot(x, y, 1.3f);
      break;
    case 23:  // expand_diagonal
      // The strokes cover the same two stretches as in the collapsing icon below. What tells them
      // apart is the heads: here their corners lie at the outer ends, there at the inner ones.
      d.l(11.5f, 8.5f, 16, 4);
      d.pl({{12, 4}, {16, 4}, {16, 8}});
      d.l(8.5f, 11.5f, 4, 16);
      d.pl({{4, 12}, {4, 16}, {8, 16}});
      break;
    case 24:  // collapse_diagonal
      d.l(16, 4, 11.5f, 8.5f);
      d.pl({{11.5f, 4.5f}, {11.5f, 8.5f}, {15.5f, 8.5f}});
      d.l(4, 16, 8.5f, 11.5f);
      d.pl({{4.5f, 11.5f}, {8.5f, 11.5f}, {8.5f, 15.5f}});
      break;
    case 25:  // fullscreen
      // Four corners with arms of 4 units on a square from 3.5 to 16.5, which leaves 5 open units
      // in the middle of each side.
      d.pl({{3.5f, 7.5f}, {3.5f, 3.5f}, {7.5f, 3.5f}});
      d.pl({{12.5f, 3.5f}, {16.5f, 3.5f}, {16.5f, 7.5f}});
      d.pl({{16.5f, 12.5f}, {16.5f, 16.5f}, {12.5f, 16.5f}});
      d.pl({{7.5f, 16.5f}, {3.5f, 16.5f}, {3.5f, 12.5f}});
      break;
    case 26:  // copy
      d.frame(7.2f, 7.2f, 16.8f, 16.8f);
      // The sheet behind has the same size, 9.6 units, but its line stops where it meets the front
      // frame at 7.2, so nothing shows through the front sheet.
      d.pl({{12.8f, 7.2f}, {12.8f, 3.2f}, {3.2f, 3.2f}, {3.2f, 12.8f}, {7.2f, 12.8f}}, 1.5f);
      break;
    case 27:  // sign_in
      d.pl({{11, 3.5f}, {16, 3.5f}, {16, 16.5f}, {11, 16.5f}}, 1.5f);
      // The arrow enters through the open left side and stops inside at x = 12. In the icon for
      // signing out it starts inside at 8 and passes the opening at 9 on its way to 16.5.
      d.l(3.5f, 10, 12, 10);
      d.pl({{8.5f, 6.5f}, {12, 10}, {8.5f, 13.5f}});
      break;
    case 28:  // sign_out
      d.pl({{9, 3.5f}, {4, 3.5f}, {4, 16.5f}, {9, 16.5f}}, 1.5f);
      d.l(8, 10, 16.5f, 10);
      d.pl({{13, 6.5f}, {16.5f, 10}, {13, 13.5f}});
      break;
    case 29:  // compass
      d.circle(10, 10, 7.2f);
      // The needle's corners lie in pairs opposite each other about (10, 10), such as (13, 7) and
      // (7, 13), which keeps it centred in the ring.
      d.fill({{13, 7}, {11.1f, 11.1f}, {7, 13}, {8.9f, 8.9f}}, 0.3f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 30 to 49, many of them variations on one window frame. Kinds 50 to 73 belong to none
// of these functions.
bool icon_family_30(IconKind kind, const IconPath& path) {
  const Pen d{path};
  // Shared border of the window icons. Dividers added to it stop 0.6 short of its edges, for
  // instance at 4.4 and 15.6: within half a line width of 0.71, so they touch the border without
  // poking through.
  const auto window = [&] { d.frame(2.8f, 3.8f, 17.2f, 16.2f); };
  switch (kind) {
    case 30:  // grid
      // Four squares of 6 units with a gap of 2, which together span 3 to 17.
      d.frame(3, 3, 9, 9, 1.5f);
      d.frame(11, 3, 17, 9, 1.5f);
      d.frame(3, 11, 9, 17, 1.5f);
      d.frame(11, 11, 17, 17, 1.5f);
      break;
    case 31: window(); d.l(7.6f, 4.4f, 7.6f, 15.6f); break;
    case 32: window(); d.l(12.4f, 4.4f, 12.4f, 15.6f); break;
    case 33: window(); d.l(3.4f, 8, 16.6f, 8); break;
    case 34: window(); d.l(3.4f, 12, 16.6f, 12); break;
    case 35:  // split_columns_toggle
      window();
      d.l(10, 4.4f, 10, 15.6f);
      // The solid block marks one of the two panes. It keeps 1.8 units from the divider at x = 10,
      // so that they read as separate shapes.
      d.block(4.8f, 5.8f, 8.2f, 14.2f, 0.8f);
      break;
    case 36:  // split_rows_toggle
      window();
      d.l(3.4f, 10, 16.6f, 10);
      d.block(4.6f, 5.6f, 15.4f, 8.4f, 0.8f);
      break;
    // No divider here or in the next kind: the solid block alone shows which part of the window is
    // meant.
    case 37: window(); d.block(4.6f, 5.6f, 8.8f, 14.4f, 1); break;
    case 38: window(); d.block(4.6f, 5.6f, 15.4f, 8.8f, 1); break;
    case 39:  // list
      for (float y : {5.5f, 10.0f, 14.5f}) {
        // Dot and line share the row's y, so a row moves as a whole when its number in the list
        // changes.
        d.dot(4.5f, y, 1.1f);
        d.l(8, y, 16, y);
      }
      break;
    case 40:  // tree
      d.frame(3, 3, 8.4f, 7.4f, 1.2f);
      // The trunk leaves the root box at its bottom centre, x = 5.7. Its end at y = 14.6 and the
      // branch at y = 10.6 are the middles of the two child boxes, so moving a box means moving
      // its line.
      d.pl({{5.7f, 7.4f}, {5.7f, 14.6f}, {11, 14.6f}}, 1.0f);
      d.l(5.7f, 10.6f, 11, 10.6f);
      d.frame(11, 9, 16.6f, 12.2f, 1);
      d.frame(11, 13, 16.6f, 16.2f, 1);
      break;
    case 41:  // board
      window();
      d.block(5.4f, 6.4f, 8.8f, 13.6f, 0.8f);
      d.block(11.2f, 6.4f, 14.6f, 11, 0.8f);
      break;
    case 42:  // table_rows
      window();
      d.l(3.4f, 7.8f, 16.6f, 7.8f);
      d.l(3.4f, 12, 16.6f, 12);
      // Starts at 7.8, the line under the header, so that the header row stays undivided.
      d.l(8, 7.8f, 8, 15.6f);
      break;
    case 43:  // layers
      d.outline({{10, 3}, {17, 7}, {10, 11}, {3, 7}}, 0.6f);
      // Of the two lower sheets just the front edges are drawn, 3.2 units apart; their back edges
      // would run beneath the sheet above.
      d.pl({{3, 10.4f}, {10, 14.2f}, {17, 10.4f}});
      d.pl({{3, 13.6f}, {10, 17.4f}, {17, 13.6f}});
      break;
    case 44:  // zoom_in
      d.circle(8.6f, 8.6f, 5.1f);
      d.l(12.4f, 12.4f, 16.8f, 16.8f);
      d.l(6.4f, 8.6f, 10.8f, 8.6f);
      d.l(8.6f, 6.4f, 8.6f, 10.8f);
      break;
    case 45:  // zoom_out
      d.circle(8.6f, 8.6f, 5.1f);
      d.l(12.4f, 12.4f, 16.8f, 16.8f);
      d.l(6.4f, 8.6f, 10.8f, 8.6f);
      break;
    case 46:  // crosshair
      d.circle(10, 10, 6);
      // The ticks reach from 2.6 to 6.2 and so cross the ring, whose edge lies at 4, while the
      // centre stays open.
      d.l(10, 2.6f, 10, 6.2f);
      d.l(10, 13.8f, 10, 17.4f);
      d.l(2.6f, 10, 6.2f, 10);
      d.l(13.8f, 10, 17.4f, 10);
      break;
    case 47:  // pin
      d.outline({{7.8f, 3.4f}, {12.2f, 3.4f}, {12.2f, 8}, {14.8f, 11.4f}, {5.2f, 11.4f}, {7.8f, 8}}, 0.6f);
      d.l(10, 11.4f, 10, 17);
      break;
    case 48:  // pushpin
      d.outline({{12, 3}, {17, 8}, {14.6f, 9.6f}, {13.4f, 12.6f}, {7.4f, 6.6f}, {10.4f, 5.4f}}, 0.6f);
      // The needle starts at the middle of the head's lower left edge, between (13.4, 12.6) and
      // (7.4, 6.6), and runs away from it at a right angle.
      d.l(10.4f, 9.6f, 3.6f, 16.4f);
      break;
    case 49:  // app_window
      window();
      d.l(3.4f, 7.6f, 16.6f, 7.6f);
      // Both dots lie at y = 5.7, midway between the top border at 3.8 and the title line at 7.6.
      d.dot(5.4f, 5.7f, 0.7f);
      d.dot(7.6f, 5.7f, 0.7f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 74 to 99: signs, editing tools and text alignment.
bool icon_family_74(IconKind kind, const IconPath& path) {
  const Pen d{path};
  switch (kind) {
    case 74: d.l(10, 4, 10, 16); d.l(4, 10, 16, 10); break;
    case 75: d.l(4, 10, 16, 10); break;
    case 76: d.l(5, 5, 15, 15); d.l(15, 5, 5, 15); break;
    case 77:  // undo
      d.pl({{4.2f, 7.8f}, {12.4f, 7.8f}});
      // A half circle from the top by way of the right to the bottom: with centre (12.4, 11.8) and
      // radius 4 it starts at (12.4, 7.8) and ends at (12.4, 15.8), where the two straight strokes
      // meet it.
      d.arc(12, 12.4f, 11.8f, 4, -kPi / 2, kPi / 2);
      d.l(12.4f, 15.8f, 7.5f, 15.8f);
      d.pl({{7.4f, 4.6f}, {4.2f, 7.8f}, {7.4f, 11}});
      break;
    case 78:  // redo
      d.pl({{15.8f, 7.8f}, {7.6f, 7.8f}});
      // The mirror image of undo about x = 10. The sweep must run to negative angles to bulge
      // left; ending at kPi / 2 would reach the same point by way of the right.
      d.arc(12, 7.6f, 11.8f, 4, -kPi / 2, -3 * kPi / 2);
      d.l(7.6f, 15.8f, 12.5f, 15.8f);
      d.pl({{12.6f, 4.6f}, {15.8f, 7.8f}, {12.6f, 11}});
      break;
    case 79:  // duplicate
      d.frame(7.2f, 7.2f, 16.8f, 16.8f);
      // The plus is centred on (12, 12), the middle of the front frame.
      d.l(12, 9.8f, 12, 14.2f);
      d.l(9.8f, 12, 14.2f, 12);
      // Unlike in the copy icon, the sheet behind stops 2 units short of the front frame, at 5.2.
      d.pl({{12.8f, 5.2f}, {12.8f, 3.2f}, {3.2f, 3.2f}, {3.2f, 12.8f}, {5.2f, 12.8f}}, 1.2f);
      break;
    case 80:  // clone
      d.frame(3.2f, 3.2f, 12.2f, 12.2f);
      d.frame(7.8f, 7.8f, 16.8f, 16.8f);
      break;
    case 81:  // trash
      d.l(3.5f, 5.5f, 16.5f, 5.5f);
      // The handle stands on the lid line at y = 5.5, and the can below hangs from the same line.
      d.pl({{7.5f, 5.5f}, {7.5f, 3.2f}, {12.5f, 3.2f}, {12.5f, 5.5f}}, 0.8f);
      d.pl({{5, 5.5f}, {5.8f, 16.8f}, {14.2f, 16.8f}, {15, 5.5f}}, 1.2f);
      d.l(8.6f, 8.6f, 8.6f, 13.8f);
      d.l(11.4f, 8.6f, 11.4f, 13.8f);
      break;
    case 82:  // pencil
      d.outline({{13.4f, 3.4f}, {16.6f, 6.6f}, {7, 16.2f}, {3.4f, 16.6f}, {3.8f, 13}}, 0.6f);
      d.l(11.4f, 5.4f, 14.6f, 8.6f);
      break;
    case 83:  // scissors
      d.circle(5.6f, 14.4f, 2.4f);
      d.circle(14.4f, 14.4f, 2.4f);
      // The blades start on the rims of the rings, about 2.4 from their centres, and mirror each
      // other, so they cross on the middle line at about y = 9.2.
      d.l(7.2f, 12.6f, 14.6f, 3.6f);
      d.l(12.8f, 12.6f, 5.4f, 3.6f);
      break;
    case 84:  // eraser
      d.outline({{11.2f, 3.4f}, {16.6f, 8.8f}, {9, 16.4f}, {5.8f, 16.4f}, {3.4f, 14}, {3.4f, 11.2f}}, 0.8f);
      // The band runs parallel to the edge from (11.2, 3.4) to (16.6, 8.8): both strokes cover 5.4
      // units each way.
      d.l(7.2f, 7.4f, 12.6f, 12.8f);
      d.l(9, 16.4f, 16.6f, 16.4f);
      break;
    case 85:  // magic_wand
      d.l(3.6f, 16.4f, 12.4f, 7.6f);
      d.l(14.8f, 3, 14.8f, 5.8f);
      d.l(13.4f, 4.4f, 16.2f, 4.4f);
      d.dot(9.2f, 4.4f, 0.9f);
      d.dot(16.2f, 10.4f, 0.9f);
      break;
    case 86:  // dice
      d.frame(3.2f, 3.2f, 16.8f, 16.8f, 2.4f);
      for (Vec2 c : {Vec2{6.8f, 6.8f}, Vec2{10, 10}, Vec2{13.2f, 13.2f}, Vec2{13.2f, 6.8f}, Vec2{6.8f, 13.2f}})
        d.dot(c.x, c.y, 1.1f);
      break;
    case 87:  // alert_mark
      d.l(10, 3.6f, 10, 12, kHeavy);
      d.dot(10, 16, 1.2f);
      break;
    case 88:  // prompt
      d.pl({{4, 5.5f}, {8.5f, 10}, {4, 14.5f}});
      d.l(10.5f, 14.5f, 16, 14.5f);
      break;
    case 89:  // cursor_cross
      d.l(10, 3, 10, 8);
      d.l(10, 12, 10, 17);
      d.l(3, 10, 8, 10);
      d.l(12, 10, 17, 10);
      break;
    case 90: d.l(6.5f, 10, 13.5f, 10); break;
    case 91:  // filter
      d.outline({{3.2f, 4}, {16.8f, 4}, {11.6f, 10.4f}, {11.6f, 15.6f}, {8.4f, 17}, {8.4f, 10.4f}}, 0.8f);
      break;
    case 92:  // sort_ascending
      d.l(6, 16, 6, 4);
      d.pl({{3, 7}, {6, 4}, {9, 7}});
      d.l(11, 6, 13.4f, 6);
      d.l(11, 10, 15.2f, 10);
      d.l(11, 14, 17, 14);
      break;
    case 93: {  // moon: the crescent's two arcs, meeting at its tips
      const std::vector<Vec2> c = crescent({9.6f, 10.4f}, 6.8f, {13.4f, 6.6f}, 5.4f);
      // The first 25 points are the outer arc, tip to tip. The end iterator is exclusive, so the
      // last point taken has index 24.
      d.pl(std::vector<Vec2>(c.begin(), c.begin() + 25), 0);
      // Starts again at index 24, the second tip, so that the inner arc joins the outer one.
      std::vector<Vec2> inner(c.begin() + 24, c.end());
      // The ring leaves its closing step open, so the first tip is added to bring the inner arc
      // back to where the outer one began.
      inner.push_back(c.front());
      d.pl(inner, 0);
      break;
    }
    case 94:
      // The lines share the left edge at 3.6 and differ in length. In the next two kinds the
      // shorter lines are centred on x = 10, then share the right edge at 16.4.
      d.l(3.6f, 5, 16.4f, 5); d.l(3.6f, 8.4f, 12, 8.4f); d.l(3.6f, 11.8f, 16.4f, 11.8f); d.l(3.6f, 15.2f, 10.4f, 15.2f);
      break;
    case 95:
      d.l(3.6f, 5, 16.4f, 5); d.l(6, 8.4f, 14, 8.4f); d.l(3.6f, 11.8f, 16.4f, 11.8f); d.l(6.8f, 15.2f, 13.2f, 15.2f);
      break;
    case 96:
      d.l(3.6f, 5, 16.4f, 5); d.l(8, 8.4f, 16.4f, 8.4f); d.l(3.6f, 11.8f, 16.4f, 11.8f); d.l(9.6f, 15.2f, 16.4f, 15.2f);
      break;
    case 97:  // text_type
      d.l(4, 4.4f, 16, 4.4f);
      d.l(4, 4.4f, 4, 6.2f);
      d.l(16, 4.4f, 16, 6.2f);
      d.l(10, 4.4f, 10, 16);
      d.l(7.6f, 16, 12.4f, 16);
      break;
    case 98:  // rotate_cw: three quarters clockwise from the right, ending at the top
      // Angles grow clockwise because y points down. At 1.5 * kPi the arc is at (10, 3.2), which
      // is where the arrow head on the next line has its tip.
      d.arc(20, 10, 10.4f, 7.2f, 0, 1.5f * kPi);
      d.pl({{7.6f, 0.8f}, {10.2f, 3.2f}, {7.6f, 5.6f}});
      break;
    case 99:  // arc_gauge
      // From the lower left over the top to the lower right, three quarters of a turn, leaving a
      // quarter open at the bottom. The needle starts at the arc's centre.
      d.arc(20, 10, 11.2f, 6.8f, 0.75f * kPi, 2.25f * kPi);
      d.l(10, 11.2f, 13.4f, 7.4f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 100 to 130: mixers, playback, sound and devices. The small lambdas hold the parts
// that several kinds have in common, so a change to one reaches each icon built on it.
bool icon_family_100(IconKind kind, const IconPath& path) {
  const Pen d{path};
  // A square of 3.8 units around the given centre.
  const auto knob = [&](float cx, float cy) { d.block(cx - 1.9f, cy - 1.9f, cx + 1.9f, cy + 1.9f, 0.9f); };
  const auto speaker = [&] {
    d.outline({{3.2f, 7.6f}, {6.4f, 7.6f}, {10.4f, 4}, {10.4f, 16}, {6.4f, 12.4f}, {3.2f, 12.4f}}, 0.6f);
  };
  const auto mic = [&] {
    d.frame(7.4f, 2.8f, 12.6f, 11.6f, 2.6f);
    // The lower half of a circle, since 0 to kPi passes through the bottom when y points down. Its
    // lowest point, (10, 14.2), is where the stand begins.
    d.arc(12, 10, 9, 5.2f, 0, kPi);
    d.l(10, 14.2f, 10, 17);
    d.l(7, 17, 13, 17);
  };
  switch (kind) {
    case 100:
      // Each pair is one slider: x places the track and y the knob on it. In the next kind the
      // roles are swapped, as the tracks lie flat.
      for (Vec2 k : {Vec2{5, 12}, Vec2{10, 7}, Vec2{15, 10}}) {
        d.l(k.x, 3.2f, k.x, 16.8f);
        knob(k.x, k.y);
      }
      break;
    case 101:
      for (Vec2 k : {Vec2{12, 5}, Vec2{7, 10}, Vec2{10, 15}}) {
        d.l(3.2f, k.y, 16.8f, k.y);
        knob(k.x, k.y);
      }
      break;
    case 102: {  // level_bars
      // Lengths of bars centred on y = 10. The second one, 7 long, stands at x = 7 and runs from
      // 6.5 to 13.5.
      const float h[] = {3, 7, 11, 6, 4};
      for (int i = 0; i < 5; ++i) {
        const float x = 4.0f + 3.0f * static_cast<float>(i);
        d.l(x, 10 - h[i] / 2, x, 10 + h[i] / 2, kMeter);
      }
      break;
    }
    case 103: {  // meter_bars
      // Here the numbers are the upper ends, not lengths, so a smaller one means a taller bar: the
      // third runs from 5 down to the common foot at 16.6.
      const float top[] = {12, 8, 5, 9, 13};
      for (int i = 0; i < 5; ++i) {
        const float x = 4.0f + 3.0f * static_cast<float>(i);
        d.l(x, top[i], x, 16.6f, kMeter);
      }
      break;
    }
    case 104: d.fill({{6, 3.9f}, {16.2f, 10}, {6, 16.1f}}, 1.0f); break;
    case 105:
      d.block(5.2f, 4, 8.2f, 16, 1);
      d.block(11.8f, 4, 14.8f, 16, 1);
      break;
    case 106: d.block(5, 5, 15, 15, 2.2f); break;
    case 107: d.dot(10, 10, 5.6f); break;
    case 108:
      // The next kind is this one mirrored about x = 10, so the triangle's 15 and 7.4 become 5 and
      // 12.6, and the block moves from 4.6..6.6 to 13.4..15.4.
      d.fill({{15, 4.6f}, {7.4f, 10}, {15, 15.4f}}, 0.8f);
      d.block(4.6f, 4.6f, 6.6f, 15.4f, 0.8f);
      break;
    case 109:
      d.fill({{5, 4.6f}, {12.6f, 10}, {5, 15.4f}}, 0.8f);
      d.block(13.4f, 4.6f, 15.4f, 15.4f, 0.8f);
      break;
    case 110:
      // The tip of the second triangle touches the flat side of the first at x = 10, so the pair
      // spans 3 to 17 without a gap.
      d.fill({{10, 5}, {3, 10}, {10, 15}}, 0.7f);
      d.fill({{17, 5}, {10, 10}, {17, 15}}, 0.7f);
      break;
    case 111:
      d.fill({{3, 5}, {10, 10}, {3, 15}}, 0.7f);
      d.fill({{10, 5}, {17, 10}, {10, 15}}, 0.7f);
      break;
    case 112:  // repeat
      d.pl({{4, 9.5f}, {4, 6.2f}, {15.4f, 6.2f}}, 1.5f);
      d.pl({{12.8f, 3.4f}, {15.6f, 6.2f}, {12.8f, 9}});
      // The lower half is the upper one turned by half a turn about (10, 10): (4, 9.5) becomes
      // (16, 10.5). Changes have to be made to both halves.
      d.pl({{16, 10.5f}, {16, 13.8f}, {4.6f, 13.8f}}, 1.5f);
      d.pl({{7.2f, 11}, {4.4f, 13.8f}, {7.2f, 16.6f}});
      break;
    case 113:  // repeat_all
      d.frame(3.6f, 5.6f, 16.4f, 14.4f, 3);
      // The heads have their tips on the frame's own lines, at y = 5.6 and 14.4, and point
      // opposite ways to show the direction round the loop.
      d.pl({{10.4f, 3.2f}, {12.8f, 5.6f}, {10.4f, 8}});
      d.pl({{9.6f, 12}, {7.2f, 14.4f}, {9.6f, 16.8f}});
      break;
    case 114:  // shuffle
      d.pl({{3.2f, 6}, {6.6f, 6}, {13.2f, 14}, {16.6f, 14}}, 1.2f);
      d.pl({{3.2f, 14}, {6.6f, 14}, {13.2f, 6}, {16.6f, 6}}, 1.2f);
      d.pl({{14.2f, 3.6f}, {16.6f, 6}, {14.2f, 8.4f}});
      d.pl({{14.2f, 11.6f}, {16.6f, 14}, {14.2f, 16.4f}});
      break;
    case 115:  // music_note
      d.pl({{8, 14.4f}, {8, 4}, {16, 3}, {16, 12.6f}}, 0.5f);
      // The head reaches x = 8.3, just past the stem at 8, so the two join; the second head meets
      // its stem at 16 in the same way.
      d.dot(6.2f, 14.6f, 2.1f);
      d.dot(14.2f, 12.8f, 2.1f);
      break;
    case 116:
      speaker();
      // Waves are arcs of 120 degrees about the speaker's right edge at x = 10.4, opening to the
      // right. The next kind keeps this inner one alone, and the one after it has a cross in their
      // place.
      d.arc(8, 10.4f, 10, 3.2f, -kPi / 3, kPi / 3);
      d.arc(12, 10.4f, 10, 6, -kPi / 3, kPi / 3);
      break;
    case 117:
      speaker();
      d.arc(8, 10.4f, 10, 3.2f, -kPi / 3, kPi / 3);
      break;
    case 118:
      speaker();
      d.l(13, 7.6f, 17.4f, 12);
      d.l(17.4f, 7.6f, 13, 12);
      break;
    case 119: mic(); break;
    case 120: mic(); d.l(3.8f, 3.8f, 16.2f, 16.2f); break;
    case 121:  // headphones
      // The upper half of a circle; it ends at x = 3.2 and 16.8 on y = 11, which are the outer top
      // corners of the two ear cups.
      d.arc(20, 10, 11, 6.8f, kPi, 2 * kPi);
      d.frame(3.2f, 11, 6.4f, 16.6f, 1.2f);
      d.frame(13.6f, 11, 16.8f, 16.6f, 1.2f);
      break;
    case 122:  // phone_portrait
      d.frame(5.4f, 2.6f, 14.6f, 17.4f, 2.2f);
      d.l(8.8f, 14.8f, 11.2f, 14.8f);
      break;
    case 123:  // piano_keys
      d.frame(3, 3.6f, 17, 16.4f, 1.6f);
      d.l(10, 4, 10, 16);
      // This key line starts at 10.8, below the black key centred on the same x = 6.5; the one at
      // 13.5 does the same. The middle line has no black key and runs the whole height.
      d.l(6.5f, 10.8f, 6.5f, 16);
      d.l(13.5f, 10.8f, 13.5f, 16);
      d.block(5.3f, 4, 7.7f, 10.8f, 0.5f);
      d.block(12.3f, 4, 14.7f, 10.8f, 0.5f);
      break;
    case 124:  // metronome
      d.outline({{7.6f, 3.2f}, {12.4f, 3.2f}, {15.6f, 16.8f}, {4.4f, 16.8f}}, 0.9f);
      d.l(10, 13, 14.8f, 5.4f);
      d.l(6, 13, 14, 13);
      break;
    case 125:  // playlist_add
      d.l(3.2f, 5, 13, 5);
      d.l(3.2f, 9, 13, 9);
      // Shorter than the lines above, ending at 9, to leave room for the plus whose arm begins at
      // 11.4.
      d.l(3.2f, 13, 9, 13);
      d.l(14.4f, 10.6f, 14.4f, 16.6f);
      d.l(11.4f, 13.6f, 17.4f, 13.6f);
      break;
    case 126:  // plug
      d.l(7.6f, 3, 7.6f, 6.4f);
      d.l(12.4f, 3, 12.4f, 6.4f);
      d.outline({{5, 6.4f}, {15, 6.4f}, {15, 10}, {11.6f, 13.6f}, {8.4f, 13.6f}, {5, 10}}, 0.9f);
      d.l(10, 13.6f, 10, 17);
      break;
    case 127:  // speaker_box
      d.frame(4.6f, 2.8f, 15.4f, 17.2f);
      d.circle(10, 12.2f, 2.8f);
      d.dot(10, 6.4f, 1.1f);
      break;
    case 128:  // eyedropper
      d.pl({{11.4f, 6.8f}, {4.6f, 13.6f}, {4.2f, 15.8f}, {6.4f, 15.4f}, {13.2f, 8.6f}}, 0.5f);
      d.l(10.6f, 5.2f, 14.8f, 9.4f);
      d.circle(14.4f, 5.6f, 2.2f);
      break;
    case 129:  // video
      d.frame(2.8f, 5.6f, 12.8f, 14.4f);
      // The lens starts on the body's right edge, x = 12.8, so the two outlines share that side.
      d.outline({{12.8f, 8.8f}, {17.2f, 6.4f}, {17.2f, 13.6f}, {12.8f, 11.2f}}, 0.6f);
      break;
    case 130:  // camera
      d.outline({{2.8f, 6.8f}, {6.4f, 6.8f}, {7.8f, 4.6f}, {12.2f, 4.6f}, {13.6f, 6.8f}, {17.2f, 6.8f},
                 {17.2f, 15.6f}, {2.8f, 15.6f}},
                1.2f);
      d.circle(10, 11, 2.9f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 131 to 152: status marks, locks, shields and waiting signs, mostly a ring, shield or
// lock body with a small sign on it.
bool icon_family_131(IconKind kind, const IconPath& path) {
  const Pen d{path};
  const auto ring = [&] { d.circle(10, 10, 7.2f); };
  const auto shield = [&] {
    d.outline({{10, 2.8f}, {16.2f, 5.2f}, {16.2f, 10.4f}, {13.2f, 14.8f}, {10, 17.2f}, {6.8f, 14.8f}, {3.8f, 10.4f},
               {3.8f, 5.2f}},
              1.2f);
  };
  const auto lock_body = [&] {
    d.frame(4.4f, 9, 15.6f, 17);
    d.dot(10, 13, 1.1f);
  };
  switch (kind) {
    case 131: d.pl({{4.2f, 10.4f}, {8, 14.2f}, {15.8f, 6}}); break;
    case 132: ring(); d.dot(10, 10, 2.4f); break;
    case 133:  // warning
      d.outline({{10, 3}, {17.4f, 16.4f}, {2.6f, 16.4f}}, 1.2f);
      d.l(10, 7.8f, 10, 11.6f);
      d.dot(10, 14, 1);
      break;
    case 134:
      ring();
      d.l(10, 6.2f, 10, 10.8f);
      d.dot(10, 13.8f, 1);
      break;
    // 32 points make 16 tips, and the small step between the radii, 7.4 to 6.2, gives a toothed
    // rim. Kind 150 uses 16 points and a deeper step for 8 clear tips.
    case 135: d.outline(star_points(32, 7.4f, 6.2f, -kPi / 2), 0.2f); break;
    case 136:  // swirl
      d.p.cubic(12, 10, 10, 10, 8.2f, 12.6f, 8.2f, 12.6f, 10.4f);
      // Each curve must begin at the point where the one before it ended, here (12.6, 10.4), or
      // the stroke shows a gap.
      d.p.cubic(12, 12.6f, 10.4f, 12.6f, 13.4f, 8, 13.6f, 7, 10.6f);
      d.p.cubic(14, 7, 10.6f, 6, 7, 9.6f, 4.8f, 12.8f, 5.8f);
      d.p.cubic(16, 12.8f, 5.8f, 16.4f, 7, 17, 12.4f, 14, 15);
      d.arc(12, 10, 10, 6.8f, 0.35f * kPi, 0.95f * kPi);
      break;
    case 137:  // lock
      lock_body();
      d.arc(12, 10, 6.6f, 3.4f, kPi, 2 * kPi);
      d.l(6.6f, 6.6f, 6.6f, 9);
      // The shackle's arc ends at height 6.6, and this leg brings its right side down to the
      // body's top at 9. The open lock lacks just this leg.
      d.l(13.4f, 6.6f, 13.4f, 9);
      break;
    case 138:  // unlock
      lock_body();
      d.arc(12, 10, 6.6f, 3.4f, kPi, 2 * kPi);
      d.l(6.6f, 6.6f, 6.6f, 9);
      break;
    case 139: ring(); d.pl({{6.8f, 10.2f}, {9, 12.4f}, {13.2f, 8}}); break;
    case 140: ring(); d.l(7.4f, 7.4f, 12.6f, 12.6f); d.l(12.6f, 7.4f, 7.4f, 12.6f); break;
    case 141: ring(); break;
    case 142: ring(); d.l(6.6f, 10, 13.4f, 10); break;
    case 143: ring(); d.l(6.6f, 10, 13.4f, 10); d.l(10, 6.6f, 10, 13.4f); break;
    // The ends lie about 7.21 from the centre, on the ring of radius 7.2, so the bar closes with
    // it instead of sticking out.
    case 144: ring(); d.l(4.9f, 4.9f, 15.1f, 15.1f); break;
    case 145: shield(); break;
    case 146: shield(); d.pl({{7.2f, 10}, {9.2f, 12}, {12.8f, 8.2f}}); break;
    case 147: shield(); d.l(10, 6.6f, 10, 10.6f); d.dot(10, 13.4f, 0.95f); break;
    case 148:  // key
      d.circle(6.6f, 13.4f, 3.4f);
      d.l(9, 11, 16.4f, 3.6f);
      // Both teeth start on the shaft, where x + y = 20, and leave it at a right angle; a moved
      // shaft needs new starting points.
      d.l(13.6f, 6.4f, 15.8f, 8.6f);
      d.l(11.8f, 8.2f, 13.4f, 9.8f);
      break;
    case 149:  // gauge
      // The upper half circle ends at x = 3 and 17 on y = 12, which are the ends of the base line
      // below.
      d.arc(24, 10, 12, 7, kPi, 2 * kPi);
      d.l(3, 12, 17, 12);
      d.l(10, 12, 13.6f, 7.4f);
      d.dot(10, 12, 1.3f);
      break;
    case 150: d.outline(star_points(16, 7.4f, 5.2f, -kPi / 2), 0.3f); break;
    case 151:  // spinner_rays
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * kPi / 4;
        // Eight rays 45 degrees apart, each from radius 4 to 7.2; the first runs from (14, 10) to
        // (17.2, 10).
        d.l(10 + 4 * std::cos(a), 10 + 4 * std::sin(a), 10 + 7.2f * std::cos(a), 10 + 7.2f * std::sin(a));
      }
      break;
    case 152:  // hourglass
      d.l(5, 3.2f, 15, 3.2f);
      d.l(5, 16.8f, 15, 16.8f);
      // Each side is one polyline with its bend at (10, 10), so the two halves touch there and
      // form the neck.
      d.pl({{6.2f, 3.2f}, {6.2f, 5.6f}, {10, 10}, {6.2f, 14.4f}, {6.2f, 16.8f}}, 0.8f);
      d.pl({{13.8f, 3.2f}, {13.8f, 5.6f}, {10, 10}, {13.8f, 14.4f}, {13.8f, 16.8f}}, 0.8f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 153 to 176: hardware, code signs and diagrams.
bool icon_family_153(IconKind kind, const IconPath& path) {
  const Pen d{path};
  switch (kind) {
    case 153:  // chip
      d.frame(5.2f, 5.2f, 14.8f, 14.8f, 1.6f);
      d.frame(8, 8, 12, 12, 0.8f);
      // `t` serves as x for the pins above and below and as y for those at the sides, so one list
      // places pins on four edges. They end on the frame, at 5.2 and 14.8.
      for (float t : {8.0f, 12.0f}) {
        d.l(t, 2.8f, t, 5.2f);
        d.l(t, 14.8f, t, 17.2f);
        d.l(2.8f, t, 5.2f, t);
        d.l(14.8f, t, 17.2f, t);
      }
      break;
    case 154:  // terminal
      d.frame(2.8f, 3.6f, 17.2f, 16.4f);
      d.pl({{5.8f, 7.6f}, {8.6f, 10}, {5.8f, 12.4f}});
      d.l(10.4f, 12.6f, 14.2f, 12.6f);
      break;
    case 155:
      d.pl({{7, 5.6f}, {2.8f, 10}, {7, 14.4f}});
      // The mirror image of the first bracket about x = 10: 7 becomes 13 and 2.8 becomes 17.2. The
      // braces and square brackets below are paired alike.
      d.pl({{13, 5.6f}, {17.2f, 10}, {13, 14.4f}});
      break;
    case 156:  // braces
      d.pl({{8, 3.4f}, {6.4f, 3.4f}, {5.8f, 4.4f}, {5.8f, 8.6f}, {4, 10}, {5.8f, 11.4f}, {5.8f, 15.6f}, {6.4f, 16.6f},
            {8, 16.6f}},
           0.8f);
      d.pl({{12, 3.4f}, {13.6f, 3.4f}, {14.2f, 4.4f}, {14.2f, 8.6f}, {16, 10}, {14.2f, 11.4f}, {14.2f, 15.6f},
            {13.6f, 16.6f}, {12, 16.6f}},
           0.8f);
      break;
    case 157:  // brackets
      d.pl({{7.6f, 3.4f}, {4.6f, 3.4f}, {4.6f, 16.6f}, {7.6f, 16.6f}}, 0.6f);
      d.pl({{12.4f, 3.4f}, {15.4f, 3.4f}, {15.4f, 16.6f}, {12.4f, 16.6f}}, 0.6f);
      break;
    case 158:  // insect
      d.p.ellipse_outline(16, 10, 11.4f, 4.2f, 5.2f);
      d.circle(10, 5.2f, 1.9f);
      d.l(10, 8, 10, 15.2f);
      d.l(5.8f, 9.2f, 3.2f, 8);
      d.l(14.2f, 9.2f, 16.8f, 8);
      d.l(5.8f, 12, 3, 12);
      d.l(14.2f, 12, 17, 12);
      d.l(5.8f, 14.6f, 3.4f, 16.4f);
      d.l(14.2f, 14.6f, 16.6f, 16.4f);
      break;
    case 159:  // cpu
      d.frame(4.4f, 4.4f, 15.6f, 15.6f);
      d.block(7.6f, 7.6f, 12.4f, 12.4f, 0.8f);
      for (float t : {7.6f, 10.0f, 12.4f}) {
        d.l(t, 2.6f, t, 4.4f);
        d.l(t, 15.6f, t, 17.4f);
        d.l(2.6f, t, 4.4f, t);
        d.l(15.6f, t, 17.4f, t);
      }
      break;
    case 160:  // device_panel
      d.frame(3, 3, 17, 17);
      for (float x : {6.6f, 10.0f, 13.4f}) d.dot(x, 6.6f, 0.9f);
      d.l(6, 11, 14, 11);
      d.l(6, 14, 11, 14);
      break;
    case 161:  // hard_drive
      d.frame(2.8f, 10, 17.2f, 16);
      d.pl({{3.2f, 10}, {5.8f, 4.4f}, {14.2f, 4.4f}, {16.8f, 10}}, 0.8f);
      d.dot(13.6f, 13, 0.9f);
      d.dot(11, 13, 0.9f);
      break;
    case 162:  // database
      d.p.ellipse_outline(20, 10, 5, 6.6f, 2.2f);
      d.l(3.4f, 5, 3.4f, 15);
      d.l(16.6f, 5, 16.6f, 15);
      // From 0 to kPi an ellipse arc is its lower half. Just that front edge is drawn for the two
      // lower rims; the top one is a whole ellipse. The sides stand at 10 - 6.6 and 10 + 6.6.
      d.p.ellipse_arc(14, 10, 10, 6.6f, 2.2f, 0, kPi);
      d.p.ellipse_arc(14, 10, 15, 6.6f, 2.2f, 0, kPi);
      break;
    case 163:  // server
      d.frame(3, 3.4f, 17, 9.2f, 1.6f);
      d.frame(3, 10.8f, 17, 16.6f, 1.6f);
      d.dot(6, 6.3f, 0.9f);
      d.dot(6, 13.7f, 0.9f);
      d.l(9.4f, 6.3f, 14, 6.3f);
      d.l(9.4f, 13.7f, 14, 13.7f);
      break;
    case 164:  // branch_flag
      d.circle(6, 5, 1.9f);
      d.circle(6, 15, 1.9f);
      d.circle(14, 6.4f, 1.9f);
      d.l(6, 6.9f, 6, 13.1f);
      // Leaves the right circle at its lowest point, (14, 8.3), and arrives beside the top of the
      // lower left one, whose centre line begins at 13.1.
      d.p.cubic(10, 14, 8.3f, 14, 11.4f, 8, 11, 6.4f, 13.2f);
      break;
    case 165:  // plug_alt
      d.l(3, 10, 6.2f, 10);
      d.outline({{6.2f, 6}, {11, 6}, {13.6f, 8.4f}, {13.6f, 11.6f}, {11, 14}, {6.2f, 14}}, 0.8f);
      d.l(13.6f, 7.8f, 17, 7.8f);
      d.l(13.6f, 12.2f, 17, 12.2f);
      break;
    case 166:  // workflow
      d.frame(2.8f, 2.8f, 8, 8, 1.2f);
      d.frame(12, 2.8f, 17.2f, 8, 1.2f);
      d.frame(12, 12, 17.2f, 17.2f, 1.2f);
      d.pl({{5.4f, 8}, {5.4f, 14.6f}, {12, 14.6f}}, 1.2f);
      d.l(8, 5.4f, 12, 5.4f);
      break;
    case 167:  // wifi
      // Three quarter turns, centred on straight up, about the dot at (10, 15.6). The radii fall
      // by 3.6 each time, and the first argument falls along with them.
      d.arc(16, 10, 15.6f, 10.4f, -0.75f * kPi, -0.25f * kPi);
      d.arc(12, 10, 15.6f, 6.8f, -0.75f * kPi, -0.25f * kPi);
      d.arc(8, 10, 15.6f, 3.2f, -0.75f * kPi, -0.25f * kPi);
      d.dot(10, 15.6f, 1.1f);
      break;
    case 168: d.l(13.4f, 3.4f, 6.6f, 16.6f); break;
    case 169:  // radio_waves
      d.dot(10, 10, 1.6f);
      d.arc(8, 10, 10, 4, -kPi / 4, kPi / 4);
      // The left-hand waves cover 135 to 225 degrees, the mirror of -45 to 45 on the right.
      d.arc(8, 10, 10, 4, 3 * kPi / 4, 5 * kPi / 4);
      d.arc(10, 10, 10, 7, -kPi / 4, kPi / 4);
      d.arc(10, 10, 10, 7, 3 * kPi / 4, 5 * kPi / 4);
      break;
    case 170:  // sitemap
      d.frame(7.4f, 2.8f, 12.6f, 7, 1);
      d.frame(2.8f, 13, 8, 17.2f, 1);
      d.frame(12, 13, 17.2f, 17.2f, 1);
      // The ends stand over the middles of the lower boxes, x = 5.4 and 14.6, and the bar at y =
      // 10 meets the stem from the upper box.
      d.pl({{5.4f, 13}, {5.4f, 10}, {14.6f, 10}, {14.6f, 13}}, 0.8f);
      d.l(10, 7, 10, 10);
      break;
    case 171:  // curve_left
      d.p.cubic(16, 16.4f, 16, 16.4f, 8, 12, 5.4f, 5, 5.4f);
      d.pl({{8, 2.4f}, {5, 5.4f}, {8, 8.4f}});
      break;
    case 172:  // commit
      d.circle(10, 10, 3.2f);
      d.l(2.8f, 10, 6.8f, 10);
      d.l(13.2f, 10, 17.2f, 10);
      break;
    case 173:  // curve_right
      // The curve of the left-hand icon mirrored about x = 10: 16.4 becomes 3.6, 12 becomes 8 and
      // 5 becomes 15.
      d.p.cubic(16, 3.6f, 16, 3.6f, 8, 8, 5.4f, 15, 5.4f);
      d.pl({{12, 2.4f}, {15, 5.4f}, {12, 8.4f}});
      break;
    case 174:  // bits: "0 1" over "1 0"
      d.p.ellipse_outline(12, 6, 6.4f, 2, 3);
      d.l(14, 3.4f, 14, 9.4f);
      d.l(6, 10.6f, 6, 16.6f);
      d.p.ellipse_outline(12, 14, 13.6f, 2, 3);
      break;
    case 175:  // apps_add
      d.frame(3, 3, 8.6f, 8.6f, 1.4f);
      d.frame(11.4f, 3, 17, 8.6f, 1.4f);
      d.frame(3, 11.4f, 8.6f, 17, 1.4f);
      d.l(14.2f, 11.4f, 14.2f, 17);
      d.l(11.4f, 14.2f, 17, 14.2f);
      break;
    // With both radii equal the star has no valleys, and six points give a regular hexagon with a
    // corner at the top.
    case 176: d.outline(star_points(6, 7.2f, 7.2f, -kPi / 2), 0.9f); break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 177 to 194: charts, money and trade.
bool icon_family_177(IconKind kind, const IconPath& path) {
  const Pen d{path};
  const auto card = [&] { d.frame(2.6f, 4.4f, 17.4f, 15.6f); };
  switch (kind) {
    case 177: d.pl({{2.8f, 10}, {6, 10}, {8.2f, 4}, {11.8f, 16}, {14, 10}, {17.2f, 10}}); break;
    case 178:
      d.pl({{2.8f, 14.6f}, {7.6f, 9.8f}, {10.8f, 13}, {17.2f, 6.6f}});
      d.pl({{12.6f, 6.6f}, {17.2f, 6.6f}, {17.2f, 11.2f}});
      break;
    case 179:
      // The rising line of the kind above turned upside down: each y here and its partner there
      // add up to 20.
      d.pl({{2.8f, 5.4f}, {7.6f, 10.2f}, {10.8f, 7}, {17.2f, 13.4f}});
      d.pl({{12.6f, 13.4f}, {17.2f, 13.4f}, {17.2f, 8.8f}});
      break;
    case 180:  // bar_chart
      d.l(5, 16.6f, 5, 10, kHeavy);
      d.l(10, 16.6f, 10, 4, kHeavy);
      d.l(15, 16.6f, 15, 7.6f, kHeavy);
      break;
    case 181:
      d.pl({{3, 3}, {3, 17}, {17, 17}}, 0.8f);
      d.pl({{6, 13}, {9.4f, 9}, {12, 11.4f}, {16.4f, 5.4f}});
      break;
    case 182:  // pie_chart
      d.circle(10, 10, 7.2f);
      // A quarter wedge: from the top of the ring to the centre and out to its right edge, both
      // ends on the radius of 7.2.
      d.pl({{10, 2.8f}, {10, 10}, {17.2f, 10}}, 0);
      break;
    case 183:  // speedometer
      // The sweep of 1.4 * kPi leaves an opening of 108 degrees, centred on the bottom.
      d.arc(24, 10, 12, 7.2f, 0.8f * kPi, 2.2f * kPi);
      d.l(10, 12, 13.6f, 7.8f);
      d.dot(10, 12, 1.3f);
      d.l(10, 5.6f, 10, 6.8f);
      break;
    case 184:
      d.l(15, 4, 5, 16);
      d.circle(6, 6, 2);
      d.circle(14, 14, 2);
      break;
    case 185:  // currency
      d.pl({{14, 6.2f}, {12.8f, 5}, {7.6f, 5}, {6, 6.6f}, {6, 8.4f}, {7.6f, 10}, {12.4f, 10}, {14, 11.6f}, {14, 13.4f},
            {12.4f, 15}, {7.2f, 15}, {6, 13.8f}},
           1.2f);
      d.l(10, 3, 10, 17);
      break;
    case 186:  // coins
      d.p.ellipse_outline(16, 8, 6, 5, 2.4f);
      d.p.ellipse_arc(12, 8, 10, 5, 2.4f, 0, kPi);
      d.l(3, 6, 3, 10);
      // Ends at 8.4, not at 10 like the left side, because the coin in front, with its top at 8.8,
      // takes up the space below.
      d.l(13, 6, 13, 8.4f);
      d.circle(13.6f, 12.6f, 3.8f);
      break;
    case 187:
      card();
      d.l(2.8f, 8.2f, 17.2f, 8.2f, kHeavy);
      d.l(5.4f, 12.6f, 8.6f, 12.6f);
      break;
    case 188:  // receipt
      d.outline({{4.6f, 2.8f}, {15.4f, 2.8f}, {15.4f, 17}, {13.6f, 15.8f}, {11.8f, 17}, {10, 15.8f}, {8.2f, 17},
                 {6.4f, 15.8f}, {4.6f, 17}},
                0.4f);
      d.l(7.4f, 6.6f, 12.6f, 6.6f);
      d.l(7.4f, 9.6f, 12.6f, 9.6f);
      d.l(7.4f, 12.6f, 10.4f, 12.6f);
      break;
    case 189:  // wallet
      d.frame(2.8f, 5.2f, 17.2f, 16.4f);
      d.pl({{4.6f, 5.2f}, {13.4f, 2.8f}, {14.4f, 5.2f}}, 0.6f);
      d.frame(12, 8.8f, 17.2f, 12.8f, 1.2f);
      d.dot(14.4f, 10.8f, 0.8f);
      break;
    case 190:  // id_card
      card();
      d.circle(7, 9, 1.8f);
      d.pl({{4.6f, 13.4f}, {5.4f, 12}, {8.6f, 12}, {9.4f, 13.4f}}, 0.6f);
      d.l(11.4f, 8.2f, 15, 8.2f);
      d.l(11.4f, 11.4f, 15, 11.4f);
      break;
    case 191:  // scales
      d.l(10, 3.4f, 10, 16.6f);
      d.l(6.4f, 16.6f, 13.6f, 16.6f);
      d.l(4.4f, 5.4f, 15.6f, 5.4f);
      d.pl({{2.8f, 11.4f}, {4.4f, 5.4f}, {6, 11.4f}});
      d.pl({{14, 11.4f}, {15.6f, 5.4f}, {17.2f, 11.4f}});
      // The pan is a lower half circle of radius 1.6 about x = 4.4, so it ends at 2.8 and 6, right
      // under the two strings.
      d.arc(8, 4.4f, 11.4f, 1.6f, 0, kPi);
      d.arc(8, 15.6f, 11.4f, 1.6f, 0, kPi);
      break;
    case 192:  // briefcase
      d.frame(2.8f, 6.2f, 17.2f, 16.4f);
      d.pl({{7.4f, 6.2f}, {7.4f, 3.8f}, {12.6f, 3.8f}, {12.6f, 6.2f}}, 0.8f);
      d.l(2.8f, 10.8f, 17.2f, 10.8f);
      break;
    case 193:  // package
      d.outline({{10, 2.8f}, {16.6f, 6.4f}, {16.6f, 13.6f}, {10, 17.2f}, {3.4f, 13.6f}, {3.4f, 6.4f}}, 0.6f);
      d.pl({{3.6f, 6.6f}, {10, 10}, {16.4f, 6.6f}});
      d.l(10, 10, 10, 17);
      break;
    case 194:  // shopping_bag
      d.outline({{4.6f, 6.2f}, {15.4f, 6.2f}, {16.2f, 17}, {3.8f, 17}}, 1);
      // The upper half of a circle whose top, at 5.6, rises just above the bag's edge at 6.2.
      d.arc(12, 10, 8.4f, 2.8f, kPi, 2 * kPi);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 195 to 212: settings, time, weather, devices and power.
bool icon_family_195(IconKind kind, const IconPath& path) {
  const Pen d{path};
  // Three arcs for the left side, the top and the right side. The first starts at (6.4, 15.6) and
  // the last ends at (13.8, 15.6), so the straight base must run between exactly these points.
  const auto cloud = [&] {
    d.arc(11, 6.4f, 12.2f, 3.4f, kPi / 2, 1.5f * kPi);
    d.arc(14, 10.6f, 9.6f, 4.6f, 1.1f * kPi, 1.95f * kPi);
    d.arc(11, 13.8f, 12.4f, 3.2f, -0.62f * kPi, 0.5f * kPi);
    d.l(6.4f, 15.6f, 13.8f, 15.6f);
  };
  switch (kind) {
    case 195: {  // settings: a gear of 8 teeth
      std::vector<Vec2> pts;
      for (int i = 0; i < 8; ++i) {
        const float t = static_cast<float>(i) * kPi / 4;
        // Four points per tooth: root, tip, tip, root, as an angle off the tooth's middle and a
        // radius. The teeth are about 0.785 apart, so the roots at -0.36 and 0.36 leave a narrow
        // valley and the angles keep rising; offsets beyond half that step would make the outline
        // cross itself.
        for (auto [da, r] : {std::pair{-0.36f, 5.6f}, {-0.18f, 7.4f}, {0.18f, 7.4f}, {0.36f, 5.6f}})
          pts.push_back({10 + r * std::cos(t + da), 10 + r * std::sin(t + da)});
      }
      d.outline(pts, 0.4f);
      d.circle(10, 10, 2.4f);
      break;
    }
    case 196:  // globe
      d.circle(10, 10, 7.2f);
      // A height of 7.2 equals the ring's radius, so the meridian touches the ring at the top and
      // bottom.
      d.p.ellipse_outline(20, 10, 10, 3.2f, 7.2f);
      d.l(2.8f, 10, 17.2f, 10);
      break;
    case 197:  // history
      // Starts at the left, at (2.8, 10), where the arrow head has its corner, and goes clockwise
      // for 315 degrees, leaving a gap at the lower left.
      d.arc(24, 10, 10, 7.2f, kPi, 2.75f * kPi);
      d.pl({{2.4f, 6.6f}, {2.8f, 10}, {6.2f, 9.4f}});
      d.pl({{10, 6}, {10, 10}, {12.8f, 11.8f}});
      break;
    case 198:  // stopwatch
      d.circle(10, 11, 6.2f);
      d.l(8, 2.8f, 12, 2.8f);
      d.l(10, 2.8f, 10, 4.8f);
      d.l(10, 11, 12.6f, 8.4f);
      d.l(15, 5.6f, 16.2f, 4.4f);
      break;
    case 199:  // calendar
      d.frame(2.8f, 4.2f, 17.2f, 16.8f);
      d.l(2.8f, 8.4f, 17.2f, 8.4f);
      d.l(6.6f, 2.8f, 6.6f, 5.6f);
      d.l(13.4f, 2.8f, 13.4f, 5.6f);
      // Two rows of three with the last place of the second row left empty.
      for (Vec2 c : {Vec2{6.6f, 11.6f}, Vec2{10, 11.6f}, Vec2{13.4f, 11.6f}, Vec2{6.6f, 14.2f}, Vec2{10, 14.2f}})
        d.dot(c.x, c.y, 0.85f);
      break;
    case 200:  // sun: 8 rays from 5.4 to 7.4
      d.circle(10, 10, 3.4f);
      for (int i = 0; i < 8; ++i) {
        const float a = static_cast<float>(i) * kPi / 4;
        d.l(10 + 5.4f * std::cos(a), 10 + 5.4f * std::sin(a), 10 + 7.4f * std::cos(a), 10 + 7.4f * std::sin(a));
      }
      break;
    // The same circles as the outlined moon, filled as one ring; change both together to keep the
    // pair alike.
    case 201: d.fill(crescent({9.6f, 10.4f}, 6.8f, {13.4f, 6.6f}, 5.4f), 0); break;
    case 202:  // monitor
      d.frame(2.6f, 3.4f, 17.4f, 13.4f, 1.8f);
      d.l(10, 13.4f, 10, 16.4f);
      d.l(6.4f, 16.6f, 13.6f, 16.6f);
      break;
    case 203:  // laptop
      d.frame(4.2f, 4, 15.8f, 12.6f, 1.6f);
      d.pl({{4.2f, 12.6f}, {2.6f, 15.8f}, {17.4f, 15.8f}, {15.8f, 12.6f}}, 0.6f);
      break;
    case 204:  // phone handset
      d.outline({{4.2f, 4.2f}, {7.4f, 3.2f}, {9, 6.8f}, {7.4f, 8.6f}, {11.4f, 12.6f}, {13.2f, 11}, {16.8f, 12.6f},
                 {15.8f, 15.8f}, {12.6f, 16.6f}, {8, 14}, {6, 12}, {3.4f, 7.4f}},
                1.2f);
      break;
    case 205:  // tablet
      d.frame(3.8f, 2.8f, 16.2f, 17.2f);
      d.dot(10, 14.8f, 0.9f);
      break;
    case 206:  // printer
      d.pl({{5.8f, 7.4f}, {5.8f, 2.8f}, {14.2f, 2.8f}, {14.2f, 7.4f}}, 0.8f);
      d.frame(2.8f, 7.4f, 17.2f, 14, 1.8f);
      d.frame(5.8f, 11.4f, 14.2f, 17.2f, 1);
      d.dot(14.4f, 9.8f, 0.8f);
      break;
    case 207: cloud(); break;
    case 208:
      cloud();
      d.l(10, 15.4f, 10, 10);
      d.pl({{7.8f, 12.2f}, {10, 10}, {12.2f, 12.2f}});
      break;
    case 209:
      cloud();
      d.l(10, 9.8f, 10, 15.2f);
      d.pl({{7.8f, 13}, {10, 15.2f}, {12.2f, 13}});
      break;
    case 210: d.outline({{11.4f, 2.8f}, {4.6f, 11.4f}, {9.6f, 11.4f}, {8.6f, 17.2f}, {15.4f, 8.6f}, {10.4f, 8.6f}}, 0.5f); break;
    case 211:  // power
      // Leaves 72 degrees open around the top, where the upright stroke passes through.
      d.arc(24, 10, 10.8f, 6.6f, -0.3f * kPi, 1.3f * kPi);
      d.l(10, 2.8f, 10, 9.6f);
      break;
    case 212:  // battery
      d.frame(2.8f, 6, 15.6f, 14, 1.8f);
      d.l(17.2f, 8.6f, 17.2f, 11.4f, kHeavy);
      d.block(5, 8.2f, 10.6f, 11.8f, 0.6f);
      break;
    default:
      return false;
  }
  return true;
}

// Draws kinds 213 to 229: notices, people, messages and marks.
bool icon_family_213(IconKind kind, const IconPath& path) {
  const Pen d{path};
  const auto bell = [&] {
    d.outline({{3.8f, 14.2f}, {5.4f, 12.4f}, {5.4f, 8.4f}, {6.2f, 6.1f}, {8, 4.6f}, {10, 4.2f}, {12, 4.6f},
               {13.8f, 6.1f}, {14.6f, 8.4f}, {14.6f, 12.4f}, {16.2f, 14.2f}},
              0.6f);
    d.arc(8, 10, 15.6f, 1.9f, 0, kPi);
    d.l(10, 2.8f, 10, 4.2f);
  };
  const auto bulb_pin = [&](float cx, float cy, float r) {
    // Three quarters of a turn from the lower left over the top to the lower right; adding the
    // point at the bottom makes the closed outline taper to it. With centre (10, 8.2) and radius
    // 5.8 the arc begins near (5.9, 12.3).
    std::vector<Vec2> pts = arc_points({cx, cy}, r, 0.75f * kPi, 1.5f * kPi, 16);
    // The tip is fixed at x = 10 whatever `cx` is, so the shape is symmetric just for a centre on
    // that line.
    pts.push_back({10, 17.4f});
    return pts;
  };
  switch (kind) {
    case 213: bell(); break;
    case 214: bell(); d.l(3.4f, 3.4f, 16.6f, 16.6f); break;
    case 215:  // tag
      d.outline({{3, 3}, {10.4f, 3}, {17, 9.6f}, {9.6f, 17}, {3, 10.4f}}, 1);
      d.dot(6.8f, 6.8f, 1.2f);
      break;
    case 216:  // hash
      d.l(8, 3, 6.4f, 17);
      d.l(13.6f, 3, 12, 17);
      d.l(3.6f, 7.4f, 16.6f, 7.4f);
      d.l(3.4f, 12.6f, 16.4f, 12.6f);
      break;
    case 217:  // sparkle
      d.fill({{10, 2.8f}, {11.6f, 8.4f}, {17.2f, 10}, {11.6f, 11.6f}, {10, 17.2f}, {8.4f, 11.6f}, {2.8f, 10},
              {8.4f, 8.4f}},
             0.4f);
      d.l(15.4f, 3.2f, 15.4f, 5.4f);
      break;
    // Ten points for five tips; the inner radius of 3.2 sets how slim the arms are.
    case 218: d.outline(star_points(10, 7.4f, 3.2f, -kPi / 2), 0.5f); break;
    case 219:  // heart
      // Four curves joined end to end: from the lower point up the left side, into the dip at (10,
      // 6.2), then back by the right side. The last two mirror the first two about x = 10.
      d.p.cubic(16, 10, 16.6f, 6, 14, 2.8f, 11, 2.8f, 7.6f);
      d.p.cubic(12, 2.8f, 7.6f, 2.8f, 4.4f, 6.8f, 3.2f, 10, 6.2f);
      d.p.cubic(12, 10, 6.2f, 13.2f, 3.2f, 17.2f, 4.4f, 17.2f, 7.6f);
      d.p.cubic(16, 17.2f, 7.6f, 17.2f, 11, 14, 14, 10, 16.6f);
      break;
    case 220:  // user
      d.circle(10, 6.6f, 3.4f);
      // The shoulders are an upper half circle about y = 17.4: they end at x = 3.6 and 16.4 and
      // peak at y = 11, below the head, whose edge is at 10.
      d.arc(20, 10, 17.4f, 6.4f, kPi, 2 * kPi);
      break;
    case 221:  // users
      d.circle(7.6f, 7, 2.9f);
      d.arc(16, 7.6f, 16.8f, 5.2f, kPi, 2 * kPi);
      d.circle(14, 6.6f, 2.4f);
      // Starts at 1.25 * kPi, not at kPi, so that the part towards the person in front is left
      // out.
      d.arc(12, 14, 15.8f, 3.4f, 1.25f * kPi, 2 * kPi);
      break;
    case 222:  // user_plus
      d.circle(8, 6.6f, 3.4f);
      d.arc(20, 8, 17.4f, 5.4f, kPi, 2 * kPi);
      d.l(15, 6.4f, 15, 11.4f);
      d.l(12.5f, 8.9f, 17.5f, 8.9f);
      break;
    case 223:  // mail
      d.frame(2.6f, 4.4f, 17.4f, 15.6f);
      d.pl({{3.2f, 5.6f}, {10, 10.8f}, {16.8f, 5.6f}}, 0.6f);
      break;
    case 224:  // send
      d.outline({{17.2f, 2.8f}, {2.8f, 8.6f}, {8.8f, 11.2f}, {11.4f, 17.2f}}, 0.5f);
      // The fold joins the inner corner of the outline to its far tip, so both ends must follow
      // the outline's points.
      d.l(8.8f, 11.2f, 17.2f, 2.8f);
      break;
    case 225:  // message
      d.outline({{3, 4}, {17, 4}, {17, 13.6f}, {10.4f, 13.6f}, {5.6f, 16.8f}, {5.6f, 13.6f}, {3, 13.6f}}, 0.8f);
      break;
    case 226:  // flag
      d.l(4.6f, 2.8f, 4.6f, 17.2f);
      d.outline({{4.6f, 3.6f}, {15.8f, 3.6f}, {13.2f, 7.2f}, {15.8f, 10.8f}, {4.6f, 10.8f}}, 0.5f);
      break;
    case 227:  // map_pin
      d.outline(bulb_pin(10, 8.2f, 5.8f), 0.6f);
      d.circle(10, 8.2f, 2.1f);
      break;
    case 228:  // medal
      d.circle(10, 12.4f, 4.6f);
      d.pl({{7.2f, 8.8f}, {5, 2.8f}, {15, 2.8f}, {12.8f, 8.8f}}, 0.6f);
      d.dot(10, 12.4f, 1.4f);
      break;
    case 229:  // lightbulb
      d.arc(20, 10, 8.2f, 5.4f, 0.8f * kPi, 2.2f * kPi);
      // The bulb's arc ends at about (5.6, 11.4), where this line takes over and leads to the
      // neck; the next one does so on the right.
      d.pl({{5.6f, 11.4f}, {7.8f, 13.4f}, {7.8f, 14.6f}});
      d.pl({{14.4f, 11.4f}, {12.2f, 13.4f}, {12.2f, 14.6f}});
      d.l(7.8f, 14.6f, 12.2f, 14.6f);
      d.l(8.6f, 17, 11.4f, 17);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace tessix_kit
