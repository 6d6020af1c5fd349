// A note's pitch-bend curve, drawn inside its rectangle as a thin polyline
// around the note's vertical centre (one row height per unit of bend), with
// runs of points in one physical pixel column thinned to at most four. UI
// thread (paints); allocates the polyline once.
#pragma once

#include <span>

#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_ui/painter.hpp"

namespace tessix_studio_kit {

// Points are offsets from `note_start`, sorted by time; `hold` draws steps
// instead of lines. Whether anything was drawn (nothing when every value in
// view is within 0.01 of zero).
bool paint_bend_curve(const tessix_ui::Painter& painter, const GridGeometry& geometry, tessix_ui::Rect note,
                      std::span<const BendPoint> points, bool hold, double note_start, tessix_ui::Color32 color);

}  // namespace tessix_studio_kit
