// Files, folders and storage (kinds 50..73): thin outlines, never filled, with
// a small badge drawn over them.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "icons/icon_units.hpp"
#include "tessix_kit/icons/icons.hpp"

namespace tessix_kit {

using tessix_ui::Vec2;

namespace {

using icon_units::kPi;
using icon_units::kLine;
// Corner radius in grid units that badge, tray and clipboard pass to polyline. It is not a line
// width: the stroke's width comes from the IconPath, so a change here only alters how far the
// bends are rounded.
constexpr float kBadge = 0.38f;

void folder(const IconPath& p) {
  const Vec2 pts[] = {{2.8f, 4.2f}, {8, 4.2f}, {9.8f, 6.2f}, {17.2f, 6.2f}, {17.2f, 16.2f}, {2.8f, 16.2f}};
  p.polygon_outline(pts, 1.4f);
}

void document(const IconPath& p) {
  const Vec2 outline[] = {{4.5f, 2.8f}, {11.8f, 2.8f}, {15.5f, 6.5f}, {15.5f, 17.2f}, {4.5f, 17.2f}};
  p.polygon_outline(outline, 1.3f);
  const Vec2 fold[] = {{11.6f, 3}, {11.6f, 6.7f}, {15.3f, 6.7f}};
  p.polyline(fold, 0.8f);
}

void tray(const IconPath& p) {
  const Vec2 pts[] = {{3.2f, 13.2f}, {3.2f, 16.8f}, {16.8f, 16.8f}, {16.8f, 13.2f}};
  p.polyline(pts, kBadge);
}

void clipboard(const IconPath& p) {
  p.rect_outline_centered(7.2f, 2.8f, 12.8f, 5.4f, 1);
  // The board's line starts and ends on the clip's side edges, x 7.2 and 12.8. Nothing is filled,
  // so a line drawn across the top would show inside the clip.
  const Vec2 pts[] = {{7.2f, 4.2f}, {4.4f, 4.2f}, {4.4f, 17}, {15.6f, 17}, {15.6f, 4.2f}, {12.8f, 4.2f}};
  p.polyline(pts, kBadge);
}

void badge(const IconPath& p, std::initializer_list<Vec2> pts) {
  // The list's array lives only until the calling statement ends. The span may point into it
  // because polyline copies the points into a vector of its own before a shape is made.
  p.polyline(std::span<const Vec2>(pts.begin(), pts.size()), kBadge);
}

// A dot of `radius_units` grid units, at least 0.75 points, straight on the painter.
void screen_dot(const IconPath& p, Vec2 at, float radius_units) {
  // The floor is in points because a dot scaled down with a small icon would fade out. On a
  // 12-point icon one grid unit is 0.6 points, so a radius of 1.0 would give 0.6 and is raised to
  // 0.75.
  p.screen_dot(at, std::max(radius_units * p.unit(), 0.75f));
}

}  // namespace

// Builds the clip as one open line in grid units: a straight run, a half circle, a second run, a
// smaller half circle and the last run. The runs are not listed as points of their own; they
// appear between the end of one arc and the next point pushed. That works because they lie at 45
// degrees and meet the arcs as tangents, so a moved centre or changed radius needs new end points
// too.
std::vector<Vec2> paperclip_points() {
  std::vector<Vec2> pts;
  // 1 start point, 13 and 11 arc points and 1 end point make 26.
  pts.reserve(26);
  pts.push_back({5.3463f, 10.4889f});
  // 12 steps of pi/12 turn from -135 to 45 degrees, half a circle with both ends included.
  for (int k = 0; k <= 12; ++k) {
    const float a = -3.0f * kPi / 4.0f + static_cast<float>(k) * kPi / 12.0f;
    pts.push_back(Vec2{12.7355f, 6.5645f} + Vec2{std::cos(a), std::sin(a)} * 2.45f);
  }
  for (int k = 0; k <= 10; ++k) {
    const float a = kPi / 4.0f + static_cast<float>(k) * kPi / 10.0f;
    pts.push_back(Vec2{6.5307f, 14.5017f} + Vec2{std::cos(a), std::sin(a)} * 1.225f);
  }
  pts.push_back({12.1698f, 7.1302f});
  return pts;
}

// Draws the icon if its kind belongs here and returns true. For other kinds it draws nothing and
// returns false, which tells paint_icon to ask the next family, so a new case must not break out
// without drawing.
bool icon_family_50(IconKind kind, const IconPath& p) {
  switch (kind) {
    case 50:
      folder(p);
      break;
    case 51: {
      // Left open on purpose: it starts at the front flap's lower left corner, (2.6, 15.8), and
      // stops just above the flap's top edge at y 8.8, so no line shows through the unfilled flap.
      const Vec2 back[] = {{2.6f, 15.8f}, {2.6f, 4.4f}, {7.6f, 4.4f}, {9.4f, 6.2f}, {15.8f, 6.2f}, {15.8f, 8.6f}};
      p.polyline(back, 1.3f);
      const Vec2 front[] = {{2.6f, 15.8f}, {5, 8.8f}, {17.6f, 8.8f}, {15.2f, 15.8f}};
      p.polygon_outline(front, 1.2f);
      break;
    }
    case 52:
      folder(p);
      // The plus is centred on the folder's body, not on the whole grid: y 11.2 is halfway between
      // 6.2 and 16.2.
      p.line(10, 8.8f, 10, 13.6f, kLine);
      p.line(7.6f, 11.2f, 12.4f, 11.2f, kLine);
      break;
    case 53:
      document(p);
      break;
    case 54:
      document(p);
      p.line(7.2f, 9.4f, 12.8f, 9.4f, kLine);
      p.line(7.2f, 12, 12.8f, 12, kLine);
      p.line(7.2f, 14.6f, 10.8f, 14.6f, kLine);
      break;
    case 55:
      document(p);
      p.line(10, 9.2f, 10, 14.4f, kLine);
      p.line(7.4f, 11.8f, 12.6f, 11.8f, kLine);
      break;
    case 56:
      document(p);
      badge(p, {{8.8f, 9.6f}, {6.8f, 11.8f}, {8.8f, 14}});
      badge(p, {{11.2f, 9.6f}, {13.2f, 11.8f}, {11.2f, 14}});
      break;
    case 57:
      document(p);
      badge(p, {{9.8f, 14}, {9.8f, 9}, {12.5f, 9.9f}});
      screen_dot(p, {8.5f, 14.1f}, 1.35f);
      break;
    case 58:
      document(p);
      screen_dot(p, {8, 9.2f}, 1.0f);
      badge(p, {{6.4f, 14.8f}, {9.4f, 11.6f}, {11.4f, 13.6f}, {12.6f, 12.4f}, {14, 14.8f}});
      break;
    case 59:
      document(p);
      p.line(7.3f, 5.8f, 8.8f, 5.8f, kLine);
      p.line(8.2f, 7.8f, 9.7f, 7.8f, kLine);
      p.line(7.3f, 9.8f, 8.8f, 9.8f, kLine);
      p.line(8.2f, 11.8f, 9.7f, 11.8f, kLine);
      p.rect_outline_centered(7.3f, 13.5f, 9.7f, 15.4f, 0.5f);
      break;
    case 60:
      document(p);
      badge(p, {{7.2f, 11.8f}, {9.2f, 13.8f}, {13, 9.8f}});
      break;
    case 61:
      p.line(10, 3, 10, 13, kLine);
      badge(p, {{6, 9.2f}, {10, 13.2f}, {14, 9.2f}});
      tray(p);
      break;
    case 62:
      p.line(10, 13.2f, 10, 3.2f, kLine);
      badge(p, {{6, 7}, {10, 3}, {14, 7}});
      tray(p);
      break;
    case 63: {
      // The page's left edge is left open between y 6.6 and 14.4 so that the arrow can enter. Its
      // shaft at y 10.5 runs through the middle of that gap.
      const Vec2 page[] = {{6.6f, 6.6f}, {6.6f, 2.8f}, {12.6f, 2.8f}, {16.4f, 6.6f},
                           {16.4f, 17.2f}, {6.6f, 17.2f}, {6.6f, 14.4f}};
      p.polyline(page, 1.3f);
      const Vec2 fold[] = {{12.5f, 3}, {12.5f, 6.7f}, {16.2f, 6.7f}};
      p.polyline(fold, 0.8f);
      p.line(2.4f, 10.5f, 12, 10.5f, kLine);
      badge(p, {{9.2f, 7.8f}, {12, 10.5f}, {9.2f, 13.2f}});
      break;
    }
    case 64: {
      // Here the gap is in the right edge, from y 7 to 14.4, with the arrow's shaft at its middle,
      // y 10.7.
      const Vec2 page[] = {{13.4f, 14.4f}, {13.4f, 17.2f}, {3.6f, 17.2f}, {3.6f, 2.8f},
                           {10, 2.8f},     {13.4f, 6.2f},  {13.4f, 7}};
      p.polyline(page, 1.3f);
      const Vec2 fold[] = {{9.9f, 3}, {9.9f, 6.3f}, {13.2f, 6.3f}};
      p.polyline(fold, 0.8f);
      p.line(8, 10.7f, 17.6f, 10.7f, kLine);
      badge(p, {{14.8f, 8}, {17.6f, 10.7f}, {14.8f, 13.4f}});
      break;
    }
    case 65: {
      const Vec2 disk[] = {{3.2f, 3.2f}, {14, 3.2f}, {16.8f, 6}, {16.8f, 16.8f}, {3.2f, 16.8f}};
      p.polygon_outline(disk, 0.45f);
      p.rect_outline_centered(6.2f, 3.2f, 12.8f, 7.8f, 0.5f);
      p.rect_outline_centered(5.8f, 11.8f, 14.2f, 16.8f, 0.5f);
      break;
    }
    case 66:
      p.rect_outline_centered(2.6f, 3.6f, 17.4f, 7.2f, 1.2f);
      badge(p, {{3.8f, 7.2f}, {3.8f, 16.6f}, {16.2f, 16.6f}, {16.2f, 7.2f}});
      p.line(8, 10.6f, 12, 10.6f, kLine);
      break;
    case 67: {
      const Vec2 box[] = {{4.8f, 3.6f}, {15.2f, 3.6f}, {17.2f, 11.2f}, {17.2f, 16.4f}, {2.8f, 16.4f}, {2.8f, 11.2f}};
      p.polygon_outline(box, 0.45f);
      badge(p, {{2.8f, 11.4f}, {7, 11.4f}, {8.2f, 13.4f}, {11.8f, 13.4f}, {13, 11.4f}, {17.2f, 11.4f}});
      break;
    }
    case 68:
      clipboard(p);
      break;
    case 69:
      clipboard(p);
      badge(p, {{7.2f, 11.2f}, {9.2f, 13.2f}, {13.2f, 9}});
      break;
    case 70:
      p.polyline(paperclip_points(), 0.2f);
      break;
    case 71:
      // The first argument of arc is the number of segments; the centre is (6.6, 10) and the
      // radius 3.4. The half circle therefore ends at y 6.6 and 13.4, where the two lines below
      // carry it on.
      p.arc(10, 6.6f, 10, 3.4f, kPi / 2, 3 * kPi / 2);
      p.line(6.6f, 6.6f, 9.2f, 6.6f, kLine);
      p.line(6.6f, 13.4f, 9.2f, 13.4f, kLine);
      p.arc(10, 13.4f, 10, 3.4f, -kPi / 2, kPi / 2);
      p.line(10.8f, 6.6f, 13.4f, 6.6f, kLine);
      p.line(10.8f, 13.4f, 13.4f, 13.4f, kLine);
      p.line(7.4f, 10, 12.6f, 10, kLine);
      break;
    case 72:
      p.arc(10, 6, 10, 3.2f, kPi / 2, 3 * kPi / 2);
      p.line(6, 6.8f, 7.6f, 6.8f, kLine);
      p.line(6, 13.2f, 7.6f, 13.2f, kLine);
      p.arc(10, 14, 10, 3.2f, -kPi / 2, kPi / 2);
      p.line(12.4f, 6.8f, 14, 6.8f, kLine);
      p.line(12.4f, 13.2f, 14, 13.2f, kLine);
      p.line(4.2f, 4.2f, 15.8f, 15.8f, kLine);
      break;
    case 73: {
      const Vec2 mark[] = {{5.2f, 3.2f}, {14.8f, 3.2f}, {14.8f, 16.8f}, {10, 13.2f}, {5.2f, 16.8f}};
      p.polygon_outline(mark, 1);
      break;
    }
    default:
      return false;
  }
  return true;
}

}  // namespace tessix_kit
