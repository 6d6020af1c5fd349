/*
 * Checks icon painting by running paint code for one harness frame and comparing the shapes that
 * come out with numbers worked out by hand. Most checks go through icon(), which returns a frame's
 * shapes, and of(), which picks out one shape type; others call IconPath::frame or the point
 * generators directly. Expected values start from a grid of 20 units per icon side, so a side of
 * 20 points gives scale 1 and grid coordinates can be read as points. The last test walks all the
 * kinds from 0 to 229 and compares them within their family.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "tessix_kit/icons/icons.hpp"
#include "painted_shapes.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using namespace tessix_ui;
using tessix_ui_harness::Harness;

// Alpha decides whether round caps are painted, so tests that count circles or capsules depend on
// this colour being fully opaque.
constexpr Color32 kOpaque = Color32::from_rgb(230, 232, 240);
constexpr Color32 kHalf{100, 100, 100, 128};

// Paints through the harness and returns every shape of the frame.
std::vector<ClippedShape> icon(Harness& h, IconKind kind, Rect rect, Color32 color = kOpaque) {
  // The lambda holds references to the arguments, which is fine because painted() runs the frame
  // before it returns.
  return painted(h, [&](const Painter& p) { paint_icon(kind, p, rect, color); });
}

// Copies the shapes that hold a T, in paint order, and drops the others. An index into the result
// therefore counts shapes of that type only, not shapes of the frame.
template <class T>
std::vector<T> of(const std::vector<ClippedShape>& shapes) {
  std::vector<T> out;
  for (const ClippedShape& c : shapes)
    if (const T* t = std::get_if<T>(&c.shape)) out.push_back(*t);
  return out;
}

// For a 40 x 24 rect the side is the smaller extent, 24. The square starts at x = 100 + (40 - 24)
// / 2 = 108, the unit is 24 / 20 = 1.2, and the stroke is 1.42 x 1.2 = 1.704.
TEST(IconFrame, CentresTheLargestSquareAndScalesTheStroke) {
  Harness h;
  Painter painter = h.ctx().background_ui().painter();
  const auto f = IconPath::frame(painter, Rect::from_min_size({100, 50}, {40, 24}), kOpaque);
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->origin().x, 108);
  EXPECT_FLOAT_EQ(f->origin().y, 50);
  EXPECT_FLOAT_EQ(f->unit(), 1.2f);
  EXPECT_NEAR(f->stroke().width, 1.704f, 1e-5);

  // The circle of kind 141 lands at the square's centre in grid units.
  const auto circles = of<CircleShape>(icon(h, 141, Rect::from_min_size({100, 50}, {40, 24})));
  ASSERT_EQ(circles.size(), 1u);
  // Grid point (10, 10) maps to 108 + 10 x 1.2 = 120 and 50 + 10 x 1.2 = 62.
  EXPECT_FLOAT_EQ(circles[0].center.x, 120);
  EXPECT_FLOAT_EQ(circles[0].center.y, 62);
  EXPECT_NEAR(circles[0].radius, 7.2f * 1.2f, 1e-4);
  EXPECT_NEAR(circles[0].stroke.width, 1.704f, 1e-5);

  // A NaN width takes the height as the side.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto g = IconPath::frame(painter, Rect{{0, 0}, {nan, 20}}, kOpaque);
  ASSERT_TRUE(g);
  // The height of 20 over 20 grid units gives 1. Only the scale is checked, since a NaN width
  // leaves no usable horizontal position.
  EXPECT_FLOAT_EQ(g->unit(), 1.0f);
}

TEST(PaintIcon, PaintsNothingForEmptyRectsAndKindsWithoutAnIcon) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Four of the smallest float steps are still above 0, but a twentieth of that rounds to 0. A
  // check for a positive side alone would let this rect through with a scale of 0.
  const float sub = std::numeric_limits<float>::denorm_min() * 4;
  struct Case {
    const char* name;
    IconKind kind;
    Rect rect;
  };
  const Case cases[] = {
      {"width 0", 1, Rect::from_min_size({10, 10}, {0, 24})},
      {"negative height", 1, Rect{{10, 10}, {30, 5}}},
      {"NaN width and height", 1, Rect{{10, 10}, {nan, nan}}},
      {"NaN width alone (no place)", 1, Rect{{10, 10}, {nan, 30}}},
      {"a subnormal side", 1, Rect{{0, 0}, {sub, 20}}},
      {"infinite side", 1, Rect{{0, 0}, {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()}}},
      {"kind 230 (no icon)", kNoIcon, Rect::from_min_size({10, 10}, {24, 24})},
      {"kind 255", 255, Rect::from_min_size({10, 10}, {24, 24})},
  };
  Harness h;
  // One harness serves all the cases, because painted() returns only the shapes of the frame it
  // has just run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(icon(h, c.kind, c.rect).empty());
  }
}

TEST(IconPathPrimitives, CapsCapsulesRadiiAndCollinearCorners) {
  Harness h;
  const Rect r = Rect::from_min_size({0, 0}, {20, 20});
  // Kind 131 (check) is one open polyline: round caps only when opaque.
  EXPECT_EQ(of<CircleShape>(icon(h, 131, r, kOpaque)).size(), 2u);
  // A cap is a separate circle overlapping the end of the line. In a translucent colour the
  // overlap would be blended twice and show as a darker or lighter spot, so the line is left
  // without caps.
  EXPECT_EQ(of<CircleShape>(icon(h, 131, r, kHalf)).size(), 0u);
  EXPECT_EQ(of<PathShape>(icon(h, 131, r, kHalf)).size(), 1u);

  // Kind 75 (minus) is one capsule of 14 points, filled, half-width 0.71.
  const auto minus = of<PathShape>(icon(h, 75, r));
  ASSERT_EQ(minus.size(), 1u);
  EXPECT_EQ(minus[0].points.size(), 14u);
  EXPECT_TRUE(minus[0].closed);
  EXPECT_EQ(minus[0].fill, kOpaque);
  // The extremes start far outside the icon so that the first point replaces both. Their distance
  // is the capsule's full thickness, 2 x 0.71 = 1.42.
  float top = 1e9f, bottom = -1e9f;
  for (Vec2 p : minus[0].points) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  EXPECT_NEAR(bottom - top, 1.42f, 1e-4);

  // A collinear middle vertex is not rounded; a right angle is (6 points).
  const Vec2 straight[] = {{0, 0}, {5, 0}, {10, 0}};
  EXPECT_EQ(round_corners(straight, false, 0.38f).size(), 3u);
  const Vec2 corner[] = {{0, 0}, {5, 0}, {5, 5}};
  // The two end points stay and the corner is replaced by 6 arc points: 1 + 6 + 1 = 8. With the
  // radius of 0.02 below, the corner is kept as a single point.
  EXPECT_EQ(round_corners(corner, false, 0.38f).size(), 8u);
  EXPECT_EQ(round_corners(corner, false, 0.02f).size(), 3u);
  // Closed: every corner of a square rounds.
  const Vec2 square[] = {{0, 0}, {5, 0}, {5, 5}, {0, 5}};
  const auto rounded = round_corners(square, true, 1.0f);
  // A closed path has no free ends, so the result is 4 corners x 6 points. Corner n fills indices
  // 6n to 6n + 5, which puts the corner at (5, 0) at 6 to 11.
  ASSERT_EQ(rounded.size(), 24u);
  // The arc touches both edges at the radius from the corner.
  EXPECT_NEAR(rounded[6].x, 4.0f, 1e-4);
  EXPECT_NEAR(rounded[6].y, 0.0f, 1e-4);
  EXPECT_NEAR(rounded[11].x, 5.0f, 1e-4);
  EXPECT_NEAR(rounded[11].y, 1.0f, 1e-4);

  // A segment shorter than 0.001 points is a dot of the half-width.
  const auto dots = of<CircleShape>(painted(h, [&](const Painter& p) {
    IconPath::frame(p, r, kOpaque)->line(5, 5, 5, 5.00001f, 0.2f);
  }));
  ASSERT_EQ(dots.size(), 1u);
  // The dot comes out at 0.45 although 0.2 was passed, so the radius cannot be read straight off
  // the argument for thin lines.
  EXPECT_FLOAT_EQ(dots[0].radius, 0.45f);

  // rounded_rect: the radius in points rounds to a whole number, 0..127.
  struct RadiusCase {
    float side;
    float radius;
    int expected;
  };
  // The radius is scaled before it is rounded and limited. A side of 400 has scale 20, so radius
  // 20 becomes 400 and is cut to 127, while -3 is raised to 0.
  for (const RadiusCase& c : {RadiusCase{20, 2.6f, 3}, RadiusCase{20, 2.4f, 2}, RadiusCase{400, 20, 127},
                              RadiusCase{20, -3, 0}}) {
    SCOPED_TRACE(c.radius);
    const auto rects = of<RectShape>(painted(h, [&](const Painter& p) {
      IconPath::frame(p, Rect::from_min_size({}, {c.side, c.side}), kOpaque)->rounded_rect(2, 2, 18, 18, c.radius);
    }));
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].corner_radius, CornerRadius::same(static_cast<std::uint8_t>(c.expected)));
  }

  // Point generators.
  const auto arc = arc_points({10, 10}, 2, 0, static_cast<float>(M_PI), 4);
  // Four steps give five points, both ends included. Index 2 is at a quarter turn, and since y
  // grows downward it lies below the centre at (10, 12). The last point, (8, 10), moves to (9, 9)
  // with the offset.
  ASSERT_EQ(arc.size(), 5u);
  EXPECT_NEAR(arc[2].x, 10, 1e-5);
  EXPECT_NEAR(arc[2].y, 12, 1e-5);
  const auto moved = offset_points(arc, {1, -1});
  EXPECT_NEAR(moved[4].x, 9, 1e-5);
  EXPECT_NEAR(moved[4].y, 9, 1e-5);
}

TEST(FileIcons, FamilyClaimsOnlyItsKindsAndFollowsItsCoordinates) {
  Harness h;
  const Rect r = Rect::from_min_size({0, 0}, {40, 20});
  // 49 and 74 are the kinds just outside the family, 50 and 73 its first and last. In both loops
  // claimed starts at the opposite of the expected value, so a paint callback that never ran would
  // fail the test.
  for (IconKind k : {IconKind{49}, IconKind{74}}) {
    bool claimed = true;
    const auto shapes = painted(h, [&](const Painter& p) { claimed = icon_family_50(k, *IconPath::frame(p, r, kOpaque)); });
    EXPECT_FALSE(claimed) << int(k);
    EXPECT_TRUE(shapes.empty()) << int(k);
  }
  for (IconKind k : {IconKind{50}, IconKind{73}}) {
    bool claimed = false;
    const auto shapes = painted(h, [&](const Painter& p) { claimed = icon_family_50(k, *IconPath::frame(p, r, kOpaque)); });
    EXPECT_TRUE(claimed) << int(k);
    EXPECT_FALSE(shapes.empty()) << int(k);
  }

  // 40 x 20: scale 1, the square 10 points in. Kind 61's shaft is the
  // capsule (10, 3)-(10, 13) of half-width 0.71.
  const auto frame = IconPath::frame(h.ctx().background_ui().painter(), r, kOpaque);
  EXPECT_FLOAT_EQ(frame->origin().x, 10);
  EXPECT_FLOAT_EQ(frame->unit(), 1);
  // The shaft has to be the first path the icon paints, as at(0) takes whichever comes first.
  const auto shaft = of<PathShape>(icon(h, 61, r)).at(0);
  const Rect b = shape_bounds(Shape(shaft));
  // The frame adds 10 to x and nothing to y, so grid x 10 lands at 20. The round ends extend the
  // bounds by 0.71 beyond both end points.
  EXPECT_NEAR(b.min.x, 20 - 0.71f, 1e-3);
  EXPECT_NEAR(b.max.x, 20 + 0.71f, 1e-3);
  EXPECT_NEAR(b.min.y, 3 - 0.71f, 1e-3);
  EXPECT_NEAR(b.max.y, 13 + 0.71f, 1e-3);

  // Outlines are strokes only: no path of the folder is filled.
  for (const PathShape& p : of<PathShape>(icon(h, 52, r))) {
    // Paths of 14 points are capsules, which are filled by design, so they are left out of the
    // check.
    if (p.points.size() != 14) {
      EXPECT_TRUE(p.fill.is_transparent());
    }
  }

  // The dots of kinds 57 and 58 keep 0.75 points at small scales.
  struct DotCase {
    IconKind kind;
    float side;
    Vec2 at;
    float radius;
  };
  // The radius is the larger of the scaled size and 0.75. Kind 58 at side 14 gives 1.0 x 0.7 = 0.7
  // and is raised; kind 57 gives 1.35 x 0.55 = 0.7425 at side 11, also raised, but 0.81 at side
  // 12, which stays.
  for (const DotCase& c : {DotCase{58, 20, {8, 9.2f}, 1.0f}, DotCase{58, 14, {8, 9.2f}, 0.75f},
                           DotCase{57, 20, {8.5f, 14.1f}, 1.35f}, DotCase{57, 11, {8.5f, 14.1f}, 0.75f},
                           DotCase{57, 12, {8.5f, 14.1f}, 0.81f}}) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " at " << c.side);
    const float s = c.side / 20;
    bool found = false;
    for (const CircleShape& dot : of<CircleShape>(icon(h, c.kind, Rect::from_min_size({}, {c.side, c.side})))) {
      // The dot is found by its scaled centre, because the icon may paint other circles such as
      // line caps.
      if (std::fabs(dot.center.x - c.at.x * s) < 1e-4f && std::fabs(dot.center.y - c.at.y * s) < 1e-4f) {
        found = true;
        EXPECT_NEAR(dot.radius, c.radius, 1e-4);
      }
    }
    EXPECT_TRUE(found);
  }

  // The paperclip: 26 points from one straight end to the other.
  const auto clip = paperclip_points();
  ASSERT_EQ(clip.size(), 26u);
  EXPECT_NEAR(clip.front().x, 5.3463f, 1e-4);
  // Points 1 to 13 run along a half circle of radius 2.45, from -135 to 45 degrees. Point 24 lies
  // on a smaller one of radius 1.225, and the first and last points are the free ends.
  EXPECT_NEAR(clip[1].x, 12.7355f + 2.45f * std::cos(-3 * M_PI / 4), 1e-4);
  EXPECT_NEAR(clip[13].y, 6.5645f + 2.45f * std::sin(-3 * M_PI / 4 + M_PI), 1e-4);
  EXPECT_NEAR(clip[24].x, 6.5307f + 1.225f * std::cos(M_PI / 4 + M_PI), 1e-4);
  EXPECT_NEAR(clip.back().y, 7.1302f, 1e-4);
  const auto clip_paths = of<PathShape>(icon(h, 70, Rect::from_min_size({}, {20, 20})));
  ASSERT_EQ(clip_paths.size(), 1u);
  // Line caps are circles and don't count here, so the single path must have exactly the points
  // that rounding the raw outline yields.
  EXPECT_EQ(clip_paths[0].points.size(), round_corners(clip, false, 0.2f).size());
}

// A painted icon as comparable numbers: per shape its kind and points.
std::vector<std::vector<float>> signature(const std::vector<ClippedShape>& shapes) {
  std::vector<std::vector<float>> out;
  for (const ClippedShape& c : shapes) {
    // The variant index comes first, so two shapes of different types differ even when their
    // points agree.
    std::vector<float> row{static_cast<float>(c.shape.index())};
    const ClippedShape one[] = {c};
    for (Vec2 p : collect_points(one)) {
      // Rounding to hundredths of a point absorbs float noise. Shapes that differ by less than
      // that count as alike, and so do shapes that differ only in colour.
      row.push_back(std::round(p.x * 100));
      row.push_back(std::round(p.y * 100));
    }
    out.push_back(std::move(row));
  }
  return out;
}

TEST(PaintIcon, EveryKindPaintsInsideItsSquareAndNoTwoKindsOfAFamilyAlike) {
  Harness h;
  const Rect square = Rect::from_min_size({50, 50}, {40, 40});
  // The square of 40 has scale 2, so this is one full stroke width, 2.84 points, allowed on each
  // side for strokes and caps that reach past the grid.
  const float stroke = 1.42f * 2;
  // First kind of each family, closed by 230 as an end mark. The loop stops before 230, so the
  // lookup at family + 1 stays inside the array.
  const int family_starts[] = {0, 30, 50, 74, 100, 131, 153, 177, 195, 213, 230};
  std::map<std::vector<std::vector<float>>, int> seen;
  int family = 0;
  for (int k = 0; k < 230; ++k) {
    SCOPED_TRACE(k);
    if (k == family_starts[family + 1]) {
      ++family;
      // Signatures are compared within a family only; kinds of different families may look the
      // same.
      seen.clear();
    }
    const auto shapes = icon(h, static_cast<IconKind>(k), square);
    ASSERT_FALSE(shapes.empty());
    Rect bounds = Rect::nothing();
    for (const ClippedShape& c : shapes) bounds = bounds.union_with(shape_bounds(c.shape));
    EXPECT_TRUE(square.expand(stroke).contains_rect(bounds))
        << bounds.min.x << "," << bounds.min.y << " .. " << bounds.max.x << "," << bounds.max.y;
    // emplace keeps the entry already there, so on a clash it->second is the earlier kind that the
    // message names.
    const auto [it, fresh] = seen.emplace(signature(shapes), k);
    EXPECT_TRUE(fresh) << "paints the same shapes as kind " << it->second;
  }
}

}  // namespace
}  // namespace tessix_kit
