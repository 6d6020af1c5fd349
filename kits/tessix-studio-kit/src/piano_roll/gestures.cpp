/*
 * Turns one frame of pointer and key input over the note grid into roll events, drag previews and
 * scroll changes. note_grid_gestures runs the steps in a fixed order, and the helpers above it do
 * the hit testing, snapping and limiting. Progress that spans frames lives in two places:
 * PianoRollState holds the active gesture, while the press and pan records sit in the context's
 * memory under ids derived from the grid's response. Notes are not modified here; a finished
 * gesture appends events, and until then only previews are returned.
 */
#include "tessix_studio_kit/piano_roll/gestures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_ui/text_edit.hpp"

namespace tessix_studio_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::CursorIcon;
using tessix_ui::Rect;
using tessix_ui::Response;
using tessix_ui::Vec2;

namespace {

// The shortest length that drawing, clicking or resizing may produce. A note that is already
// shorter cannot be shrunk further, but it can still be moved.
constexpr double kMinNoteSeconds = 0.02;

// What the grid reads of this frame's input, in one step.

bool grid_rect_holds(const Rect& r, Vec2 p) { return p.x >= r.min.x && p.x <= r.max.x && p.y >= r.min.y && p.y <= r.max.y; }

// Rounds half away from zero, saturating to the i32 range.
std::int32_t round_row_delta(double v) {
  // NaN would pass through the clamp below, and converting it or an out-of-range double to int32_t
  // is undefined, so both are dealt with before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return static_cast<std::int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// What hit_test_note knows of one note near the pointer. `near_selected` means selected and within
// 1.5 points, `holds` means the pointer is on the note, and `score` is a distance in seconds,
// smaller being better.
struct HitCandidate {
  NoteHit hit;
  bool near_selected = false;
  bool holds = false;
  double score = 0.0;
  bool selected = false;
};

// Compares the fields in order of importance, and the first difference decides. A selected note
// one point away therefore beats an unselected one right under the pointer, which keeps the edges
// of a selected note within reach beside its neighbours.
bool candidate_beats(const HitCandidate& a, const HitCandidate& best) {
  if (a.near_selected != best.near_selected) return a.near_selected;
  if (a.holds != best.holds) return a.holds;
  if (a.score != best.score) return a.score < best.score;
  if (a.selected != best.selected) return a.selected;
  return true;  // a full tie: the later candidate wins
}

// No grid means free placement: Alt is held, or the snap setting has no step at this tempo. It is
// asked again for each frame, so pressing Alt in mid-drag takes effect at once.
std::optional<SnapGrid> frame_snap_grid(const PianoRollState& state, const GridGeometry& g, bool alt) {
  if (alt) return std::nullopt;
  const std::optional<double> step = snap_division_step(state.snap, state.tempo);
  if (!step) return std::nullopt;
  return SnapGrid{g.snap_origin, *step};
}

// Clears the state's half of a gesture only. The press and pan records in the context's memory are
// removed by end_note_gesture, which the gate calls right after this.
void clear_grid_gestures(PianoRollState& state) {
  state.draw_anchor.reset();
  state.marquee = {};
  state.note_gesture = {};
  state.velocity_drag = {};
  state.menu_target.reset();
}

tessix_ui::Id background_pan_id(tessix_ui::Id grid) { return grid.with("bg_pan"); }

}  // namespace

// Finds the note under or near a point, with the zone that was hit. Notes in a window around the
// point are measured against the shape they are drawn with, and candidate_beats keeps the best of
// them. The tool sets how far outside a note still counts: 5 points for select, 1.5 for draw and
// none for any other value.
std::optional<NoteHit> hit_test_note(const NoteSource& notes, const RollSelection& selection, const GridGeometry& g,
                                     const std::optional<DenseRaster>& dense, std::uint8_t tool, float x, float y) {
  if (!grid_rect_holds(g.grid, {x, y})) return std::nullopt;
  const float slop = tool == kSelectTool ? 5.0f : tool == kDrawTool ? 1.5f : 0.0f;
  const double seconds_per_point = g.window_width / std::max(1.0f, g.grid.width());
  const double widen = 4.5 * seconds_per_point;
  const std::uint8_t pitch = g.pitch_at(y);
  // The window must reach further than the slop, because note_rect draws a short note at least
  // three points wide, beyond its real end. With the select tool it extends 5 + 1.5 + 4.5 = 11
  // points to each side, which covers 5 + 3.
  const NoteWindow window{g.window_start + (x - slop - 1.5f - g.grid.min.x) * seconds_per_point - widen,
                          g.window_start + (x + slop + 1.5f - g.grid.min.x) * seconds_per_point + widen, pitch, pitch};
  const double t = g.time_at(x);
  std::optional<HitCandidate> best;
  for (const RollNote& n : notes.notes_in(window)) {
    const Rect r = note_rect(g, n.pitch, n.start, n.end);
    // note_rect leaves a gap of a point at the top and bottom of a row, and a pointer in that gap
    // hits nothing.
    if (y < r.min.y || y > r.max.y) continue;
    HitCandidate c;
    c.hit.note = n;
    c.selected = selection.contains(n.id);
    // A tiny note is hit through its pixel columns and not its rectangle, and always as a body, so
    // it offers no edge to resize. Several such notes can share a column; the score then prefers
    // the one closest in time to the pointer.
    if (is_tiny_note(n.start, n.end, dense)) {
      const PixelColumns cols = tiny_note_columns(n.start, n.end, *dense);
      const double px = (static_cast<double>(x) - g.grid.min.x) * dense->pixels_per_point;
      if (!(px >= cols.c0 && px < cols.c1)) continue;
      c.hit.zone = HitZone::Body;
      c.holds = true;
      c.score = std::max({n.start - t, t - n.end, 0.0});
    } else {
      const float dist = std::max({r.min.x - x, x - r.max.x, 0.0f});
      if (dist > slop) continue;
      // Outside its rectangle an unselected note can be hit with the select tool only. A selected
      // note can also be hit with the draw tool, up to 1.5 points away.
      if (c.selected) {
        c.near_selected = dist <= 1.5f;
        if (dist > 1.5f && tool != kSelectTool) continue;
      } else if (dist > 0.0f && tool != kSelectTool) {
        continue;
      }
      // An edge grip takes a third of the note, at most 6 points: a 9-point note has grips of 3
      // and a body of 3, a 60-point note has grips of 6. A hit outside the rectangle falls on the
      // nearer edge.
      const float j = std::min(r.width() / 3.0f, 6.0f);
      c.hit.zone = x - r.min.x <= j ? HitZone::StartEdge : (r.max.x - x <= j ? HitZone::EndEdge : HitZone::Body);
      c.holds = dist == 0.0f;
      // Converted to seconds so that it can be compared with the score of a tiny note.
      c.score = dist * seconds_per_point;
    }
    if (!best || candidate_beats(c, *best)) best = c;
  }
  if (!best) return std::nullopt;
  return best->hit;
}

std::optional<NoteHitAt> note_hit_at(const NoteSource& notes, const RollSelection& selection, const GridGeometry& g,
                                     const std::optional<DenseRaster>& dense, std::uint8_t tool,
                                     const std::optional<Vec2>& pos) {
  if (!pos) return std::nullopt;
  const std::optional<NoteHit> hit = hit_test_note(notes, selection, g, dense, tool, pos->x, pos->y);
  if (!hit) return std::nullopt;
  return NoteHitAt{*hit, *pos};
}

// Touching edges count as an intersection. Tiny notes are tested with the columns they occupy,
// converted back from pixels to points, because note_rect would make them wider than that.
bool note_intersects_rect(const RollNote& n, const GridGeometry& g, const std::optional<DenseRaster>& dense,
                          Rect rect) {
  Rect r = note_rect(g, n.pitch, n.start, n.end);
  if (is_tiny_note(n.start, n.end, dense)) {
    const PixelColumns cols = tiny_note_columns(n.start, n.end, *dense);
    r.min.x = g.grid.min.x + static_cast<float>(cols.c0 / dense->pixels_per_point);
    r.max.x = g.grid.min.x + static_cast<float>(cols.c1 / dense->pixels_per_point);
  }
  return r.min.x <= rect.max.x && rect.min.x <= r.max.x && r.min.y <= rect.max.y && rect.min.y <= r.max.y;
}

double snap_delta(double origin, double step, double reference, double delta, double low, double high) {
  // The small tolerance keeps a line that lies exactly on a limit from being lost to rounding; the
  // final clamp takes back any excess it lets through.
  const double kmin = std::ceil((reference + low - origin) / step - 1e-9);
  const double kmax = std::floor((reference + high - origin) / step + 1e-9);
  // No line is within reach, so the reference stays where it is.
  if (!(kmin <= kmax)) return 0.0;
  const double k = std::clamp(std::round((reference + delta - origin) / step), kmin, kmax);
  return std::clamp(k * step + origin - reference, low, high);
}

double constrain_delta(const std::optional<SnapGrid>& snap, double reference, double delta, double low, double high) {
  // A zero delta must stay zero even with a grid, or pressing an off-grid note without moving it
  // would pull it onto a line.
  if (delta == 0.0 || std::isnan(delta)) return 0.0;
  if (!snap) return std::clamp(delta, low, std::max(low, high));
  return snap_delta(snap->origin, snap->step, reference, delta, low, high);
}

double snap_time(double origin, double step, double time, double duration) {
  // The clamp comes after the rounding, so a result at the end may lie off the grid: with step 0.5
  // and duration 3.9, time 3.9 rounds to 4.0 and returns 3.9.
  return std::clamp(std::round((time - origin) / step) * step + origin, 0.0, std::max(duration, 0.0));
}

std::optional<NoteSpan> click_note_span(const std::optional<SnapGrid>& snap, double time, double window_width,
                                        double duration) {
  NoteSpan span;
  if (snap) {
    // Pulled back from the very end so that a click there picks the last cell. With duration 4 and
    // step 0.5, time 4 becomes 3.98 and the cell starts at 3.5, not at 4.
    const double t = std::min(time, std::max(duration - kMinNoteSeconds, 0.0));
    span.start = std::max(std::floor((t - snap->origin) / snap->step + 1e-9) * snap->step + snap->origin, 0.0);
    span.end = span.start + snap->step;
  } else {
    const double length = std::clamp(0.08 * window_width, 0.15, 0.45);
    span.start = std::clamp(time, 0.0, std::max(duration - 0.1, 0.0));
    span.end = span.start + length;
  }
  span.end = std::min(duration, span.end);
  // Written as a negation so that a NaN span is refused together with one that is too short.
  if (!(span.end >= span.start + kMinNoteSeconds)) return std::nullopt;
  return span;
}

// Appends nothing when no note of the minimum length fits at the point. The added note precedes
// its audition in the events.
void add_note_at(const GridGeometry& g, const std::optional<SnapGrid>& snap, bool audition,
                 std::vector<RollEvent>& events, Vec2 point, double duration) {
  const std::uint8_t pitch = g.pitch_at(point.y);
  const std::optional<NoteSpan> span = click_note_span(snap, g.time_at(point.x), g.window_width, duration);
  if (!span) return;
  events.push_back(roll_event::AddNote{span->start, span->end, pitch});
  if (audition) events.push_back(roll_event::AuditionWithVelocity{pitch, 96});
}

// Returns a speed from -1 to 1 along one axis, rising linearly within a zone at either end: a
// quarter of the view, at most 32 points. In a view from 0 to 400, a press at 200 dragged to 384
// gives (384 - 400 + 32) / 32 = 0.5.
float edge_scroll_speed(float origin, float p, float low, float high) {
  const float zone = std::min((high - low) * 0.25f, 32.0f);
  if (!(zone > 0.0f)) return 0.0f;
  // The pointer must have moved more than two points towards an edge, so a press that begins
  // inside the zone does not scroll by itself.
  if (p > origin + 2.0f) return std::clamp((p - high + zone) / zone, 0.0f, 1.0f);
  if (p < origin - 2.0f) return std::clamp((p - low - zone) / zone, -1.0f, 0.0f);
  return 0.0f;
}

// Limits a requested drag to what the note, or the whole group when it belongs to a multiple
// selection, can take. The tightest note decides and one delta serves all of them, so the group
// keeps its shape: with pitches 60 and 120 selected, the move can go up by 7 at most.
DragResolution resolve_note_drag(const NoteSource& notes, const RollSelection& selection, const RollNote& dragged,
                                 const DragRequest& request, const std::optional<SnapGrid>& snap, double duration) {
  const bool group = selection.multi_containing(dragged.id) != nullptr;
  double earliest = dragged.start;
  double latest = dragged.end;
  std::uint8_t lowest = dragged.pitch;
  std::uint8_t highest = dragged.pitch;
  double shrink = std::max(dragged.end - dragged.start - kMinNoteSeconds, 0.0);
  if (group) {
    bool first = true;
    for (const RollNote& n : selected_notes(notes, selection)) {
      if (first) {
        earliest = n.start;
        latest = n.end;
        lowest = highest = n.pitch;
        shrink = std::max(n.end - n.start - kMinNoteSeconds, 0.0);
        first = false;
        continue;
      }
      if (std::isnan(earliest) || n.start < earliest) earliest = n.start;
      if (std::isnan(latest) || n.end > latest) latest = n.end;
      lowest = std::min(lowest, n.pitch);
      highest = std::max(highest, n.pitch);
      // The least room among the notes counts, so that resizing the group leaves none of them
      // below the minimum length.
      shrink = std::min(shrink, std::max(n.end - n.start - kMinNoteSeconds, 0.0));
    }
  }
  // A note that already lies past either end of the piece leaves no room on that side, never a
  // negative amount.
  const double left_room = std::max(earliest, 0.0);
  const double right_room = std::max(duration - latest, 0.0);
  DragResolution out{request.kind, request.edge, 0, 0.0, group};
  if (request.kind == DragKind::Move) {
    out.pitch_delta = std::clamp(request.pitch_delta, -static_cast<std::int32_t>(lowest), 127 - highest);
    // Snapping refers to the dragged note's own start or end. The other notes of a group follow by
    // the same delta and keep their offsets from the grid.
    out.time_delta = constrain_delta(snap, dragged.start, request.time_delta, -left_room, right_room);
  } else if (request.edge == 0) {
    out.time_delta = constrain_delta(snap, dragged.start, request.time_delta, -left_room, shrink);
  } else {
    out.time_delta = constrain_delta(snap, dragged.end, request.time_delta, -shrink, right_room);
  }
  return out;
}

// Drops the records of a press and a pan. If the response is still being dragged, the context's
// drag and primary press are released too, so the button that is still held does not carry the
// cancelled gesture on. The caller resets the gesture in PianoRollState itself.
void end_note_gesture(tessix_ui::Ui& ui, const Response& response) {
  const Context& ctx = ui.ctx();
  if (response.dragged) {
    ctx.write([&](ContextState& s) {
      // Another widget may have taken over the drag, and its claim must be left alone.
      if (s.dragged == response.id) {
        s.dragged = tessix_ui::kNoId;
        s.buttons[0].pressed = tessix_ui::kNoId;
      }
    });
  }
  tessix_kit::memory_remove<NotePress>(ctx, response.id);
  tessix_kit::memory_remove<BackgroundPan>(ctx, background_pan_id(response.id));
}

// Starts, follows or cancels the selection rectangle and returns it while it is active. On the
// frame where the drag stops it still returns the rectangle and leaves the state set, so the
// caller can commit the selection and must then clear it.
std::optional<MarqueeRect> marquee_update(tessix_ui::Ui& ui, const Response& r, const GridGeometry& g, bool allowed,
                                         bool over_note, PianoRollState& state) {
  const GridInput in = read_grid_input(ui.ctx(), ui.layer());
  const Rect visible = g.grid.intersect(ui.clip_rect());
  if (allowed && !over_note && r.drag_started && in.down[0] && in.press_origin &&
      grid_rect_holds(visible, *in.press_origin)) {
    // The anchor is kept as a time and a number of rows, not in points, so it stays on the same
    // notes while the view scrolls beneath the pointer. Shift is read here once, so releasing it
    // later does not change the mode.
    state.marquee = {g.time_at(in.press_origin->x), (in.press_origin->y - g.grid.min.y) / g.row_height,
                     static_cast<std::uint8_t>(in.modifiers.shift ? 1 : 0)};
  }
  if (!state.marquee.active()) return std::nullopt;
  if (tessix_kit::consume_escape(ui.ctx())) {
    state.marquee = {};
    return std::nullopt;
  }
  // The button is up without a stop reported for this grid, so the rectangle is dropped with no
  // selection.
  if (!(in.down[0] || r.drag_stopped)) {
    state.marquee = {};
    return std::nullopt;
  }
  const Vec2 anchor{g.x_of(state.marquee.anchor_time), g.grid.min.y + state.marquee.anchor_rows * g.row_height};
  Vec2 p = in.pointer.value_or(anchor);
  // The pointer's corner is held inside the visible grid, while the anchor may have scrolled out
  // of it. The inner max keeps the clamp's bounds in order when nothing is visible.
  p.x = std::clamp(p.x, visible.min.x, std::max(visible.min.x, visible.max.x));
  p.y = std::clamp(p.y, visible.min.y, std::max(visible.min.y, visible.max.y));
  return MarqueeRect{
      Rect{{std::min(anchor.x, p.x), std::min(anchor.y, p.y)}, {std::max(anchor.x, p.x), std::max(anchor.y, p.y)}},
      state.marquee.additive == 1};
}

roll_event::SelectMany marquee_selection(const NoteSource& notes, const GridGeometry& g,
                                         const std::optional<DenseRaster>& dense, const MarqueeRect& marquee) {
  roll_event::SelectMany out;
  out.additive = marquee.additive;
  const Rect rect = marquee.rect;
  const double per_point = g.window_width / std::max(1.0f, g.grid.width());
  // Three points are added on both sides for notes drawn wider than they last. y grows downwards,
  // so the bottom of the rectangle gives the lowest pitch. The exact test follows for the notes
  // found.
  const NoteWindow window{g.window_start + (rect.min.x - g.grid.min.x - 3.0f) * per_point,
                          g.window_start + (rect.max.x - g.grid.min.x + 3.0f) * per_point, g.pitch_at(rect.max.y),
                          g.pitch_at(rect.min.y)};
  for (const RollNote& n : notes.notes_in(window)) {
    if (note_intersects_rect(n, g, dense, rect)) out.ids.push_back(n.id);
  }
  return out;
}

// Picks the pointer's icon in order of precedence: a pan, an active note drag, then whatever lies
// under the pointer. The edge is returned only from the hover branch, so none is reported during a
// pan or a note drag.
HoveredEdge grid_cursor(tessix_ui::Ui& ui, const Response& r, const GridGeometry& g, const PianoRollState& state,
                        bool panning, bool editable, bool crosshair_allowed, const HitTestContext& hits) {
  const Context& ctx = ui.ctx();
  const GridInput in = read_grid_input(ctx, ui.layer());
  HoveredEdge edge;
  std::optional<CursorIcon> cursor;
  if (panning) {
    cursor = CursorIcon::Grabbing;
  } else if (state.note_gesture.active()) {
    cursor = state.note_gesture.zone == HitZone::Body ? CursorIcon::Grabbing : CursorIcon::ResizeHorizontal;
  } else if (r.hovered && in.pointer) {
    const Vec2 p = *in.pointer;
    if (grid_rect_holds(g.keys, p)) {
      cursor = CursorIcon::PointingHand;
    } else {
      const std::optional<NoteHit> hit =
          editable ? hit_test_note(hits.notes, hits.selection, g, hits.dense, hits.tool, p.x, p.y) : std::nullopt;
      if (hit && hit->zone != HitZone::Body) {
        cursor = CursorIcon::ResizeHorizontal;
        edge = {hit->note.id, hit->zone};
      } else if (hit) {
        cursor = CursorIcon::Grab;
      } else if (crosshair_allowed && grid_rect_holds(g.grid, p)) {
        cursor = CursorIcon::Crosshair;
      } else if (state.zoom > 1.001f && grid_rect_holds(g.grid, p)) {
        // When the grid is zoomed in and nothing else claims the point, the open hand hints that
        // the background can be dragged.
        cursor = CursorIcon::Grab;
      }
    }
  }
  if (cursor) ctx.set_cursor_icon(*cursor);
  return edge;
}

// Positions are mapped into the grid's layer (through its transform's inverse).
GridInput read_grid_input(const Context& ctx, tessix_ui::LayerId layer) {
  return ctx.read([&](const ContextState& s) {
    GridInput in;
    const tessix_ui::InputState& i = s.input;
    const tessix_ui::TSTransform to_layer = s.layer_transform(layer).inverse();
    const auto map = [&](const std::optional<Vec2>& p) -> std::optional<Vec2> {
      if (!p) return std::nullopt;
      return to_layer.apply(*p);
    };
    in.modifiers = i.modifiers;
    in.pointer = map(i.pointer.pos);
    in.press_origin = map(i.pointer.press_origin);
    for (int b = 0; b < 3; ++b) {
      in.down[b] = i.pointer.down[b];
      in.pressed[b] = i.pointer.pressed[b];
    }
    // Later events overwrite earlier ones, so the last release and the last middle press of the
    // frame are kept.
    for (const tessix_ui::Event& e : i.events) {
      if (const auto* b = std::get_if<tessix_ui::event::PointerButtonEvent>(&e)) {
        if (b->button == tessix_ui::PointerButton::Primary && !b->pressed) in.release_pos = map(b->pos);
        if (b->button == tessix_ui::PointerButton::Middle && b->pressed) in.middle_press_pos = map(b->pos);
      }
    }
    in.window_focused = i.viewport.focused;
    in.dt = i.dt;
    return in;
  });
}

// Runs the gesture steps for one frame. Their order matters: a press is recorded before the later
// steps ask whether the pointer is over a note, and marquee, drawing, pan and note drag ask for
// Escape in that order, so an earlier gesture gets it first.
GestureOutput note_grid_gestures(const NoteSource& notes, const RollSelection& selection, bool editable,
                                 const NoteMenuCallback* context_menu, tessix_ui::Ui& ui, const Response& r,
                                 const GridGeometry& g, const std::optional<DenseRaster>& dense,
                                 PianoRollState& state, std::vector<RollEvent>& events) {
  const Context& ctx = ui.ctx();
  const GridInput in = read_grid_input(ctx, ui.layer());
  GestureOutput out;

  // 1. Gate.
  if (!in.window_focused || !r.enabled || (!editable && state.is_interacting())) {
    // Losing focus, being disabled or turning read-only in mid-gesture abandons it without an
    // event. State and records are cleared together; a press record left behind would be picked up
    // again by step 14.
    clear_grid_gestures(state);
    end_note_gesture(ui, r);
    return out;
  }
  // 2. The context menu goes first.
  if (context_menu != nullptr && *context_menu &&
      note_context_menu(notes, selection, editable, *context_menu, ui, r, g, state, events)) {
    return out;
  }
  // 3. Frame settings.
  const std::uint8_t tool = editable ? static_cast<std::uint8_t>(state.tool) : kExactHit;
  const std::optional<SnapGrid> snap = frame_snap_grid(state, g, in.modifiers.alt);
  // The marquee needs a selection of kind Many, since its result is a list of ids; an empty Many
  // is enough.
  const bool marquee_allowed =
      editable && state.tool == RollTool::Select && selection.kind() == RollSelection::Kind::Many;
  const double total = g.total;
  const auto hit_at = [&](std::uint8_t t, Vec2 p) { return hit_test_note(notes, selection, g, dense, t, p.x, p.y); };

  // 4. Press on a note.
  if (editable && r.pointer_down_on && in.pressed[0] && in.press_origin) {
    if (const std::optional<NoteHit> hit = hit_at(tool, *in.press_origin)) {
      NotePress press;
      press.id = hit->note.id;
      press.x = in.press_origin->x;
      press.y = in.press_origin->y;
      press.zone = hit->zone;
      press.window_start = g.window_start;
      // The set is copied so that step 14 can tell whether the selection changed during the drag.
      // With no copy the press concerns this one note alone.
      if (const NoteIdSet* set = selection.multi_containing(hit->note.id)) {
        press.selection = std::make_shared<const NoteIdSet>(set->clone());
      }
      press.row_offset = (in.press_origin->y - g.grid.min.y) / g.row_height;
      tessix_kit::memory_insert(ctx, r.id, std::move(press));
    }
  }
  // 5. Over a note.
  const bool over_note =
      state.note_gesture.active() || (in.press_origin.has_value() && hit_at(tool, *in.press_origin).has_value());

  // 6. Marquee.
  if (const std::optional<MarqueeRect> m = marquee_update(ui, r, g, marquee_allowed, over_note, state)) {
    out.marquee = m->rect;
    out.marquee_additive = m->additive ? 1 : 0;
    if (r.drag_stopped) {
      events.push_back(marquee_selection(notes, g, dense, *m));
      state.marquee = {};
    }
  }

  // 7. Draw start.
  if (editable && state.tool == RollTool::Draw) {
    // The anchor is stored unsnapped and snapped afresh in each frame of step 8, so Alt can switch
    // the grid off and on while drawing.
    if (!over_note && r.drag_started && in.down[0] && in.press_origin && grid_rect_holds(g.grid, *in.press_origin)) {
      state.draw_anchor = DrawAnchor{g.time_at(in.press_origin->x), g.pitch_at(in.press_origin->y)};
    }
  } else if (state.draw_anchor) {
    // The draw tool was left before the note was finished, so the note is dropped without an
    // event.
    state.draw_anchor.reset();
    (void)tessix_kit::consume_escape(ctx);
  }

  // 8. Draw in progress.
  bool drawing_preview = false;
  if (state.draw_anchor) {
    if (tessix_kit::consume_escape(ctx)) {
      state.draw_anchor.reset();
    } else {
      const DrawAnchor anchor = *state.draw_anchor;
      const float x = in.pointer ? in.pointer->x : g.x_of(anchor.time);
      double start = anchor.time;
      double default_end = std::min(total, anchor.time + 0.15);
      double current = g.time_at(x);
      if (snap) {
        // Finds the cell that holds the anchor. With step 0.5, origin 0 and anchor 0.7, k is 1 and
        // the cell runs from 0.5 to 1.0. A pointer at 1.4 snaps to 1.5 and gives 0.5 to 1.5; one
        // at 0.2 snaps to 0 and gives 0 to 1.0.
        const double k =
            std::floor((std::min(anchor.time, std::max(total - kMinNoteSeconds, 0.0)) - snap->origin) / snap->step +
                       1e-9);
        start = std::max(snap->origin + k * snap->step, 0.0);
        default_end = std::min(total, snap->origin + (k + 1.0) * snap->step);
        current = snap_time(snap->origin, snap->step, current, total);
      }
      // Dragging to the left keeps the end of the anchor's cell, so the place that was pressed
      // stays part of the note.
      NoteSpan span = current >= start ? NoteSpan{start, std::max(default_end, current)} : NoteSpan{current, default_end};
      const bool long_enough = span.end - span.start >= kMinNoteSeconds;
      if (r.drag_stopped || !in.down[0]) {
        state.draw_anchor.reset();
        if (long_enough) {
          events.push_back(roll_event::AddNote{span.start, span.end, anchor.pitch});
          events.push_back(roll_event::AuditionWithVelocity{anchor.pitch, 96});
        }
      } else {
        out.guide = current >= start ? span.end : span.start;
        if (long_enough) {
          out.draw = DrawPreview{span.start, span.end, anchor.pitch};
          drawing_preview = true;
        }
      }
    }
  }

  // 9. Background pan.
  bool panning = false;
  if (!drawing_preview) {
    const tessix_ui::Id pid = background_pan_id(r.id);
    std::optional<BackgroundPan> pan = tessix_kit::memory_get<BackgroundPan>(ctx, pid);
    // A middle press pans from anywhere on the grid. The primary button pans only where it has no
    // other use: the marquee is unavailable, the select tool is active and no note was pressed. In
    // a read-only roll it may start on a note too.
    if (!pan && !state.note_gesture.active()) {
      if (in.pressed[2] && in.middle_press_pos && grid_rect_holds(g.grid, *in.middle_press_pos) && r.contains_pointer) {
        pan = BackgroundPan{state.scroll, in.middle_press_pos->x, in.middle_press_pos->y, true};
      } else if (((r.drag_started && in.down[0]) || r.dragged) && !marquee_allowed &&
                 (tool == kSelectTool || !editable) && in.press_origin && grid_rect_holds(g.grid, *in.press_origin) &&
                 (!editable || !hit_at(tool, *in.press_origin))) {
        pan = BackgroundPan{state.scroll, in.press_origin->x, in.press_origin->y, false};
      }
      if (pan) tessix_kit::memory_insert(ctx, pid, *pan);
    }
    if (pan) {
      // The pan follows the button that began it, so holding the other one does not keep it going.
      const bool held = pan->middle ? in.down[2] : in.down[0];
      if (tessix_kit::consume_escape(ctx) || !(in.down[0] || in.down[2]) || !held ||
          (!pan->middle && r.drag_stopped)) {
        tessix_kit::memory_remove<BackgroundPan>(ctx, pid);
      } else {
        panning = true;
        if (in.pointer) {
          if (total > g.window_width) {
            // `scroll` is a fraction of the time hidden by the window, so points must be
            // converted. With 12 seconds in total, a 4-second window and a grid 800 points wide, k
            // is 4 / (8 x 800) = 0.000625, and dragging 80 points moves 0.05, which is 0.4
            // seconds.
            const double k = g.window_width / ((total - g.window_width) * std::max(1.0f, g.grid.width()));
            state.scroll = static_cast<float>(
                std::clamp(pan->scroll - (in.pointer->x - pan->press_x) * k, 0.0, 1.0));
          }
          // Horizontal panning is measured from the press, but vertical scroll is handed out as
          // the change since the last frame, so last_y has to be stored again each time.
          out.vertical_scroll += in.pointer->y - pan->last_y;
          pan->last_y = in.pointer->y;
          tessix_kit::memory_insert(ctx, pid, *pan);
        }
      }
    }
  }

  // 10. Cursor and hovered edge.
  out.hovered_edge = grid_cursor(ui, r, g, state, panning, editable,
                                 marquee_allowed || (editable && state.tool == RollTool::Draw),
                                 HitTestContext{notes, selection, dense, tool});

  // 11. Press audition.
  if (in.pressed[0] && (r.pointer_down_on || r.clicked)) {
    const std::optional<Vec2> at = in.press_origin ? in.press_origin : in.pointer;
    if (at) {
      if (grid_rect_holds(g.keys, *at)) {
        events.push_back(roll_event::Audition{g.pitch_at(at->y)});
      } else if (const std::optional<NoteHit> hit = hit_at(tool, *at)) {
        // Shift is held to change the selection and the edges are for resizing, so neither sounds
        // the note. A read-only roll has no resizing and sounds a note wherever it is pressed.
        if (!in.modifiers.shift && (!editable || hit->zone == HitZone::Body)) {
          events.push_back(roll_event::AuditionWithVelocity{hit->note.pitch, clamp_velocity(hit->note.velocity)});
        }
      }
    }
  }

  // 12. Click; 13. double click.
  const std::optional<Vec2> interact = in.pointer ? in.pointer : in.release_pos;
  if (r.clicked && interact && interact->is_finite() && !grid_rect_holds(g.keys, *interact)) {
    // Clicks are tested without slop: one just beside a note counts as empty grid, although a
    // press there may have grabbed the note's edge.
    if (const std::optional<NoteHit> hit = hit_at(kExactHit, *interact)) {
      if (in.modifiers.shift && editable && selection.kind() == RollSelection::Kind::Many) {
        events.push_back(roll_event::ToggleSelection{hit->note.id});
      } else {
        events.push_back(roll_event::SelectOnly{hit->note.id});
      }
    } else if (editable && state.tool == RollTool::Draw && grid_rect_holds(g.grid, *interact)) {
      add_note_at(g, snap, true, events, *interact, total);
    } else if (!(marquee_allowed && in.modifiers.shift)) {
      events.push_back(roll_event::ClearSelection{});
    }
  }
  if (r.double_clicked && interact && interact->is_finite()) {
    if (const std::optional<NoteHit> hit = hit_at(kExactHit, *interact)) {
      events.push_back(roll_event::Seek{hit->note.start});
    } else if (editable && state.tool == RollTool::Select && grid_rect_holds(g.grid, *interact)) {
      add_note_at(g, snap, false, events, *interact, total);
    }
  }

  // 14. Note drag.
  std::optional<NotePress> press = editable ? tessix_kit::memory_get<NotePress>(ctx, r.id) : std::nullopt;
  if (press) {
    // The button was released before a drag began, yet the frame does not count as a click. The
    // drag is then resolved and committed in this same frame.
    const bool plain_release = in.release_pos.has_value() && press->started == 0 && !r.clicked;
    const NoteIdSet* multi = selection.multi_containing(press->id);
    // True when the note was alone at the press and still is, or when its group holds the same ids
    // as then. Any other change cancels the drag, since its limits and event were meant for the
    // earlier selection.
    const bool unchanged =
        (multi == nullptr && !press->selection) || (multi != nullptr && press->selection && *multi == *press->selection);
    const std::optional<RollNote> note = notes.find(press->id);
    const bool escape = tessix_kit::consume_escape(ctx);
    if (!note || !unchanged || escape || (!in.down[0] && !r.drag_stopped && !plain_release)) {
      state.note_gesture = {};
      end_note_gesture(ui, r);
    } else {
      if (r.drag_started && in.down[0] && press->started == 0) {
        // Saved back to memory, since the local press is a copy and the next frame must not start
        // the drag a second time.
        press->started = 1;
        state.note_gesture = {press->id, press->x, press->y, press->zone};
        tessix_kit::memory_insert(ctx, r.id, *press);
      }
      if (state.note_gesture.active() || plain_release) {
        const Rect visible = g.grid.intersect(ui.clip_rect());
        Vec2 p = in.release_pos ? *in.release_pos : in.pointer.value_or(Vec2{press->x, press->y});
        p.y = std::clamp(p.y, visible.min.y, std::max(visible.min.y, visible.max.y));
        // Movement of up to two points counts as none, unless the view has scrolled since the
        // press. The scrolled time is added to the pointer's own: if the window went from 2 to 3
        // seconds under a still pointer, the note moves by 0 + 1 = 1 second.
        const double dt = std::abs(p.x - press->x) <= 2.0f && g.window_start == press->window_start
                              ? 0.0
                              : (g.time_at(p.x) - g.time_at(press->x)) + (g.window_start - press->window_start);
        DragRequest request;
        request.time_delta = dt;
        if (press->zone == HitZone::Body) {
          request.kind = DragKind::Move;
          // Rows are measured from the top of the grid, so moving up gives a positive delta. A
          // press at row 10.4 dragged to row 8.1 gives 2.3, which rounds to 2 semitones.
          request.pitch_delta = round_row_delta(static_cast<double>(press->row_offset) -
                                           (static_cast<double>(p.y) - g.grid.min.y) / g.row_height);
        } else {
          request.kind = DragKind::Resize;
          request.edge = press->zone == HitZone::EndEdge ? 1 : 0;
        }
        // The delta covers the whole way from the press and is applied to the note as the source
        // holds it now, so the source must keep the old position until the event at the end of the
        // drag.
        const DragResolution res = resolve_note_drag(notes, selection, *note, request, snap, total);
        const bool move = res.kind == DragKind::Move;
        const double new_start = move || res.edge == 0 ? note->start + res.time_delta : note->start;
        const double new_end = move || res.edge == 1 ? note->end + res.time_delta : note->end;
        const auto new_pitch = static_cast<std::uint8_t>(move ? note->pitch + res.pitch_delta : note->pitch);
        out.guide = !move && res.edge == 1 ? new_end : new_start;
        if (r.drag_stopped || plain_release) {
          state.note_gesture = {};
          tessix_kit::memory_remove<NotePress>(ctx, r.id);
          // A group ends in one event for the whole selection. A single note is selected first and
          // then changed, in that order.
          if (press->selection) {
            if (move) {
              events.push_back(roll_event::MoveSelection{res.time_delta, res.pitch_delta});
            } else {
              events.push_back(roll_event::ResizeSelection{res.time_delta, res.edge == 1});
            }
          } else {
            events.push_back(roll_event::SelectOnly{press->id});
            if (move) {
              events.push_back(roll_event::MoveNote{press->id, new_start, new_pitch});
            } else if (res.edge == 1) {
              events.push_back(roll_event::ResizeNoteEnd{press->id, new_end});
            } else {
              events.push_back(roll_event::ResizeNoteStart{press->id, new_start});
            }
          }
        } else if (press->selection) {
          out.group = {static_cast<std::uint8_t>(move ? 0 : 1), res.edge, res.pitch_delta, res.time_delta};
        } else {
          out.single_drag = SingleDragPreview{press->id, new_start, new_end, move ? res.time_delta : 0.0, new_pitch};
        }
      }
    }
  }

  // 15. Edge auto-scroll.
  if ((state.note_gesture.active() || state.draw_anchor || state.marquee.active()) && r.dragged && in.down[0] &&
      in.press_origin && in.pointer) {
    const Rect visible = g.grid.intersect(ui.clip_rect());
    if (visible.is_positive()) {
      // A long frame counts as 0.05 seconds at most, so a stall does not make the view jump.
      const float dt = std::min(in.dt, 0.05f);
      const float h = edge_scroll_speed(in.press_origin->x, in.pointer->x, visible.min.x, visible.max.x);
      const double k =
          total > g.window_width ? g.window_width / ((total - g.window_width) * std::max(1.0f, g.grid.width())) : 0.0;
      // At full speed the view moves 1.2 times its visible width per second; k converts those
      // points into the scroll fraction as in the pan.
      const float scroll = static_cast<float>(
          std::clamp(state.scroll + h * 1.2 * dt * visible.width() * k, 0.0, 1.0));
      float dy = 0.0f;
      // Resizing an edge does not change the pitch, so it scrolls sideways only.
      if (state.note_gesture.zone == HitZone::Body || state.marquee.active()) {
        const float v = edge_scroll_speed(in.press_origin->y, in.pointer->y, visible.min.y, visible.max.y);
        // The change is limited to the rows still hidden: with 100 points of grid below the
        // visible part, lo is -100, and once the bottom edge is in view it is 0.
        const float lo = visible.max.y - g.grid.max.y;
        const float hi = visible.min.y - g.grid.min.y;
        dy = std::clamp(-12.0f * v * g.row_height * dt, std::min(lo, hi), std::max(lo, hi));
        out.vertical_scroll += dy;
      }
      if (scroll != state.scroll || dy != 0.0f) {
        state.scroll = scroll;
        // A pointer resting in the edge zone brings no new input, so the next frame has to be
        // requested for scrolling to go on.
        ctx.request_repaint_after(0.016);
      }
    }
  }

  // 16. Delete: never while a text field holds the keyboard.
  const bool many = selection.kind() == RollSelection::Kind::Many;
  // A Many selection needs keyboard focus on the grid, while the other kinds react when the
  // pointer is over it. An unfinished gesture blocks deletion, so a note cannot vanish from under
  // its own drag.
  if (editable && !state.is_interacting() && ((many && r.has_focus) || (!many && r.hovered)) &&
      !tessix_ui::wants_keyboard_input(ctx)) {
    // Both keys are consumed before they are combined; a short-circuited test would leave
    // Backspace for others when both arrive in one frame.
    const bool del = tessix_kit::consume_plain_key(ctx, tessix_ui::Key::Delete);
    const bool back = tessix_kit::consume_plain_key(ctx, tessix_ui::Key::Backspace);
    if (del || back) {
      if (many && selection.count() > 0) {
        events.push_back(roll_event::DeleteSelection{});
      } else if (selection.kind() == RollSelection::Kind::One) {
        events.push_back(roll_event::DeleteNote{selection.one_id()});
      }
    }
  }
  return out;
}

}  // namespace tessix_studio_kit
