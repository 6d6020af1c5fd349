// The score page: the note inspector for a single selected note, the
// header row (chord at the playhead, key, staff-split badge, view toggles
// and staff zoom), the engraved two-staff score and the keyboard strip. It
// turns the staff view's one outcome a frame into one action. The numbers
// and the mappings are pure functions; UI thread for the drawing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

inline constexpr float kScoreHeaderHeight = 28.0f;

struct ScorePageLayout {
    float room = 0.0f;            // height less the header and one spacing
    bool strip_room = false;      // room >= 250: the strip may be shown
    bool keyboard_shown = false;  // and it is switched on
    bool narrow = false;          // width below 1040: no split badge
    float staff_height = 0.0f;    // below the header: room, less the strip and a spacing, at least 120
};
[[nodiscard]] ScorePageLayout score_page_layout(tessix_ui::Vec2 available, float spacing, bool show_keyboard);

// The project's chords whose start lies in a measure of the timeline, by
// (measure, offset); the labels borrow the project's.
[[nodiscard]] std::vector<tessix_notation_kit::StaffChordSymbol> chord_symbol_list(
    const lorvane_engine::Project& project, std::span<const score_core::TimelineMeasure> timeline);

// "{pitch} major" or "{pitch} minor" with the tonic spelled in the key
// (flats for negative fifths); empty without a key.
[[nodiscard]] std::string score_key_label(const std::optional<lorvane_engine::TonalKey>& key,
                                          tessix_kit::UiLanguage language);

// The chord editor opened by the header's chord button, at the playhead
// (within the piece; 0 for an empty one) with the chord found there;
// nothing while a job runs.
[[nodiscard]] std::optional<ChordEditorRequest> chord_button_request(const lorvane_engine::Project& project,
                                                                    std::uint64_t playhead_tick, bool job_running);

// The one action of a staff outcome, or nothing.
[[nodiscard]] std::optional<UiAction> staff_outcome_action(const tessix_notation_kit::StaffViewAction& outcome,
                                                           const lorvane_engine::Notation& notation,
                                                           const lorvane_engine::Project& project);

// The staff's note menu, run by the staff view while the menu has a target:
// a secondary click (or a long touch) on a note opens it at the pointer
// with the note's audition, the move to the other staff and the delete; a
// choice queues its action and closes the menu. Nothing while a job runs.
void show_staff_note_menu(tessix_ui::Ui& ui, const tessix_ui::Response& staff,
                          const tessix_notation_kit::NoteMenuTarget& target, const PageModel& page,
                          tessix_kit::UiLanguage language, std::vector<UiAction>& actions);

// The header row's content.
void show_score_header(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                       std::vector<UiAction>& actions, const ScorePageLayout& layout, std::uint64_t playhead_tick);

void show_score_page(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                     std::vector<UiAction>& actions);

}  // namespace lorvane
