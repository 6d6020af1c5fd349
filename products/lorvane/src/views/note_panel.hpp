// The note inspector: a card over the score that edits the one selected
// note (pitch, staff, velocity, start and length, with its confidence) on a
// working copy, with close, delete and audition; after the controls the
// copy is compared with the note and one replacement is queued when it
// differs. A drag edits the copy until it is released, and only then is
// the replacement queued: one drag, one undo step. UI thread for the card; the copy and its commit are pure.
#pragma once

#include <optional>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// The selected note as the card edits it, with its times in seconds.
struct InspectorCopy {
    lorvane_engine::Note note;
    double start_seconds = 0.0;
    double length_seconds = 0.0;
};
[[nodiscard]] InspectorCopy inspector_copy(const lorvane_engine::Note& note, const lorvane_engine::TempoClock& clock);

// Which of the card's buttons were pressed this frame.
struct InspectorButtons {
    bool close = false;
    bool remove = false;
    bool audition = false;
};

// The actions of a frame, in order: the buttons' (close, delete, audition
// of the copy's pitch and velocity), then, when `commit`, the commit: new
// ticks when the seconds changed (at least one tick long), and one
// `ReplaceNote` when the copy differs from the note.
[[nodiscard]] std::vector<UiAction> inspector_actions(const InspectorCopy& edited, const lorvane_engine::Note& note,
                                                      const lorvane_engine::TempoClock& clock,
                                                      const InspectorButtons& buttons, bool commit = true);

// The height of the card for the note: its rows of 28 points (the
// confidence row only for a note that has one) and its margins.
[[nodiscard]] float note_inspector_height(const lorvane_engine::Note& note);

// Shown, and true, only while exactly one note is selected and the project
// has it.
bool note_inspector_panel(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>& actions);

}  // namespace lorvane
