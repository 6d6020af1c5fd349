// The piano-roll page: the project's notes in the kit's piano roll beside
// the mixer, and the roll's events of a frame turned into UI actions (note
// edits as score edits through the editing session). UI thread, except the
// pure functions.
#pragma once

#include <span>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// Appends the actions of the roll's events, in list order; events naming a
// note the project no longer has queue nothing.
void map_roll_events(std::span<const tessix_studio_kit::RollEvent> events, const lorvane_engine::Project& project,
                     const PageModel& page, std::vector<UiAction>& actions);

// While playing and without a gesture in the roll, the shared viewport
// follows the playhead; whether it was asked to.
bool follow_roll_playhead(tessix_studio_kit::PianoRollState& state, double total, double playhead, bool playing);

// The roll of this frame: read-only while a job runs, the toolbar only on
// at least 600 x 194 points.
[[nodiscard]] tessix_studio_kit::PianoRoll build_page_roll(const PageModel& page, tessix_ui::Vec2 available);

void show_piano_roll_page(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>& actions);

}  // namespace lorvane
