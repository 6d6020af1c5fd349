/*
 * Converts a piano roll's stored zoom, scroll and row height into the stretch of time and pitch on
 * screen, and updates them when the view zooms, follows a time or frames a selection. Scroll is a
 * fraction, 0 to 1, of the time left outside the window, so a change of zoom has to work out a new
 * scroll from the old window. Pitches are laid out as 128 rows with 127 at the top, and the pitch
 * offset is in points from the top of that stack.
 */
#include "tessix_studio_kit/piano_roll/state.hpp"

#include <algorithm>
#include <cmath>

namespace tessix_studio_kit {

namespace {

// NaN is tested first because std::max would hand it straight back; the result is a floor for
// every window width below.
double roll_duration(double duration) {
  return std::isnan(duration) ? kMinRollDuration : std::max(duration, kMinRollDuration);
}

double clamp_zoom(double zoom) { return std::isnan(zoom) ? 1.0 : std::clamp(zoom, 1.0, double{kMaxTimeZoom}); }

double clamp_unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

}  // namespace

double snap_division_beats(SnapDivision division) {
  switch (division) {
    case SnapDivision::Off: return 0.0;
    case SnapDivision::Quarter: return 1.0;
    case SnapDivision::Eighth: return 0.5;
    case SnapDivision::Sixteenth: return 0.25;
    case SnapDivision::ThirtySecond: return 0.125;
    case SnapDivision::QuarterTriplet: return 2.0 / 3.0;
    case SnapDivision::EighthTriplet: return 1.0 / 3.0;
    case SnapDivision::SixteenthTriplet: return 1.0 / 6.0;
  }
  return 0.0;
}

bool snap_division_is_triplet(SnapDivision division) {
  return division == SnapDivision::QuarterTriplet || division == SnapDivision::EighthTriplet ||
         division == SnapDivision::SixteenthTriplet;
}

double beat_seconds(double tempo_bpm) {
  return 60.0 / (std::isnan(tempo_bpm) ? 120.0 : std::clamp(tempo_bpm, 20.0, 300.0));
}

// Off has no step and yields nullopt. An eighth at 120 bpm gives 0.5 s * 0.5 = 0.25 s.
std::optional<double> snap_division_step(SnapDivision division, double tempo_bpm) {
  const double beats = snap_division_beats(division);
  if (beats <= 0.0) return std::nullopt;
  return beat_seconds(tempo_bpm) * beats;
}

// With 60 s of roll, zoom 4 and scroll 0.5, the width is 15 s, the room 45 s and the start 22.5 s,
// as long as the minimum width does not apply.
TimeWindow TimeViewport::visible_window(const PianoRollState& state, double duration) {
  const double d = roll_duration(duration);
  const double w = std::max(d / clamp_zoom(state.zoom), kMinRollDuration);
  const double room = d - w;
  return {clamp_unit(state.scroll) * std::max(room, 0.0), w, d};
}

// Leaves the scroll alone while the time is in view; otherwise puts the time 15% in from the left
// edge, as far as the ends of the roll allow.
void TimeViewport::follow(PianoRollState& state, double duration, double time) {
  const TimeWindow win = visible_window(state, duration);
  const double room = win.total - win.width;
  if (room <= 0.0 || (win.start <= time && time < win.start + win.width)) return;
  state.scroll = static_cast<float>(clamp_unit((time - 0.15 * win.width) / room));
}

// Keeps the time under the anchor (0 left edge, 1 right edge) in place. Going from a 20 s window
// at 20 s to a 10 s one with anchor 0.5 starts it at 25 s, so 30 s stays in the middle.
void TimeViewport::scroll_for_zoom(PianoRollState& state, double duration, double zoom, double anchor) {
  const TimeWindow win = visible_window(state, duration);
  const double d = win.total;
  const double w2 = std::max(d / clamp_zoom(zoom), kMinRollDuration);
  // Stores the zoom really reached, which is less than the one asked for when the minimum width
  // applies.
  state.zoom = static_cast<float>(d / w2);
  if (d - w2 <= 0.0) {
    state.scroll = 0.0f;
    return;
  }
  state.scroll = static_cast<float>(clamp_unit((win.start + (win.width - w2) * clamp_unit(anchor)) / (d - w2)));
}

std::optional<float> frame_selection(const NoteSource& notes, const RollSelection& selection,
                                     PianoRollState& state, double duration, float grid_height) {
  std::optional<NoteBounds> bounds;
  if (selection.kind() == RollSelection::Kind::One) {
    if (const std::optional<RollNote> n = notes.find(selection.one_id())) {
      bounds = NoteBounds{n->start, n->end, n->pitch, n->pitch};
    }
  } else if (selection.kind() == RollSelection::Kind::Many) {
    bounds = selection_bounds(notes, selection);
  }
  if (!bounds) return std::nullopt;

  const double bar = 4.0 * beat_seconds(state.tempo);
  // A quarter more than the selection's length leaves a margin, and one bar of four beats is the
  // least shown, so a short note does not fill the view.
  double span = (bounds->latest_end - bounds->earliest_start) * 1.25;
  if (std::isnan(span) || span < bar) span = bar;
  const double d = roll_duration(duration);
  const float zoom = static_cast<float>(clamp_zoom(d / span));
  const double w = std::max(d / zoom, kMinRollDuration);
  state.zoom = static_cast<float>(d / w);
  state.scroll = d - w > 0.0
                     ? static_cast<float>(clamp_unit(((bounds->earliest_start + bounds->latest_end - w) / 2.0) / (d - w)))
                     : 0.0f;

  // The inclusive pitch count plus two spare rows: pitches 60 to 71 ask for 14 rows. Rows shrink
  // to fit but do not grow beyond their present height, except up to the minimum.
  const float fit = grid_height / static_cast<float>(bounds->highest_pitch - bounds->lowest_pitch + 3);
  float rows = std::isnan(state.row_height) ? fit : std::min(state.row_height, fit);
  state.row_height = std::isnan(rows) ? kMinRowHeight : std::clamp(rows, kMinRowHeight, kMaxRowHeight);
  return (static_cast<float>(bounds->lowest_pitch) + static_cast<float>(bounds->highest_pitch)) / 2.0f;
}

std::optional<float> pitch_viewport_offset(const PitchViewport& now, const std::optional<PitchViewport>& previous,
                                           bool initialized, const NoteSource& notes, CentreRequest request,
                                           float centre_pitch) {
  const float h = now.row_height;
  std::optional<PitchViewport> prev;
  // A previous viewport whose notes value is 2 counts as none, so without a centre request the
  // view is centred afresh.
  if (previous && previous->notes != 2) prev = *previous;
  if (request == CentreRequest::Following && prev) {
    // A followed note whose row is already wholly in view does not scroll.
    const float top = (127.0f - centre_pitch) * h;
    if (prev->offset <= top && top + h <= prev->offset + prev->view_height) request = CentreRequest::None;
  }
  float c = 0.0f;
  if (request != CentreRequest::None) {
    // Centres are measured in rows from the top; the extra half row aims at the middle of the
    // pitch's row.
    c = 127.5f - centre_pitch;
  } else if (!initialized || !prev || (prev->notes == 0 && now.notes == 1)) {
    const std::optional<PitchRange> range = pitch_range(notes, NoteWindow::all());
    // A roll without notes is centred on pitch 60, since 127.5 - 60 = 67.5.
    c = range ? 127.5f - (static_cast<float>(range->lowest) + static_cast<float>(range->highest)) / 2.0f : 67.5f;
  } else if (now.view_height == prev->view_height && h == prev->row_height) {
    return std::nullopt;
  } else {
    // After a resize the same row stays central: offset 400, view 200 and rows of 10 give row 50,
    // which at a row height of 20 means offset 900.
    c = (prev->view_height / 2.0f + prev->offset) / prev->row_height;
  }
  const float offset = c * h - now.view_height / 2.0f;
  return std::clamp(offset, 0.0f, std::max(128.0f * h - now.view_height, 0.0f));
}

}  // namespace tessix_studio_kit
