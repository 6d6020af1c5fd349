// The piano roll widget: the builder the caller fills each frame, the
// output of requests, and the frame's parts in order (toolbar room, F to
// frame, wheel zoom and pan of the time axis, the time ruler, the note grid
// in a vertical scroll area with its pitch viewport, lane room). The roll
// never edits notes: the caller applies the returned events. UI thread.
#pragma once

#include <optional>
#include <vector>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/events.hpp"
#include "tessix_studio_kit/piano_roll/gestures.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_studio_kit/piano_roll/note_menu.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

// The toolbar row's height while the toolbar is shown (points).
inline constexpr float kRollToolbarHeight = 28.0f;
// The ruler row's height (points).
inline constexpr float kRollRulerHeight = 24.0f;

class PianoRoll {
 public:
  // Duration at least 0.1 s (NaN gives 0.1).
  PianoRoll(tessix_ui::Id id, NoteSource notes, double duration);

  // Ignored unless finite, then clamped to 20..300 BPM.
  PianoRoll& set_tempo(double bpm);
  // Ignored unless finite, then clamped to 0..duration.
  PianoRoll& set_origin(double seconds);
  // At least 80 points (NaN gives 80).
  PianoRoll& set_height(float points);

  tessix_ui::Id id() const { return id_; }
  const NoteSource& notes() const { return notes_; }
  double duration() const { return duration_; }
  std::optional<double> tempo() const { return tempo_; }
  double origin() const { return origin_; }
  float height() const { return height_; }

  RollSelection selection;
  double playhead = 0.0;
  NoteMenuCallback context_menu;  // none: no note menu
  bool editable = true;
  bool show_toolbar = true;
  bool show_velocity_lane = false;
  bool velocity_colors = false;
  bool bend_steps = false;
  bool follow_selection = false;

 private:
  tessix_ui::Id id_;
  NoteSource notes_;
  double duration_ = kMinRollDuration;
  std::optional<double> tempo_;
  double origin_ = 0.0;
  float height_ = 120.0f;
};

struct RollOutput {
  std::vector<RollEvent> events;
  double window_start = 0.0;
  double window_end = 0.0;
  float label_width = 0.0f;
  // Where the note grid lay this frame, and the part of its note area that
  // was visible (tools that check a frame's pixels read them).
  GridGeometry grid;
  tessix_ui::Rect grid_view;
};

RollOutput piano_roll_widget(const PianoRoll& roll, tessix_ui::Ui& ui, PianoRollState& state);

// What the note grid's body built and decided this frame (the painter's
// input).
struct NoteGridOutput {
  tessix_ui::Response response;
  GridGeometry geometry;
  std::optional<DenseRaster> dense;
  GestureOutput gestures;
};

// The grid body inside the roll's scroll area: allocates the 128 rows,
// senses click, drag and focus (taking focus on a click or drag start), runs
// the gestures and applies their vertical scroll.
NoteGridOutput note_grid(tessix_ui::Ui& ui, float content_height, tessix_ui::Id grid_id, const TimeWindow& window,
                         float label_width, const PianoRoll& roll, PianoRollState& state,
                         std::vector<RollEvent>& events, const tessix_kit::KitTheme& theme);

// Ctrl+wheel and pinch zoom the time axis around the pointer, horizontal
// (or Shift+) wheel pans it; swallowed while a press on the roll is held
// or a gesture runs. Whether zoom or scroll changed.
bool time_wheel_input(PianoRollState& state, tessix_ui::Ui& ui, tessix_ui::Rect roll_rect,
                      tessix_ui::Rect content_rect, double duration);
// The pointer lies in the rectangle (within the region's clip, edges
// included) and no other layer is on top there.
bool pointer_over_rect(const tessix_ui::Ui& ui, tessix_ui::Rect rect);
// The label column: the widest of "Time", "Beats" (and "Velocity" with the
// lane) at 10 points plus 16, at least 48.
float roll_label_column(const tessix_ui::Ui& ui, bool velocity_lane);
// The toolbar's time scrubber (64 x 16 points), active while zoomed in.
void time_pan_control(tessix_ui::Ui& ui, tessix_ui::Id roll_id, PianoRollState& state, float zoom);

}  // namespace tessix_studio_kit
