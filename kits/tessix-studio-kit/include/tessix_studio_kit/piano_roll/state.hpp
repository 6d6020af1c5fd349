// The piano roll's persistent state, owned by the caller and passed to the
// roll every frame: gestures in progress, tempo, the time viewport (zoom and
// scroll), the pitch rows' height, tool, snap division and display flags;
// with the time viewport's operations, framing of the selection and the
// pitch viewport's offset rule. Values and pure functions; UI thread for the
// state, any thread for the functions.
#pragma once

#include <cstdint>
#include <optional>

#include "tessix_studio_kit/piano_roll/content.hpp"

namespace tessix_studio_kit {

// Stored byte; never renumber.
enum class RollTool : std::uint8_t { Select = 0, Draw = 1 };

// Stored byte; never renumber. Beats per step: 1, 1/2, 1/4, 1/8, and the
// triplets 2/3, 1/3, 1/6.
enum class SnapDivision : std::uint8_t {
  Off = 0,
  Quarter = 1,
  Eighth = 2,
  Sixteenth = 3,
  ThirtySecond = 4,
  QuarterTriplet = 5,
  EighthTriplet = 6,
  SixteenthTriplet = 7,
};
inline constexpr int kSnapDivisionCount = 8;

// Quarter-note beats per step (0 for Off).
double snap_division_beats(SnapDivision division);
bool snap_division_is_triplet(SnapDivision division);
// Seconds per step at the tempo (clamped to 20..300 BPM); nothing for Off.
std::optional<double> snap_division_step(SnapDivision division, double tempo_bpm);
// Seconds per quarter-note beat at the tempo clamped to 20..300 BPM.
double beat_seconds(double tempo_bpm);

// Where on a note a press landed; None is no note.
enum class HitZone : std::uint8_t { StartEdge = 0, EndEdge = 1, Body = 2, None = 3 };

struct DrawAnchor {
  double time = 0.0;
  std::uint8_t pitch = 0;
  friend constexpr bool operator==(const DrawAnchor&, const DrawAnchor&) = default;
};

// A rubber-band selection in progress; additive 2 means none.
struct MarqueeState {
  double anchor_time = 0.0;
  float anchor_rows = 0.0f;  // from the grid's top, in rows
  std::uint8_t additive = 2;
  bool active() const { return additive != 2; }
  friend constexpr bool operator==(const MarqueeState&, const MarqueeState&) = default;
};

// A velocity-stem drag; state 2 means none.
struct VelocityDrag {
  std::uint64_t note_id = 0;
  float anchor_y = 0.0f;
  std::uint8_t lowest_velocity = 0;
  std::uint8_t highest_velocity = 0;
  std::uint8_t note_velocity = 0;
  bool group = false;
  std::uint8_t state = 2;
  bool active() const { return state != 2; }
  friend constexpr bool operator==(const VelocityDrag&, const VelocityDrag&) = default;
};

// The note drag in progress; zone None is idle.
struct NoteGesture {
  std::uint64_t note_id = 0;
  float press_x = 0.0f;
  float press_y = 0.0f;
  HitZone zone = HitZone::None;
  bool active() const { return zone != HitZone::None; }
  friend constexpr bool operator==(const NoteGesture&, const NoteGesture&) = default;
};

struct PianoRollState {
  std::optional<std::uint64_t> menu_target;
  std::optional<DrawAnchor> draw_anchor;
  MarqueeState marquee;
  VelocityDrag velocity_drag;
  NoteGesture note_gesture;
  double tempo = 120.0;      // BPM; snap steps derive from it
  float zoom = 1.0f;         // time zoom, 1..65536
  float scroll = 0.0f;       // time scroll fraction, 0..1
  float row_height = 16.0f;  // points, kept within 10..30
  bool velocity_collapsed = false;
  bool ruler_beats = false;  // false: elapsed time
  RollTool tool = RollTool::Select;
  bool initialized = false;
  SnapDivision snap = SnapDivision::Sixteenth;

  static PianoRollState make() { return {}; }
  // A note drag, marquee, draw or velocity drag is in progress.
  bool is_interacting() const {
    return note_gesture.active() || marquee.active() || draw_anchor.has_value() || velocity_drag.active();
  }
  friend bool operator==(const PianoRollState&, const PianoRollState&) = default;
};

inline constexpr float kMinRowHeight = 10.0f;
inline constexpr float kMaxRowHeight = 30.0f;
inline constexpr float kMaxTimeZoom = 65536.0f;
// The shortest roll duration; shorter, zero and NaN durations read as it.
inline constexpr double kMinRollDuration = 0.1;

// The visible time range: start, width and the roll's total (seconds).
struct TimeWindow {
  double start = 0.0;
  double width = kMinRollDuration;
  double total = kMinRollDuration;
  double end() const { return start + width; }
  double time_at(double fraction) const { return start + fraction * width; }
};

// The time viewport over the state's zoom and scroll. With D = max(duration,
// 0.1) the window is max(D / zoom, 0.1) wide and starts at scroll x the room
// left of it.
struct TimeViewport {
  static TimeWindow visible_window(const PianoRollState& state, double duration);
  // Scrolls so that t sits 15 % into the window when it lies outside.
  static void follow(PianoRollState& state, double duration, double time);
  // A new zoom that keeps the time at `anchor` (fraction of the window) in
  // place.
  static void scroll_for_zoom(PianoRollState& state, double duration, double zoom, double anchor);
};

// Zooms and scrolls the time viewport around the selected notes (at least a
// 4/4 bar) and shrinks rows to fit their pitch span with three spare rows;
// the pitch to centre on, or nothing without selected notes.
std::optional<float> frame_selection(const NoteSource& notes, const RollSelection& selection,
                                     PianoRollState& state, double duration, float grid_height);

// The vertical viewport of the 128 rows, kept between frames: scroll offset
// from the top, view height and row height (points), and whether there were
// notes (2: no record).
struct PitchViewport {
  float offset = 0.0f;
  float view_height = 0.0f;
  float row_height = 0.0f;
  std::uint8_t notes = 2;
  friend constexpr bool operator==(const PitchViewport&, const PitchViewport&) = default;
};

enum class CentreRequest : std::uint8_t { None, Framing, Following };

// The scroll offset for the new record, or nothing when the scroll area
// keeps its own: a centre request, first show (or first notes) centring on
// the notes' pitch range (middle C without notes), else the row at the old
// view centre when the view or row height changed.
std::optional<float> pitch_viewport_offset(const PitchViewport& now, const std::optional<PitchViewport>& previous,
                                           bool initialized, const NoteSource& notes, CentreRequest request,
                                           float centre_pitch);

}  // namespace tessix_studio_kit
