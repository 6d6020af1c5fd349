/*
 * Lays out and runs the score page anew on a frame from the page model and the view state. The
 * page function decides whether the inspector of a selected note goes above or beside the score,
 * and the body then draws header, staff and strip from one computed layout. Edits, seeks and
 * auditions leave as queued actions, while zoom, toggles and the chord editor request are written
 * straight into the view state. The context's memory carries the note menu's anchor and the
 * tallest engraved system between frames; the latter is written after engraving and read by a
 * later layout decision.
 */
#include "views/score_page.hpp"

#include <algorithm>

#include "lorvane_engine/domain/project/spell_pitch.hpp"
#include "state/catalog.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/icons/icon_kinds.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_ui/containers.hpp"
#include "views/keyboard_strip.hpp"
#include "views/note_panel.hpp"
#include "views/workspace_page.hpp"

namespace lorvane {

namespace le = lorvane_engine;
namespace nk = tessix_notation_kit;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;

namespace {

constexpr float kScoreStripRoom = 250.0f;
constexpr float kScoreNarrowWidth = 1040.0f;
// The note inspector beside the score, when above it the score would lose
// its second staff: the column's width, and the least width the score keeps
// beside it.
constexpr float kInspectorColumnWidth = 236.0f;
constexpr float kScoreWidthBesideInspector = 480.0f;

// The tallest system of the staff's last engraving, kept under the page.
struct StaffSystemHeight {
    // Zero means that nothing has been engraved yet, and the computed two-staff minimum then
    // decides.
    float height = 0.0f;
};

bool score_job_running(const PageModel& page) { return page.job.has_value(); }

// Where the staff's note menu opened, kept under the popup's id.
struct StaffMenuAnchor {
    // The menu stays open over many frames while the pointer moves on, so the opening point has to
    // be remembered.
    Vec2 at;
};

}  // namespace

// The anchor is written only on the frame of the opening click; later frames look the note up
// again and redraw the rows at the stored point.
void show_staff_note_menu(Ui& ui, const tessix_ui::Response& staff, const nk::NoteMenuTarget& target,
                          const PageModel& page, tessix_kit::UiLanguage language, std::vector<UiAction>& actions) {
    const tessix_ui::Context& ctx = ui.ctx();
    const tessix_ui::Id popup = staff.id.with("popup");
    if (staff.secondary_clicked || staff.long_touched) {
        // The pointer may have no position, in which case the menu opens at the centre of the
        // staff.
        const Vec2 at = ctx.read([](const tessix_ui::ContextState& s) { return s.input.pointer.pos; })
                            .value_or(staff.rect.center());
        tessix_kit::memory_insert(ctx, popup, StaffMenuAnchor{at});
        ctx.open_popup(popup);
    }
    // The target names a notation event, which is translated to a project note id on each run.
    // Without a session the id stays empty, and that keeps the next line from dereferencing the
    // session.
    const std::optional<std::uint64_t> id =
        page.session != nullptr ? le::notation_entry_at(page.session->notation(), target.event_id) : std::nullopt;
    const le::Note* note = id ? page.session->project().note(*id) : nullptr;
    if (note == nullptr || page.job) {
        // Reached when the note has vanished or a job has started under an open menu. The check
        // makes sure that some other popup is not closed instead.
        if (ctx.is_popup_open(popup)) ctx.close_popup();
        return;
    }
    const Vec2 at = tessix_kit::memory_get<StaffMenuAnchor>(ctx, popup).value_or(StaffMenuAnchor{staff.rect.center()}).at;
    (void)tessix_ui::popup_at(ctx, popup, at, tessix_ui::Rect::nothing(), [&](Ui& menu) {
        const auto row = [&](std::string_view key, tessix_kit::IconKind icon) {
            return tessix_kit::KitButton::ghost(catalog_text(language, key))
                .with_leading_icon(icon)
                .with_full_width(true)
                .show(menu)
                .clicked;
        };
        // The rows only record a choice, and it is queued once after all of them are drawn, so a
        // run adds at most one action.
        std::optional<UiAction> chosen;
        if (row("note.audition", 104)) {
            chosen = UiAction{UiAction::AuditionNote{note->pitch, note->velocity}};
        }
        // The right hand is the upper staff, so the label, the arrow and the new hand all turn on
        // this one flag: a right-hand note is offered the left hand with a downward arrow.
        const bool upper = note->hand == le::NoteHand::Right;
        if (row(upper ? "note.left" : "note.right", upper ? tessix_kit::icon::arrow_down : tessix_kit::icon::arrow_up)) {
            // The replace command carries a whole note, so the copy keeps the id and all other
            // fields and changes only the hand.
            le::Note moved = *note;
            moved.hand = upper ? le::NoteHand::Left : le::NoteHand::Right;
            chosen = UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::ReplaceNote{moved}}}};
        }
        if (row("action.delete", 81)) {
            chosen = UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{note->id}}}};
        }
        if (chosen) {
            actions.push_back(std::move(*chosen));
            ctx.close_popup();
        }
    });
    // Covers closing by a choice as well as by other means, so the stored point does not outlive
    // the popup.
    if (!ctx.is_popup_open(popup)) tessix_kit::memory_remove<StaffMenuAnchor>(ctx, popup);
}

// With a height of 280 and a spacing of 6 the room is 280 - 28 - 6 = 246, so the strip is off even
// if switched on and the staff gets all 246. The floor of 120 can make the staff taller than the
// room that is left.
ScorePageLayout score_page_layout(Vec2 available, float spacing, bool show_keyboard) {
    ScorePageLayout l;
    l.room = available.y - kScoreHeaderHeight - spacing;
    l.strip_room = l.room >= kScoreStripRoom;
    l.keyboard_shown = l.strip_room && show_keyboard;
    l.narrow = available.x < kScoreNarrowWidth;
    // The staff takes what the header row leaves, less the strip's row.
    l.staff_height = std::max(l.keyboard_shown ? l.room - (spacing + kKeyboardStripHeight) : l.room, 120.0f);
    return l;
}

// The symbols borrow their label text, so the project must outlive the list and keep its chords
// unchanged meanwhile.
std::vector<nk::StaffChordSymbol> chord_symbol_list(const le::Project& project,
                                                    std::span<const score_core::TimelineMeasure> timeline) {
    std::vector<nk::StaffChordSymbol> list;
    list.reserve(project.chords.size());
    for (const le::Chord& chord : project.chords) {
        const std::optional<le::TickLocation> at = le::notation_locate_tick(timeline, chord.start);
        if (!at) continue;
        // The offset counts from the start of the measure, not of the piece, and is narrowed to 32
        // bits on that ground.
        list.push_back(nk::StaffChordSymbol{chord.label, at->index, static_cast<std::uint32_t>(at->offset)});
    }
    // A stable sort keeps chords at the same place in project order. Places (2, 0), (1, 480), (1,
    // 0) come out as (1, 0), (1, 480), (2, 0).
    std::stable_sort(list.begin(), list.end(), [](const nk::StaffChordSymbol& a, const nk::StaffChordSymbol& b) {
        return a.score_measure != b.score_measure ? a.score_measure < b.score_measure : a.offset < b.offset;
    });
    return list;
}

std::string score_key_label(const std::optional<le::TonalKey>& key, tessix_kit::UiLanguage language) {
    if (!key) return {};
    // The tonic is moved into the octave from 60 to 71 to make a full pitch for the speller; a
    // tonic of 7 becomes 67. Only the step and the alteration of the result are used, so the
    // octave does not matter.
    const score_core::SpelledPitch spelled = le::spell_pitch(static_cast<std::uint8_t>(key->tonic % 12 + 60), key);
    std::string pitch(1, "ABCDEFG"[spelled.step % 7]);
    if (spelled.alter == 1) pitch += "\u266F";
    if (spelled.alter == -1) pitch += "\u266D";
    return tessix_kit::fill_placeholder(catalog_text(language, key->minor ? "key.minor" : "key.major"), "pitch",
                                        pitch);
}

std::optional<ChordEditorRequest> chord_button_request(const le::Project& project, std::uint64_t playhead_tick,
                                                       bool job_running) {
    if (job_running) return std::nullopt;
    // The last valid tick is one before the end: with an end of 1920 a playhead at 1920 gives
    // 1919. The test for an empty piece comes first because subtracting 1 from an unsigned 0 would
    // wrap round.
    const std::uint64_t tick = project.end_tick == 0 ? 0 : std::min(playhead_tick, project.end_tick - 1);
    const le::Chord* chord = project.chord_at(playhead_tick);
    return ChordEditorRequest{tick, chord != nullptr ? chord->label : std::string{}};
}

std::optional<UiAction> staff_outcome_action(const nk::StaffViewAction& outcome, const le::Notation& notation,
                                             const le::Project& project) {
    switch (outcome.kind) {
        case nk::StaffActionKind::SelectNote:
            // Unlike a shift, a selection goes out even when the event matches no note; the action
            // then carries an empty id.
            return UiAction{UiAction::SelectNote{le::notation_entry_at(notation, outcome.value)}};
        case nk::StaffActionKind::ShiftNote:
            if (const std::optional<std::uint64_t> id = le::notation_entry_at(notation, outcome.value)) {
                return UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::StepNoteDiatonic{*id, outcome.steps}}}};
            }
            return std::nullopt;
        case nk::StaffActionKind::ClickSlot:
        case nk::StaffActionKind::DoubleClickSlot: {
            // For slot clicks the value is an index into the timeline, not an event id, and is
            // checked before it is used as one.
            if (outcome.value >= notation.timeline.size()) return std::nullopt;
            // Seeking and playing work in seconds from the start of the measure, wherever in the
            // measure the click fell.
            const double seconds = project.clock.tick_to_seconds(notation.timeline[outcome.value].start_tick);
            if (outcome.kind == nk::StaffActionKind::ClickSlot) return UiAction{UiAction::Seek{seconds}};
            return UiAction{UiAction::PlayFrom{seconds}};
        }
        case nk::StaffActionKind::NoAction: return std::nullopt;
    }
    return std::nullopt;
}

// The left and right groups are laid over the same full row, one filling from each end. Changes go
// into the view state, and since the layout was computed before this call, a keyboard toggle shows
// on the next frame.
void show_score_header(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions,
                       const ScorePageLayout& layout, std::uint64_t playhead_tick) {
    (void)actions;  // the header only sets view fields
    const le::Project& project = page.session->project();
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    const Rect row = ui.max_rect();
    {
        Ui left = ui.child_ui(row, tessix_ui::Layout::horizontal().with_cross_align(tessix_ui::Align::Center),
                              ui.id().with("score-header-left"));
        tessix_ui::Style style = left.style();
        style.spacing.item_spacing.x = 6.0f;
        left.set_style(std::move(style));
        const le::Chord* chord = project.chord_at(playhead_tick);
        const std::string_view chord_label =
            chord != nullptr ? std::string_view(chord->label) : catalog_text(view.language, "score.chord_empty");
        const tessix_ui::Response chord_button = tessix_kit::KitButton::ghost(chord_label)
                                                     .with_leading_icon(115)
                                                     .with_selected(chord != nullptr)
                                                     .show(left);
        (void)chord_button.on_hover_text(std::string(catalog_text(view.language, "harmony.edit_at_playhead")));
        if (chord_button.clicked || chord_button.keyboard_activated) {
            // The request is empty while a job runs, and whatever the view already holds is then
            // left alone.
            if (std::optional<ChordEditorRequest> request =
                    chord_button_request(project, playhead_tick, score_job_running(page))) {
                view.chord_editor = std::move(request);
            }
        }
        const std::string key_text = score_key_label(project.key, view.language);
        if (!key_text.empty()) {
            // The width is an estimate of 6 points per byte of the label, so a 7-byte text
            // reserves 42 points.
            const Vec2 size{static_cast<float>(key_text.size()) * 6.0f, kScoreHeaderHeight};
            const Rect at = left.allocate_space(size);
            (void)tessix_kit::paint_text_at(left.painter(), Vec2{at.min.x, at.center().y},
                                            tessix_kit::Anchor2::left_center(), key_text,
                                            tessix_ui::FontId::proportional(11.5f), theme.text_muted);
        }
        if (!layout.narrow) {
            const std::string badge = tessix_kit::fill_placeholder(catalog_text(view.language, "score.split_badge"),
                                                                   "pitch", pitch_name(project.split));
            const tessix_ui::Response split = tessix_kit::KitButton::ghost(badge).show(left);
            (void)split.on_hover_text(std::string(catalog_text(view.language, "analysis.split_hint")));
            if (split.clicked) view.show_settings = true;
        }
    }
    // Filled from the right, so the zoom controls added first end up outermost, with the keyboard
    // and chord buttons to their left.
    Ui right = ui.child_ui(row, tessix_ui::Layout::right_to_left().with_cross_align(tessix_ui::Align::Center),
                           ui.id().with("score-header-right"));
    tessix_ui::Style style = right.style();
    style.spacing.item_spacing.x = 4.0f;
    right.set_style(std::move(style));
    nk::staff_zoom_controls(right, view.staff_zoom, catalog_text(view.language, "score.zoom_reset"));
    const tessix_ui::Response keyboard = tessix_studio_kit::toolbar_button(
        right, layout.strip_room,
        tessix_kit::KitButton::secondary(catalog_text(view.language, "view.keyboard"))
            .with_selected(layout.strip_room && view.show_keyboard));
    (void)keyboard.on_hover_text(std::string(catalog_text(view.language, "help.toggle_keyboard")));
    // The room is tested again so that the stored preference cannot flip while the strip has no
    // place. The preference survives a small window and takes effect once there is room.
    if (keyboard.clicked && layout.strip_room) view.show_keyboard = !view.show_keyboard;
    const tessix_ui::Response chords = tessix_kit::KitButton::secondary(catalog_text(view.language, "harmony.on_score"))
                                           .with_selected(view.show_score_chords)
                                           .show(right);
    (void)chords.on_hover_text(std::string(catalog_text(view.language, "help.toggle_chords")));
    if (chords.clicked) view.show_score_chords = !view.show_score_chords;
}

// The height a system of the score takes at the staff zoom: the tallest of
// the staff's last engraving, and never less than two staves with their
// least gap and margins.
float staff_system_height(const Ui& ui, std::uint16_t zoom) {
    // The zoom is in thousandths, so 1000 gives a staff space of 8.5 points. The minimum is then
    // 14 + 68 + 25.5 + 26 = 133.5 points.
    const float sp = 8.5f * static_cast<float>(zoom) / 1000.0f;
    const float two_staves = 14.0f + 8.0f * sp + 3.0f * sp + 26.0f * sp / 8.5f;
    const float engraved =
        tessix_kit::memory_get<StaffSystemHeight>(ui.ctx(), ui.id().with("lorvi-staff-system")).value_or(StaffSystemHeight{}).height;
    return std::max(two_staves, engraved);
}

// The header row, the staff and the keyboard strip in the region. With
// `full_width` (the region spans the page) the tallest system of the
// engraving is kept for the page's next layout; the narrower score beside
// the inspector keeps the height the page's full width gave.
void score_page_body(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions,
                     bool full_width) {
    const le::Project& project = page.session->project();
    const le::Notation& notation = page.session->notation();
    // Converted once, so the header's chord and the staff's playhead refer to the same tick.
    const std::uint64_t playhead_tick = project.clock.seconds_to_tick(page.playhead);
    const std::optional<le::TickLocation> playhead_at = le::notation_locate_tick(notation.timeline, playhead_tick);
    const float spacing = ui.spacing().item_spacing.y;
    const ScorePageLayout layout = score_page_layout(ui.available_size(), spacing, view.show_keyboard);
    {
        const Rect row = ui.allocate_space(Vec2{ui.available_size().x, kScoreHeaderHeight});
        Ui header = ui.child_ui(row, tessix_ui::Layout::horizontal(), ui.id().with("score-header"));
        show_score_header(header, page, view, actions, layout, playhead_tick);
    }
    // Built after the header, so switching the chords on or off there already counts in this
    // frame.
    const std::vector<nk::StaffChordSymbol> chords =
        view.show_score_chords ? chord_symbol_list(project, notation.timeline) : std::vector<nk::StaffChordSymbol>{};
    const Rect staff_rect = ui.allocate_space(Vec2{ui.available_size().x, layout.staff_height});
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_ui(ui);
    ui.painter().rect_filled(staff_rect, tessix_ui::CornerRadius{},
                             theme.dark ? theme.surface : tessix_ui::Color32::from_rgb(255, 255, 255));
    Ui staff_area = ui.child_ui(staff_rect, tessix_ui::Layout::vertical(), ui.id().with("score-staff"));
    staff_area.set_clip_rect(staff_rect.intersect(ui.clip_rect()));
    nk::staff_pinch_zoom(staff_area, staff_rect, view.staff_zoom);
    // The header's controls and the pinch have both had their turn by now, so the staff below is
    // drawn with a zoom in range.
    view.staff_zoom = std::clamp(view.staff_zoom, nk::staff_zoom_min, nk::staff_zoom_max);

    const bool playing = page.playback != nullptr && page.playback->playing();
    nk::StaffViewAction outcome;
    // Lives in the view state because the staff view is given a pointer to it and the state has to
    // last from frame to frame.
    if (!view.staff_state) view.staff_state.emplace();
    tessix_ui::ScrollArea::both().id_salt("lorvi-score").auto_shrink(false, false).show(staff_area, [&](Ui& content) {
        nk::StaffViewInput input;
        input.score.slots = notation.timeline;
        input.score.ticks_per_quarter = project.clock.ppq();
        input.score.chord_symbols = chords;
        input.score.parts = notation.score.parts;
        input.score.follow_playhead = view.follow_score;
        input.zoom = static_cast<float>(view.staff_zoom) / 1000.0f;
        input.follow_state = &*view.staff_state;
        input.playhead_tick = playhead_tick;
        if (playhead_at) input.playhead_slot = playhead_at->index;
        // While playing without following, no selected event is passed on. The lookup goes from
        // project note id to notation event, the reverse of the one used for outcomes.
        if (page.single_selection && (view.follow_score || !playing)) {
            input.selected_event = notation.find_note_item(*page.single_selection);
        }
        // Not following the playhead, the view keeps a newly selected note
        // in sight while stopped.
        input.follow_selection = !view.follow_score && !playing;
        // A secondary click on a note opens its menu: hear it, move it to
        // the other staff, delete it.
        const nk::NoteMenuContent menu = [&](Ui& at, const tessix_ui::Response& staff, const nk::NoteMenuTarget& target) {
            show_staff_note_menu(at, staff, target, page, view.language, actions);
        };
        outcome = nk::staff_view(content, input, content.clip_rect(), !score_job_running(page), &menu);
        nk::staff_keyboard_scroll(content);
        // The engraving is looked up under an id derived from the scroll content's, so this must
        // run inside the scroll area, and it comes after the staff view has run.
        const tessix_ui::Id engraving = tessix_ui::id_hash_str(content.id(), nk::staff_engraving_id);
        // This inner layout is the staff's engraving, not the page layout of the same name
        // outside. Both the memory entry and the pointer in it may be empty.
        if (const auto layout = tessix_kit::memory_get<std::shared_ptr<const nk::StaffLayout>>(content.ctx(), engraving);
            full_width && layout && *layout) {
            float tallest = 0.0f;
            for (const nk::StaffSystem& system : (*layout)->systems) tallest = std::max(tallest, system.bottom - system.top);
            // Stored under the outer Ui's id rather than the content's, because the system height
            // is read back through the page's Ui.
            tessix_kit::memory_insert(content.ctx(), ui.id().with("lorvi-staff-system"), StaffSystemHeight{tallest});
        }
    });
    // The outcome was filled in by the scroll area's callback, so it can only be mapped once that
    // has returned.
    if (std::optional<UiAction> action = staff_outcome_action(outcome, notation, project)) {
        actions.push_back(std::move(*action));
    }
    if (layout.keyboard_shown) show_keyboard_strip(ui, page, view, actions);
}

void show_score_page(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    if (page.session == nullptr) return;
    // A selected id that the project no longer has gives null here and is treated like no
    // selection.
    const le::Note* note = page.single_selection ? page.session->project().note(*page.single_selection) : nullptr;
    if (note == nullptr) {
        score_page_body(ui, page, view, actions, true);
        return;
    }
    // The inspector above the score while the staff below it keeps a whole
    // system; else, with the width for it, in a column of its own at the
    // left, scrolled within the page's height, the score beside it.
    const float spacing = ui.spacing().item_spacing.y;
    const Vec2 available = ui.available_size();
    const float card = note_inspector_height(*note);
    // A trial layout as if the inspector stood above: its card and one spacing are taken off the
    // height first.
    const ScorePageLayout below = score_page_layout(Vec2{available.x, available.y - card - spacing}, spacing,
                                                    view.show_keyboard);
    // Worked out again without the floor of 120, which would hide a shortage. With a height of
    // 360, a card of 200 and a spacing of 6 the room is 154 - 34 = 120, short of the 133.5 needed
    // at zoom 1000.
    const float staff_room = below.keyboard_shown ? below.room - (spacing + kKeyboardStripHeight) : below.room;
    // With a spacing of 6 the column needs 236 + 6 + 480 = 722 points of width. Below that the
    // inspector stays above even if the staff is cut short.
    const bool above = staff_room >= staff_system_height(ui, view.staff_zoom) ||
                       available.x < kInspectorColumnWidth + spacing + kScoreWidthBesideInspector;
    if (above) {
        (void)note_inspector_panel(ui, page, view, actions);
        score_page_body(ui, page, view, actions, true);
        return;
    }
    // Taken before the whole area is claimed from the parent, since the column and the score are
    // both cut from it.
    const Rect whole = ui.available_rect();
    const Rect column = Rect{whole.min, Vec2{whole.min.x + kInspectorColumnWidth, whole.max.y}};
    const Rect rest = Rect{Vec2{column.max.x + spacing, whole.min.y}, whole.max};
    (void)ui.allocate_space(whole.size());
    Ui side = ui.child_ui(column, tessix_ui::Layout::vertical(), ui.id().with("lorvi-inspector-column"));
    side.set_clip_rect(column.intersect(ui.clip_rect()));
    tessix_ui::ScrollArea::vertical().id_salt("lorvi-inspector-scroll").auto_shrink(false, false).show(side, [&](Ui& inside) {
        (void)note_inspector_panel(inside, page, view, actions);
    });
    // The score's widgets keep the ids they have under the inspector.
    Ui body = ui.child_ui(rest, tessix_ui::Layout::vertical(), ui.id());
    body.set_clip_rect(rest.intersect(ui.clip_rect()));
    // Passing false keeps the narrower engraving from replacing the stored height. Otherwise its
    // different line breaks could change the decision above and make the inspector jump between
    // its two places.
    score_page_body(body, page, view, actions, false);
}

}  // namespace lorvane
