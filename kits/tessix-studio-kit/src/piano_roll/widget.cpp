/*
 * Runs and paints one frame of a piano roll from a PianoRoll description and a PianoRollState that
 * lives across frames. piano_roll_widget fixes the order: toolbar and keys first, then sizes,
 * framing or following, the wheel, and only then the visible time window that ruler, grid and
 * velocity lane share. Anything that moves the view before that window is computed shows in the
 * same frame, and later changes show in the next one. Records that must outlast a frame, such as
 * the last followed note and the pitch viewport, sit in context memory under ids derived from the
 * roll's id.
 */
#include "tessix_studio_kit/piano_roll/widget.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/paint.hpp"
#include "tessix_studio_kit/piano_roll/ruler.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_studio_kit/piano_roll/velocity.hpp"
#include "tessix_ui/containers.hpp"

namespace tessix_studio_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Rect;
using tessix_ui::Vec2;

namespace {

// The note last followed (present 0: none).
struct FollowRecord {
  std::uint8_t present = 0;
  std::uint64_t id = 0;
  std::uint8_t pitch = 0;
  double start = 0.0;
  // All fields count, so a followed note that changes pitch or start compares as new and is
  // followed again.
  friend bool operator==(const FollowRecord&, const FollowRecord&) = default;
};

// The pitch has a meaning only when the request is not None.
struct CentreChoice {
  CentreRequest request = CentreRequest::None;
  float pitch = 0.0f;
};

// Scrolls time to the note when exactly one is selected and it differs from the record of the
// previous call, and returns its pitch for vertical centring. An unchanged selection gives None,
// so the user can scroll away without being pulled back.
CentreChoice follow_selection_step(const PianoRoll& roll, PianoRollState& state, const Context& ctx) {
  const tessix_ui::Id id = roll.id().with("follow-selection");
  FollowRecord next;
  CentreChoice choice;
  if (const std::optional<std::uint64_t> single = roll.selection.single_selected()) {
    if (const std::optional<RollNote> n = roll.notes().find(*single)) {
      next = {1, n->id, n->pitch, n->start};
      const std::optional<FollowRecord> last = tessix_kit::memory_get<FollowRecord>(ctx, id);
      if (!last || *last != next) {
        TimeViewport::follow(state, roll.duration(), n->start);
        choice = {CentreRequest::Following, static_cast<float>(n->pitch)};
      }
    }
  }
  // The record is stored even when it is empty. Deselecting a note therefore clears it, and
  // selecting the same note again counts as a change.
  tessix_kit::memory_insert(ctx, id, next);
  return choice;
}

}  // namespace

// NaN is tested first because std::max(NaN, x) returns NaN, which would get past the lower bound.
PianoRoll::PianoRoll(tessix_ui::Id id, NoteSource notes, double duration)
    : id_(id), notes_(notes), duration_(std::isnan(duration) ? kMinRollDuration : std::max(duration, kMinRollDuration)) {}

// A non-finite tempo leaves the earlier setting in place. Finite ones are limited to 20 to 300.
PianoRoll& PianoRoll::set_tempo(double bpm) {
  if (std::isfinite(bpm)) tempo_ = std::clamp(bpm, 20.0, 300.0);
  return *this;
}

// The constructor has already settled duration_, so it can serve as the upper bound here.
PianoRoll& PianoRoll::set_origin(double seconds) {
  if (std::isfinite(seconds)) origin_ = std::clamp(seconds, 0.0, duration_);
  return *this;
}

// NaN becomes the minimum of 80 explicitly, since std::max would let it through.
PianoRoll& PianoRoll::set_height(float points) {
  height_ = std::isnan(points) ? 80.0f : std::max(points, 80.0f);
  return *this;
}

// True when the pointer is on the visible part of the rectangle and the topmost layer there is
// this Ui's own. A popup on another layer covering the roll therefore makes it false. Points on
// the edges count as inside.
bool pointer_over_rect(const tessix_ui::Ui& ui, Rect rect) {
  const Rect area = rect.intersect(ui.clip_rect());
  const tessix_ui::LayerId layer = ui.layer();
  return ui.ctx().read([&](const ContextState& s) {
    const std::optional<Vec2> p = s.input.pointer.pos;
    if (!p) return false;
    const bool inside = p->x >= area.min.x && p->x <= area.max.x && p->y >= area.min.y && p->y <= area.max.y;
    return inside && s.layer_at(*p) == layer;
  });
}

// Sizes the column for the widest translated label plus 16 points, rounded up and never under 48.
// A text 40.3 points wide gives ceil(56.3) = 57. The velocity label counts only while its lane is
// shown.
float roll_label_column(const tessix_ui::Ui& ui, bool velocity_lane) {
  const tessix_ui::FontId font = tessix_ui::FontId::proportional(10.0f);
  float widest = 48.0f;
  for (std::string_view key : {std::string_view("roll.time"), std::string_view("roll.beats"),
                               std::string_view("roll.velocity")}) {
    if (key == "roll.velocity" && !velocity_lane) continue;
    const float w = tessix_kit::measure_text_width(ui.painter(), tessix_kit::kit_catalog_text(ui.ctx(), key), font);
    widest = std::max(widest, std::ceil(w + 16.0f));
  }
  return widest;
}

// Turns pinch, ctrl+wheel, horizontal wheel and shift+wheel into time zoom or pan. It returns true
// only if zoom or scroll really changed, and the caller then skips the row height wheel. Input it
// acts on is consumed, so that later widgets do not use it a second time.
bool time_wheel_input(PianoRollState& state, tessix_ui::Ui& ui, Rect roll_rect, Rect content_rect, double duration) {
  if (!pointer_over_rect(ui, roll_rect)) return false;
  const Context& ctx = ui.ctx();
  struct Wheel {
    bool held_inside = false;
    std::optional<Vec2> pointer;
    Vec2 delta;
    float zoom = 1.0f;
    tessix_ui::Modifiers modifiers;
  };
  // The input is copied out first, so the consuming lambdas write to the context after this read
  // has ended.
  const Wheel w = ctx.read([&](const ContextState& s) {
    const tessix_ui::InputState& in = s.input;
    const bool held = in.pointer.down[0] && in.pointer.press_origin && roll_rect.contains(*in.pointer.press_origin);
    return Wheel{held, in.pointer.pos, in.scroll_delta, in.zoom_factor, in.modifiers};
  });
  const auto consume_scroll = [&] { ctx.write([](ContextState& s) { (void)s.input.take_scroll_delta(); }); };
  const auto consume_zoom = [&] { ctx.write([](ContextState& s) { s.input.zoom_factor = 1.0f; }); };
  // While a press that began in the roll is held, or an interaction runs, wheel and pinch are
  // swallowed, so the time scale does not move under the drag.
  if (w.held_inside || state.is_interacting()) {
    consume_scroll();
    consume_zoom();
    return false;
  }
  const float before_zoom = state.zoom;
  const float before_scroll = state.scroll;
  const TimeWindow win = TimeViewport::visible_window(state, duration);
  const double d = win.total;
  const double cw = std::max(1.0f, content_rect.width());
  // Share of the content width under the pointer, which the zoom takes as its anchor. Over the
  // label column it clamps to 0, and with no pointer the middle is used.
  const double anchor =
      w.pointer ? std::clamp((static_cast<double>(w.pointer->x) - content_rect.min.x) / cw, 0.0, 1.0) : 0.5;
  // The zoom actually in effect: a 60 s total seen through a 15 s window gives 4.
  const double current = d / win.width;
  // The exponent strengthens small pinches: a factor of 1.1 becomes about 1.137. One frame can
  // change the zoom by 0.4 to 2.5 times at most.
  if (std::abs(w.zoom - 1.0f) > 0.0001f && std::isfinite(w.zoom)) {
    const double factor = std::clamp(std::pow(static_cast<double>(w.zoom), 1.35), 0.4, 2.5);
    TimeViewport::scroll_for_zoom(state, duration, current * factor, anchor);
    consume_zoom();
    // With ctrl held, a scroll delta from the same frame is dropped too, so one gesture cannot
    // both zoom and scroll.
    if (w.modifiers.ctrl) consume_scroll();
  } else if (std::abs(w.delta.y) > 0.1f && w.modifiers.ctrl) {
    // A delta of 50 gives 1.3. A delta of -200 would give -0.2, so the clamp to 0.4 also keeps the
    // factor positive.
    const double factor = std::clamp(1.0 + 0.006 * w.delta.y, 0.4, 2.5);
    TimeViewport::scroll_for_zoom(state, duration, current * factor, anchor);
    consume_scroll();
  } else if (d > win.width) {
    // Horizontal movement wins, and vertical movement pans time only with shift. A plain vertical
    // wheel is left unconsumed for the code that runs after this.
    double delta = 0.0;
    if (std::abs(w.delta.x) > 0.1f) {
      delta = w.delta.x;
    } else if (std::abs(w.delta.y) > 0.1f && w.modifiers.shift) {
      delta = w.delta.y;
    }
    if (delta != 0.0) {
      // scroll is a share of the hidden time, so points become seconds and are then divided by
      // what lies outside the window. With 60 s in total, a 15 s window and 900 points, a delta of
      // 90 is 1.5 s, and 1.5 / 45 lowers scroll by 0.033. The branch condition keeps the divisor
      // above zero.
      state.scroll = static_cast<float>(
          std::clamp(static_cast<double>(state.scroll) - delta * win.width / ((d - win.width) * cw), 0.0, 1.0));
      consume_scroll();
    }
  }
  return state.zoom != before_zoom || state.scroll != before_scroll;
}

// A small scroll bar for time. When the whole duration is in view or an interaction runs, it is
// drawn in the border colour, senses hover only and changes nothing.
void time_pan_control(tessix_ui::Ui& ui, tessix_ui::Id roll_id, PianoRollState& state, float zoom) {
  const Context& ctx = ui.ctx();
  const bool active = zoom > 1.001f && !state.is_interacting();
  const tessix_ui::Id id = roll_id.with("time-pan");
  const tessix_ui::Response r =
      ui.allocate_exact_size({64.0f, 16.0f}, active ? tessix_ui::Sense::click_and_drag() : tessix_ui::Sense::hover(), id);
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  const Rect rect = r.rect;
  const Rect track{{rect.min.x, rect.min.y + 4.0f}, {rect.max.x, rect.max.y - 4.0f}};
  ui.painter().rect(track, tessix_ui::CornerRadius::same(4), theme.surface, tessix_ui::Stroke{1.0f, theme.border});
  // The thumb shrinks with zoom but stays at least 12 points wide. At zoom 4 it is 16 wide with 48
  // of travel, so a scroll of 0.5 puts it 24 points from the left.
  const float w = std::clamp(64.0f / zoom, 12.0f, 64.0f);
  const float travel = 64.0f - w;
  const float left = rect.min.x + std::clamp(state.scroll, 0.0f, 1.0f) * travel;
  ui.painter().rect_filled(Rect{{left, rect.min.y + 3.0f}, {left + w, rect.min.y + 13.0f}},
                           tessix_ui::CornerRadius::same(4), active ? theme.accent : theme.border);
  if (!active) return;
  const std::optional<Vec2> p = ctx.read([](const ContextState& s) { return s.input.pointer.pos; });
  if (p) {
    if (r.pointer_down_on && ctx.read([](const ContextState& s) { return s.input.pointer.pressed[0]; })) {
      // Remembers where the thumb was gripped, so it does not jump at the start of a drag. A press
      // beside the thumb uses half its width, which centres it on the pointer.
      const float grab = p->x >= left && p->x <= left + w ? p->x - left : w / 2.0f;
      tessix_kit::memory_insert<float>(ctx, id, grab);
    }
    // Clicks count as well as drags, so a press on the track moves the view without any motion.
    // The travel test guards the division below.
    if ((r.dragged || r.clicked) && travel > 0.0f) {
      const float grab = tessix_kit::memory_get<float>(ctx, id).value_or(w / 2.0f);
      state.scroll = std::clamp((p->x - rect.min.x - grab) / travel, 0.0f, 1.0f);
    }
  }
  r.on_hover_text(std::string(tessix_kit::kit_catalog_text(ctx, "roll.pan")));
}

// Allocates the full 128-row grid, runs the gestures and then paints, so the picture already
// reflects this frame's input. It is called inside the scroll area, where content_height may
// exceed the visible height.
NoteGridOutput note_grid(tessix_ui::Ui& ui, float content_height, tessix_ui::Id grid_id, const TimeWindow& window,
                         float label_width, const PianoRoll& roll, PianoRollState& state,
                         std::vector<RollEvent>& events, const tessix_kit::KitTheme& theme) {
  NoteGridOutput out;
  const float width = std::max(ui.available_size().x, 120.0f);
  out.response = ui.allocate_exact_size({width, content_height}, tessix_ui::Sense::click_and_drag(), grid_id);
  const Rect area = out.response.rect;
  GridGeometry& g = out.geometry;
  g.keys = Rect{area.min, {area.min.x + label_width, area.max.y}};
  const float grid_left = area.min.x + label_width;
  // The 4 point margin and the 40 point minimum match the ruler and the wheel's content rectangle.
  // Change them together, or times stop lining up.
  g.grid = Rect{{grid_left, area.min.y}, {std::max(area.max.x - 4.0f, grid_left + 40.0f), area.max.y}};
  g.window_start = window.start;
  g.window_width = window.width;
  g.total = window.total;
  g.snap_origin = roll.origin();
  g.row_height = area.height() / 128.0f;
  const DenseRaster raster = dense_raster(g, ui.ctx().viewport().native_pixels_per_point);
  // out.dense is set only when the notes in the window are too many for the raster's columns.
  // Gestures and painting both receive it and so agree on the representation.
  if (roll.notes().is_dense({window.start, window.end(), 0, 127}, raster.columns)) out.dense = raster;
  // Focus on the grid is what enables the F key in piano_roll_widget.
  if (out.response.clicked || out.response.drag_started) out.response.request_focus();
  const NoteMenuCallback* menu = roll.context_menu ? &roll.context_menu : nullptr;
  out.gestures = note_grid_gestures(roll.notes(), roll.selection, roll.editable, menu, ui, out.response, g, out.dense,
                                    state, events);
  if (out.gestures.vertical_scroll != 0.0f) ui.scroll_with_delta({0.0f, out.gestures.vertical_scroll}, false);
  // Painting, after the gestures.
  if (!ui.is_rect_visible(area)) return out;
  bool hovered = false;
  std::uint8_t hover_pitch = 0;
  if (out.response.hovered) {
    const std::optional<Vec2> p = ui.ctx().read([](const ContextState& s) { return s.input.pointer.pos; });
    if (p && area.contains(*p)) {
      hovered = true;
      // Rows count upwards from pitch 0 at the bottom. With 10 point rows, a pointer 615 above the
      // bottom gives floor(61.5) = 61. The top edge itself would give 128, hence the clamp.
      hover_pitch = static_cast<std::uint8_t>(std::clamp(std::floor((area.max.y - p->y) / g.row_height), 0.0f, 127.0f));
    }
  }
  const tessix_ui::Painter& painter = ui.painter();
  painter.rect_filled(area, tessix_ui::CornerRadius::same(6),
                      tessix_ui::Color32::from_hex(theme.dark ? 0x090B10 : 0xF6F8FC));
  paint_grid_background(painter, theme, g, hovered, hover_pitch, state, roll.playhead, true);
  const NoteLayerInput layer{roll.notes(),      &roll.selection, roll.playhead,
                             roll.velocity_colors, roll.bend_steps, roll.editable,
                             roll.id().with("dense-runs")};
  (void)paint_note_layer(layer, painter, theme, g, out.dense, out.gestures);
  // Painted after the notes, so the keys cover whatever reaches into their column.
  paint_key_strip(painter, theme, g, hovered, hover_pitch, roll.notes(), roll.playhead);
  painter.rect_stroke(area, tessix_ui::CornerRadius::same(6), tessix_ui::Stroke{1.0f, theme.border});
  return out;
}

// The roll is const here: view changes go into state, while seeks and the events of grid and lane
// are returned in out.events.
RollOutput piano_roll_widget(const PianoRoll& roll, tessix_ui::Ui& ui, PianoRollState& state) {
  const Context& ctx = ui.ctx();
  const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
  RollOutput out;
  // 1.
  if (roll.tempo()) state.tempo = *roll.tempo();
  // Needed already in step 3, which asks for the grid's focus before the grid is allocated.
  const tessix_ui::Id grid_id = roll.id().with("note-grid");
  const double duration = roll.duration();

  // 2. The toolbar row's room.
  bool frame_request = false;
  if (roll.show_toolbar) {
    const ToolbarInput toolbar{roll.id(), roll.editable, &roll.selection, roll.velocity_colors, duration};
    frame_request = roll_toolbar(ui, toolbar, state);
    ui.add_space(4.0f);
  }
  // 3. F frames the selection while the grid has the keyboard.
  if (ui.is_enabled() && roll.selection.count() != 0 && !state.is_interacting() && ctx.has_focus(grid_id)) {
    // consume_key comes last in the chain, so an open popup or an unfocused viewport leaves the
    // key for others.
    if (ctx.write([](ContextState& s) {
          return !s.open_popup && s.input.viewport.focused && s.input.consume_key({}, tessix_ui::Key::F);
        })) {
      frame_request = true;
    }
  }
  // 4. Space.
  const Vec2 avail = ui.available_size();
  const float spacing_y = ui.spacing().item_spacing.y;
  float lane_height = 0.0f;
  float lane_total = 0.0f;
  if (roll.show_velocity_lane) {
    // 15 percent of the available height within limits: 400 points give 60, 200 give 42 and 1000
    // give 82.
    lane_height = state.velocity_collapsed ? 20.0f : std::clamp(0.15f * avail.y, 42.0f, 82.0f);
    lane_total = lane_height + spacing_y;
  } else {
    // With the lane hidden nothing would finish a drag begun in it, so the drag is dropped.
    state.velocity_drag = {};
  }
  // 5. Grid height.
  const float wanted = std::max(roll.height() - lane_total, 3.0f * state.row_height);
  const float fill = std::floor(avail.y - 24.0f - lane_total);
  // The grid takes the larger of the wanted and the free height. If one of them is NaN, the other
  // is used.
  const float grid_height = std::isnan(wanted) ? fill : (std::isnan(fill) ? wanted : std::max(wanted, fill));
  // 6. Framing or following.
  CentreChoice centre;
  // Framing takes precedence over following. If it yields no pitch, the request stays None.
  if (frame_request) {
    if (const std::optional<float> p = frame_selection(roll.notes(), roll.selection, state, duration, grid_height)) {
      centre = {CentreRequest::Framing, *p};
    }
  } else if (roll.follow_selection && !state.is_interacting()) {
    centre = follow_selection_step(roll, state, ctx);
  }
  // 7. The roll's rectangle and label column.
  const Vec2 origin = ui.cursor();
  const float roll_width = std::max(avail.x, 120.0f);
  // The rectangle is worked out ahead of allocation, so the wheel can be handled before anything
  // depends on the time window.
  const Rect roll_rect = Rect::from_min_size(origin, {roll_width, lane_total + kRollRulerHeight + grid_height});
  const float label = roll_label_column(ui, roll.show_velocity_lane);
  out.label_width = label;
  // 8. Wheel.
  const float content_left = roll_rect.min.x + label;
  const Rect content_rect{{content_left, roll_rect.min.y},
                          {std::max(roll_rect.max.x - 4.0f, content_left + 40.0f), roll_rect.max.y}};
  if (!time_wheel_input(state, ui, roll_rect, content_rect, duration)) (void)row_height_wheel(ui, roll_rect, state);
  // 9.
  const TimeWindow window = TimeViewport::visible_window(state, duration);
  // Rows at their set height may need more than the grid and then scroll: 14 points, if within the
  // limits, make 1792. Otherwise they stretch to fill it.
  const float content_height = std::max(grid_height, 128.0f * std::clamp(state.row_height, kMinRowHeight, kMaxRowHeight));
  // 10. Ruler.
  const Rect ruler_row = ui.allocate_space({roll_width, kRollRulerHeight});
  // Takes back the item spacing, rounded to 1/32 point, so the grid starts directly under the
  // ruler.
  ui.add_space(-std::round(spacing_y * 32.0f) / 32.0f);
  GridGeometry ruler;
  ruler.keys = Rect{ruler_row.min, {ruler_row.min.x + label, ruler_row.max.y}};
  ruler.grid = Rect{{ruler_row.min.x + label, ruler_row.min.y},
                    {std::max(ruler_row.max.x - 4.0f, ruler_row.min.x + label + 40.0f), ruler_row.max.y}};
  ruler.window_start = window.start;
  ruler.window_width = window.width;
  ruler.total = window.total;
  ruler.snap_origin = roll.origin();
  ruler.row_height = kRollRulerHeight / 128.0f;
  const RulerSeek seek = time_ruler(ui, roll.id(), theme, ruler, state, roll.playhead);
  if (seek.requested) out.events.push_back(roll_event::Seek{seek.time});
  // 11. Pitch viewport.
  const tessix_ui::Id pv_id = roll.id().with("pitch-viewport");
  const std::optional<PitchViewport> previous = tessix_kit::memory_get<PitchViewport>(ctx, pv_id);
  PitchViewport now{0.0f, grid_height, content_height / 128.0f, static_cast<std::uint8_t>(roll.notes().empty() ? 0 : 1)};
  // Compares this frame's viewport with the stored one and yields a new vertical offset, or
  // nothing if the scroll position should stay.
  const std::optional<float> offset =
      pitch_viewport_offset(now, previous, state.initialized, roll.notes(), centre.request, centre.pitch);
  // Set only after the call above has read the old value.
  state.initialized = true;
  if (centre.request != CentreRequest::None) ctx.request_repaint();
  // 12. The grid in its vertical scroll area.
  const tessix_ui::Id scroll_id = roll.id().with("scroll");
  // Written before the scroll area runs, so it applies in this frame. Resetting the animation
  // keeps a running scroll from overriding it.
  if (offset) {
    ctx.write([&](ContextState& s) {
      tessix_ui::ScrollState& st = s.data.get_or_default<tessix_ui::ScrollState>(scroll_id);
      st.offset.y = *offset;
      st.animation.reset();
    });
  }
  const tessix_ui::ScrollAreaOutput scrolled =
      // The grid keeps the roll's full width, so that it shares one time
      // scale with the ruler and the velocity lane; its own 4 points at the
      // right edge hold the resting bar.
      tessix_ui::ScrollArea::vertical().id(scroll_id).max_height(grid_height).auto_shrink(false, false).bar_room(false).show(
          ui, [&](tessix_ui::Ui& inner) {
            const NoteGridOutput grid = note_grid(inner, content_height, grid_id, window, label, roll, state,
                                                  out.events, theme);
            out.grid = grid.geometry;
            out.grid_view = grid.geometry.grid.intersect(inner.clip_rect());
          });
  // 13.
  now.offset = scrolled.state.offset.y;
  // Stored with the offset the scroll area ended on, which includes the user's own scrolling, for
  // comparison in the next frame.
  tessix_kit::memory_insert(ctx, pv_id, now);
  // 14. The velocity lane's room.
  if (roll.show_velocity_lane) {
    const LaneInput lane{&roll.selection, roll.id(),        roll.notes(),  label,        roll.editable,
                         roll.velocity_colors, window, roll.playhead, roll.origin()};
    velocity_lane(ui, lane, state, out.events, lane_height);
  }
  // 15.
  out.window_start = window.start;
  out.window_end = window.start + window.width;
  return out;
}

}  // namespace tessix_studio_kit
