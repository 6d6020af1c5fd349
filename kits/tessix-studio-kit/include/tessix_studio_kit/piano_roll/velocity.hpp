// The velocity lane under the note grid: one stem per visible note whose
// height is its velocity, a collapse toggle in the label cell, clicks that
// select and sound a note and drags that change the velocity of the note or
// of its whole selection. Edits leave as `RollEvent`s on release. UI
// thread, except the pure drag functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/events.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_studio_kit {

struct LaneInput {
  const RollSelection* selection = nullptr;
  tessix_ui::Id roll_id;
  NoteSource notes;
  float label_width = 48.0f;
  bool editable = true;
  bool velocity_colors = false;
  TimeWindow window;
  double playhead = 0.0;
  double origin = 0.0;
};

// The drag record of a press on the note's stem at y: the group's velocity
// range when the note belongs to a multi-note selection, else the note's own
// velocity read as 1..127.
VelocityDrag velocity_drag_start(const RollSelection& selection, const NoteSource& notes, const RollNote& pressed,
                                 float y);
// round((anchor - y) x 126 / inner height), kept so that every dragged
// velocity stays in 1..127; 0 for an inner height that is not positive.
std::int16_t velocity_drag_delta(const VelocityDrag& drag, float y, float inner_height);

// The y of a velocity's stem top in the inner stem area (1 at the bottom,
// 127 at the top).
float stem_y(tessix_ui::Rect inner, int velocity);

// The note whose stem lies under the pointer, or nothing.
std::optional<RollNote> stem_hit(const LaneInput& input, tessix_ui::Rect inner, float x, float y);

// One colour class of the frame's stems: quads and caps in one mesh, or in
// dense mode one 128-bit velocity set per physical pixel column.
struct StemBatch {
  tessix_ui::Color32 color;
  tessix_ui::MeshShape mesh;
  std::vector<std::array<std::uint64_t, 2>> columns;  // dense mode only
};

void velocity_lane(tessix_ui::Ui& ui, const LaneInput& input, PianoRollState& state, std::vector<RollEvent>& events,
                   float lane_height);

}  // namespace tessix_studio_kit
