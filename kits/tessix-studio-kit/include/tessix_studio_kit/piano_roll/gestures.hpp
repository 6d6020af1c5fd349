// Everything the pointer and the keyboard do on the note grid: hit tests,
// clicks that select, audition or add notes, drags that move or resize one
// note or the selection, drawing, the marquee, panning, deleting, edge
// auto-scroll and snapping. Edits leave as `RollEvent`s appended on release;
// previews leave in the `GestureOutput` for the painter. Writes only the
// gesture fields and the time scroll of `PianoRollState`, and two records in
// the toolkit's memory under the grid's id. UI thread, once per frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/events.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_studio_kit/piano_roll/note_menu.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

// Grid lines from `origin` every `step` seconds.
struct SnapGrid {
  double origin = 0.0;
  double step = 0.125;
};

struct NoteHit {
  RollNote note;
  HitZone zone = HitZone::Body;
};

// Tool bytes of the hit tests: the roll's tool, or an exact test.
inline constexpr std::uint8_t kSelectTool = 0;
inline constexpr std::uint8_t kDrawTool = 1;
inline constexpr std::uint8_t kExactHit = 2;

// The note under a point of the grid (slop 5 points for Select, 1.5 for
// Draw, 0 exact; unselected notes are hit only from inside except in
// Select), preferring a near selected note, then one that holds the point,
// then the nearest, then a selected one, then the later one.
std::optional<NoteHit> hit_test_note(const NoteSource& notes, const RollSelection& selection,
                                     const GridGeometry& geometry, const std::optional<DenseRaster>& dense,
                                     std::uint8_t tool, float x, float y);
struct NoteHitAt {
  NoteHit hit;
  tessix_ui::Vec2 pos;
};
std::optional<NoteHitAt> note_hit_at(const NoteSource& notes, const RollSelection& selection,
                                     const GridGeometry& geometry, const std::optional<DenseRaster>& dense,
                                     std::uint8_t tool, const std::optional<tessix_ui::Vec2>& pos);
// Whether the note's rectangle (in dense mode a tiny note's pixel columns)
// touches the rectangle; closed intervals.
bool note_intersects_rect(const RollNote& note, const GridGeometry& geometry, const std::optional<DenseRaster>& dense,
                          tessix_ui::Rect rect);

enum class DragKind : std::uint8_t { Move = 0, Resize = 1 };
struct DragRequest {
  DragKind kind = DragKind::Move;
  std::uint8_t edge = 0;  // resize: 0 start, 1 end
  std::int32_t pitch_delta = 0;
  double time_delta = 0.0;
};
struct DragResolution {
  DragKind kind = DragKind::Move;
  std::uint8_t edge = 0;
  std::int32_t pitch_delta = 0;
  double time_delta = 0.0;
  bool group = false;
};
// Bounds a drag so that every moved note stays within 0..duration and
// 0..127 and every resized one keeps 0.02 s; with a grid the dragged note's
// reference time lands on a grid line.
DragResolution resolve_note_drag(const NoteSource& notes, const RollSelection& selection, const RollNote& dragged,
                                 const DragRequest& request, const std::optional<SnapGrid>& snap, double duration);

double constrain_delta(const std::optional<SnapGrid>& snap, double reference, double delta, double low, double high);
double snap_delta(double origin, double step, double reference, double delta, double low, double high);
double snap_time(double origin, double step, double time, double duration);
struct NoteSpan {
  double start = 0.0;
  double end = 0.0;
};
// The note a click adds: the grid cell under the click, or without a grid
// clamp(0.08 x window width, 0.15, 0.45) s from it; nothing when shorter
// than 0.02 s.
std::optional<NoteSpan> click_note_span(const std::optional<SnapGrid>& snap, double time, double window_width,
                                        double duration);
void add_note_at(const GridGeometry& geometry, const std::optional<SnapGrid>& snap, bool audition,
                 std::vector<RollEvent>& events, tessix_ui::Vec2 point, double duration);

// -1..1: how deep the position lies in the quarter (at most 32 points) at
// either edge, counting only once it moved 2 points from the press.
float edge_scroll_speed(float origin, float position, float low, float high);

struct SingleDragPreview {
  std::uint64_t id = 0;
  double start = 0.0;
  double end = 0.0;
  double time_delta = 0.0;  // 0 for a resize
  std::uint8_t pitch = 0;
};
struct DrawPreview {
  double start = 0.0;
  double end = 0.0;
  std::uint8_t pitch = 0;
};
struct GroupDragPreview {
  std::uint8_t kind = 2;  // 0 move, 1 resize, 2 none
  std::uint8_t edge = 0;  // 0 start, 1 end
  std::int32_t pitch_delta = 0;
  double time_delta = 0.0;
  bool active() const { return kind != 2; }
};
struct HoveredEdge {
  std::uint64_t id = 0;
  HitZone zone = HitZone::Body;  // Body: none
};
struct GestureOutput {
  std::optional<SingleDragPreview> single_drag;
  std::optional<DrawPreview> draw;
  std::optional<double> guide;
  GroupDragPreview group;
  HoveredEdge hovered_edge;
  std::optional<tessix_ui::Rect> marquee;
  std::uint8_t marquee_additive = 2;
  float vertical_scroll = 0.0f;  // points, for the grid's scroll area
};

// The pressed note between the press and the end of its gesture (the
// toolkit's memory under the grid's id).
struct NotePress {
  std::uint64_t id = 0;
  float x = 0.0f;
  float y = 0.0f;
  HitZone zone = HitZone::Body;
  double window_start = 0.0;
  // The multi-note selection the note belonged to at the press.
  std::shared_ptr<const NoteIdSet> selection;
  float row_offset = 0.0f;
  std::uint8_t started = 0;
};

// A background pan (under the grid's id with "bg_pan").
struct BackgroundPan {
  float scroll = 0.0f;
  float press_x = 0.0f;
  float last_y = 0.0f;
  bool middle = false;
};

// The frame's pointer and modifiers as the grid and the velocity lane read
// them, positions mapped into the layer (through its transform's inverse).
struct GridInput {
  tessix_ui::Modifiers modifiers;
  std::optional<tessix_ui::Vec2> pointer;
  std::optional<tessix_ui::Vec2> press_origin;
  bool down[3] = {};
  bool pressed[3] = {};
  std::optional<tessix_ui::Vec2> release_pos;  // the last primary release of the frame
  std::optional<tessix_ui::Vec2> middle_press_pos;
  bool window_focused = true;
  float dt = 0.0f;
};
GridInput read_grid_input(const tessix_ui::Context& ctx, tessix_ui::LayerId layer);

GestureOutput note_grid_gestures(const NoteSource& notes, const RollSelection& selection, bool editable,
                                 const NoteMenuCallback* context_menu, tessix_ui::Ui& ui,
                                 const tessix_ui::Response& response, const GridGeometry& geometry,
                                 const std::optional<DenseRaster>& dense, PianoRollState& state,
                                 std::vector<RollEvent>& events);

// The marquee of this frame: started by a drag from empty grid while
// allowed, cancelled by Escape, spanning from its anchor (kept on its notes
// when the view scrolls) to the pointer clamped into the visible grid; also
// on the frame its drag stops. Nothing (and the marquee cleared) otherwise.
struct MarqueeRect {
  tessix_ui::Rect rect;
  bool additive = false;
};
std::optional<MarqueeRect> marquee_update(tessix_ui::Ui& ui, const tessix_ui::Response& response,
                                         const GridGeometry& geometry, bool allowed, bool over_note,
                                         PianoRollState& state);
// The notes whose rectangles touch the marquee.
roll_event::SelectMany marquee_selection(const NoteSource& notes, const GridGeometry& geometry,
                                         const std::optional<DenseRaster>& dense, const MarqueeRect& marquee);

// What the cursor's hit test runs on.
struct HitTestContext {
  const NoteSource& notes;
  const RollSelection& selection;
  const std::optional<DenseRaster>& dense;
  std::uint8_t tool = kSelectTool;
};
// Sets the grid's cursor (grabbing while panning or moving, resize over and
// on edges, a pointing hand over the keys, a crosshair where a marquee or a
// drawn note may start, grab while zoomed in) and returns the hovered edge.
HoveredEdge grid_cursor(tessix_ui::Ui& ui, const tessix_ui::Response& response, const GridGeometry& geometry,
                        const PianoRollState& state, bool panning, bool editable, bool crosshair_allowed,
                        const HitTestContext& hits);

// Stops the toolkit's drag of the grid and drops the press and pan records.
void end_note_gesture(tessix_ui::Ui& ui, const tessix_ui::Response& response);

}  // namespace tessix_studio_kit
