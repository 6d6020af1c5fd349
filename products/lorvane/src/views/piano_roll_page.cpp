/*
 * Shows the session's notes in the piano roll widget and translates the widget's events into the
 * application's actions. Each frame show_piano_roll_page first lets the view follow the playhead,
 * then builds the roll from the page model, draws it and passes its events to map_roll_events. The
 * project is only read: edits leave as queued commands, with the roll's seconds turned into ticks
 * by the project's clock. Scroll and interaction state persists in the workspace's view state,
 * while the roll itself is rebuilt every frame.
 */
#include "views/piano_roll_page.hpp"

#include <algorithm>

#include "tessix_kit/state/memory.hpp"

namespace lorvane {

namespace le = lorvane_engine;
namespace ev = tessix_studio_kit::roll_event;
using tessix_studio_kit::RollEvent;

namespace {

// Clamps to the 88 piano keys before narrowing, so a pitch dragged off the keyboard cannot wrap:
// -3 becomes 21 and 110 becomes 108.
std::uint8_t roll_key_pitch(int pitch) { return static_cast<std::uint8_t>(std::clamp(pitch, 21, 108)); }

void push_roll_edit(std::vector<UiAction>& actions, le::EditCommand command) {
    actions.push_back(UiAction{UiAction::Edit{std::move(command)}});
}

void push_roll_replace(std::vector<UiAction>& actions, const le::Note& note) {
    push_roll_edit(actions, le::EditCommand{le::EditCommand::ReplaceNote{note}});
}

// A missing selection counts as nothing selected.
bool roll_note_selected(const PageModel& page, std::uint64_t id) {
    return page.selection != nullptr && page.selection->contains(id);
}

}  // namespace

// Actions are appended in event order. The project does not change during the loop, so two events
// for one note both start from the note as it stood before either, and a later ReplaceNote does
// not build on an earlier one.
void map_roll_events(std::span<const RollEvent> events, const le::Project& project, const PageModel& page,
                     std::vector<UiAction>& actions) {
    const le::TempoClock& clock = project.clock;
    for (const RollEvent& event : events) {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                // The chain has no final else: an event type without a branch compiles and queues
                // nothing, so a new one has to be added here by hand.
                if constexpr (std::is_same_v<E, ev::SelectOnly>) {
                    actions.push_back(UiAction{UiAction::SelectNote{e.id}});
                } else if constexpr (std::is_same_v<E, ev::ToggleSelection>) {
                    actions.push_back(UiAction{UiAction::ToggleNoteSelection{e.id}});
                } else if constexpr (std::is_same_v<E, ev::SelectMany>) {
                    actions.push_back(UiAction{UiAction::SelectNotes{e.ids, e.additive}});
                } else if constexpr (std::is_same_v<E, ev::ClearSelection>) {
                    actions.push_back(UiAction{UiAction::SelectNote{std::nullopt}});
                } else if constexpr (std::is_same_v<E, ev::Seek>) {
                    actions.push_back(UiAction{UiAction::Seek{e.seconds}});
                } else if constexpr (std::is_same_v<E, ev::MoveNote>) {
                    // An event for a note the project no longer has is dropped, here and in the
                    // two single-note resizes below.
                    if (const le::Note* found = project.note(e.id)) {
                        le::Note note = *found;
                        const std::uint64_t start = clock.seconds_to_tick(e.start);
                        // The length is kept in ticks, not seconds: a note at 960..1440 moved to
                        // 1920 ends at 2400, whatever the tempo there.
                        note.end = found->end - found->start + start;
                        note.start = start;
                        note.pitch = roll_key_pitch(e.pitch);
                        push_roll_replace(actions, note);
                    }
                } else if constexpr (std::is_same_v<E, ev::MoveSelection>) {
                    // Selection edits pass on only the change, in pitch steps and seconds, and
                    // leave the notes to the page's selection.
                    queue_edit_selected_notes(actions, page,
                                              le::NoteEdit{le::NoteEdit::Move{e.pitch_delta, e.seconds_delta}});
                } else if constexpr (std::is_same_v<E, ev::ResizeSelection>) {
                    queue_edit_selected_notes(actions, page,
                                              e.end_edge ? le::NoteEdit{le::NoteEdit::End{e.seconds_delta}}
                                                         : le::NoteEdit{le::NoteEdit::Start{e.seconds_delta}});
                } else if constexpr (std::is_same_v<E, ev::ResizeNoteStart>) {
                    if (const le::Note* found = project.note(e.id)) {
                        le::Note note = *found;
                        // The moved edge stops one tick before the other: with the end at 480, a
                        // start dragged to 600 becomes 479. The end edge below is held in the same
                        // way, at least one tick after the start.
                        note.start = std::min(clock.seconds_to_tick(e.start), note.end - 1);
                        push_roll_replace(actions, note);
                    }
                } else if constexpr (std::is_same_v<E, ev::ResizeNoteEnd>) {
                    if (const le::Note* found = project.note(e.id)) {
                        le::Note note = *found;
                        note.end = std::max(clock.seconds_to_tick(e.end), note.start + 1);
                        push_roll_replace(actions, note);
                    }
                } else if constexpr (std::is_same_v<E, ev::AddNote>) {
                    push_roll_edit(actions, le::EditCommand{le::EditCommand::AddNote{
                                                roll_key_pitch(e.pitch), clock.seconds_to_tick(e.start),
                                                clock.seconds_to_tick(e.end)}});
                } else if constexpr (std::is_same_v<E, ev::DeleteNote>) {
                    push_roll_edit(actions, le::EditCommand{le::EditCommand::DeleteNote{e.id}});
                } else if constexpr (std::is_same_v<E, ev::DeleteSelection>) {
                    queue_edit_selected_notes(actions, page, le::NoteEdit{le::NoteEdit::Delete{}});
                } else if constexpr (std::is_same_v<E, ev::Audition>) {
                    // This event carries no velocity, so a fixed 90 is used.
                    actions.push_back(UiAction{UiAction::AuditionNote{e.pitch, 90}});
                } else if constexpr (std::is_same_v<E, ev::AuditionWithVelocity>) {
                    actions.push_back(UiAction{UiAction::AuditionNote{e.pitch, e.velocity}});
                } else if constexpr (std::is_same_v<E, ev::ChangeVelocity>) {
                    const le::Note* found = project.note(e.id);
                    // The return leaves only the visitor, so the remaining events are still
                    // mapped.
                    if (found == nullptr) return;
                    // Changing the velocity of a selected note changes the whole selection by the
                    // same delta; an unselected note changes alone and the selection stays as it
                    // is.
                    if (roll_note_selected(page, e.id)) {
                        queue_edit_selected_notes(actions, page, le::NoteEdit{le::NoteEdit::Velocity{e.delta}});
                    } else {
                        le::Note note = *found;
                        // The sum is made in int and clamped before narrowing: 120 + 20 gives 127,
                        // and 5 - 10 gives 1 instead of wrapping round.
                        note.velocity = static_cast<std::uint8_t>(std::clamp(int{found->velocity} + e.delta, 1, 127));
                        push_roll_replace(actions, note);
                    }
                }
            },
            event);
    }
}

// The view is left alone while the user interacts with the roll, so it does not scroll away under
// the pointer. True means the follow step ran, not that the view moved.
bool follow_roll_playhead(tessix_studio_kit::PianoRollState& state, double total, double playhead, bool playing) {
    if (!playing || state.is_interacting()) return false;
    tessix_studio_kit::TimeViewport::follow(state, total, playhead);
    return true;
}

// The page must have a session; show_piano_roll_page checks this before calling.
tessix_studio_kit::PianoRoll build_page_roll(const PageModel& page, tessix_ui::Vec2 available) {
    const le::Project& project = page.session->project();
    const double total = project.end_seconds();
    // Stands in while the page has no roll content. Being static, it outlives the returned roll.
    static const tessix_studio_kit::RollContent empty_content;
    tessix_studio_kit::PianoRoll roll(tessix_ui::Id::from_str("lorvi-roll"),
                                      tessix_studio_kit::NoteSource(page.roll_content != nullptr ? *page.roll_content
                                                                                                 : empty_content),
                                      total);
    if (page.selection != nullptr) roll.selection = tessix_studio_kit::RollSelection::many(*page.selection);
    roll.playhead = page.playhead;
    // While a job is present the roll is shown but not editable.
    roll.editable = !page.job.has_value();
    // The tempo is looked up by tick, so the playhead's seconds are converted first; with tempo
    // changes the roll gets the one at the playhead.
    roll.set_tempo(project.clock.bpm_at(project.clock.seconds_to_tick(page.playhead)));
    roll.set_origin(project.clock.tick_to_seconds(project.score_origin));
    // Both limits must be met: an area of 600 x 194 points has the toolbar, one of 599 x 400 does
    // not.
    roll.show_toolbar = available.x >= 600.0f && available.y >= 194.0f;
    roll.show_velocity_lane = true;
    roll.velocity_colors = true;
    roll.follow_selection = true;
    roll.set_height(100.0f);
    return roll;
}

void show_piano_roll_page(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>& actions) {
    if (page.session == nullptr) return;
    const le::Project& project = page.session->project();
    const bool playing = page.playback != nullptr && page.playback->playing();
    // Runs before the widget is drawn, so the frame already shows the view at the new playhead
    // position.
    follow_roll_playhead(view.roll_view, project.end_seconds(), page.playhead, playing);
    const tessix_studio_kit::PianoRoll roll = build_page_roll(page, ui.available_size());
    tessix_studio_kit::RollOutput out = tessix_studio_kit::piano_roll_widget(roll, ui, view.roll_view);
    // The events are mapped against the same project the roll was built from, since the actions
    // are only queued here.
    map_roll_events(out.events, project, page, actions);
}

}  // namespace lorvane
