/*
 * Converts between screen points and time or pitch for the note grid, and derives the pixel raster
 * for dense views.
 */
#include "tessix_studio_kit/piano_roll/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tessix_studio_kit {

double GridGeometry::time_at(float x) const {
  // A grid without width can give 0 / 0 here, and the NaN then counts as the window's start.
  const double f = (static_cast<double>(x) - grid.min.x) / (static_cast<double>(grid.max.x) - grid.min.x);
  return window_start + (std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0)) * window_width;
}

std::uint8_t GridGeometry::pitch_at(float y) const {
  // Rows count up from the bottom: 25 points above it, with rows of 10 and lowest pitch 36, gives
  // 2 + 36 = 38.
  const float rows = std::floor((grid.max.y - y) / row_height) + static_cast<float>(lowest_pitch);
  if (std::isnan(rows)) return lowest_pitch;
  return static_cast<std::uint8_t>(std::clamp(rows, 0.0f, 127.0f));
}

tessix_ui::Rect note_rect(const GridGeometry& g, std::uint8_t pitch, double start, double end) {
  const float left = g.x_of(start);
  float right = g.x_of(end);
  right = std::isnan(right) ? left + 3.0f : std::max(left + 3.0f, right);
  const float row_top =
      g.grid.max.y - (static_cast<float>(pitch) + 1.0f - static_cast<float>(g.lowest_pitch)) * g.row_height;
  return {{left, row_top + 1.0f}, {right, row_top + std::max(g.row_height - 1.0f, 2.0f)}};
}

DenseRaster dense_raster(const GridGeometry& g, float pixels_per_point) {
  // An unusable scale falls back to 1, so the column count stays meaningful.
  const float ppp = pixels_per_point > 0.0f && std::isfinite(pixels_per_point) ? pixels_per_point : 1.0f;
  const double cols = std::round(std::max(0.0f, g.grid.width()) * ppp);
  DenseRaster r;
  r.columns = static_cast<std::size_t>(cols);
  r.window_start = g.window_start;
  r.pixels_per_second = g.window_width > 0.0 ? cols / g.window_width : 0.0;
  r.pixels_per_point = ppp;
  return r;
}

}  // namespace tessix_studio_kit
