/*
 * Checks the workspace's views and the plain functions behind them: pane splits, score page, piano
 * roll, keyboard strip, waveform, note card, status bar, toolbar and mixer. Most tests build a
 * project, wrap it in a rig whose page model points at a session, selection and fake playback, and
 * draw a view through a headless harness. Input goes to the harness first and takes effect in the
 * next drawn frame, where the view appends to the rig's action list or changes its view state. The
 * rig does not apply those actions, so its project stays as built until a test replaces the
 * session. Where a view has to be found on screen, tests read the accessibility tree or the
 * painted shapes of the last frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdio>
#include <string>
#include <set>
#include <map>
#include <vector>

#include "harmony_core/chord_name_parser.hpp"
#include "lorvane_engine/infra/tracks/audio_track.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "views/keyboard_strip.hpp"
#include "views/note_panel.hpp"
#include "views/piano_roll_page.hpp"
#include "views/product_theme.hpp"
#include "views/score_page.hpp"
#include "views/status_bar.hpp"
#include "views/waveform_view.hpp"
#include "views/workspace_page.hpp"
#include "views/workspace_panel.hpp"
#include "views/mixer_panel.hpp"
#include "views/workspace_toolbar.hpp"

using namespace lorvane;
namespace le = lorvane_engine;
namespace sk = tessix_studio_kit;
namespace nk = tessix_notation_kit;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;

namespace {

// 120 BPM at 960 ticks a quarter: one second is 1920 ticks.
constexpr std::uint64_t kTicksPerSecond = 1920;

// Copies just the five listed fields of the notes, so an id or a confidence set on an input note
// is lost here; tests read ids back from the session's project and set confidence afterwards. The
// default end of 32 quarters is 30720 ticks, which is 16 seconds at 1920 ticks a second and the
// "00:16.0" the toolbar test reads.
le::Project workspace_project(std::vector<le::Note> notes, std::uint64_t end_tick = 32 * 960) {
    le::Project p = le::Project::create("ws");
    for (le::Note& n : notes) p.add_note_with(n.start, n.end, n.pitch, n.hand, n.velocity);
    // The end is set after the notes are added and before normalize(), so normalize() already sees
    // the length the test asked for.
    p.end_tick = end_tick;
    p.normalize();
    return p;
}

// Leaves the id and the confidence at their defaults. A test that hands such a note straight to a
// function, without going through a project, has to set them itself when it checks them.
le::Note ws_note(std::uint64_t start, std::uint64_t end, std::uint8_t pitch, le::NoteHand hand = le::NoteHand::Right,
                 std::uint8_t velocity = 64) {
    le::Note n;
    n.start = start;
    n.end = end;
    n.pitch = pitch;
    n.hand = hand;
    n.velocity = velocity;
    return n;
}

// A session, its roll content, a selection and a stopped playback for the
// views' page model.
struct WorkspaceRig {
    // Has to stay declared before the roll content: members are initialised in declaration order,
    // and the content is built from this session's project. Replacing the session later does not
    // rebuild the content.
    le::Session session;
    sk::RollContent content;
    NoteSelection selection;
    PlaybackRecorder playback;
    WorkspaceViewState view;
    std::vector<UiAction> actions;

    explicit WorkspaceRig(le::Project project)
        : session(std::move(project), {}), content(build_roll_content(session.project())) {}

    // Builds a fresh page model from the rig's present state. It holds pointers into the rig, so
    // it must not outlive it, while the playhead and the single selection are taken at the call;
    // tests that change the selection or the playback therefore ask for a new page in the next
    // frame.
    PageModel page() const {
        PageModel p;
        p.session = &session;
        p.selection = &selection;
        p.roll_content = &content;
        p.playback = &playback;
        p.playhead = playback.playhead_now;
        p.rendered_tracks = playback.rendered_tracks();
        // Set for exactly one selected note. With none or several it stays empty, which is how the
        // note card's "two notes" case ends up without a card.
        if (selection.len() == 1) p.single_selection = selection.first();
        return p;
    }
};

// Gives null when the action holds another alternative, so a test can both ask for the kind and
// read its fields. The pointer goes into the action passed in; on a temporary it is good until the
// end of that full expression, which the one-line velocity checks rely on.
template <class T>
const T* action_as(const UiAction& a) {
    return std::get_if<T>(&a.value);
}

// Unwraps two variants, the action and then the edit command inside it, and gives null if either
// holds something else. Callers that dereference the result directly count on the action being a
// ReplaceNote.
const le::Note* replaced_note(const UiAction& a) {
    const auto* edit = action_as<UiAction::Edit>(a);
    if (edit == nullptr) return nullptr;
    const auto* replace = std::get_if<le::EditCommand::ReplaceNote>(&edit->command.value);
    return replace != nullptr ? &replace->note : nullptr;
}

// The counterpart for edits of a whole selection: such an action carries a set of ids and one
// NoteEdit, where ReplaceNote carries one complete note.
const le::EditCommand::EditNotes* edited_notes(const UiAction& a) {
    const auto* edit = action_as<UiAction::Edit>(a);
    return edit != nullptr ? std::get_if<le::EditCommand::EditNotes>(&edit->command.value) : nullptr;
}

// Sums over the layers, since a view may paint into more than one. The number means little by
// itself; tests compare two counts taken from the same scene with one thing changed.
std::size_t ws_shape_count(const Harness& h) {
    std::size_t n = 0;
    for (const auto& layer : h.output().layers) n += layer.shapes.size();
    return n;
}

// Whether the last frame's accessibility tree holds a node of that label.
bool ws_has_label(const Harness& h, std::string_view label) {
    // Without a tree the answer is false, the same as for a missing label. A test that expects a
    // label to be absent must therefore have the tree switched on, or it would pass without having
    // looked.
    if (!h.output().access_tree) return false;
    for (const auto& n : h.output().access_tree->nodes) {
        if (n.info.label == label) return true;
    }
    return false;
}

}  // namespace

TEST(WorkspacePage, SplitSizesAndPitchNames) {
    // A lower area under 338 points still counts 330.
    const ScoreSplitSizes small = score_split_sizes(200.0f, 0.57f);
    EXPECT_FLOAT_EQ(small.a, 330.0f);
    EXPECT_NEAR(small.min_primary, 151.8f, 1e-3);
    EXPECT_NEAR(small.min_secondary, 151.8f, 1e-3);
    EXPECT_NEAR(small.size, 178.2f, 1e-3);
    EXPECT_NEAR(stored_score_ratio(small.size, small.a), 0.54f, 1e-3);
    // The split shares a usable height below 303.6 points half and half.
    const tessix_kit::PaneSplit split = score_split(small);
    // Two minimums of 151.8 need 303.6 points. Below that both bounds fall on the middle, so the
    // handle has no room to move and the lower bound can't pass the upper. The stored ratio is
    // still clamped: 100 points give 50 / 330 = 0.15, stored as 0.35.
    for (const float usable : {303.0f, 250.0f, 100.0f}) {
        SCOPED_TRACE(usable);
        const auto [lo, hi] = split.size_bounds(usable);
        EXPECT_NEAR(lo, usable / 2.0f, 1e-3);
        EXPECT_NEAR(hi, usable / 2.0f, 1e-3);
        EXPECT_NEAR(stored_score_ratio(lo, small.a), std::clamp(usable / 2.0f / 330.0f, 0.35f, 0.75f), 1e-4);
    }
    EXPECT_NEAR(split.size_bounds(303.6f).first, 151.8f, 1e-3);
    // Large windows cap the minimums at 158 and 154.
    const ScoreSplitSizes large = score_split_sizes(900.0f, 0.57f);
    // The 151.8 points above are 46% of 330. In an area of 900 points that share would be above
    // 400, so the fixed caps apply, and they differ between the two panes.
    EXPECT_FLOAT_EQ(large.min_primary, 158.0f);
    EXPECT_FLOAT_EQ(large.min_secondary, 154.0f);
    // Where a double-click on each handle returns to.
    EXPECT_NEAR(score_split(large).default_points, 0.6f * large.a, 1e-3);
    EXPECT_FLOAT_EQ(wave_split().default_points, 116.0f);
    EXPECT_FLOAT_EQ(mixer_split(431.5f).default_points, 431.5f);
    // The stored waveform height is held between 94 and 204 points at both ends, so a wild drag
    // can't leave a pane that is gone or fills the page.
    EXPECT_FLOAT_EQ(stored_wave_height(500.0f), 204.0f);
    EXPECT_FLOAT_EQ(stored_wave_height(10.0f), 94.0f);

    struct Row {
        double pitch;
        const char* name;
    };
    // The pitch is a double, so the rows cover what a cast alone would not handle: negative and
    // NaN become pitch 0, a fraction is cut rather than rounded (60.9 is still C4), and 300 is
    // held at 255, which is 21 x 12 + 3 and so an E flat in octave 20.
    for (const Row row : {Row{-3, "C-1"}, Row{60.9, "C4"}, Row{300, "E\u266D20"}, Row{61, "C\u266F4"}, Row{108, "C8"},
                          Row{21, "A0"}, Row{NAN, "C-1"}}) {
        SCOPED_TRACE(row.pitch);
        EXPECT_EQ(pitch_name(row.pitch), row.name);
    }
}

// Drives a real drag through the page instead of calling the clamp directly, so it also covers the
// way from the handle to the view state: the result is written to the view, not queued as an
// action.
TEST(WorkspacePage, TheWaveHandleDraggedFarDownStoresAtMost204) {
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1440.0f, 900.0f}});
    WorkspaceRig rig(workspace_project({ws_note(0, 1920, 60)}));
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("page"));
            show_workspace_page(body, rig.page(), rig.view, rig.actions);
        });
    };
    // The first frame gives the page a layout and the second draws with it, so the handle is
    // already where the pointer goes next.
    frame();
    frame();
    EXPECT_FLOAT_EQ(rig.view.wave_height, 116.0f);
    // The handle lies right under the 116-point waveform pane.
    const Vec2 handle{700.0f, 116.0f + 4.0f};
    // A frame follows each input, so hovering, pressing, dragging and releasing reach the handle
    // as separate steps. The press is at y = 120, inside the handle; the drag to 500 asks for far
    // more than the pane may have.
    h.pointer_move(handle);
    frame();
    h.pointer_press(handle);
    frame();
    h.pointer_move(Vec2{700.0f, 500.0f});
    frame();
    h.pointer_release(Vec2{700.0f, 500.0f});
    frame();
    frame();
    EXPECT_FLOAT_EQ(rig.view.wave_height, 204.0f);
    // Moving the waveform's handle changes the height left for the score and the roll below it, so
    // the score's ratio has to stay within its own stored range as well.
    EXPECT_GE(rig.view.score_ratio, 0.35f);
    EXPECT_LE(rig.view.score_ratio, 0.75f);
}

// Checks the score page's plain functions without drawing: the layout by size, the key's name, the
// chord button's request, and the mapping from what the staff reports to the actions of the app.
TEST(ScorePage, LayoutKeyChordButtonAndStaffOutcomes) {
    // The strip needs 250 points of room below the header.
    const ScorePageLayout tight = score_page_layout(Vec2{1200.0f, 277.0f}, 8.0f, true);
    // With these arguments 36 points go to the header: 277 leaves 241, too little for the strip,
    // and 286 leaves exactly 250, which is enough. A strip that is wanted but has no room is not
    // shown, and the staff then keeps the whole 241.
    EXPECT_FLOAT_EQ(tight.room, 241.0f);
    EXPECT_FALSE(tight.strip_room);
    EXPECT_FALSE(tight.keyboard_shown);
    // The staff fills what the header row leaves, less the strip's row.
    EXPECT_FLOAT_EQ(tight.staff_height, 241.0f);
    const ScorePageLayout roomy = score_page_layout(Vec2{1200.0f, 286.0f}, 8.0f, true);
    EXPECT_TRUE(roomy.keyboard_shown);
    EXPECT_FLOAT_EQ(roomy.staff_height, 250.0f - 52.0f);
    // After the header 64 points would be left here; the staff does not shrink below 120 and takes
    // more than the page has.
    EXPECT_FLOAT_EQ(score_page_layout(Vec2{1200.0f, 100.0f}, 8.0f, true).staff_height, 120.0f);
    EXPECT_FALSE(score_page_layout(Vec2{1200.0f, 286.0f}, 8.0f, false).keyboard_shown);
    EXPECT_TRUE(score_page_layout(Vec2{1039.0f, 400.0f}, 8.0f, true).narrow);
    // The limit itself counts as wide: 1039 is narrow, 1040 is not.
    EXPECT_FALSE(score_page_layout(Vec2{1040.0f, 400.0f}, 8.0f, true).narrow);

    struct KeyRow {
        std::optional<le::TonalKey> key;
        const char* label;
    };
    // The same black key is named by the key signature, not by its pitch alone: the fifths count
    // of -4 makes pitch class 8 an A flat, and +6 makes 6 an F sharp. No key gives an empty label.
    for (const KeyRow& row : {KeyRow{le::TonalKey{10, false, -2}, "B\u266D major"},
                              KeyRow{le::TonalKey{5, true, -4}, "F minor"},
                              KeyRow{le::TonalKey{8, true, -4}, "A\u266D minor"},
                              KeyRow{le::TonalKey{6, false, 6}, "F\u266F major"}, KeyRow{std::nullopt, ""}}) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(score_key_label(row.key, tessix_kit::UiLanguage::En), row.label);
    }

    le::Project project = workspace_project({ws_note(0, 960, 60), ws_note(960, 1920, 64)}, 4 * 960 * 2);
    project.chords = {le::Chord{0, 3840, "C", 1.0f}, le::Chord{3840, 7680, "Am", 1.0f}};
    EXPECT_FALSE(chord_button_request(project, 100, true));
    const std::optional<ChordEditorRequest> at_end = chord_button_request(project, 99999, false);
    ASSERT_TRUE(at_end);
    // The project ends at tick 7680, and a playhead past it is brought back to the last tick
    // inside, 7679. The text stays empty although "Am" runs to 7680, so the clamped tick is not
    // what the text is looked up with.
    EXPECT_EQ(at_end->tick, 7679u);
    EXPECT_EQ(at_end->text, "");
    const std::optional<ChordEditorRequest> in_chord = chord_button_request(project, 4000, false);
    ASSERT_TRUE(in_chord);
    EXPECT_EQ(in_chord->text, "Am");
    le::Project empty = le::Project::create("e");
    // A project without length: the ticks are unsigned, so "end minus one" would wrap to a huge
    // number. The request has to come out at tick 0.
    empty.end_tick = 0;
    const std::optional<ChordEditorRequest> zero = chord_button_request(empty, 500, false);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->tick, 0u);

    const le::Session session(project, {});
    const le::Notation& notation = session.notation();
    ASSERT_GE(notation.timeline.size(), 2u);
    const std::uint64_t second_note = session.project().notes[1].id;
    const std::optional<std::uint64_t> event = notation.find_note_item(second_note);
    ASSERT_TRUE(event);
    std::optional<std::uint64_t> rest;
    // Searches the event numbers from 1 for the first one without a note entry and uses it as the
    // rest. The limit of 64 just ends the search; the assertion after the loop catches the case
    // that none was found.
    for (std::uint64_t e = 1; e < 64 && !rest; ++e) {
        if (!le::notation_entry_at(notation, e)) rest = e;
    }
    ASSERT_TRUE(rest);
    // The value means different things by kind: for SelectNote and ShiftNote it is an event of the
    // notation, for the two slot clicks it is an index into the timeline of measures. The steps
    // matter to ShiftNote.
    const auto outcome = [&](nk::StaffActionKind kind, std::uint64_t value, std::int8_t steps = 0) {
        return staff_outcome_action(nk::StaffViewAction{kind, steps, value}, notation, session.project());
    };
    const std::optional<UiAction> select = outcome(nk::StaffActionKind::SelectNote, *event);
    ASSERT_TRUE(select && action_as<UiAction::SelectNote>(*select));
    EXPECT_EQ(action_as<UiAction::SelectNote>(*select)->id, second_note);
    const std::optional<UiAction> on_rest = outcome(nk::StaffActionKind::SelectNote, *rest);
    ASSERT_TRUE(on_rest && action_as<UiAction::SelectNote>(*on_rest));
    // Clicking a rest is not ignored: it gives a SelectNote without an id, which is also what
    // clearing the selection in the roll becomes.
    EXPECT_FALSE(action_as<UiAction::SelectNote>(*on_rest)->id);
    const std::optional<UiAction> shift = outcome(nk::StaffActionKind::ShiftNote, *event, -2);
    ASSERT_TRUE(shift);
    const auto* step = std::get_if<le::EditCommand::StepNoteDiatonic>(&action_as<UiAction::Edit>(*shift)->command.value);
    ASSERT_NE(step, nullptr);
    // The staff knows events and the project knows notes, so the edit must carry the note's id and
    // not the event number. The steps pass through with their sign.
    EXPECT_EQ(step->id, second_note);
    EXPECT_EQ(step->steps, -2);
    // A rest has nothing to shift, so no action is made at all, unlike selecting it.
    EXPECT_FALSE(outcome(nk::StaffActionKind::ShiftNote, *rest, 1));
    const std::optional<UiAction> seek = outcome(nk::StaffActionKind::ClickSlot, 1);
    ASSERT_TRUE(seek && action_as<UiAction::Seek>(*seek));
    // Slot 1 is the second measure. It starts at tick 3840, and 3840 / 1920 is 2.0 seconds. A
    // click seeks there, a double click plays from there.
    EXPECT_DOUBLE_EQ(action_as<UiAction::Seek>(*seek)->seconds, 2.0);
    const std::optional<UiAction> play = outcome(nk::StaffActionKind::DoubleClickSlot, 1);
    ASSERT_TRUE(play && action_as<UiAction::PlayFrom>(*play));
    EXPECT_DOUBLE_EQ(action_as<UiAction::PlayFrom>(*play)->seconds, 2.0);
    // The size of the timeline is the first index past its end. Both kinds of click have to check
    // it before reading the measure's start.
    EXPECT_FALSE(outcome(nk::StaffActionKind::ClickSlot, notation.timeline.size()));
    EXPECT_FALSE(outcome(nk::StaffActionKind::DoubleClickSlot, notation.timeline.size()));
    EXPECT_FALSE(outcome(nk::StaffActionKind::NoAction, 0));
}

// Scrolls a score of 100 measures with the keyboard and reads the scroll state back from the
// context. Following is switched off first, so that the playhead has no say in the offset.
TEST(ScorePage, PageDownMovesTheScoreByNineTenthsOfTheView) {
    std::vector<le::Note> notes;
    for (std::uint64_t i = 0; i < 400; ++i) notes.push_back(ws_note(i * 960, i * 960 + 960, static_cast<std::uint8_t>(55 + i % 20)));
    WorkspaceRig rig(workspace_project(std::move(notes), 400 * 960));
    rig.view.follow_score = false;
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1100.0f, 700.0f}});
    const auto body = [&](Ui& ui) {
        Ui page = ui.child_ui(ui.max_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("score"));
        show_score_page(page, rig.page(), rig.view, rig.actions);
    };
    // Repeats the chain of ids under which the page keeps its scroll area, so a renamed id in the
    // page has to be renamed here too. A wrong id is not noticed by the first check:
    // get_or_default answers 0 for an unknown area, and the test would fail after the key press
    // instead.
    const tessix_ui::Id area = tessix_ui::Id::from_str("score").with("score-staff").with("lorvi-score");
    const auto offset = [&] {
        return h.ctx().write([&](tessix_ui::ContextState& s) { return s.data.get_or_default<tessix_ui::ScrollState>(area).offset.y; });
    };
    h.run_until_idle(body, 10);
    EXPECT_FLOAT_EQ(offset(), 0.0f);
    h.key(tessix_ui::Key::PageDown);
    h.run_until_idle(body, 60);
    // The staff area is 620 points high (less a scroll bar).
    EXPECT_GE(offset(), 0.9f * 600.0f);
    // Nine tenths of 600 is 540 and of 620 is 558, so the offset must land between 540 and 558.5.
    // The last half point leaves room for rounding.
    EXPECT_LE(offset(), 0.9f * 620.0f + 0.5f);
    // Scrolling is the view's own affair and must not reach the app as an action.
    EXPECT_TRUE(rig.actions.empty());
}

// With measures of 3840 ticks, the chord at 4800 belongs to measure 1 at offset 4800 - 3840 = 960.
// The one at 9000 lies past the end of 7680 and is dropped, so five chords give four symbols.
TEST(ScorePage, ChordSymbolsInMeasureOrderWithoutThosePastTheEnd) {
    le::Project project = workspace_project({ws_note(0, 960, 60)}, 2 * 3840);
    // Two measures of 3840 ticks; the list sorts by measure, then offset,
    // and keeps equal positions in their order.
    project.chords = {le::Chord{4800, 5000, "G", 1.0f}, le::Chord{960, 1000, "F", 1.0f}, le::Chord{0, 100, "C", 1.0f},
                      le::Chord{960, 1200, "F2", 1.0f}, le::Chord{9000, 9100, "Late", 1.0f}};
    const le::Session session(project, {});
    const std::vector<nk::StaffChordSymbol> list = chord_symbol_list(session.project(), session.notation().timeline);
    ASSERT_EQ(list.size(), 4u);
    const std::vector<std::string> labels{std::string(list[0].label), std::string(list[1].label),
                                          std::string(list[2].label), std::string(list[3].label)};
    EXPECT_EQ(labels, (std::vector<std::string>{"C", "F", "F2", "G"}));
    EXPECT_EQ(list[3].score_measure, 1u);
    EXPECT_EQ(list[3].offset, 960u);
}

// Sends roll events through the mapping and looks at the resulting actions, without drawing a
// roll. Note a runs from 1 s to 2 s and is not selected, note b from 2 s to 3 s is; several events
// depend on that difference.
TEST(PianoRollPage, EventsBecomeActions) {
    WorkspaceRig rig(workspace_project(
        {ws_note(1920, 3840, 60, le::NoteHand::Right, 64), ws_note(3840, 5760, 67, le::NoteHand::Left, 64)}));
    const le::Project& project = rig.session.project();
    const std::uint64_t a = project.notes[0].id;
    const std::uint64_t b = project.notes[1].id;
    // Must come before the page is built, because the page takes its single selection when it is
    // made.
    rig.selection.insert(b);
    const PageModel page = rig.page();
    // Maps one event at a time with a fresh output list, so an index into the result can't pick up
    // an action from an earlier event.
    const auto map = [&](sk::RollEvent e) {
        std::vector<UiAction> out;
        map_roll_events(std::span<const sk::RollEvent>(&e, 1), project, page, out);
        return out;
    };
    // Moves clamp the pitch to the keyboard and keep the length.
    for (const auto& [to, stored] : {std::pair{15, 21}, std::pair{120, 108}, std::pair{72, 72}}) {
        SCOPED_TRACE(to);
        const std::vector<UiAction> out = map(sk::roll_event::MoveNote{a, 3.0, static_cast<std::uint8_t>(to)});
        ASSERT_EQ(out.size(), 1u);
        const le::Note* n = replaced_note(out[0]);
        ASSERT_NE(n, nullptr);
        // The roll may ask for a pitch off the 88 keys: 15 is stored as 21 and 120 as 108. The
        // time does not suffer from that: 3.0 s is tick 5760, and the old length of 1920 ticks
        // puts the end at 4 s.
        EXPECT_EQ(n->pitch, stored);
        EXPECT_EQ(n->start, 3 * kTicksPerSecond);
        EXPECT_EQ(n->end, 4 * kTicksPerSecond);
    }
    const std::vector<UiAction> start = map(sk::roll_event::ResizeNoteStart{a, 9.0});
    ASSERT_EQ(start.size(), 1u);
    // The start is asked to go to 9 s, far behind the note's end at 3840. It stops one tick before
    // the end, so the note keeps a length of 1 and doesn't turn around.
    EXPECT_EQ(replaced_note(start[0])->start, 3839u);
    EXPECT_EQ(replaced_note(start[0])->end, 3840u);
    const std::vector<UiAction> end = map(sk::roll_event::ResizeNoteEnd{a, 0.1});
    // The mirror case: 0.1 s is tick 192, before the start at 1920, so the end stops at 1921.
    EXPECT_EQ(replaced_note(end[0])->end, 1921u);
    EXPECT_EQ(replaced_note(end[0])->start, 1920u);
    // Velocity: an unselected note by itself, clamped; a selected one with
    // the whole selection.
    EXPECT_EQ(replaced_note(map(sk::roll_event::ChangeVelocity{a, -200})[0])->velocity, 1);
    EXPECT_EQ(replaced_note(map(sk::roll_event::ChangeVelocity{a, 200})[0])->velocity, 127);
    const std::vector<UiAction> group = map(sk::roll_event::ChangeVelocity{b, 5});
    ASSERT_EQ(group.size(), 1u);
    ASSERT_NE(edited_notes(group[0]), nullptr);
    // For a selected note the edit names the whole selection and carries the difference, not a
    // finished velocity.
    EXPECT_EQ(edited_notes(group[0])->ids, (std::set<std::uint64_t>{b}));
    EXPECT_EQ(std::get<le::NoteEdit::Velocity>(edited_notes(group[0])->edit.value).delta, 5);
    // Unknown ids queue nothing.
    for (const sk::RollEvent& e : {sk::RollEvent{sk::roll_event::MoveNote{999, 1.0, 60}},
                                   sk::RollEvent{sk::roll_event::ResizeNoteStart{999, 1.0}},
                                   sk::RollEvent{sk::roll_event::ResizeNoteEnd{999, 1.0}},
                                   sk::RollEvent{sk::roll_event::ChangeVelocity{999, 3}}}) {
        EXPECT_TRUE(map(e).empty());
    }
    // The rest, one action each in list order.
    const std::vector<sk::RollEvent> list{
        sk::roll_event::SelectOnly{a},           sk::roll_event::ToggleSelection{b},
        sk::roll_event::SelectMany{{a, b}, true}, sk::roll_event::ClearSelection{},
        sk::roll_event::Seek{1.5},               sk::roll_event::MoveSelection{0.5, 2},
        sk::roll_event::ResizeSelection{0.25, true}, sk::roll_event::ResizeSelection{-0.25, false},
        sk::roll_event::AddNote{1.0, 1.5, 10},   sk::roll_event::DeleteNote{a},
        sk::roll_event::DeleteSelection{},       sk::roll_event::Audition{62},
        sk::roll_event::AuditionWithVelocity{63, 33}};
    std::vector<UiAction> out;
    map_roll_events(list, project, page, out);
    // One action for each event and in the same order is what makes the indexes below line up with
    // the list. If an event queued two actions, the later checks would read the wrong ones.
    ASSERT_EQ(out.size(), list.size());
    EXPECT_EQ(action_as<UiAction::SelectNote>(out[0])->id, a);
    EXPECT_EQ(action_as<UiAction::ToggleNoteSelection>(out[1])->id, b);
    EXPECT_TRUE(action_as<UiAction::SelectNotes>(out[2])->add);
    EXPECT_FALSE(action_as<UiAction::SelectNote>(out[3])->id);
    EXPECT_DOUBLE_EQ(action_as<UiAction::Seek>(out[4])->seconds, 1.5);
    const auto move = std::get<le::NoteEdit::Move>(edited_notes(out[5])->edit.value);
    EXPECT_EQ(move.pitch_delta, 2);
    EXPECT_DOUBLE_EQ(move.seconds, 0.5);
    // The flag of ResizeSelection chooses the edge: true moves the ends, false the starts. The
    // seconds are a signed difference, so -0.25 passes through unchanged.
    EXPECT_DOUBLE_EQ(std::get<le::NoteEdit::End>(edited_notes(out[6])->edit.value).seconds, 0.25);
    EXPECT_DOUBLE_EQ(std::get<le::NoteEdit::Start>(edited_notes(out[7])->edit.value).seconds, -0.25);
    const auto* add = std::get_if<le::EditCommand::AddNote>(&action_as<UiAction::Edit>(out[8])->command.value);
    ASSERT_NE(add, nullptr);
    // A new note gets the same pitch limit as a moved one, so 10 becomes 21. Its times turn into
    // ticks: 1.0 s is 1920 and 1.5 s is 2880.
    EXPECT_EQ(add->pitch, 21);
    EXPECT_EQ(add->start, kTicksPerSecond);
    EXPECT_EQ(add->end, 3 * kTicksPerSecond / 2);
    EXPECT_TRUE(std::holds_alternative<le::EditCommand::DeleteNote>(action_as<UiAction::Edit>(out[9])->command.value));
    EXPECT_TRUE(std::holds_alternative<le::NoteEdit::Delete>(edited_notes(out[10])->edit.value));
    EXPECT_EQ(action_as<UiAction::AuditionNote>(out[11])->pitch, 62);
    // An audition without a velocity of its own is played at 90; the variant with one keeps it, as
    // the 33 in the next check shows.
    EXPECT_EQ(action_as<UiAction::AuditionNote>(out[11])->velocity, 90);
    EXPECT_EQ(action_as<UiAction::AuditionNote>(out[12])->velocity, 33);

    // During a job the roll is read-only.
    PageModel busy = page;
    busy.job = JobState{0.5f, le::ProgressStage::Notes, true};
    EXPECT_FALSE(build_page_roll(busy, Vec2{800.0f, 300.0f}).editable);
    EXPECT_TRUE(build_page_roll(page, Vec2{800.0f, 300.0f}).editable);
    // The toolbar needs 600 points of width and 194 of height together. The next two checks miss
    // one limit each by a single point.
    EXPECT_TRUE(build_page_roll(page, Vec2{600.0f, 194.0f}).show_toolbar);
    EXPECT_FALSE(build_page_roll(page, Vec2{599.0f, 300.0f}).show_toolbar);
    EXPECT_FALSE(build_page_roll(page, Vec2{800.0f, 193.0f}).show_toolbar);
}

// Calls the follow function with the playhead outside the visible window, so it has a reason to
// scroll each time. It must hold still while a note is being dragged, or the note would slide away
// under the pointer, and also when its last argument is false. The return value says whether it
// scrolled.
TEST(PianoRollPage, FollowingWaitsForTheGesture) {
    sk::PianoRollState state;
    state.zoom = 10.0f;  // a 10 s window over 100 s
    EXPECT_TRUE(follow_roll_playhead(state, 100.0, 50.0, true));
    EXPECT_GT(state.scroll, 0.0f);
    const float scrolled = state.scroll;
    state.note_gesture.zone = sk::HitZone::Body;
    EXPECT_FALSE(follow_roll_playhead(state, 100.0, 90.0, true));
    EXPECT_EQ(state.scroll, scrolled);
    state.note_gesture = {};
    EXPECT_FALSE(follow_roll_playhead(state, 100.0, 90.0, false));
    EXPECT_EQ(state.scroll, scrolled);
}

// A context can throw a pass away and run the frame's code again. The click has to come through
// once in the gathered actions of both passes: not lost with the discarded pass, and not queued a
// second time by the repeat.
TEST(PianoRollPage, AClickOnANoteSurvivesADiscardedPass) {
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 420.0f}});
    WorkspaceRig rig(workspace_project({ws_note(2 * kTicksPerSecond, 4 * kTicksPerSecond, 60)}, 8 * kTicksPerSecond));
    bool discard = false;
    std::vector<UiAction> last;
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("roll"));
            std::vector<UiAction> actions;
            show_piano_roll_page(body, rig.page(), rig.view, actions);
            // Asks for a discard in the first pass alone. Asking in the repeat as well would leave
            // no pass to settle on.
            if (discard && ctx.pass_index() == 0) ctx.request_discard("test");
            // Every pass's actions, as the record gathers them.
            if (ctx.pass_index() == 0) last.clear();
            // Added up over the passes and cleared at the first one, so the list holds exactly one
            // frame's actions, the discarded pass's included.
            last.insert(last.end(), actions.begin(), actions.end());
        });
    };
    for (int i = 0; i < 4; ++i) frame();
    // Find the note on screen.
    const auto rects = h.shapes_of<tessix_ui::RectShape>();
    // The note is found by its shape since painted rectangles carry no name: it lasts 2 of the
    // project's 8 seconds. If the roll's margins or row heights change much, these limits need to
    // follow.
    std::optional<Rect> note;
    for (const auto& r : rects) {
        // A quarter of the grid's width, one row high.
        if (r.rect.width() > 120.0f && r.rect.width() < 260.0f && r.rect.height() >= 6.0f && r.rect.height() <= 30.0f)
            note = r.rect;
    }
    ASSERT_TRUE(note);
    discard = true;
    h.click(note->center());
    frame();
    // Makes sure the discard really happened; with one pass the checks below would prove nothing
    // about it.
    EXPECT_EQ(h.passes(), 2);
    ASSERT_FALSE(last.empty());
    // The roll auditions the note it selects.
    const auto chosen = std::find_if(last.begin(), last.end(),
                                     [](const UiAction& a) { return action_as<UiAction::SelectNote>(a) != nullptr; });
    ASSERT_NE(chosen, last.end());
    EXPECT_EQ(std::ranges::count_if(last, [](const UiAction& a) { return action_as<UiAction::SelectNote>(a) != nullptr; }),
              1);
    const auto* select = action_as<UiAction::SelectNote>(*chosen);
    EXPECT_EQ(select->id, rig.session.project().notes[0].id);
}

// Checks the strip's geometry, hit test, highlights and colours on a rectangle 676 points wide.
// That is 52 white keys of 13 points each, the narrowest width at which the C labels are still
// written; a tenth of a point less drops them.
TEST(KeyboardStrip, LayoutHitTestHighlightsAndColours) {
    const Rect inner{Vec2{10.0f, 20.0f}, Vec2{10.0f + 676.0f, 58.0f}};
    const KeyboardLayout layout = keyboard_layout(inner, 60);
    ASSERT_EQ(layout.white.size(), 52u);
    ASSERT_EQ(layout.black.size(), 36u);
    EXPECT_TRUE(layout.c_labels);
    EXPECT_FALSE(keyboard_layout(Rect{inner.min, Vec2{inner.min.x + 675.9f, inner.max.y}}, 60).c_labels);
    ASSERT_TRUE(layout.split_x);
    // C4 is the 24th white key from A0.
    EXPECT_NEAR(*layout.split_x, inner.min.x + 23.0f * 13.0f, 1e-3);
    // The keyboard runs from 21 to 108. A split outside it, even by one key, has no place to be
    // drawn and gives no line.
    EXPECT_FALSE(keyboard_layout(inner, 20).split_x);
    EXPECT_FALSE(keyboard_layout(inner, 109).split_x);
    // A black split key is marked at its own left edge, not at the white
    // keys' boundary under its middle.
    {
        const KeyboardLayout sharp = keyboard_layout(inner, 61);
        const auto key = std::find_if(sharp.black.begin(), sharp.black.end(), [](const KeyRect& k) { return k.pitch == 61; });
        ASSERT_TRUE(sharp.split_x);
        EXPECT_FLOAT_EQ(*sharp.split_x, key->rect.min.x);
    }
    // The shared edge of C#4 and C4 is C#4's; below the black keys, C4.
    const KeyRect& c_sharp = *std::find_if(layout.black.begin(), layout.black.end(), [](const KeyRect& k) { return k.pitch == 61; });
    // Black keys lie over the white ones, so they are asked first, and their left edge counts as
    // inside. The same x near the bottom of the strip is below the black keys and falls through to
    // the white key.
    EXPECT_EQ(keyboard_key_at(layout.black, layout.white, Vec2{c_sharp.rect.min.x, inner.min.y + 5.0f}), 61);
    EXPECT_EQ(keyboard_key_at(layout.black, layout.white, Vec2{c_sharp.rect.min.x, inner.max.y - 2.0f}), 60);
    EXPECT_FALSE(keyboard_key_at(layout.black, layout.white, Vec2{inner.min.x - 1.0f, inner.center().y}));

    // Notes: the one ending at the tick is dark, the one starting there lit;
    // right wins on a shared pitch; a selected note lights wherever it is.
    const std::vector<le::Note> notes{ws_note(0, 1000, 50), ws_note(1000, 2000, 52, le::NoteHand::Left),
                                      ws_note(900, 1100, 55, le::NoteHand::Left), ws_note(950, 1050, 55),
                                      [] { le::Note n = ws_note(5000, 6000, 70, le::NoteHand::Left); n.id = 42; return n; }()};
    const NoteSelection selection{42};
    // Tick 1000 is tested against start <= tick < end. The note on 50 ends there and is dark, the
    // one on 52 starts there and is lit. Pitch 55 has both hands sounding, so both flags are set,
    // and the choice between them is left to the fill colour.
    const std::array<KeyHighlight, 128> lit = key_highlights(notes, &selection, 1000);
    EXPECT_EQ(lit[50], KeyHighlight{});
    EXPECT_EQ(lit[52], (KeyHighlight{false, true, false}));
    EXPECT_TRUE(lit[55].right && lit[55].left);
    // The note on 70 starts at 5000, long after the tick, and is lit for being selected. It keeps
    // its hand's flag, so it still gets a hand's colour.
    EXPECT_EQ(lit[70], (KeyHighlight{false, true, true}));

    const KeyboardColors colors = keyboard_colors(tessix_kit::KitTheme::dark_palette());
    // The hand colours come first, right before left, and an accent request does not change a lit
    // key. On a dark key the last argument mixes in the accent, a quarter on white keys and 45% on
    // black ones.
    EXPECT_EQ(key_fill(colors, lit[55], false, false), colors.right_hand);
    EXPECT_EQ(key_fill(colors, lit[52], false, true), colors.left_hand);
    EXPECT_EQ(key_fill(colors, lit[52], true, true), colors.left_hand);
    EXPECT_EQ(key_fill(colors, KeyHighlight{}, false, true), tessix_kit::mix_color(colors.white_key, colors.accent, 0.25f));
    EXPECT_EQ(key_fill(colors, KeyHighlight{}, true, true), tessix_kit::mix_color(colors.black_key, colors.accent, 0.45f));
    EXPECT_EQ(key_fill(colors, KeyHighlight{}, true, false), tessix_ui::Color32::from_rgb(0x1A, 0x1B, 0x20));
    EXPECT_EQ(keyboard_colors(tessix_kit::KitTheme::light_palette()).left_hand, tessix_ui::Color32::from_rgb(0x0D, 0x94, 0x88));

    // The badges stay inside the strip at its ends.
    const SplitBadges low = split_badges(inner, inner.min.x);
    // A split at the very edge would push its badge out of the strip. The left badge stops 2
    // points inside the left edge, and the right one starts no later than 26 points before the
    // right edge.
    EXPECT_FLOAT_EQ(low.left.min.x, inner.min.x + 2.0f);
    const SplitBadges high = split_badges(inner, inner.max.x);
    EXPECT_FLOAT_EQ(high.right.min.x, inner.max.x - 26.0f);
}

// Clicks exactly on the right edge of F sharp 4, where it borders on the open part of a white key,
// and expects the black key to sound, once and at velocity 92.
TEST(KeyboardStrip, AClickOnABlackKeyEdgeAuditionsIt) {
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {800.0f, 100.0f}});
    WorkspaceRig rig(workspace_project({ws_note(0, 1920, 60)}));
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(Rect{Vec2{0.0f, 0.0f}, Vec2{800.0f, 100.0f}}, tessix_ui::Layout::vertical(),
                                    tessix_ui::Id::from_str("strip"));
            show_keyboard_strip(body, rig.page(), rig.view, rig.actions);
        });
    };
    frame();
    // Has to be the rectangle the strip lays its keys out in, 3 points in from the sides of the
    // 800-point region. If the strip's margins change, the click computed from this copy would
    // land on another key.
    const KeyboardLayout layout = keyboard_layout(Rect{Vec2{3.0f, 3.0f}, Vec2{797.0f, 41.0f}}, 60);
    const KeyRect& f_sharp = *std::find_if(layout.black.begin(), layout.black.end(), [](const KeyRect& k) { return k.pitch == 66; });
    h.click(Vec2{f_sharp.rect.max.x, 10.0f});
    frame();
    ASSERT_EQ(rig.actions.size(), 1u);
    const auto* audition = action_as<UiAction::AuditionNote>(rig.actions[0]);
    ASSERT_NE(audition, nullptr);
    EXPECT_EQ(audition->pitch, 66);
    EXPECT_EQ(audition->velocity, 92);
}

// Covers the waveform's plain functions one after another: wheel and pinch, the press that seeks
// or draws a loop, zoom buttons and badge, loop band, chord strip, and the choice between preview
// and banner.
TEST(WaveformView, WheelLoopDragBadgeAndChordStrip) {
    using tessix_ui::event::Wheel;
    using tessix_ui::event::Zoom;
    // Zoom is a factor, so 1 means none, and several events multiply; pan is a sum in points, so 0
    // means none.
    struct WheelRow {
        const char* name;
        std::vector<tessix_ui::Event> events;
        double zoom;
        double pan;
    };
    const tessix_ui::Modifiers shift = tessix_ui::Modifiers::with_shift();
    const tessix_ui::Modifiers ctrl = tessix_ui::Modifiers::with_ctrl();
    // A line is 50 points here and zooms by 1.18. Thirty lines in one frame count as 12, so a fast
    // wheel can't jump through the whole range. Without modifiers the larger axis decides between
    // panning and zooming; Shift adds both axes into the pan (5 + 20), and Ctrl zooms by the
    // vertical part even if the sideways one is larger.
    for (const WheelRow& row : {
             WheelRow{"30 lines", {Wheel{Vec2{0.0f, 30.0f * 50.0f}, {}}}, std::pow(1.18, 12.0), 0.0},
             WheelRow{"one line out", {Wheel{Vec2{0.0f, -50.0f}, {}}}, 1.0 / 1.18, 0.0},
             WheelRow{"sideways pans", {Wheel{Vec2{40.0f, 10.0f}, {}}}, 1.0, 40.0},
             WheelRow{"shift pans both", {Wheel{Vec2{5.0f, 20.0f}, shift}}, 1.0, 25.0},
             WheelRow{"ctrl zooms sideways too", {Wheel{Vec2{80.0f, 50.0f}, ctrl}}, 1.18, 0.0},
             WheelRow{"pinch", {Zoom{1.5f}, Zoom{2.0f}}, 3.0, 0.0},
         }) {
        SCOPED_TRACE(row.name);
        const WheelInput in = waveform_wheel_events(row.events, 100.0f, 50.0f);
        // The tolerance grows with the expected factor, because 1.18 to the twelfth is about 7.3
        // and rounding errors grow along with it.
        EXPECT_NEAR(in.zoom, row.zoom, 1e-9 * row.zoom);
        EXPECT_NEAR(in.pan, row.pan, 1e-9);
    }

    // A Shift-drag: 0.05 s queues nothing, 0.1 s the loop; releasing ends it
    // with Shift still held.
    std::optional<double> anchor;
    LoopPress press{.pressing = true, .button_down = true, .shift = true, .t = 1.05, .press_time = 1.0};
    EXPECT_FALSE(preview_press_step(press, anchor));
    // The anchor is the time of the press, 1.0, not the time 1.05 the pointer has reached. It is
    // stored although no loop was queued yet, so the drag can grow past the minimum length later.
    EXPECT_EQ(anchor, 1.0);
    press.t = 1.1;
    press.shift = false;  // the drag goes on without Shift
    const std::optional<UiAction> loop = preview_press_step(press, anchor);
    ASSERT_TRUE(loop && action_as<UiAction::SetLoop>(*loop));
    EXPECT_DOUBLE_EQ(action_as<UiAction::SetLoop>(*loop)->start, 1.0);
    EXPECT_DOUBLE_EQ(action_as<UiAction::SetLoop>(*loop)->end, 1.1);
    press.t = 0.5;
    press.shift = true;
    press.button_down = false;
    // The pointer has gone to the left of the anchor, so the two times are swapped and the loop
    // starts at 0.5. The frame of the release still delivers this last loop, and then clears the
    // anchor; held Shift alone must not start a new one.
    const std::optional<UiAction> released = preview_press_step(press, anchor);
    ASSERT_TRUE(released && action_as<UiAction::SetLoop>(*released));
    EXPECT_DOUBLE_EQ(action_as<UiAction::SetLoop>(*released)->start, 0.5);
    EXPECT_FALSE(anchor);
    // A plain press seeks.
    const std::optional<UiAction> seek =
        preview_press_step(LoopPress{.pressing = true, .button_down = true, .shift = false, .t = 2.5, .press_time = std::nullopt}, anchor);
    // With neither Shift nor an anchor, the press is an ordinary seek to the time under the
    // pointer and needs no press time.
    ASSERT_TRUE(seek && action_as<UiAction::Seek>(*seek));
    EXPECT_DOUBLE_EQ(action_as<UiAction::Seek>(*seek)->seconds, 2.5);

    // Zooming out ends at a zoom of 1, where the whole length is visible. Zooming in depends on
    // the second argument alone here: 0.4 is already too narrow, 0.41 still allows a step.
    EXPECT_FALSE(zoom_buttons_enabled(1.0f, 10.0).zoom_out);
    EXPECT_TRUE(zoom_buttons_enabled(1.01f, 10.0).zoom_out);
    EXPECT_FALSE(zoom_buttons_enabled(8.0f, 0.4).zoom_in);
    EXPECT_TRUE(zoom_buttons_enabled(8.0f, 0.41).zoom_in);
    // The badge is placed from the top right corner: 500 - 112 = 388 across and 2 points down. The
    // second rectangle is only 30 points high and gives the same place, so the height plays no
    // part.
    EXPECT_EQ(zoom_badge_rect(Rect{Vec2{0.0f, 10.0f}, Vec2{500.0f, 110.0f}}).min, (Vec2{388.0f, 12.0f}));
    EXPECT_EQ(zoom_badge_rect(Rect{Vec2{0.0f, 10.0f}, Vec2{500.0f, 40.0f}}).min, (Vec2{388.0f, 12.0f}));

    // The loop band: only while the loop is on, over the visible window.
    EXPECT_FALSE(waveform_loop_band(false, 2.0, 4.0, 1.0, 10.0));
    const std::optional<std::pair<float, float>> band = waveform_loop_band(true, 2.0, 4.0, 1.0, 10.0);
    ASSERT_TRUE(band);
    // The band is given in shares of the visible window, which starts at 1 s and is 10 s wide: (2
    // - 1) / 10 = 0.1 and (4 - 1) / 10 = 0.3.
    EXPECT_FLOAT_EQ(band->first, 0.1f);
    EXPECT_FLOAT_EQ(band->second, 0.3f);

    // The later of the first two times wins, so a second value of 3.0 before 5.0 is raised to 5.0.
    // The third time is used when the second is missing.
    EXPECT_DOUBLE_EQ(chord_strip_seek(5.0, 3.0, 6.0), 5.0);
    EXPECT_DOUBLE_EQ(chord_strip_seek(5.0, 5.5, 6.0), 5.5);
    EXPECT_DOUBLE_EQ(chord_strip_seek(5.0, std::nullopt, 6.0), 6.0);
    le::Project project = workspace_project({ws_note(0, 960, 60)}, 3840);
    project.chords = {le::Chord{0, 3840, "Dm", 1.0f}};
    EXPECT_FALSE(chord_strip_editor(project, 100, true));
    // The chord's end is exclusive: at tick 3840 "Dm" is over, and there is no chord to edit.
    EXPECT_FALSE(chord_strip_editor(project, 3840, false));
    ASSERT_TRUE(chord_strip_editor(project, 100, false));
    EXPECT_EQ(chord_strip_editor(project, 100, false)->text, "Dm");

    EXPECT_EQ(wave_job_mode(std::nullopt), WaveJobMode::None);
    // Writing a file leaves the recording untouched, so it counts as no job for the waveform. Of
    // the other two, the analysis flag decides between Analysis and Other.
    EXPECT_EQ(wave_job_mode(JobState{0.5f, le::ProgressStage::Writing, false}), WaveJobMode::None);
    EXPECT_EQ(wave_job_mode(JobState{0.5f, le::ProgressStage::Notes, true}), WaveJobMode::Analysis);
    EXPECT_EQ(wave_job_mode(JobState{0.0f, le::ProgressStage::Opening, false}), WaveJobMode::Other);

    le::Project silent = le::Project::create("s");
    silent.end_tick = 0;
    // An empty project still gets a length above zero, and the window over it is 0.1 s wide, so
    // that turning times into positions has something to divide by.
    EXPECT_DOUBLE_EQ(waveform_total(silent), 0.001);
    sk::PianoRollState state;
    EXPECT_DOUBLE_EQ(sk::TimeViewport::visible_window(state, waveform_total(silent)).width, 0.1);
}

// Measures with real fonts, because the question is which text fits into how many points, and that
// depends on the true widths of the glyphs.
TEST(WaveformView, ChordStripNamesNeverReadAsAnotherChord) {
    // Every strip width from 20 to 200 points, in the real fonts: a name
    // is shown whole (maybe smaller), or as its root and quality with an
    // ellipsis, or not at all; never cut to a name of another chord.
    Harness h(tessix_ui_harness::HarnessOptions{.text = tessix_ui_harness::TextMode::RealFonts});
    const char* names[] = {"Gmaj7", "F#dim/C", "Bbm7b5", "Cadd9", "C#m7/G#"};
    std::map<std::string, std::set<std::string>> shown;
    h.step([&](Ui& ui) {
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const std::string label = name;
            const auto whole = harmony_core::parse_chord_name(label);
            // An ASSERT leaves just this lambda, not the test. The names not reached then have no
            // entry in the map, and the checks after the step report them.
            ASSERT_TRUE(whole);
            for (int width = 20; width <= 200; ++width) {
                SCOPED_TRACE(width);
                // Seven points of the strip's width are not available to the text. An empty result
                // means that nothing is shown, which is allowed; a wrong name is not.
                const auto text = chord_strip_label(ui.painter(), label, static_cast<float>(width) - 7.0f);
                if (!text) continue;
                shown[label].insert(text->text);
                EXPECT_GE(text->size, 9.0f);
                EXPECT_LE(text->size, 12.0f);
                // The chord parser stands in for the reader. Text it accepts must be the complete
                // name, since "F#dim" cut from "F#dim/C" would be read as a chord of its own. Text
                // it rejects must be the part before the slash plus the ellipsis; without a slash,
                // find() gives npos and substr() takes the whole name.
                if (const auto read = harmony_core::parse_chord_name(text->text)) {
                    EXPECT_EQ(read->label, whole->label) << text->text;
                    EXPECT_EQ(text->text, label);
                } else {
                    EXPECT_EQ(text->text, label.substr(0, label.find('/')) + "\u2026");
                }
            }
        }
    });
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(shown[name].contains(name));  // 200 points hold every name
    }
    // A long bass is dropped before a name goes unshown.
    EXPECT_TRUE(shown["C#m7/G#"].contains("C#m7\u2026"));
}

// Draws the waveform with four kinds of job and tells from the labels which of the two is there:
// the banner's Cancel button or the preview's "recording" text. Cancel belongs to the analysis
// alone; the opening job hides the preview without offering it.
TEST(WaveformView, TheBannerReplacesThePreviewWhileAJobRuns) {
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 200.0f}});
    WorkspaceRig rig(workspace_project({ws_note(0, 1920, 60)}));
    std::optional<JobState> job;
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            ctx.set_access_tree_wanted(true);
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("wave"));
            PageModel page = rig.page();
            // Set from the outer variable at each frame, so the rows below change the job without
            // building a new view.
            page.job = job;
            page.loop_start = 0.2;
            page.loop_end = 0.6;
            show_waveform_view(body, page, rig.view, rig.actions);
        });
    };
    const auto has_label = [&](std::string_view label) { return ws_has_label(h, label); };
    const std::string_view cancel = catalog_text(rig.view.language, "action.cancel");
    const std::string_view recording = catalog_text(rig.view.language, "wave.recording");
    struct Row {
        const char* name;
        std::optional<JobState> job;
        bool banner_cancel;
        bool preview;
    };
    for (const Row& row : {Row{"idle", std::nullopt, false, true},
                           Row{"writing", JobState{0.5f, le::ProgressStage::Writing, false}, false, true},
                           Row{"analysis", JobState{0.5f, le::ProgressStage::Notes, true}, true, false},
                           Row{"opening", JobState{0.2f, le::ProgressStage::Opening, false}, false, false}}) {
        SCOPED_TRACE(row.name);
        job = row.job;
        // Puts a half-drawn loop into the view before each row. When the banner takes the
        // preview's place, the anchor must go too, or the drag would continue from an old time
        // once the preview is back.
        rig.view.loop_anchor = 3.0;
        frame();
        frame();
        EXPECT_EQ(has_label(cancel), row.banner_cancel);
        EXPECT_EQ(has_label(recording), row.preview);
        if (!row.preview) {
            EXPECT_FALSE(rig.view.loop_anchor);
        }
    }
    // Switching the loop on draws its band over the idle preview.
    job.reset();
    rig.playback.loop_on_now = false;
    frame();
    frame();
    // The two counts differ in the loop flag alone, since the loop's times of 0.2 and 0.6 s are
    // set in both. More shapes can then only come from the loop being on.
    const std::size_t loop_off_shapes = ws_shape_count(h);
    rig.playback.loop_on_now = true;
    frame();
    frame();
    EXPECT_GT(ws_shape_count(h), loop_off_shapes);
}

// Measures how far the drawn envelope reaches by looking at the mesh vertices. Stretching the
// recording over the whole project would pass for the first project and fail for the second.
TEST(WaveformView, AProjectLongerThanItsRecordingDrawsNothingPastTheRecording) {
    // A 1-second recording, shown in projects of 1 and 2 seconds: the
    // envelope spans the whole preview, then half of it.
    const auto envelope_extent = [](std::uint64_t end_tick) {
        pcm_core::AudioBuffer buffer;
        buffer.sample_rate = 8000;
        buffer.samples.assign(8000, 0.8f);
        le::AudioTracks tracks;
        tracks.set(le::TrackKind::Original, le::build_track_buffer(std::move(buffer)));
        WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}, end_tick));
        // The rig is built without audio, so the session is replaced by one with the same project
        // and the one-second track.
        rig.session = le::Session(rig.session.project(), std::move(tracks));
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 200.0f}});
        for (int i = 0; i < 2; ++i) {
            h.step_ctx([&](const tessix_ui::Context& ctx) {
                apply_product_theme(ctx, rig.view.appearance);
                Ui root = ctx.background_ui();
                Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("wave"));
                show_waveform_view(body, rig.page(), rig.view, rig.actions);
            });
        }
        // Starts turned around, so the first vertex sets both ends. If no mesh is drawn it stays
        // that way, and the ASSERT_LT on the first project reports it.
        std::pair<float, float> extent{1e9f, -1e9f};
        for (const auto& mesh : h.shapes_of<tessix_ui::MeshShape>()) {
            for (const auto& v : mesh.vertices) {
                extent.first = std::min(extent.first, v.pos.x);
                extent.second = std::max(extent.second, v.pos.x);
            }
        }
        return extent;
    };
    const auto whole = envelope_extent(kTicksPerSecond);
    const auto longer = envelope_extent(2 * kTicksPerSecond);
    ASSERT_LT(whole.first, whole.second);
    EXPECT_NEAR(longer.first, whole.first, 1.0f);
    // Twice the length over the same width halves the envelope. The tolerance of 3 points covers
    // the width of a drawn column at the ends.
    EXPECT_NEAR(longer.second - longer.first, (whole.second - whole.first) / 2.0f, 3.0f);
}

// Compares numbers of meshes with a baseline drawn without any rendered track, so meshes that
// belong to the rest of the view cancel out.
TEST(WaveformView, WithoutARecordingTheRenderedScoreIsShown) {
    // A session without audio: the envelope comes from the rendered score
    // track; a rendered click track alone is not shown.
    const auto envelope_meshes = [](std::optional<le::TrackKind> kind) {
        WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}, kTicksPerSecond));
        if (kind) {
            pcm_core::AudioBuffer buffer;
            buffer.sample_rate = 8000;
            buffer.samples.assign(8000, 0.8f);
            rig.playback.rendered.push_back(le::TrackBuffer{*kind, le::build_track_buffer(std::move(buffer))});
        }
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 200.0f}});
        for (int i = 0; i < 2; ++i) {
            h.step_ctx([&](const tessix_ui::Context& ctx) {
                apply_product_theme(ctx, rig.view.appearance);
                Ui root = ctx.background_ui();
                Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("wave"));
                show_waveform_view(body, rig.page(), rig.view, rig.actions);
            });
        }
        return h.shapes_of<tessix_ui::MeshShape>().size();
    };
    const std::size_t none = envelope_meshes(std::nullopt);
    EXPECT_GT(envelope_meshes(le::TrackKind::Score), none);
    EXPECT_EQ(envelope_meshes(le::TrackKind::Click), none);
}

// The card edits a copy of the note in seconds, and inspector_actions compares that copy with the
// stored note to find what to queue. The first half checks this comparison with plain values, the
// second half draws the card and checks when it appears.
TEST(NoteInspector, CopyCommitAndCard) {
    const le::TempoClock clock = le::Project::create("c").clock;
    le::Note note = ws_note(1920, 3840, 60, le::NoteHand::Right, 80);
    note.id = 5;
    note.confidence = 0.87f;
    const InspectorCopy copy = inspector_copy(note, clock);
    EXPECT_DOUBLE_EQ(copy.start_seconds, 1.0);
    EXPECT_DOUBLE_EQ(copy.length_seconds, 1.0);
    // An untouched copy must compare equal after the trip from ticks to seconds and back.
    // Otherwise an open card would queue an edit in each frame.
    EXPECT_TRUE(inspector_actions(copy, note, clock, {}).empty());

    InspectorCopy staff = copy;
    staff.note.hand = le::NoteHand::Left;
    const std::vector<UiAction> moved = inspector_actions(staff, note, clock, {});
    ASSERT_EQ(moved.size(), 1u);
    const le::Note* replaced = replaced_note(moved[0]);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->hand, le::NoteHand::Left);
    EXPECT_EQ(replaced->start, note.start);
    EXPECT_EQ(replaced->end, note.end);
    EXPECT_EQ(replaced->id, 5u);

    InspectorCopy shortest = copy;
    shortest.length_seconds = 1e-6;
    const std::vector<UiAction> cut = inspector_actions(shortest, note, clock, {});
    ASSERT_EQ(cut.size(), 1u);
    // A millionth of a second is about 0.002 ticks and would round to no length at all. The note
    // keeps at least one tick.
    EXPECT_EQ(replaced_note(cut[0])->end, note.start + 1);

    InspectorCopy later = copy;
    later.start_seconds = 2.0;
    const std::vector<UiAction> later_actions = inspector_actions(later, note, clock, {});
    ASSERT_EQ(later_actions.size(), 1u);
    const le::Note* shifted = replaced_note(later_actions[0]);
    // Changing the start moves the note and does not shorten it: 2.0 s is tick 3840, and the
    // length of one second is added again to give 5760.
    EXPECT_EQ(shifted->start, 3840u);
    EXPECT_EQ(shifted->end, 5760u);

    InspectorCopy higher = copy;
    higher.note.pitch = 64;
    const std::vector<UiAction> heard = inspector_actions(higher, note, clock, InspectorButtons{.audition = true});
    // Pressing the audition button while an edit is pending queues both, the sound first. It plays
    // the pitch in the copy, 64, so the user hears what the card shows and not the stored 60.
    ASSERT_EQ(heard.size(), 2u);
    ASSERT_NE(action_as<UiAction::AuditionNote>(heard[0]), nullptr);
    EXPECT_EQ(action_as<UiAction::AuditionNote>(heard[0])->pitch, 64);
    EXPECT_EQ(action_as<UiAction::AuditionNote>(heard[0])->velocity, 80);
    EXPECT_EQ(replaced_note(heard[1])->pitch, 64);
    const std::vector<UiAction> buttons =
        inspector_actions(copy, note, clock, InspectorButtons{.close = true, .remove = true});
    // Closing comes before deleting and is expressed as a selection without a note, so the card is
    // not left pointing at a note that is gone.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_FALSE(action_as<UiAction::SelectNote>(buttons[0])->id);
    EXPECT_EQ(std::get<le::EditCommand::DeleteNote>(action_as<UiAction::Edit>(buttons[1])->command.value).id, 5u);

    // The card: only for exactly one selected note the project has; the
    // confidence row only for a transcribed note.
    le::Project project = workspace_project({ws_note(0, 1920, 60), ws_note(1920, 3840, 62)});
    // Set on the finished project, because the helper that builds it does not take over a
    // confidence. The second note has none and stands for one drawn by hand.
    project.notes[0].confidence = 0.87f;
    WorkspaceRig rig(project);
    const std::uint64_t first = rig.session.project().notes[0].id;
    const std::uint64_t second = rig.session.project().notes[1].id;
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {500.0f, 400.0f}});
    bool shown = false;
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            ctx.set_access_tree_wanted(true);
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("card"));
            shown = note_inspector_panel(body, rig.page(), rig.view, rig.actions);
        });
    };
    const auto has_label = [&](std::string_view label) { return ws_has_label(h, label); };
    const std::string_view audition = catalog_text(rig.view.language, "note.audition");
    // Gives the height at which the audition button lies. Rows above it push it down, so the
    // difference between two cards shows how many rows they have.
    const auto audition_top = [&] {
        for (const auto& n : h.output().access_tree->nodes) {
            if (n.info.label == audition) return n.bounds.min.y;
        }
        return 0.0f;
    };
    std::vector<float> audition_y;
    struct Row {
        const char* name;
        std::vector<std::uint64_t> ids;
        bool shown;
        bool confidence;
    };
    // The "gone" row selects one id the project doesn't have: the page then does name a single
    // selection, and the card itself has to notice that the note is missing.
    for (const Row& row : {Row{"two notes", {first, second}, false, false}, Row{"gone", {999}, false, false},
                           Row{"transcribed", {first}, true, true}, Row{"drawn", {second}, true, false}}) {
        SCOPED_TRACE(row.name);
        rig.selection.clear();
        for (const std::uint64_t id : row.ids) rig.selection.insert(id);
        frame();
        frame();
        EXPECT_EQ(shown, row.shown);
        EXPECT_EQ(has_label(audition), row.shown);
        if (row.shown) audition_y.push_back(audition_top());
        EXPECT_TRUE(rig.actions.empty());
    }
    // The transcribed note's card has one row more: its confidence.
    ASSERT_EQ(audition_y.size(), 2u);
    EXPECT_FLOAT_EQ(audition_y[0] - audition_y[1], 28.0f);
}

// A drag changes the shown value in many frames but must be committed as a single edit when the
// pointer lets go, since each committed edit becomes one undo step.
TEST(NoteInspector, OneDragIsOneEdit) {
    le::Project project = workspace_project({ws_note(0, 1920, 60, le::NoteHand::Right, 80)});
    WorkspaceRig rig(project);
    rig.selection.insert(rig.session.project().notes[0].id);
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {500.0f, 400.0f}});
    const auto frame = [&] {
        // Moves the harness's clock on by a sixtieth of a second for each frame, as on a running
        // window.
        h.advance(1.0 / 60.0);
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, rig.view.appearance);
            Ui root = ctx.background_ui();
            Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("card"));
            (void)note_inspector_panel(body, rig.page(), rig.view, rig.actions);
        });
    };
    // Finds a value by its exact painted text and returns where it stands. This works without the
    // accessibility tree and also tells which number the card shows at the moment.
    const auto painted = [&](std::string_view text) -> std::optional<Vec2> {
        for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
            if (g.galley->text == text) return g.pos;
        }
        return std::nullopt;
    };
    // Picks the ReplaceNote edits out of the gathered actions; other actions the card may queue do
    // not count as commits.
    const auto replacements = [&] {
        std::vector<le::Note> notes;
        for (const UiAction& a : rig.actions) {
            if (const le::Note* n = replaced_note(a)) notes.push_back(*n);
        }
        return notes;
    };
    frame();
    frame();
    const std::optional<Vec2> velocity = painted("80");
    ASSERT_TRUE(velocity.has_value());
    const Vec2 at = *velocity + Vec2{4.0f, 4.0f};
    // Drag the velocity 48 points to the right over a dozen frames, the
    // pointer held all the way: the first 4 points stay within a click's
    // tolerance, the other 44 count at 0.25 a point (11 steps up).
    h.pointer_press(at);
    frame();
    for (int step = 1; step <= 12; ++step) {
        h.pointer_move(at + Vec2{4.0f * static_cast<float>(step), 0.0f});
        frame();
    }
    frame();  // held still
    EXPECT_TRUE(replacements().empty()) << "nothing is committed while the pointer holds the drag";
    EXPECT_TRUE(painted("91").has_value()) << "the card shows the value being dragged";
    h.pointer_release(at + Vec2{48.0f, 0.0f});
    frame();
    frame();
    const std::vector<le::Note> committed = replacements();
    // 44 points at 0.25 are 11 steps, so 80 becomes 91. The pitch is checked too, as the edit
    // replaces the complete note.
    ASSERT_EQ(committed.size(), 1u) << "one drag, one undo step";
    EXPECT_EQ(committed[0].velocity, 91);
    EXPECT_EQ(committed[0].pitch, 60);

    // A drag whose card goes away before the pointer lets go ends there:
    // selecting the note again later shows the note, and commits nothing.
    rig.actions.clear();
    // The rig did not apply the first edit, so the note still has velocity 80 and its number is at
    // the same place for the second drag.
    h.pointer_press(at);
    frame();
    for (int step = 1; step <= 6; ++step) {
        h.pointer_move(at + Vec2{4.0f * static_cast<float>(step), 0.0f});
        frame();
    }
    EXPECT_TRUE(painted("84").has_value()) << "the drag is under way";
    // Copied before the selection is cleared, since it is needed to select the same note again.
    const std::uint64_t id = *rig.selection.first();
    rig.selection.clear();
    frame();
    // The button is released while no card is drawn, so the card never sees this release. It must
    // not mistake its return for the end of the old drag.
    h.pointer_release(at + Vec2{24.0f, 0.0f});
    frame();
    rig.selection.insert(id);
    frame();
    frame();
    EXPECT_TRUE(replacements().empty()) << "the abandoned drag is not committed on a later selection";
    EXPECT_TRUE(painted("80").has_value());
}

// Compares how many shapes are painted for no notes, for the 40 notes that fill the window, and
// for 10,000. The count must depend on the window and not on the length of the project.
TEST(WorkspaceCulling, ALongProjectPaintsOnlyTheNotesOfTheWindow) {
    // 10,000 notes of a quarter second each over 2,500 s, against the same
    // window holding only its own notes.
    const auto paint = [](std::size_t count) {
        std::vector<le::Note> notes;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t start = i * kTicksPerSecond / 4;
            notes.push_back(ws_note(start, start + kTicksPerSecond / 4, static_cast<std::uint8_t>(48 + i % 24)));
        }
        // The length is the same for the three counts, so the zoom of 250 shows the same 2500 /
        // 250 = 10 seconds, and 40 notes of a quarter second fill it exactly.
        WorkspaceRig rig(workspace_project(std::move(notes), 10000 * kTicksPerSecond / 4));
        rig.view.roll_view.zoom = 250.0f;  // a 10 s window
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1000.0f, 500.0f}});
        const auto frame = [&] {
            h.step_ctx([&](const tessix_ui::Context& ctx) {
                apply_product_theme(ctx, rig.view.appearance);
                Ui root = ctx.background_ui();
                Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("cull"));
                std::vector<UiAction> actions;
                show_keyboard_strip(body, rig.page(), rig.view, actions);
                show_piano_roll_page(body, rig.page(), rig.view, actions);
            });
        };
        for (int i = 0; i < 3; ++i) frame();
        return ws_shape_count(h);
    };
    const std::size_t none = paint(0);
    const std::size_t window_only = paint(40);
    const std::size_t long_project = paint(10000);
    EXPECT_GT(window_only, none + 20) << "the window's notes are painted";
    // Allows 16 shapes more than the window's own notes, for instance for neighbours that touch
    // its edge. Painting the rest of the project would exceed this by thousands.
    EXPECT_LE(long_project, window_only + 16) << "window only " << window_only;
}

namespace lorvane {
namespace {

// Each row leaves the weaker sources in place, so it shows which one wins: job, then status, then
// key, then whether there is audio. The rows keep pointers to the projects and the status, which
// therefore have to live as long as the table.
TEST(StatusBar, TheJobBeatsTheStatusWhichBeatsTheScoreText) {
    pcm_core::AudioBuffer buffer;
    buffer.sample_rate = 8000;
    buffer.samples.assign(800, 0.5f);
    le::AudioTracks tracks;
    tracks.set(le::TrackKind::Original, le::build_track_buffer(std::move(buffer)));
    le::Project keyed = workspace_project({ws_note(0, 960, 60)});
    keyed.key = le::TonalKey{3, false, -3};
    le::Project sharp_minor = keyed;
    sharp_minor.key = le::TonalKey{6, true, 3};
    const le::Project plain = workspace_project({});
    const StatusLine saved{StatusLine::Success{"status.saved", "/tmp/s.lvpack"}};
    struct Row {
        const char* name;
        const le::Project* project;
        bool audio;
        std::optional<JobState> job;
        const StatusLine* status;
        std::string primary;
    };
    const Row rows[] = {
        {"a job beats everything", &keyed, true, JobState{0.42f, le::ProgressStage::Notes, true}, &saved,
         "Recognizing keyboard notes \u00B7 42%"},
        {"no percentage at fraction 0", &keyed, false, JobState{0.0f, le::ProgressStage::Opening, false}, nullptr,
         "Opening"},
        {"0.125 rounds to 13%", &plain, false, JobState{0.125f, le::ProgressStage::Writing, false}, nullptr,
         "Writing file \u00B7 13%"},
        {"0.001 shows 0%", &plain, false, JobState{0.001f, le::ProgressStage::Preparing, false}, nullptr,
         "Preparing playback \u00B7 0%"},
        {"a status beats the key", &keyed, false, std::nullopt, &saved, "Saved /tmp/s.lvpack"},
        {"a flat key", &keyed, true, std::nullopt, nullptr, "E\u266D major"},
        {"a sharp minor key", &sharp_minor, false, std::nullopt, nullptr, "F\u266F minor"},
        {"audio without a key", &plain, true, std::nullopt, nullptr, "Audio ready"},
        {"nothing known", &plain, false, std::nullopt, nullptr, "Ready"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WorkspaceRig rig(*row.project);
        if (row.audio) rig.session = le::Session(*row.project, tracks);
        PageModel page = rig.page();
        page.job = row.job;
        page.status = row.status;
        // Fractions are rounded to whole percent with halves going up: 0.125 is 12.5 and shows 13,
        // 0.001 shows 0. At exactly 0 the percentage is left out, which differs from a small
        // fraction that rounds to 0.
        EXPECT_EQ(status_bar_texts(page, rig.view).primary, row.primary);
    }

    // A play waiting for the render shows how far the render has come.
    const std::pair<std::optional<float>, const char*> waits[] = {
        {std::nullopt, "Preparing playback"}, {0.0f, "Preparing playback"}, {0.375f, "Preparing playback \u00B7 38%"}};
    // The render's share follows the same rule as a job's: unknown and 0 show no number, and 0.375
    // is 37.5 and shows 38.
    for (const auto& [share, primary] : waits) {
        SCOPED_TRACE(primary);
        WorkspaceRig waiting(plain);
        waiting.playback.preparing_now = true;
        waiting.playback.preparing_share_now = share;
        EXPECT_EQ(status_bar_texts(waiting.page(), waiting.view).primary, primary);
    }

    // The secondary line: grid, rate and staff zoom, in English and German.
    WorkspaceRig rig(plain);
    EXPECT_EQ(status_bar_texts(rig.page(), rig.view).secondary, "1/16 \u00B7 1.00\u00D7 \u00B7 100%");
    rig.view.language = tessix_kit::UiLanguage::De;
    // German writes a decimal comma and puts a no-break space before the percent sign, so the
    // number and its sign stay on one line.
    EXPECT_EQ(status_bar_texts(rig.page(), rig.view).secondary, "1/16 \u00B7 1,00\u00D7 \u00B7 100\u00A0%");
    rig.view.language = tessix_kit::UiLanguage::En;
    rig.playback.mix_now.rate = 0.65;
    // The staff zoom is counted in thousandths. 1259 is 125.9 percent and is cut to 125, not
    // rounded to 126.
    rig.view.staff_zoom = 1259;
    le::Project triplets = plain;
    triplets.grid = le::GridResolution::Triplet;
    rig.session = le::Session(triplets, {});
    EXPECT_EQ(status_bar_texts(rig.page(), rig.view).secondary, "1/16T \u00B7 0.65\u00D7 \u00B7 125%");

    // Drawn as the window's bottom strip.
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 300.0f}});
    for (int i = 0; i < 2; ++i) {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, rig.view.appearance);
            draw_status_bar(ctx, rig.page(), rig.view);
        });
    }
    bool shown = false;
    for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
        // The text has to lie in the bottom 29 points of the 300-point window. "Ready" somewhere
        // else would not count.
        shown = shown || (g.galley->text == "Ready" && g.pos.y > 300.0f - 29.0f);
    }
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace lorvane

namespace lorvane {
namespace {

// Draws `content` on a 1400 x 400 window twice (the second pass sees the
// first one's layout) with the accessibility tree on.
void draw_views(Harness& h, const WorkspaceViewState& view, const std::function<void(Ui&)>& content) {
    // One call is one step of the harness. Tests call it twice before they read bounds, and once
    // more after a click so that the view sees it.
    h.step_ctx([&](const tessix_ui::Context& ctx) {
        ctx.set_access_tree_wanted(true);
        apply_product_theme(ctx, view.appearance);
        Ui root = ctx.background_ui();
        Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("views"));
        content(body);
    });
}

// The toolbar row in a region `width` points wide at the window's top left.
void draw_toolbar_row(Harness& h, WorkspaceRig& rig, float width, const PageModel& page) {
    // Takes the page as an argument instead of asking the rig, so a test can put a job or loop
    // times into it first. The view and the actions still go to the rig.
    draw_views(h, rig.view, [&](Ui& body) {
        Ui region = body.child_ui(Rect::from_min_size(Vec2{0.0f, 0.0f}, Vec2{width, kToolbarRowHeight}),
                                  tessix_ui::Layout::horizontal(), tessix_ui::Id::from_str("row"));
        transport_toolbar_row(region, page, rig.view, rig.actions);
    });
}

// The mixer panel in a 416 x 260 region at the window's top left.
void draw_mixer_panel(Harness& h, WorkspaceRig& rig) {
    draw_views(h, rig.view, [&](Ui& body) {
        Ui region = body.child_ui(Rect::from_min_size(Vec2{0.0f, 0.0f}, Vec2{416.0f, 260.0f}),
                                  tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("mixer"));
        mixer_panel(region, rig.page(), rig.view.language, rig.actions);
    });
}

// Gives the first node with exactly this label, or null. The pointer goes into the harness's
// present output, so bounds must be used or copied before the next frame is drawn.
const tessix_ui::AccessNode* access_node(const Harness& h, std::string_view label) {
    if (!h.output().access_tree) return nullptr;
    for (const auto& n : h.output().access_tree->nodes) {
        if (n.info.label == label) return &n;
    }
    return nullptr;
}

// Compares complete texts, so "00:00.0" does not match the longer "00:00.0 / 00:16.0". The compact
// and the full clock can be told apart that way.
bool drawn_text(const Harness& h, std::string_view text) {
    for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
        if (g.galley->text == text) return true;
    }
    return false;
}

// A constant signal of one second is enough for tests that ask whether a track exists and not how
// it sounds.
le::AudioTracks one_second_tracks(std::initializer_list<le::TrackKind> kinds) {
    le::AudioTracks tracks;
    for (const le::TrackKind kind : kinds) {
        pcm_core::AudioBuffer buffer;
        buffer.sample_rate = 8000;
        buffer.samples.assign(8000, 0.5f);
        tracks.set(kind, le::build_track_buffer(std::move(buffer)));
    }
    return tracks;
}

}  // namespace

// Checks the width at which the row turns compact, to the point on both sides, and then which
// buttons are usable for an empty session and for one with a recording but no notes.
TEST(TransportToolbar, CompactBelow1160AndButtonsFollowTheContent) {
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    std::string text;
    for (const auto& [width, compact] : {std::pair{1159.0f, true}, std::pair{1160.0f, false}}) {
        SCOPED_TRACE(width);
        // A new harness for each width, so no layout or state from the wider or narrower row is
        // carried over.
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 400.0f}});
        for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, width, rig.page());
        EXPECT_EQ(drawn_text(h, "Bar 01"), !compact);
        EXPECT_EQ(drawn_text(h, "00:00.0 / 00:16.0"), !compact);
        EXPECT_EQ(drawn_text(h, "00:00.0"), compact);
        // The transcription label follows the compact flag too (notes, no audio: always "run").
        EXPECT_NE(access_node(h, catalog_text(rig.view.language, "analysis.run")), nullptr);
    }

    // Empty: every transport button greyed, Play drawn Secondary; an opened
    // recording turns Play Primary.
    const auto play_state = [&](const le::Session& session) {
        rig.session = session;
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 400.0f}});
        for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, rig.page());
        std::vector<bool> enabled;
        for (const char* key : {"transport.play", "transport.stop", "transport.jump", "transport.loop"}) {
            const tessix_ui::AccessNode* node = access_node(h, catalog_text(rig.view.language, key));
            // An EXPECT and not an ASSERT, since ASSERT returns without a value and this lambda
            // returns one. That is why the following lines check the node for null themselves.
            EXPECT_NE(node, nullptr) << key;
            enabled.push_back(node != nullptr && node->info.enabled);
        }
        const tessix_ui::AccessNode* play = access_node(h, catalog_text(rig.view.language, "transport.play"));
        const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(h.ctx());
        const tessix_ui::Color32 primary = tessix_kit::tone_colors(theme, tessix_kit::ButtonTone::Primary, false).fill;
        bool primary_fill = false;
        for (const auto& r : h.shapes_of<tessix_ui::RectShape>()) {
            // The button's colour is not in the accessibility tree, so its background is searched
            // among the rectangles: it touches Play, has the Primary fill and is at least 84
            // points wide, which excludes small marks in the same colour.
            primary_fill = primary_fill || (play != nullptr && r.rect.intersects(play->bounds) && r.fill == primary &&
                                            r.rect.width() >= 84.0f - 0.5f);
        }
        return std::pair{enabled, primary_fill};
    };
    const auto [empty_enabled, empty_primary] = play_state(le::Session(workspace_project({}), {}));
    EXPECT_EQ(empty_enabled, (std::vector<bool>{false, false, false, false}));
    EXPECT_FALSE(empty_primary);
    const auto [audio_enabled, audio_primary] =
        play_state(le::Session(workspace_project({}), one_second_tracks({le::TrackKind::Original})));
    // A recording alone is enough for the transport; notes are not needed. The same four buttons
    // are off in the empty session.
    EXPECT_EQ(audio_enabled, (std::vector<bool>{true, true, true, true}));
    EXPECT_TRUE(audio_primary);
}

// Clicks each button in a fresh window and expects exactly one action. Play and Pause are the same
// place with a different label, so the row's playing flag has to fit the label that is looked up.
TEST(TransportToolbar, ButtonsQueueTheirActions) {
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    struct Row {
        const char* name;
        const char* key;
        bool loop_on;
        bool playing;
        UiAction expected;
    };
    const Row rows[] = {
        {"play", "transport.play", false, false, UiAction{UiAction::Play{}}},
        {"pause", "transport.pause", false, true, UiAction{UiAction::Pause{}}},
        {"stop", "transport.stop", false, false, UiAction{UiAction::Stop{}}},
        {"jump with the loop on", "transport.jump", true, false, UiAction{UiAction::Seek{2.0}}},
        {"jump with the loop off", "transport.jump", false, false, UiAction{UiAction::Seek{0.0}}},
        {"loop", "transport.loop", false, false, UiAction{UiAction::ToggleLoop{}}},
        {"click", "transport.click", false, false, UiAction{UiAction::ToggleClick{}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rig.actions.clear();
        rig.playback.loop_on_now = row.loop_on;
        rig.playback.playing_now = row.playing;
        PageModel page = rig.page();
        // The loop's start is set in both jump rows. With the loop on the jump goes to 2.0, with
        // it off to 0.0, so the second row shows that the times alone do not count.
        page.loop_start = 2.0;
        page.loop_end = 5.0;
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 400.0f}});
        for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, page);
        const tessix_ui::AccessNode* node = access_node(h, catalog_text(rig.view.language, row.key));
        ASSERT_NE(node, nullptr);
        h.click(node->bounds.center());
        draw_toolbar_row(h, rig, 1300.0f, page);
        ASSERT_EQ(rig.actions.size(), 1u);
        // Compares the kind of action by its index in the variant; the target of a seek is
        // compared separately below.
        EXPECT_EQ(rig.actions[0].value.index(), row.expected.value.index());
        if (const auto* seek = action_as<UiAction::Seek>(rig.actions[0])) {
            EXPECT_EQ(seek->seconds, std::get<UiAction::Seek>(row.expected.value).seconds);
        }
    }
}

// A rate that is not in the list, such as 0.9, selects entry 4, the one labelled 1.00. The
// playback keeps its rate of 0.9; the field merely shows the entry.
TEST(TransportToolbar, SpeedSelectShowsOneForOtherRatesAndSetsTheChoice) {
    EXPECT_EQ(speed_option_label(0.65), "0.65\u00D7");
    EXPECT_EQ(speed_option_index(0.9), 4u);
    EXPECT_EQ(speed_option_index(1.15), 5u);
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    rig.playback.mix_now.rate = 0.9;
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 600.0f}});
    for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, rig.page());
    const tessix_ui::AccessNode* field = access_node(h, "1.00\u00D7");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->info.role, tessix_ui::AccessRole::ComboBox);
    h.click(field->bounds.center());
    // The click opens the list in the first frame, and the second has its options laid out, so
    // they can be found and clicked.
    for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, rig.page());
    EXPECT_TRUE(rig.actions.empty());  // opening the list changes nothing
    const tessix_ui::AccessNode* option = nullptr;
    for (const auto& n : h.output().access_tree->nodes) {
        // The closed field may carry the same text as an option, so the combo box itself is left
        // out by its role.
        if (n.info.label == "0.85\u00D7" && n.info.role != tessix_ui::AccessRole::ComboBox) option = &n;
    }
    ASSERT_NE(option, nullptr);
    h.click(option->bounds.center());
    draw_toolbar_row(h, rig, 1300.0f, rig.page());
    ASSERT_EQ(rig.actions.size(), 1u);
    const auto* speed = action_as<UiAction::SetSpeed>(rig.actions[0]);
    ASSERT_NE(speed, nullptr);
    EXPECT_EQ(speed->rate, 0.85);
}

// Checks the clock's numbers and texts from a position, then a score that starts late, a change of
// meter, and the click that opens the tempo editor.
TEST(ClockReadout, TextsAtThePlayhead) {
    // 104 BPM in 4/4 at 960 ticks a quarter: a bar is 2400/104 s.
    le::Project p = workspace_project({ws_note(0, 960, 60)}, 40 * 3840);
    p.clock = le::TempoClock::single_tempo(4, 4, 104.0f);
    const le::Session session(p, {});
    const double bar_seconds = 4.0 * 60.0 / 104.0;
    const ClockPosition fifth = clock_position(session, 4.5 * bar_seconds);
    // The playhead is four and a half bars in. Bars are counted from 1, so this is the fifth.
    EXPECT_EQ(fifth.bar, 5u);
    const ClockReadoutTexts full = clock_readout_texts(false, fifth, 83.47, 3725.0, tessix_kit::UiLanguage::En);
    EXPECT_EQ(full.bar, "Bar 05");
    EXPECT_EQ(full.tempo, "104 BPM \u00B7 4/4");
    // Tenths are cut, not rounded: 83.47 s reads 23.4 and so doesn't run ahead of the playhead.
    // Minutes go on past 60, and 3725 s is 62:05.
    EXPECT_EQ(full.time, "01:23.4 / 62:05.0");
    ClockPosition slow = fifth;
    slow.bpm = 97.5f;
    const ClockReadoutTexts compact = clock_readout_texts(true, slow, 83.47, 3725.0, tessix_kit::UiLanguage::En);
    EXPECT_EQ(compact.bar, "");
    // The compact row drops the bar, the meter and the total time. A tempo shows its decimal when
    // it has one, 97.5, and otherwise none, 104.
    EXPECT_EQ(compact.tempo, "97.5 BPM");
    EXPECT_EQ(compact.time, "01:23.4");

    // A score whose measures start after the playhead still reads Bar 01.
    le::Project late = workspace_project({ws_note(7680, 8640, 60)}, 16 * 3840);
    // Moves the start of the score to tick 7680, so the playhead at 0 lies before the first
    // measure. There is no measure to find, and the position has to fall back to the first bar.
    late.score_origin = 7680;
    const le::Session late_session(late, {});
    ASSERT_FALSE(late_session.notation().timeline.empty());
    ASSERT_GT(late_session.notation().timeline.front().start_tick, 0u);
    EXPECT_EQ(clock_position(late_session, 0.0).bar, 1u);

    // A meter change is read at the tick: 3/4 from bar 3.
    le::ClockData data = p.clock.to_clock_data();
    data.meters.push_back(le::Meter{.tick = 2 * 3840, .beats = 3, .unit = 4});
    // A clock is not changed in place: its data is taken out, extended and checked again by
    // from_clock_data, whose result may be empty. The meters given here are expected to be valid.
    p.clock = *le::TempoClock::from_clock_data(data);
    const le::Session changed(p, {});
    EXPECT_EQ(clock_position(changed, 0.5 * bar_seconds).beats, 4);
    const ClockPosition third = clock_position(changed, 2.1 * bar_seconds);
    EXPECT_EQ(third.beats, 3);
    EXPECT_EQ(third.bar, 3u);

    // A click on the tempo opens the editor at the current values.
    WorkspaceRig rig(p);
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 400.0f}});
    for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, rig.page());
    const tessix_ui::AccessNode* tempo = access_node(h, "104 BPM \u00B7 4/4");
    ASSERT_NE(tempo, nullptr);
    h.click(tempo->bounds.center());
    draw_toolbar_row(h, rig, 1300.0f, rig.page());
    // The click changes the view state and queues no edit. The rig's playhead is at 0, before the
    // change to 3/4, so the editor opens with 4/4.
    EXPECT_EQ(rig.view.clock_editor, (ClockEditorRequest{.bpm = 104.0f, .beats = 4, .unit = 4}));
}

// While a job runs, what would change the notes or start another analysis is greyed; separation
// and grid are settings and stay usable. The later parts check which label and which action the
// transcription button has without notes, on a compact row and without a recording.
TEST(AnalysisToolbar, AJobGreysQuantizeAndTranscribeOnly) {
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    rig.session = le::Session(rig.session.project(), one_second_tracks({le::TrackKind::Original}));
    const std::string_view quantize = catalog_text(rig.view.language, "analysis.quantize");
    const std::string_view retry = catalog_text(rig.view.language, "analysis.retry");
    const std::string_view separate = catalog_text(rig.view.language, "analysis.separate");
    for (const bool job : {false, true}) {
        SCOPED_TRACE(job);
        rig.actions.clear();
        // Set again for each round, because the click on the toggle further down leaves it at Off.
        rig.view.separation = SeparationMode::On;
        PageModel page = rig.page();
        // A job that is not an analysis: any running job greys the two buttons, not just a
        // transcription.
        if (job) page.job = JobState{.fraction = 0.3f, .analysis = false};
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 600.0f}});
        for (int i = 0; i < 2; ++i) draw_toolbar_row(h, rig, 1300.0f, page);
        for (const std::string_view label : {quantize, retry}) {
            const tessix_ui::AccessNode* node = access_node(h, label);
            ASSERT_NE(node, nullptr) << label;
            EXPECT_EQ(node->info.enabled, !job) << label;
            h.click(node->bounds.center());
            draw_toolbar_row(h, rig, 1300.0f, page);
        }
        // The clicks on the greyed buttons must leave the list empty. Without a job there are two
        // actions in the order of the clicks, Quantize's edit first.
        ASSERT_EQ(rig.actions.size(), job ? 0u : 2u);
        if (!job) {
            EXPECT_NE(action_as<UiAction::Edit>(rig.actions[0]), nullptr);
            const auto* load = action_as<UiAction::Load>(rig.actions[1]);
            ASSERT_NE(load, nullptr);
            EXPECT_TRUE(std::holds_alternative<PendingAction::Analyse>(load->action.value));
        }
        // Separation and the grid still work.
        const tessix_ui::AccessNode* toggle = access_node(h, separate);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->info.enabled);
        h.click(toggle->bounds.center());
        draw_toolbar_row(h, rig, 1300.0f, page);
        // The choice is written to the view at once and waits there until the next transcription
        // reads it.
        EXPECT_EQ(rig.view.separation, SeparationMode::Off);
        const tessix_ui::AccessNode* grid = access_node(h, "1/16");
        ASSERT_NE(grid, nullptr);
        EXPECT_TRUE(grid->info.enabled);
    }

    // Without notes Quantize is greyed even with audio; on a compact row the
    // re-analysis reads "Transcribe".
    WorkspaceRig audio_only(workspace_project({}));
    audio_only.session = le::Session(audio_only.session.project(), one_second_tracks({le::TrackKind::Original}));
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 600.0f}});
    for (int i = 0; i < 2; ++i) draw_toolbar_row(h, audio_only, 1300.0f, audio_only.page());
    ASSERT_NE(access_node(h, quantize), nullptr);
    EXPECT_FALSE(access_node(h, quantize)->info.enabled);
    Harness compact(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 600.0f}});
    for (int i = 0; i < 2; ++i) draw_toolbar_row(compact, rig, 1100.0f, rig.page());
    // The rig has both a recording and notes, for which the wide row shows the retry label. At
    // 1100 points, below the limit of 1160, the shorter label takes its place.
    EXPECT_EQ(access_node(compact, retry), nullptr);
    EXPECT_NE(access_node(compact, catalog_text(rig.view.language, "analysis.run")), nullptr);

    // Without a recording, Transcribe opens one with the chosen separation.
    WorkspaceRig empty(workspace_project({}));
    for (const auto& [mode, kind] : {std::pair{SeparationMode::On, OpenKind::SongAudio},
                                     std::pair{SeparationMode::Off, OpenKind::KeyboardStem}}) {
        empty.actions.clear();
        empty.view.separation = mode;
        Harness e(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 600.0f}});
        for (int i = 0; i < 2; ++i) draw_toolbar_row(e, empty, 1300.0f, empty.page());
        const tessix_ui::AccessNode* run = access_node(e, catalog_text(empty.view.language, "analysis.run"));
        ASSERT_NE(run, nullptr);
        e.click(run->bounds.center());
        draw_toolbar_row(e, empty, 1300.0f, empty.page());
        ASSERT_EQ(empty.actions.size(), 1u);
        const auto* open = action_as<UiAction::Open>(empty.actions[0]);
        ASSERT_NE(open, nullptr);
        // With separation on, the file is opened as a song out of which the piano still has to be
        // taken; with it off, as a recording of the keyboard alone.
        EXPECT_EQ(open->kind, kind);
    }
}

// Five strips with four gaps of 4 points share the width: (416 - 16) / 5 = 80. At 250 points the
// same sum gives 46.8, so the minimum of 56 applies. After that come the choice of channel, the
// presets, the meters and the drawn panel.
TEST(MixerPanel, StripsPresetsAndMeters) {
    EXPECT_FLOAT_EQ(mixer_strip_width(416.0f), 80.0f);
    EXPECT_FLOAT_EQ(mixer_strip_width(250.0f), 56.0f);

    // Recording only, then separated: the first strip is the stem's.
    EXPECT_EQ(mixer_strip_channels(mixer_content(le::Session(workspace_project({}),
                                                             one_second_tracks({le::TrackKind::Original}))))[0],
              0);
    const le::Session separated(workspace_project({ws_note(0, 960, 60)}),
                                one_second_tracks({le::TrackKind::Original, le::TrackKind::Keyboard,
                                                   le::TrackKind::Backing}));
    const MixerContent content = mixer_content(separated);
    // The first strip stands for channel 0, the recording, until a separated keyboard stem exists;
    // then it is channel 1.
    EXPECT_EQ(mixer_strip_channels(content)[0], 1);

    // Presets: each one applied is selected.
    for (const std::uint8_t preset : kListenPresetOrder) {
        SCOPED_TRACE(int(preset));
        le::MixerSettings mix = le::MixerSettings::defaults();
        // Works in both directions: the preset is applied to fresh settings, and the segment is
        // then found from the mutes and solo alone. Nothing stores which preset was chosen, so two
        // presets with equal settings could not be told apart.
        mix.apply_preset(static_cast<le::ListenPreset>(preset), content.stems());
        const std::optional<std::size_t> segment = selected_preset_segment(mix, content);
        ASSERT_TRUE(segment.has_value());
        EXPECT_EQ(kListenPresetOrder[*segment], preset);
    }
    // A manual mute or solo selects none.
    le::MixerSettings score_only = le::MixerSettings::defaults();
    score_only.muted[3] = true;
    EXPECT_FALSE(selected_preset_segment(score_only, content).has_value());
    le::MixerSettings soloed = le::MixerSettings::defaults();
    soloed.solo = 3;
    EXPECT_FALSE(selected_preset_segment(soloed, content).has_value());
    // Without any content no segment is lit, even though the default settings would match a preset
    // for a session that has something to play.
    EXPECT_FALSE(selected_preset_segment(le::MixerSettings::defaults(), MixerContent{}).has_value());

    // Drawn: the demo-like session without a stem.
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    rig.session = le::Session(rig.session.project(), one_second_tracks({le::TrackKind::Original}));
    rig.playback.mix_now.muted[0] = true;
    rig.playback.mix_now.muted[3] = false;  // the score alone: preset 4
    pcm_core::AudioBuffer loud;
    loud.sample_rate = 8000;
    loud.samples.assign(8000, 0.64f);
    rig.playback.rendered.push_back(le::TrackBuffer{le::TrackKind::Score, le::build_track_buffer(std::move(loud))});
    rig.playback.playhead_now = 0.5;
    EXPECT_EQ(channel_meter_level(rig.page(), 3), 0.0f);  // stopped
    rig.playback.playing_now = true;
    // The meter shows the square root of the level: samples of 0.64 give 0.8, which makes quiet
    // passages easier to see. It reads the rendered track at the playhead, here in the middle of
    // the one second, and is 0 while stopped.
    EXPECT_NEAR(channel_meter_level(rig.page(), 3), 0.8f, 1e-4);
    EXPECT_EQ(channel_meter_level(rig.page(), 0), 0.0f);  // no rendered recording
    rig.playback.playing_now = false;

    const auto draw_mixer = [&](Harness& h) { draw_mixer_panel(h, rig); };
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 400.0f}});
    for (int i = 0; i < 2; ++i) draw_mixer(h);
    // Looks the node up anew at each call, so it reads the tree of the last drawn frame and not a
    // pointer from before it.
    const auto segment = [&](const char* key) { return access_node(h, catalog_text(rig.view.language, key)); };
    ASSERT_NE(segment("mixer.score"), nullptr);
    EXPECT_EQ(segment("mixer.score")->info.selected, std::optional<bool>(true));
    ASSERT_NE(segment("mixer.isolated"), nullptr);
    EXPECT_FALSE(segment("mixer.isolated")->info.enabled);
    // Preset 1 without a stem does nothing; a manual mute selects nothing.
    h.click(segment("mixer.isolated")->bounds.center());
    draw_mixer(h);
    EXPECT_TRUE(rig.actions.empty());
    rig.playback.mix_now.muted[3] = true;
    for (int i = 0; i < 2; ++i) draw_mixer(h);
    for (const char* key : {"mixer.original", "mixer.preset_backing", "mixer.backing_keys", "mixer.isolated",
                            "mixer.score"}) {
        SCOPED_TRACE(key);
        ASSERT_NE(segment(key), nullptr);
        // Accepts both "not selected" and "no selection state", so the check does not depend on
        // how the control reports a segment that is off.
        EXPECT_NE(segment(key)->info.selected, std::optional<bool>(true));
    }
    // Choosing Original queues its preset.
    h.click(segment("mixer.original")->bounds.center());
    draw_mixer(h);
    ASSERT_EQ(rig.actions.size(), 1u);
    ASSERT_NE(action_as<UiAction::ApplyListenPreset>(rig.actions[0]), nullptr);
    EXPECT_EQ(action_as<UiAction::ApplyListenPreset>(rig.actions[0])->preset, 0);
}

// Clicks the solo and mute chips by their place in the accessibility tree and checks that a strip
// without content ignores them. The master's fader is the one control that must work in an empty
// session.
TEST(MixerPanel, StripButtonsAndTheEmptySession) {
    WorkspaceRig rig(workspace_project({ws_note(0, 960, 60)}));
    rig.session = le::Session(rig.session.project(), one_second_tracks({le::TrackKind::Original}));
    const auto chips = [&](Harness& h) {
        std::vector<const tessix_ui::AccessNode*> found;
        for (const auto& n : h.output().access_tree->nodes) {
            // The chips may be labelled with the full word or with the single letter, so both are
            // accepted. They come out in tree order, which gives the indexes used below.
            if (n.info.label == catalog_text(rig.view.language, "mixer.mute") ||
                n.info.label == catalog_text(rig.view.language, "mixer.solo") || n.info.label == "M" ||
                n.info.label == "S") {
                found.push_back(&n);
            }
        }
        return found;
    };
    const auto draw_mixer = [&](Harness& h) { draw_mixer_panel(h, rig); };
    // The Original strip's solo and mute chips, then the click strip's mute.
    {
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 400.0f}});
        for (int i = 0; i < 2; ++i) draw_mixer(h);
        const std::vector<const tessix_ui::AccessNode*> found = chips(h);
        // Original, backing, score: solo and mute each; click: mute.
        ASSERT_EQ(found.size(), 7u);
        // Copied before the first click: drawing the next frame replaces the tree the found nodes
        // point into, while the strips themselves stay in place.
        const std::vector<Vec2> centres = [&] {
            std::vector<Vec2> c;
            for (const auto* n : found) c.push_back(n->bounds.center());
            return c;
        }();
        const std::pair<std::size_t, UiAction> clicks[] = {
            {0, UiAction{UiAction::ToggleSolo{0}}},
            {1, UiAction{UiAction::ToggleMute{0}}},
            {6, UiAction{UiAction::ToggleClick{}}},
        };
        for (const auto& [index, expected] : clicks) {
            SCOPED_TRACE(index);
            rig.actions.clear();
            h.click(centres[index]);
            draw_mixer(h);
            ASSERT_EQ(rig.actions.size(), 1u);
            // The last chip belongs to the click track, and its mute toggles the click instead of
            // muting a channel. The kinds therefore have to differ between the rows and not just
            // the channel numbers.
            EXPECT_EQ(rig.actions[0].value.index(), expected.value.index());
            if (const auto* mute = action_as<UiAction::ToggleMute>(rig.actions[0])) {
                EXPECT_EQ(mute->channel, 0);
            }
            if (const auto* solo = action_as<UiAction::ToggleSolo>(rig.actions[0])) {
                EXPECT_EQ(solo->channel, 0);
            }
        }
        // The backing strip has no content here: its chips do nothing.
        rig.actions.clear();
        h.click(centres[2]);
        draw_mixer(h);
        EXPECT_TRUE(rig.actions.empty());
    }
    // An empty session: every channel strip inert, the master still moves.
    rig.session = le::Session(workspace_project({}), {});
    rig.actions.clear();
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {900.0f, 400.0f}});
    for (int i = 0; i < 2; ++i) draw_mixer(h);
    std::vector<Vec2> inert;
    for (const auto* n : chips(h)) inert.push_back(n->bounds.center());
    // The strips stay visible without content and are merely inert, so the panel keeps its layout.
    EXPECT_EQ(inert.size(), 7u);
    for (const Vec2 at : inert) {
        h.click(at);
        draw_mixer(h);
    }
    EXPECT_TRUE(rig.actions.empty());
    // A click low on the master's fader (the fifth strip) lowers the gain.
    const float strip = mixer_strip_width(416.0f);
    // The fifth strip begins after four strips and gaps, at 4 x 84 = 336, and 20 points further in
    // is x = 356. At y = 236 of 260 the pointer is near the bottom of the fader, so the gain must
    // come out below the 1.0 it started with.
    h.click(Vec2{4.0f * (strip + 4.0f) + 20.0f, 236.0f});
    draw_mixer(h);
    ASSERT_EQ(rig.actions.size(), 1u);
    const auto* master = action_as<UiAction::SetMasterGain>(rig.actions[0]);
    ASSERT_NE(master, nullptr);
    EXPECT_LT(master->gain, 1.0f);
}

// Uses the real app object with a recording playback, because the choice has to travel from the
// select through the app's frame to the playback, which a rig with a bare view does not show.
TEST(InstrumentSelect, ChoosingAnInstrumentRerendersTheScore) {
    // The whole window's page: the select sits in the toolbar row.
    Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1400.0f, 900.0f}});
    AppServices services;
    // Kept as a shared pointer, since the services are moved into the app; the test can still read
    // the recorded calls through its own copy.
    auto playback = std::make_shared<PlaybackRecorder>();
    services.playback = playback;
    services.language_variable = "en";
    services.slots.workspace_panel = [](const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                                        std::vector<UiAction>& actions) {
        show_workspace_panel(ctx, page, view, actions);
    };
    h.ctx().set_access_tree_wanted(true);
    DesktopApp app(h.ctx(), &h.storage(), std::nullopt, std::move(services));
    app.run_pending_action(h.ctx(), PendingAction{PendingAction::Demo{}});
    app.view().show_start = false;
    const auto frame = [&] { h.step_ctx([&](const tessix_ui::Context& ctx) { app.frame(ctx); }); };
    for (int i = 0; i < 3; ++i) frame();
    const tessix_ui::AccessNode* field = access_node(h, catalog_text(app.view().language, "audio.acoustic"));
    ASSERT_NE(field, nullptr);
    EXPECT_LT(field->bounds.max.y, 60.0f);  // in the toolbar
    h.click(field->bounds.center());
    for (int i = 0; i < 2; ++i) frame();
    const tessix_ui::AccessNode* electric = access_node(h, catalog_text(app.view().language, "audio.electric"));
    ASSERT_NE(electric, nullptr);
    // Loading the demo may already have made calls, so just those after this count are taken as an
    // answer to the choice.
    const std::size_t before = playback->calls.size();
    h.click(electric->bounds.center());
    frame();
    EXPECT_EQ(app.instrument(), 1);
    ASSERT_GT(playback->calls.size(), before);
    EXPECT_EQ(playback->calls.back().kind, PlaybackRecorder::CallKind::Rerender);
    EXPECT_EQ(playback->calls.back().instrument, 1);
}

}  // namespace lorvane

// Draws two notes on the same staff position and compares the painted heads. Equal ends make one
// chord; a longer C sharp needs a second voice, which is laid out in another way, and in A major
// the sharp comes from the key signature.
TEST(ScorePage, UnisonHeadsStandApartOnTheStaff) {
    // C4 and C sharp 4 sounding together share a staff position: drawn on
    // the score page, their heads stand side by side (one across the stem,
    // or each voice to its side), never on top of each other.
    struct Case {
        const char* name;
        std::uint64_t sharp_end;
        std::optional<le::TonalKey> key;
    };
    for (const Case& c : {Case{"one chord", 960, std::nullopt}, Case{"one chord in A major", 960, le::TonalKey{9, false, 3}},
                          Case{"two voices (the sharp held longer)", 1920, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        le::Project project = workspace_project({ws_note(0, c.sharp_end, 61), ws_note(0, 960, 60)}, 4 * 960);
        project.key = c.key;
        WorkspaceRig rig(project);
        Harness h(tessix_ui_harness::HarnessOptions{.screen_size = {1200.0f, 700.0f}});
        for (int i = 0; i < 3; ++i) {
            h.step_ctx([&](const tessix_ui::Context& ctx) {
                apply_product_theme(ctx, rig.view.appearance);
                Ui root = ctx.background_ui();
                Ui body = root.child_ui(ctx.screen_rect(), tessix_ui::Layout::vertical(), tessix_ui::Id::from_str("score"));
                show_score_page(body, rig.page(), rig.view, rig.actions);
            });
        }
        // Both spelled on C: one staff position.
        std::vector<std::int8_t> alters;
        for (const auto& e : rig.session.notation().score.parts.at(0).measures.at(0).events) {
            if (const auto* note = score_core::as_note(e)) {
                // Makes sure the case is the one meant: if the upper note were spelled D flat, it
                // would have its own staff position and the heads would not collide in the first
                // place.
                EXPECT_EQ(note->pitch.step, 2);
                alters.push_back(note->pitch.alter);
            }
        }
        ASSERT_EQ(alters.size(), 2u);
        std::vector<Vec2> heads;  // quarter and half note heads
        for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
            if (g.galley && (g.galley->text == "\uE0A4" || g.galley->text == "\uE0A3")) heads.push_back(g.pos);
        }
        // Exactly two heads may be found, so the rests and the accidentals must not match the two
        // glyphs searched for.
        ASSERT_EQ(heads.size(), 2u);
        EXPECT_FLOAT_EQ(heads[0].y, heads[1].y);
        // The distance between staff lines is 8.5 points at a zoom of 1000 thousandths. The heads
        // have to be 1.1 of these apart, 9.35 points at that zoom, and the limit grows with the
        // zoom.
        const float space = 8.5f * rig.view.staff_zoom / 1000.0f;
        EXPECT_GE(std::abs(heads[0].x - heads[1].x), 1.1f * space);
    }
}
