/*
 * Runs the velocity lane below the piano roll: a stem for each note in the window, whose height
 * shows its velocity and can be dragged. A press stores a VelocityDrag in the state and a copy of
 * the selected group in the ui memory; each later frame checks both, derives the change from the
 * pointer and previews it. Notes are not edited here, since selection and velocity changes leave
 * as RollEvents. When notes far outnumber pixels, stems are gathered into per-column velocity sets
 * that are kept between frames and drawn as merged shapes.
 */
#include "tessix_studio_kit/piano_roll/velocity.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "piano_roll/column_bits.hpp"
#include "piano_roll/frame_memory.hpp"
#include "tessix_studio_kit/piano_roll/gestures.hpp"
#include "tessix_studio_kit/piano_roll/ruler.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_studio_kit/quad_mesh.hpp"

namespace tessix_studio_kit {

using tessix_ui::Color32;
using tessix_ui::ContextState;
using tessix_ui::Rect;
using tessix_ui::Vec2;

namespace {

using SharedGroup = std::shared_ptr<const NoteIdSet>;

// What a dense lane's columns were made from, besides the selection.
struct LaneColumnKey {
  ContentStamp content;
  double start = 0.0;
  double end = 0.0;
  double scale = 0.0;
  float left = 0.0f;
  float pixels_per_point = 0.0f;
  std::size_t columns = 0;
  friend bool operator==(const LaneColumnKey&, const LaneColumnKey&) = default;
};

// A dense lane's velocity sets per column (unselected, selected), kept
// between frames while no drag changes what they show.
struct LaneColumnCache {
  // Empty until the first fill, so a fresh cache matches no key.
  std::optional<LaneColumnKey> key;
  SelectionStamp selection;
  // Index 0 holds the unselected notes and 1 the selected, in the order of the lane's batches.
  std::vector<std::array<std::uint64_t, 2>> columns[2];
};

// Points per second of the lane (the stems' x scale).
double lane_scale(const TimeWindow& w, Rect inner) { return inner.width() / w.width; }

// The result is not clamped: a time before the window lands left of the lane.
float lane_x_of(const TimeWindow& w, Rect inner, double time) {
  return inner.min.x + static_cast<float>((time - w.start) * lane_scale(w, inner));
}

// The drag and its stored group have to go together, because velocity_lane's guard compares them
// and a leftover group would cancel the next drag of a single note.
void drop_velocity_drag(const tessix_ui::Context& ctx, tessix_ui::Id stems_id, PianoRollState& state) {
  state.velocity_drag = {};
  tessix_kit::memory_remove<SharedGroup>(ctx, stems_id.with("drag-group"));
}

// The delta is limited for the notes as they were at the press; this clamp also keeps each shown
// velocity within 1 to 127.
int shown_velocity(std::int16_t delta, int velocity) { return std::clamp(velocity + delta, 1, 127); }

// A stem 1.6 points wide down to the bottom of the lane, with a cap 6 points wide and 3 high
// centred on its top.
void add_stem(StemBatch& batch, Rect inner, float x, float top) {
  mesh_add_rect(batch.mesh, Rect{{x - 0.8f, top}, {x + 0.8f, inner.max.y}}, batch.color);
  mesh_add_rect(batch.mesh, Rect{{x - 3.0f, top - 1.5f}, {x + 3.0f, top + 1.5f}}, batch.color);
}

// Whether a dense lane's stem at x has a column, and which: floor((x - left)
// x ppp) below the column count (negative and NaN offsets have none), through
// a signed integer, whose conversion is one instruction.
bool stem_column(float x, float left, float ppp, float columns, std::size_t& column) {
  // An x 10.4 points right of the left edge at 2 pixels per point gives column 20.
  const float c = (x - left) * ppp;
  if (!(c >= 0.0f) || c >= columns) return false;
  column = static_cast<std::size_t>(static_cast<std::int64_t>(c));
  return true;
}

// A velocity's bit in a column's 128-bit set.
void set_velocity_bit(std::array<std::uint64_t, 2>& set, int velocity) {
  // Velocity 100 is bit 36 of the second word. The velocity must lie within 0 to 127, or the word
  // index leaves the array.
  set[static_cast<std::size_t>(velocity >> 6)] |= std::uint64_t{1} << (velocity & 63);
}

// What `velocity_lane`'s walk does for a dense lane without a drag: each
// note of the window sets its velocity's bit in the set of its stem's column
// of the selected or the unselected batch. A function of its own, so that
// the walk over every note compiles into one loop, the note's work inline
// (inside the lane's long function the compiler would call it per note).
[[gnu::noinline]] void set_dense_columns(const NoteSource& notes, const NoteWindow& window,
                                         const RollSelection& selection, double window_start, double scale, float left,
                                         float ppp, StemBatch (&batches)[2]) {
  // Both batches must already have their columns sized alike, since the count of the first also
  // bounds writes into the second.
  std::array<std::uint64_t, 2>* const sets[2] = {batches[0].columns.data(), batches[1].columns.data()};
  const float columns = static_cast<float>(batches[0].columns.size());
  const SelectionBounds selected_ids(selection);
  notes.for_each_in(window, [selected_ids, sets, columns, window_start, scale, left, ppp](const RollNote& n) {
    const int v = clamp_velocity(n.velocity);
    // The stem's x as every other stem's.
    const float x = left + static_cast<float>((n.start - window_start) * scale);
    std::size_t column = 0;
    if (!stem_column(x, left, ppp, columns, column)) return;
    set_velocity_bit(sets[selected_ids.contains(n.id) ? 1 : 0][column], v);
  });
}

}  // namespace

// Freezes what the drag needs from the moment of the press, so later deltas are measured from
// fixed values and do not add up from frame to frame.
VelocityDrag velocity_drag_start(const RollSelection& selection, const NoteSource& notes, const RollNote& pressed,
                                 float y) {
  VelocityDrag d;
  d.note_id = pressed.id;
  d.anchor_y = y;
  d.note_velocity = clamp_velocity(pressed.velocity);
  d.lowest_velocity = d.note_velocity;
  d.highest_velocity = d.note_velocity;
  // The others move along only when the pressed note belongs to a multiple selection; pressing a
  // note outside it drags that note alone.
  d.group = selection.multi_containing(pressed.id) != nullptr;
  if (d.group) {
    // The group's extremes set how far it can move. If no range is found, the pressed note's own
    // velocity stands for both.
    if (const std::optional<VelocityRange> range = selection_velocity_range(notes, selection)) {
      d.lowest_velocity = clamp_velocity(range->lowest);
      d.highest_velocity = clamp_velocity(range->highest);
    }
  }
  d.state = 0;
  return d;
}

// The full lane height equals 126 steps, the distance from 1 to 127. In a lane 63 points high,
// moving up 10 points gives +20.
std::int16_t velocity_drag_delta(const VelocityDrag& drag, float y, float inner_height) {
  if (!(inner_height > 0.0f) || !std::isfinite(inner_height) || std::isnan(y)) return 0;
  const double raw = std::round((static_cast<double>(drag.anchor_y) - y) * 126.0 / inner_height);
  // Clamped while still a double, because casting a value too large for an int is undefined.
  const double d = std::clamp(raw, static_cast<double>(std::numeric_limits<std::int16_t>::min()),
                              static_cast<double>(std::numeric_limits<std::int16_t>::max()));
  // The limits let the whole group move without squashing its differences. With velocities from 40
  // to 110 the delta stays within -39 to +17, so +20 becomes +17.
  const int low = 1 - static_cast<int>(clamp_velocity(drag.lowest_velocity));
  const int high = 127 - static_cast<int>(clamp_velocity(drag.highest_velocity));
  if (low > high) return 0;
  return static_cast<std::int16_t>(std::clamp(static_cast<int>(d), low, high));
}

// Velocity 127 is the top of the lane, 1 the bottom and 64 exactly the middle. A velocity of 0 is
// drawn as 1.
float stem_y(Rect inner, int velocity) {
  const float v = static_cast<float>(std::clamp(velocity, 1, 127));
  return inner.max.y - inner.height() * (v - 1.0f) / 126.0f;
}

// Finds the stem whose cap is closest, among those within 6 points sideways and not more than 6
// points below the pointer. The lower part of a stem can be hit too, but distance is still
// measured to the cap: with caps at y 20 and 50 on the same x, a pointer at y 45 picks the second.
std::optional<RollNote> stem_hit(const LaneInput& in, Rect inner, float x, float y) {
  if (!(inner.width() > 0.0f) || !std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
  const double per_point = in.window.width / inner.width();
  // The 6-point reach on either side is turned into times, so only notes near the pointer are
  // asked for.
  const double t0 = in.window.start + (x - 6.0f - inner.min.x) * per_point;
  const double t1 = in.window.start + (x + 6.0f - inner.min.x) * per_point;
  std::optional<RollNote> best;
  float best_score = 0.0f;
  bool best_selected = false;
  for (const RollNote& n : in.notes.notes_in({t0, t1, 0, 127})) {
    const float sx = lane_x_of(in.window, inner, n.start);
    const float top = stem_y(inner, clamp_velocity(n.velocity));
    // Checked again in points from the note's start, which is where the stem stands, whatever part
    // of the note fell within the queried times.
    if (!(std::abs(sx - x) <= 6.0f) || !(y >= top - 6.0f)) continue;
    const float score = (sx - x) * (sx - x) + (y - top) * (y - top);
    const bool selected = in.selection != nullptr && in.selection->contains(n.id);
    // At equal distance a selected note beats an unselected one, so pressing stacked stems takes
    // hold of the selection; otherwise the first one found stays.
    if (!best || score < best_score || (score == best_score && selected && !best_selected)) {
      best = n;
      best_score = score;
      best_selected = selected;
    }
  }
  return best;
}

// One pass per frame, in an order that matters: a press stores the drag, the guard may cancel it,
// the release or click turns it into events, and only then are the stems drawn with whatever drag
// is left.
void velocity_lane(tessix_ui::Ui& ui, const LaneInput& in, PianoRollState& state, std::vector<RollEvent>& events,
                   float lane_height) {
  const tessix_ui::Context& ctx = ui.ctx();
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  // An empty selection replaces a null one, so the rest of the function needs no null checks. It
  // has to outlive the reference below.
  const RollSelection none;
  const RollSelection& selection = in.selection != nullptr ? *in.selection : none;
  const tessix_ui::Id stems_id = in.roll_id.with("velocity-stems");
  // 1. The row.
  const float width = std::max(ui.available_size().x, 120.0f);
  const Rect row = ui.allocate_exact_size({width, lane_height}, tessix_ui::Sense::hover()).rect;
  const tessix_ui::Painter& p = ui.painter();
  p.rect_filled(row, tessix_ui::CornerRadius{}, theme.surface);
  tessix_kit::paint_hline(p, row.min.x, row.max.x, row.min.y, {1.0f, theme.border});
  const Rect cell{row.min, {row.min.x + in.label_width, row.max.y}};
  const float area_left = row.min.x + in.label_width;
  // At least 40 points wide even in a narrow row, which keeps the width that stem_hit divides by
  // above zero.
  const Rect area{{area_left, row.min.y}, {std::max(row.max.x - 4.0f, area_left + 40.0f), row.max.y}};
  // The 6-point margins above and below leave room for the caps of velocities 127 and 1.
  const Rect inner{{area.min.x, area.min.y + 6.0f}, {area.max.x, area.max.y - 6.0f}};
  // 2. The collapse toggle.
  const Rect toggle_rect = state.velocity_collapsed ? row : cell;
  const tessix_ui::Response toggle =
      ui.interact(toggle_rect, in.roll_id.with("velocity-toggle"), tessix_ui::Sense::click_only());
  const std::string_view velocity_text = tessix_kit::kit_catalog_text(ctx, "roll.velocity");
  toggle.on_hover_cursor(tessix_ui::CursorIcon::PointingHand);
  toggle.on_hover_text(std::string(
      tessix_kit::kit_catalog_text(ctx, state.velocity_collapsed ? "roll.show_velocity" : "roll.hide_velocity")));
  tessix_kit::describe_response(toggle, [l = std::string(velocity_text), e = toggle.enabled] {
    return tessix_kit::button_widget_info(l, false, e);
  });
  if (toggle.clicked) {
    state.velocity_collapsed = !state.velocity_collapsed;
    // The lane changes height, so a drag measured against the old one is given up.
    drop_velocity_drag(ctx, stems_id, state);
    ctx.request_repaint();
  }
  const float cy = cell.center().y;
  const float label_y = state.velocity_collapsed ? row.center().y : cy;
  tessix_kit::paint_icon(state.velocity_collapsed ? tessix_kit::icon::chevron_right : tessix_kit::icon::chevron_down, p,
                         Rect{{cell.max.x - 11.0f, label_y - 5.0f}, {cell.max.x - 1.0f, label_y + 5.0f}},
                         theme.text_muted);
  (void)tessix_kit::paint_text_at(p, {cell.min.x + 2.0f, label_y}, tessix_kit::Anchor2::left_center(), velocity_text,
                                  tessix_ui::FontId::proportional(10.0f), theme.text);
  // 3. Collapsed lanes end here.
  if (state.velocity_collapsed) {
    if (state.velocity_drag.active()) drop_velocity_drag(ctx, stems_id, state);
    return;
  }
  tessix_kit::paint_vline(p, area.min.x, row.min.y, row.max.y, {1.0f, theme.border});
  if (lane_height >= 58.0f) {
    const tessix_ui::FontId small = tessix_ui::FontId::proportional(9.0f);
    (void)tessix_kit::paint_text_at(p, {cell.max.x - 6.0f, inner.min.y + 3.0f}, tessix_kit::Anchor2::right_center(),
                                    "127", small, theme.text_muted);
    (void)tessix_kit::paint_text_at(p, {cell.max.x - 6.0f, inner.max.y - 3.0f}, tessix_kit::Anchor2::right_center(),
                                    "1", small, theme.text_muted);
  }
  // The lane borrows the roll's grid geometry with the same time window and snap origin, so its
  // tick lines come from the same calculation as the grid's.
  GridGeometry lane_grid;
  lane_grid.keys = cell;
  lane_grid.grid = inner;
  lane_grid.window_start = in.window.start;
  lane_grid.window_width = in.window.width;
  lane_grid.total = in.window.total;
  lane_grid.snap_origin = in.origin;
  lane_grid.row_height = inner.height() / 128.0f;
  const TickPlan ticks = grid_ticks(lane_grid, state);
  for (std::int64_t i = ticks.first; i <= ticks.last; ++i) {
    tessix_kit::paint_vline(p, lane_grid.x_of(ticks.at(i)), inner.min.y, inner.max.y, {1.0f, theme.border});
  }
  tessix_kit::paint_hline(p, inner.min.x, inner.max.x, inner.center().y, {1.0f, theme.border});
  // 4. The stems' interaction.
  const tessix_ui::Response r = ui.interact(inner, stems_id, tessix_ui::Sense::click_and_drag());
  const GridInput gi = read_grid_input(ctx, ui.layer());
  const bool can_edit = in.editable && ui.is_enabled() && gi.window_focused;
  // 5. Hover.
  std::optional<RollNote> hovered;
  if (r.hovered && gi.pointer) hovered = stem_hit(in, inner, gi.pointer->x, gi.pointer->y);
  // 6. Press.
  const tessix_ui::Id group_id = stems_id.with("drag-group");
  if (can_edit && r.pointer_down_on && gi.pressed[0] && gi.press_origin) {
    // Tests the place where the button went down, since the pointer may have moved on within the
    // same frame.
    if (const std::optional<RollNote> hit = stem_hit(in, inner, gi.press_origin->x, gi.press_origin->y)) {
      state.velocity_drag = velocity_drag_start(selection, in.notes, *hit, gi.press_origin->y);
      if (const NoteIdSet* set = selection.multi_containing(hit->id)) {
        // A copy of the ids, not a reference, so the guard can tell when the selection changes
        // during the drag.
        tessix_kit::memory_insert(ctx, group_id, std::make_shared<const NoteIdSet>(set->clone()));
      } else {
        tessix_kit::memory_remove<SharedGroup>(ctx, group_id);
      }
    }
  }
  // 7. Guard.
  if (state.velocity_drag.active()) {
    const NoteIdSet* multi = selection.multi_containing(state.velocity_drag.note_id);
    const std::optional<SharedGroup> stored = tessix_kit::memory_get<SharedGroup>(ctx, group_id);
    // Unchanged means either no group now and none stored, or both present with equal ids.
    // Selecting just the pressed note at the start of a single drag leaves both absent, so the
    // drag survives it.
    const bool unchanged = (multi == nullptr && !stored) || (multi != nullptr && stored && *stored && *multi == **stored);
    // The escape key is consulted last: it is consumed only when the drag would otherwise have
    // gone on.
    if (!can_edit || !unchanged || tessix_kit::consume_escape(ctx)) drop_velocity_drag(ctx, stems_id, state);
  }
  std::int16_t delta = 0;
  if (state.velocity_drag.active()) {
    VelocityDrag& drag = state.velocity_drag;
    // A release that is not a click also ends the drag when no drag stop was reported.
    const bool release = r.drag_stopped || (gi.release_pos.has_value() && !r.clicked);
    // 8. The drag starts on an unselected note: select it first.
    const bool starts = (r.drag_started && gi.down[0]) || (gi.release_pos && !r.clicked && !r.drag_stopped);
    if (starts && !selection.contains(drag.note_id)) {
      events.push_back(roll_event::SelectOnly{drag.note_id});
    }
    // 10. Delta.
    if (r.hovered || r.contains_pointer || gi.release_pos) {
      // The release position wins over the current pointer, which may have moved since. With
      // neither known the delta stays 0.
      const std::optional<Vec2> at = gi.release_pos ? gi.release_pos : gi.pointer;
      if (at) delta = velocity_drag_delta(drag, at->y, inner.height());
    }
    // 11. Release.
    if (r.clicked) {
      drop_velocity_drag(ctx, stems_id, state);
    } else if (release) {
      // The id is copied first, because drag refers to the state that the next line resets.
      const std::uint64_t id = drag.note_id;
      drop_velocity_drag(ctx, stems_id, state);
      // A drag that ends where it began sends no change. Otherwise the event names only the
      // pressed note and the delta, and that note is sounded at its new velocity.
      if (delta != 0) {
        events.push_back(roll_event::ChangeVelocity{id, delta});
        if (const std::optional<RollNote> n = in.notes.find(id)) {
          events.push_back(roll_event::AuditionWithVelocity{
              n->pitch, static_cast<std::uint8_t>(std::clamp(clamp_velocity(n->velocity) + delta, 1, 127))});
        }
      }
      delta = 0;
    } else if (!gi.down[0]) {
      drop_velocity_drag(ctx, stems_id, state);
      delta = 0;
    }
  }
  // 9. Click.
  if (r.clicked && ui.is_enabled() && gi.window_focused) {
    const std::optional<Vec2> at = gi.pointer ? gi.pointer : gi.release_pos;
    if (at) {
      if (const std::optional<RollNote> hit = stem_hit(in, inner, at->x, at->y)) {
        // Shift toggles a note only when several are already selected; in other cases the click
        // selects that note alone and plays it.
        if (selection.kind() == RollSelection::Kind::Many && gi.modifiers.shift) {
          events.push_back(roll_event::ToggleSelection{hit->id});
        } else {
          events.push_back(roll_event::SelectOnly{hit->id});
          events.push_back(roll_event::AuditionWithVelocity{hit->pitch, clamp_velocity(hit->velocity)});
        }
      }
    }
  }
  const VelocityDrag& drag = state.velocity_drag;
  // 12. Cursor.
  if (can_edit && (hovered || drag.active())) ctx.set_cursor_icon(tessix_ui::CursorIcon::ResizeVertical);
  // 13. Readout.
  std::optional<int> readout;
  if (drag.active()) {
    // Shows the pressed note's velocity with the current delta, even when a whole group is moving.
    readout = shown_velocity(delta, drag.note_velocity);
  } else if (hovered) {
    readout = clamp_velocity(hovered->velocity);
  }
  if (readout) {
    (void)tessix_kit::paint_text_at(p, {cell.center().x, cy + 13.0f}, tessix_kit::Anchor2::center_center(),
                                    std::to_string(*readout), tessix_ui::FontId::proportional(10.0f),
                                    theme.text_muted);
  }
  // 14. Stems.
  const float ppp = std::max(ctx.viewport().native_pixels_per_point, 0.01f);
  // One column per physical pixel of the lane's width, and at least one.
  const std::size_t columns = static_cast<std::size_t>(std::max(std::round(inner.width() * ppp), 1.0f));
  // Estimates the notes in view as if they were spread evenly: 100,000 notes with a tenth of the
  // time visible count as 10,000, which is dense for 2,000 columns because it exceeds 6,000.
  const bool dense = static_cast<double>(in.notes.len()) * in.window.width / std::max(in.window.total, 1e-9) >
                     3.0 * static_cast<double>(columns);
  // Colours are worked out once per velocity, so the walk over the notes only looks them up.
  std::array<Color32, 128> palette{};
  if (in.velocity_colors) {
    for (int v = 0; v < 128; ++v) palette[static_cast<std::size_t>(v)] = velocity_color(v, theme.dark);
  }
  StemBatch batches[2];
  // With velocity colours the unselected batch has no single colour; each of its shapes is given
  // its own from the palette.
  batches[0].color = in.velocity_colors ? Color32::transparent() : theme.text_muted;
  batches[1].color = in.velocity_colors ? theme.text : theme.accent;
  if (dense) {
    batches[0].columns.assign(columns, {0, 0});
    batches[1].columns.assign(columns, {0, 0});
  }
  const double scale = lane_scale(in.window, inner);  // lane_x_of without a division per note
  const SelectionBounds selected_ids(selection);
  const auto visit = [&](const RollNote& n) {
    const bool is_dragged = drag.active() && n.id == drag.note_id;
    const bool in_selection = selected_ids.contains(n.id);
    // The dragged note is drawn as selected even in the frame where its SelectOnly event has only
    // just been sent.
    const bool selected = is_dragged || in_selection;
    int v = clamp_velocity(n.velocity);
    // The delta is previewed on the pressed note, and on the other selected notes only in a group
    // drag.
    if (drag.active() && (is_dragged || (drag.group && in_selection))) v = shown_velocity(delta, v);
    const float x = inner.min.x + static_cast<float>((n.start - in.window.start) * scale);
    StemBatch& b = batches[selected ? 1 : 0];
    // In a dense lane a note only leaves its bit; the shapes are built after the walk.
    if (dense) {
      std::size_t column = 0;
      if (stem_column(x, inner.min.x, ppp, static_cast<float>(columns), column)) set_velocity_bit(b.columns[column], v);
      return;
    }
    // The same two shapes as add_stem, but coloured by the note's velocity instead of the batch
    // colour.
    if (in.velocity_colors && !selected) {
      const Color32 c = palette[static_cast<std::size_t>(v)];
      const float top = stem_y(inner, v);
      mesh_add_rect(b.mesh, Rect{{x - 0.8f, top}, {x + 0.8f, inner.max.y}}, c);
      mesh_add_rect(b.mesh, Rect{{x - 3.0f, top - 1.5f}, {x + 3.0f, top + 1.5f}}, c);
    } else {
      add_stem(b, inner, x, stem_y(inner, v));
    }
  };
  const NoteWindow walked{in.window.start, in.window.end(), 0, 127};
  const tessix_ui::Id columns_id = stems_id.with("dense-columns");
  // A drag changes the shown velocities every frame, so it bypasses the cache without altering it,
  // and the kept sets can match again if the drag ends without a change. Notes without a content
  // value are not cached either.
  if (dense && !drag.active() && in.notes.content() != nullptr) {
    const std::shared_ptr<LaneColumnCache> kept = kept_between_frames<LaneColumnCache>(ctx, columns_id);
    const LaneColumnKey key{*content_stamp(in.notes), walked.start, walked.end, scale, inner.min.x, ppp, columns};
    if (kept->key == key && kept->selection.matches(selection)) {
      // Copied rather than moved, so the cache still holds its sets for the next frame.
      batches[0].columns = kept->columns[0];
      batches[1].columns = kept->columns[1];
    } else {
      set_dense_columns(in.notes, walked, selection, in.window.start, scale, inner.min.x, ppp, batches);
      kept->key = key;
      kept->selection.keep(selection);
      kept->columns[0] = batches[0].columns;
      kept->columns[1] = batches[1].columns;
    }
  } else {
    // A lane no longer dense lets go of what it kept.
    if (!dense) tessix_kit::memory_remove<std::shared_ptr<LaneColumnCache>>(ctx, columns_id);
    in.notes.for_each_in(walked, visit);
  }
  if (dense) {
    // Each column's stem up to its highest velocity; then, per velocity, the
    // caps of that velocity, where the caps of nearby columns overlap or
    // touch (centres at most 6 points apart) drawn as one quad over the same
    // area in the same colour.
    const std::size_t words = (columns + 63) / 64;
    std::vector<std::uint64_t> by_velocity(128 * words);
    std::vector<std::uint64_t> scratch;
    const float reach = 6.0f * ppp;  // columns between caps that still touch
    for (StemBatch& b : batches) {
      const bool by_color = in.velocity_colors && &b == &batches[0];
      for (std::size_t c = 0; c < columns; ++c) {
        const std::array<std::uint64_t, 2>& set = b.columns[c];
        if ((set[0] | set[1]) == 0) continue;
        const float x = inner.min.x + static_cast<float>(c) / ppp;
        // Looks in the upper word first. Velocity 100 has 27 zero bits above it there, and 127 -
        // 27 = 100; the lower word counts only when the upper one is empty.
        const int highest = set[1] != 0 ? 127 - std::countl_zero(set[1]) : 63 - std::countl_zero(set[0]);
        // The lower stems in a column are covered by the tallest, so the shared stem takes the
        // colour of the highest velocity.
        const Color32 stem_color = by_color ? palette[static_cast<std::size_t>(highest)] : b.color;
        mesh_add_rect(b.mesh, Rect{{x - 0.8f, stem_y(inner, highest)}, {x + 0.8f, inner.max.y}}, stem_color);
      }
      column_sets_to_rows(b.columns, words, by_velocity.data());
      for (int v = 0; v < 128; ++v) {
        const float top = stem_y(inner, v);
        const Color32 cap_color = by_color ? palette[static_cast<std::size_t>(v)] : b.color;
        // At 1 pixel per point, caps at columns 10, 14 and 19 are near enough to join into one
        // quad from 7 to 22 points past the left edge.
        for_each_joined_run(by_velocity.data() + static_cast<std::size_t>(v) * words, columns, reach, scratch,
                            [&](std::size_t first, std::size_t last) {
                              const float x0 = inner.min.x + static_cast<float>(first) / ppp;
                              const float x1 = inner.min.x + static_cast<float>(last) / ppp;
                              mesh_add_rect(b.mesh, Rect{{x0 - 3.0f, top - 1.5f}, {x1 + 3.0f, top + 1.5f}},
                                            cap_color);
                            });
      }
    }
  }
  // The unselected batch goes first, so selected stems are painted over it.
  for (StemBatch& b : batches) {
    if (!b.mesh.indices.empty()) (void)p.mesh(std::move(b.mesh));
  }
  // 15. Playhead.
  if (in.playhead >= in.window.start && in.playhead <= in.window.end()) {
    tessix_kit::paint_vline(p, lane_x_of(in.window, inner, in.playhead), row.min.y, row.max.y, {1.0f, theme.accent});
  }
}

}  // namespace tessix_studio_kit
