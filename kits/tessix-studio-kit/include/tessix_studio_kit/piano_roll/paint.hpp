// What the note grid draws after its gestures: the row and beat background,
// the notes (velocity colours, selection, playing and drag previews, and
// per-pixel runs in dense mode), the gesture feedback and the piano key
// strip with lit keys. UI thread (paints); the note layer allocates its run
// buffers only in dense mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/geometry.hpp"
#include "tessix_studio_kit/piano_roll/gestures.hpp"
#include "tessix_studio_kit/piano_roll/state.hpp"
#include "tessix_ui/painter.hpp"

namespace tessix_studio_kit {

// The lowest and highest pitch rows the clip shows.
std::pair<std::uint8_t, std::uint8_t> visible_rows(const GridGeometry& geometry, tessix_ui::Rect clip);

// "C4" for 60, "C♯4" for 61 ... (octave pitch / 12 - 1).
std::string note_name(std::uint8_t pitch);

void paint_grid_background(const tessix_ui::Painter& painter, const tessix_kit::KitTheme& theme,
                           const GridGeometry& geometry, bool hovered, std::uint8_t hover_pitch,
                           const PianoRollState& state, double playhead, bool playhead_present);

struct NoteStyle {
  bool selected = false;
  bool playing = false;
  bool group_dragged = false;
  bool velocity_colors = false;
  bool bend_steps = false;
  bool editable = true;
  float pixels_per_point = 1.0f;  // for the one-pixel separator line
};

// One note at its rectangle; nothing outside the clip.
void paint_note(const tessix_ui::Painter& painter, const tessix_kit::KitTheme& theme, const GridGeometry& geometry,
                const RollNote& note, const NoteStyle& style);

struct NoteLayerInput {
  NoteSource notes;
  const RollSelection* selection = nullptr;
  double playhead = 0.0;
  bool velocity_colors = false;
  bool bend_steps = false;
  bool editable = true;
  // Where a dense frame keeps the runs of the notes the playhead cannot
  // light from one frame to the next in the toolkit's memory (over a content
  // only): later frames of the same window, content and selection walk only
  // the notes near the playhead. Without it every frame walks every note.
  std::optional<tessix_ui::Id> memory_id = std::nullopt;
};

// What the note layer drew (for callers that check the frame's cost).
struct NoteLayerStats {
  std::size_t notes = 0;      // drawn one by one
  std::size_t dense_runs = 0; // run rectangles of tiny notes
};

// The colour of a dense run of a class (0 normal, 1 playing, 2 selected, 3
// group-dragged); the normal and playing classes in velocity colours take
// the run's loudest velocity.
tessix_ui::Color32 dense_run_color(const tessix_kit::KitTheme& theme, int cls, bool velocity_colors, int velocity);

NoteLayerStats paint_note_layer(const NoteLayerInput& input, const tessix_ui::Painter& painter,
                                const tessix_kit::KitTheme& theme, const GridGeometry& geometry,
                                const std::optional<DenseRaster>& dense, const GestureOutput& gestures);

void paint_key_strip(const tessix_ui::Painter& painter, const tessix_kit::KitTheme& theme,
                     const GridGeometry& geometry, bool hovered, std::uint8_t hover_pitch, const NoteSource& notes,
                     double playhead);

}  // namespace tessix_studio_kit
