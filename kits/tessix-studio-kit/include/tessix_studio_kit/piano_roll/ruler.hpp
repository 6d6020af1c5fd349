// The piano roll's time ruler: a unit cell that switches between elapsed
// time and quarter-note beats, and the strip with ticks, labels, a hover
// mark and the playhead marker, where a click or drag seeks. `ruler_ticks`
// also places the grid's and the velocity lane's vertical lines. UI thread
// for `time_ruler`; the rest is pure.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

// Tick i lies at origin + i x step, for first <= i <= last.
struct TickPlan {
  double step = 1.0;
  double origin = 0.0;
  std::int64_t first = 0;
  std::int64_t last = -1;
  double at(std::int64_t i) const { return origin + static_cast<double>(i) * step; }
};

// Beats: about one tick per 58 points, powers of two of a beat (never finer
// than 1/32) or the triplet division's steps; time: about one per 74
// points, 1-2-5 decades below a second and 1, 2, 5, 10, 15, 30 s ... 1 h
// above, counted from 0.
TickPlan ruler_ticks(bool beats, const GridGeometry& geometry, SnapDivision division, double tempo_bpm);
// The note grid's lines: beats forced on when the origin is past 0 and the
// snap division is not Off, else the ruler's unit.
TickPlan grid_ticks(const GridGeometry& geometry, const PianoRollState& state);

// A tick's label: beat numbers from 1 at the origin ("3.25", "3+1/3" for
// triplet divisions) or time ("0:05", "0.25 s" in the studio catalog's
// seconds template).
std::string ruler_label_text(bool beats, SnapDivision division, double tempo_bpm, double origin, double step,
                             double time, tessix_kit::UiLanguage language);

struct RulerLabel {
  float x = 0.0f;  // left edge
  std::string text;
};
// The labels of the plan's ticks that fit, left to right: each centred on
// its tick and kept 4 points inside the strip, left out when it would start
// less than 8 points after the previous label's end.
std::vector<RulerLabel> ruler_labels(const GridGeometry& geometry, const TickPlan& plan, bool beats,
                                     SnapDivision division, double tempo_bpm, tessix_kit::UiLanguage language,
                                     const std::function<float(std::string_view)>& text_width);

struct RulerSeek {
  bool requested = false;
  double time = 0.0;
};
// One frame of the ruler row over `geometry` (label cell = keys, strip =
// grid): flips the state's unit on a click of the cell, paints, and
// returns the seek time of a click or drag on the strip.
RulerSeek time_ruler(tessix_ui::Ui& ui, tessix_ui::Id roll_id, const tessix_kit::KitTheme& theme,
                     const GridGeometry& geometry, PianoRollState& state, double playhead);

}  // namespace tessix_studio_kit
