// Points, sizes, rectangles, colours and corner radii of the toolkit.
//
// Positions and sizes are in logical points (a window's pixels divided by its
// pixels-per-point), y grows downwards. Colours are 8-bit RGBA with
// premultiplied alpha. Plain values; no allocation; any thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessix_ui {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;

  friend constexpr Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Vec2 operator-(Vec2 a) { return {-a.x, -a.y}; }
  friend constexpr Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
  friend constexpr Vec2 operator*(float s, Vec2 a) { return {a.x * s, a.y * s}; }
  friend constexpr Vec2 operator/(Vec2 a, float s) { return {a.x / s, a.y / s}; }
  Vec2& operator+=(Vec2 b) { x += b.x; y += b.y; return *this; }
  Vec2& operator-=(Vec2 b) { x -= b.x; y -= b.y; return *this; }
  friend constexpr bool operator==(Vec2, Vec2) = default;

  float length() const { return std::hypot(x, y); }
  float dot(Vec2 b) const { return x * b.x + y * b.y; }
  // The vector turned a quarter clockwise on screen (y down): (x, y) -> (-y, x).
  constexpr Vec2 rot90() const { return {-y, x}; }
  Vec2 normalized() const {
    const float l = length();
    return l > 0.0f ? Vec2{x / l, y / l} : Vec2{};
  }
  bool is_finite() const { return std::isfinite(x) && std::isfinite(y); }
};

inline Vec2 vec2_min(Vec2 a, Vec2 b) { return {std::min(a.x, b.x), std::min(a.y, b.y)}; }
inline Vec2 vec2_max(Vec2 a, Vec2 b) { return {std::max(a.x, b.x), std::max(a.y, b.y)}; }

// An axis-aligned rectangle from min (top-left) to max (bottom-right). A
// rectangle whose max is below its min on an axis is empty (`NOTHING` is the
// neutral element of `union_with`).
struct Rect {
  Vec2 min;
  Vec2 max;

  static constexpr Rect from_min_size(Vec2 min, Vec2 size) { return {min, min + size}; }
  static constexpr Rect from_center_size(Vec2 c, Vec2 size) { return {c - size * 0.5f, c + size * 0.5f}; }
  static constexpr Rect everything() { return {{-1e30f, -1e30f}, {1e30f, 1e30f}}; }
  static constexpr Rect nothing() { return {{1e30f, 1e30f}, {-1e30f, -1e30f}}; }
  friend constexpr bool operator==(const Rect&, const Rect&) = default;

  float width() const { return max.x - min.x; }
  float height() const { return max.y - min.y; }
  Vec2 size() const { return max - min; }
  Vec2 center() const { return (min + max) * 0.5f; }
  Vec2 left_top() const { return min; }
  Vec2 right_top() const { return {max.x, min.y}; }
  Vec2 left_bottom() const { return {min.x, max.y}; }
  Vec2 right_bottom() const { return max; }
  bool is_positive() const { return max.x > min.x && max.y > min.y; }
  bool is_finite() const { return min.is_finite() && max.is_finite(); }
  // Half-open on the max side, so that neighbouring rectangles never both
  // contain a point on their shared edge.
  bool contains(Vec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
  bool contains_rect(const Rect& r) const {
    return r.min.x >= min.x && r.min.y >= min.y && r.max.x <= max.x && r.max.y <= max.y;
  }
  bool intersects(const Rect& r) const {
    return r.min.x < max.x && r.max.x > min.x && r.min.y < max.y && r.max.y > min.y;
  }
  Rect intersect(const Rect& r) const { return {vec2_max(min, r.min), vec2_min(max, r.max)}; }
  Rect union_with(const Rect& r) const { return {vec2_min(min, r.min), vec2_max(max, r.max)}; }
  Rect expand(float by) const { return {min - Vec2{by, by}, max + Vec2{by, by}}; }
  Rect expand2(Vec2 by) const { return {min - by, max + by}; }
  Rect shrink(float by) const { return expand(-by); }
  Rect translate(Vec2 d) const { return {min + d, max + d}; }
  Vec2 clamp(Vec2 p) const { return {std::clamp(p.x, min.x, std::max(min.x, max.x)), std::clamp(p.y, min.y, std::max(min.y, max.y))}; }
  // Squared distance from the point to the rectangle; 0 inside.
  float distance_sq_to(Vec2 p) const {
    const float dx = p.x < min.x ? min.x - p.x : (p.x > max.x ? p.x - max.x : 0.0f);
    const float dy = p.y < min.y ? min.y - p.y : (p.y > max.y ? p.y - max.y : 0.0f);
    return dx * dx + dy * dy;
  }
};

// 8-bit RGBA, premultiplied alpha.
struct Color32 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;

  friend constexpr bool operator==(Color32, Color32) = default;

  static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
  static constexpr Color32 white() { return {255, 255, 255, 255}; }
  static constexpr Color32 black() { return {0, 0, 0, 255}; }
  static constexpr Color32 from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
  // From an opaque "#RRGGBB" number such as 0x4F5DF0.
  static constexpr Color32 from_hex(std::uint32_t rgb) {
    return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb), 255};
  }
  // From straight (unmultiplied) RGBA.
  static Color32 from_rgba_unmultiplied(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a);
  // The straight RGBA of this colour (each channel rounded).
  Color32 to_unmultiplied() const;
  // All four channels scaled by the factor (clamped to 0..1): the colour at
  // that opacity.
  Color32 gamma_multiply(float factor) const;
  bool is_opaque() const { return a == 255; }
  bool is_transparent() const { return a == 0; }
};

// Per-corner radii in whole points, 0..255: nw (top-left), ne, sw, se.
struct CornerRadius {
  std::uint8_t nw = 0;
  std::uint8_t ne = 0;
  std::uint8_t sw = 0;
  std::uint8_t se = 0;

  static constexpr CornerRadius same(std::uint8_t r) { return {r, r, r, r}; }
  friend constexpr bool operator==(CornerRadius, CornerRadius) = default;
  bool is_zero() const { return nw == 0 && ne == 0 && sw == 0 && se == 0; }
};

// A translation and uniform scale: screen = scaling * p + translation. Layers
// are painted through one and take pointer positions through its inverse.
struct TSTransform {
  float scaling = 1.0f;
  Vec2 translation;

  friend constexpr bool operator==(const TSTransform&, const TSTransform&) = default;
  Vec2 apply(Vec2 p) const { return p * scaling + translation; }
  Rect apply(const Rect& r) const { return {apply(r.min), apply(r.max)}; }
  TSTransform inverse() const { return {1.0f / scaling, -translation / scaling}; }
  bool is_identity() const { return scaling == 1.0f && translation == Vec2{}; }
};

}  // namespace tessix_ui
