// Where the note grid lies on screen this frame and how its points map to
// time and pitch: the key strip and note area, the visible window, the
// roll's total and snap origin, the row height; the dense raster used when
// very many notes share the pixel columns. The ruler row uses the same
// record (label cell and strip). Values; pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessix_ui/geometry.hpp"

namespace tessix_studio_kit {

struct GridGeometry {
  tessix_ui::Rect keys;  // key strip (ruler: the label cell)
  tessix_ui::Rect grid;  // note area (ruler: the strip)
  double window_start = 0.0;
  double window_width = 0.1;
  double total = 0.1;
  double snap_origin = 0.0;
  float row_height = 10.0f;
  std::uint8_t lowest_pitch = 0;
  std::uint8_t highest_pitch = 127;

  // The time under x, clamped into the window.
  double time_at(float x) const;
  // The pitch row under y, clamped to 0..127.
  std::uint8_t pitch_at(float y) const;
  // The x of a time (not clamped).
  float x_of(double time) const {
    return static_cast<float>(grid.min.x + (time - window_start) / window_width * (grid.max.x - grid.min.x));
  }
};

// A note's rectangle: at least 3 points wide, the row inset 1 point at the
// top and at least 2 tall.
tessix_ui::Rect note_rect(const GridGeometry& geometry, std::uint8_t pitch, double start, double end);

// Physical pixel columns across the grid, for dense drawing and hit tests.
struct DenseRaster {
  std::size_t columns = 0;
  double window_start = 0.0;
  double pixels_per_second = 0.0;
  float pixels_per_point = 1.0f;
};

DenseRaster dense_raster(const GridGeometry& geometry, float pixels_per_point);

// A tiny note's physical pixel columns [c0, c1): floor of its start, ceil
// of its end, at least one column.
struct PixelColumns {
  double c0 = 0.0;
  double c1 = 0.0;
};
inline PixelColumns tiny_note_columns(double start, double end, const DenseRaster& dense) {
  const double c0 = std::floor((start - dense.window_start) * dense.pixels_per_second);
  return {c0, std::max(c0 + 1.0, std::ceil((end - dense.window_start) * dense.pixels_per_second))};
}
// In dense mode, a note less than 3 points wide at the raster's scale (or
// of NaN width). No division: the dense layer asks this of every note.
inline bool is_tiny_note(double start, double end, const std::optional<DenseRaster>& dense) {
  return dense.has_value() && !((end - start) * dense->pixels_per_second >= 3.0 * dense->pixels_per_point);
}

}  // namespace tessix_studio_kit
