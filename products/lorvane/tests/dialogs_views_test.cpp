// The application's dialogs and the start screen, driven headless through
// the harness: what each modal shows, how it is dismissed, what it queues,
// the settings slider and rows, and the start screen over a real record.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform_core/desktop_appearance.hpp"
#include "session_bus_fixture.hpp"
#include "shell/accessibility_link.hpp"
#include "shell/window.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "tessix_kit/i18n/dialog_texts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "views/application_dialogs.hpp"
#include "views/product_theme.hpp"
#include "views/settings_dialog.hpp"
#include "views/workspace_page.hpp"

namespace lorvane {
namespace {

namespace le = lorvane_engine;
using tessix_kit::UiLanguage;
using tessix_ui::Context;
using tessix_ui::Key;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

// Where a text containing `text` was painted in the harness's last pass.
std::optional<tessix_ui::Rect> dialog_painted_rect(const Harness& harness, std::string_view text) {
    // The match is a substring and the first hit in paint order wins, so a text that also occurs
    // in an earlier painted one yields that one's rectangle. The rectangle spans the whole
    // laid-out text, not just the matched part.
    for (const auto& shape : harness.shapes_of<tessix_ui::GalleyShape>()) {
        if (shape.galley && shape.galley->text.find(text) != std::string::npos) {
            return tessix_ui::Rect::from_min_size(shape.pos, {shape.galley->width, shape.galley->height});
        }
    }
    return std::nullopt;
}

// A harness drawing the dialogs over a page model and a view state.
struct DialogRig {
    // The start screen is off unless a test asks for it, because frame() draws it together with
    // the dialogs and its widgets would mix with theirs.
    explicit DialogRig(Vec2 size = {900.0f, 700.0f}, bool start = false) : harness(HarnessOptions{.screen_size = size}) {
        view.show_start = start;
    }

    void frame() {
        harness.step_ctx([&](const Context& ctx) {
            // Without this request there may be no access tree, and node(), at() and text_input()
            // would find nothing.
            ctx.set_access_tree_wanted(true);
            apply_product_theme(ctx, view.appearance);
            // A frame can take several passes. Clearing on the first one drops the previous
            // frame's actions, so after a frame without input the list is empty and a test sees
            // just what its last frame queued.
            if (ctx.pass_index() == 0) actions.clear();
            std::vector<UiAction> pass;
            start_screen(ctx, page, view, pass);
            show_application_dialogs(ctx, page, view, pass);
            // As the record keeps them: a later pass that queues nothing
            // keeps the earlier pass's actions.
            if (!pass.empty()) actions = std::move(pass);
        });
    }
    // Enough frames for a modal's entrance to end.
    void settle() {
        // Twenty steps of 1/30 second are about 0.67 seconds of harness time. Positions read
        // earlier could still belong to a moving dialog.
        for (int i = 0; i < 20; ++i) {
            harness.advance(1.0 / 30.0);
            frame();
        }
    }
    // The label must match exactly and the first node wins. The pointer leads into the harness's
    // output, so take the bounds from it before drawing another frame.
    const tessix_ui::AccessNode* node(std::string_view label) const {
        if (!harness.output().access_tree) return nullptr;
        for (const auto& n : harness.output().access_tree->nodes) {
            if (n.info.label == label) return &n;
        }
        return nullptr;
    }
    // Whether a text containing `text` was painted in the last pass.
    bool painted(std::string_view text) const { return dialog_painted_rect(harness, text).has_value(); }
    // For failure messages: at() prints this list when a label is not found.
    std::string labels() const {
        std::string out;
        if (harness.output().access_tree) {
            for (const auto& n : harness.output().access_tree->nodes) out += "[" + n.info.label + "]";
        }
        return out;
    }
    // A missing label is a non-fatal failure. The point returned then lies outside the window, so
    // the test goes on without reading a null node and its click hits nothing.
    Vec2 at(std::string_view label) const {
        const tessix_ui::AccessNode* n = node(label);
        EXPECT_NE(n, nullptr) << label << " among " << labels();
        return n != nullptr ? n->bounds.center() : Vec2{-1.0f, -1.0f};
    }
    std::string_view text(std::string_view key) const { return catalog_text(view.language, key); }
    // The last text field of the last pass.
    const tessix_ui::AccessNode* text_input() const {
        // There is no early exit, so of several fields the one latest in the tree is kept.
        const tessix_ui::AccessNode* field = nullptr;
        if (harness.output().access_tree) {
            for (const auto& n : harness.output().access_tree->nodes) {
                if (n.info.role == tessix_ui::AccessRole::TextInput) field = &n;
            }
        }
        return field;
    }

    Harness harness;
    WorkspaceViewState view;
    PageModel page;
    std::vector<UiAction> actions;
};

// Null stands for no action, for more than one and for one of another kind. A test that expects an
// action therefore also fails when a second one is queued beside it.
template <class T>
const T* only_action(const std::vector<UiAction>& actions) {
    if (actions.size() != 1) return nullptr;
    return std::get_if<T>(&actions[0].value);
}

// Unwraps two variants: the single action must be an Edit, and the command inside it must be a T.
// The pointer leads into the action list and is invalid once the next frame clears it.
template <class T>
const T* only_edit(const std::vector<UiAction>& actions) {
    const auto* edit = only_action<UiAction::Edit>(actions);
    return edit != nullptr ? std::get_if<T>(&edit->command.value) : nullptr;
}

TEST(AppModals, WidthsTitlesAndCloseLabelsInEveryLanguage) {
    // In a 400-point window the 464-point settings dialog is the safe area.
    Harness h(HarnessOptions{.screen_size = {400.0f, 600.0f}});
    tessix_kit::ModalResult result;
    h.step_ctx([&](const Context& ctx) {
        // The content returns an empty optional, so it makes no decision; the rectangle of the
        // modal is what is wanted here.
        result = tessix_kit::show_modal(application_modal_spec(AppModal::Settings, UiLanguage::En), ctx,
                                        [](tessix_ui::Ui&) { return std::optional<bool>(); });
    });
    // 400 points less 24 gives 376, below the 464 the dialog asks for.
    EXPECT_FLOAT_EQ(result.rect.width(), 376.0f);

    struct Row {
        AppModal modal;
        bool retry;
        std::string_view title_key;
        bool product_close;
    };
    // The last column tells which dialogs carry the translated close label. The others keep the
    // word "Close" in German too.
    const Row rows[] = {{AppModal::Replace, false, "file.unsaved", false},
                        {AppModal::Replace, true, "analysis.retry_title", false},
                        {AppModal::ErrorDetails, false, "action.details", true},
                        {AppModal::ChordEntry, false, "harmony.edit", true},
                        {AppModal::Clock, false, "clock.settings", false}};
    for (const UiLanguage language : {UiLanguage::En, UiLanguage::De}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.title_key) + " " + std::to_string(static_cast<int>(language)));
            const tessix_kit::ModalSpec modal_desc = application_modal_spec(row.modal, language, row.retry);
            EXPECT_EQ(modal_desc.title, catalog_text(language, row.title_key));
            EXPECT_EQ(modal_desc.close_label, row.product_close ? catalog_text(language, "action.close") : "Close");
        }
    }
    // Guards the table above: if the German word were also "Close", the rows could not tell a
    // translated label from the fixed one.
    EXPECT_NE(catalog_text(UiLanguage::De, "action.close"), "Close");
    // Settings stands apart from the table because its title comes from the kit's catalog, while
    // the rows look theirs up in the product's.
    const tessix_kit::ModalSpec settings = application_modal_spec(AppModal::Settings, UiLanguage::De);
    EXPECT_EQ(settings.title, tessix_kit::kit_catalog_lookup(UiLanguage::De, "settings.title"));
    EXPECT_EQ(settings.close_label, catalog_text(UiLanguage::De, "action.close"));
    EXPECT_EQ(settings.width_points, 464.0f);
}

TEST(AppModals, TheTempoDialogOnlyClosesOnAPressAndReleaseOutside) {
    DialogRig rig;
    // The request itself is the open state: setting it opens the dialog, and the dialog closes by
    // resetting it. The tests read it to see both the current values and whether the dialog is
    // still there.
    rig.view.clock_editor = ClockEditorRequest{.bpm = 96.0f, .beats = 3, .unit = 4};
    rig.settle();
    EXPECT_TRUE(rig.painted(rig.text("clock.replace")));
    const Vec2 inside = rig.at(rig.text("action.apply"));
    // Near the window's corner, well away from the dialog in the 900 by 700 window.
    const Vec2 outside{4.0f, 4.0f};
    // Pressed inside, released on the backdrop: stays.
    rig.harness.pointer_press(inside);
    rig.frame();
    rig.harness.pointer_move(outside);
    rig.frame();
    rig.harness.pointer_release(outside);
    rig.frame();
    ASSERT_TRUE(rig.view.clock_editor);
    EXPECT_TRUE(rig.actions.empty());
    // Pressed and released on the backdrop: closed without an edit.
    rig.harness.pointer_press(outside);
    rig.frame();
    rig.harness.pointer_release(outside);
    rig.frame();
    EXPECT_FALSE(rig.view.clock_editor);
    EXPECT_TRUE(rig.actions.empty());
}

// Both inputs arrive before the same frame is drawn. The edit has to be queued from the request
// before the dismissal resets it; the other order would lose the values 96 BPM and 3/8 that are
// checked here.
TEST(AppModals, ApplyAndADismissalInOneFrameStillQueueTheEdit) {
    DialogRig rig;
    rig.view.clock_editor = ClockEditorRequest{.bpm = 96.0f, .beats = 3, .unit = 8};
    rig.settle();
    rig.harness.click(rig.at(rig.text("action.apply")));
    rig.harness.key(Key::Escape);
    rig.frame();
    const auto* tempo = only_edit<le::EditCommand::SetTempoMeter>(rig.actions);
    ASSERT_NE(tempo, nullptr);
    EXPECT_EQ(tempo->beats, 3);
    EXPECT_EQ(tempo->unit, 8);
    EXPECT_FLOAT_EQ(tempo->bpm, 96.0f);
    EXPECT_FALSE(rig.view.clock_editor);
}

TEST(AppModals, TheChordDialogAppliesOnEnterOrApplyAndDiscardsOnEscapeOrOutside) {
    struct Row {
        const char* name;
        std::string typed;
        bool clear_first;
    };
    // The second row types nothing after the field is emptied, so it covers confirming an empty
    // symbol.
    for (const Row& row : {Row{"typed", "Am7", true}, Row{"emptied", "", true}}) {
        SCOPED_TRACE(row.name);
        DialogRig rig;
        rig.view.chord_editor = ChordEditorRequest{.tick = 960, .text = "C"};
        rig.settle();
        const tessix_ui::AccessNode* field = rig.text_input();
        ASSERT_NE(field, nullptr);
        rig.harness.click(field->bounds.center());
        rig.frame();
        // End puts the caret behind the single letter, so one Backspace empties the field wherever
        // the click had placed the caret.
        rig.harness.key(Key::End);
        rig.harness.key(Key::Backspace);
        rig.frame();
        ASSERT_EQ(rig.view.chord_editor->text, "");
        if (!row.typed.empty()) {
            rig.harness.type_text(row.typed);
            rig.frame();
        }
        // Typing changes the request's text alone; an edit is queued on confirmation.
        EXPECT_TRUE(rig.actions.empty());
        rig.harness.key(Key::Enter);
        rig.frame();
        const auto* chord = only_edit<le::EditCommand::SetChordAt>(rig.actions);
        ASSERT_NE(chord, nullptr);
        EXPECT_EQ(chord->tick, 960u);
        // In the "emptied" row this is an empty label: clearing a chord is also an edit at tick
        // 960, not a silent close.
        EXPECT_EQ(chord->label, row.typed);
        EXPECT_FALSE(rig.view.chord_editor);
    }
    // Escape, and a press outside, close it without an edit.
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "escape" : "outside");
        DialogRig rig;
        rig.view.chord_editor = ChordEditorRequest{.tick = 0, .text = "G/B"};
        rig.settle();
        rig.harness.type_text("x");
        if (escape) {
            rig.harness.key(Key::Escape);
        } else {
            rig.harness.click({4.0f, 4.0f});
        }
        rig.frame();
        EXPECT_FALSE(rig.view.chord_editor);
        EXPECT_TRUE(rig.actions.empty());
    }
}

TEST(AppDialogs, TheReplacePromptsWordingButtonsAndDismissal) {
    struct Row {
        const char* name;
        PendingAction pending;
        std::string_view title_key;
        std::string_view middle_key;
    };
    // Both prompts differ in title and middle button, yet either middle button queues the same
    // ContinuePending action.
    const Row rows[] = {{"new", PendingAction{PendingAction::New{}}, "file.unsaved", "file.discard"},
                        {"analysis", PendingAction{PendingAction::Analyse{}}, "analysis.retry_title", "action.continue"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DialogRig rig;
        // The page holds a pointer, so the row has to outlive the rig. The rig records actions
        // without running them, so the prompt stays open after each click and one rig can try
        // every button.
        rig.page.pending = &row.pending;
        rig.settle();
        EXPECT_TRUE(rig.painted(rig.text(row.title_key)));
        rig.harness.click(rig.at(rig.text(row.middle_key)));
        rig.frame();
        EXPECT_NE(only_action<UiAction::ContinuePending>(rig.actions), nullptr);
        rig.harness.click(rig.at(rig.text("file.save")));
        rig.frame();
        EXPECT_NE(only_action<UiAction::SaveProject>(rig.actions), nullptr);
        rig.harness.click(rig.at(rig.text("action.cancel")));
        rig.frame();
        EXPECT_NE(only_action<UiAction::CancelPending>(rig.actions), nullptr);
        rig.harness.key(Key::Escape);
        rig.frame();
        EXPECT_NE(only_action<UiAction::CancelPending>(rig.actions), nullptr);
        // No prompt while a job runs.
        rig.page.job = JobState{.fraction = 0.2f, .stage = le::ProgressStage::Notes, .analysis = true};
        // The pending action is still set here. It is the running job that takes the prompt away,
        // shown by its Cancel button no longer being in the tree.
        rig.frame();
        EXPECT_EQ(rig.node(rig.text("action.cancel")), nullptr);
    }
}

TEST(AppDialogs, TheDetailsDialogShowsTheErrorAndClosesOnceItIsGone) {
    DialogRig rig;
    // The page keeps the address of this variable, so assigning a new status below is what the
    // dialog sees in its next frame. It has to outlive the last frame drawn.
    StatusLine status{StatusLine::Error{"error.transcribe", "the model file is missing"}};
    rig.page.status = &status;
    rig.view.show_error_details = true;
    rig.settle();
    EXPECT_TRUE(rig.painted("the model file is missing"));
    EXPECT_TRUE(rig.view.show_error_details);
    status = StatusLine{StatusLine::Success{"status.saved", "/tmp/a.lorvane"}};
    rig.frame();
    // The dialog resets the flag itself once the status holds no error to show. Left set, it would
    // open the dialog again at the next error.
    EXPECT_FALSE(rig.view.show_error_details);
    EXPECT_FALSE(rig.painted("the model file is missing"));
    // An error without details opens nothing either.
    status = StatusLine{StatusLine::Error{"error.open", ""}};
    rig.view.show_error_details = true;
    rig.frame();
    EXPECT_FALSE(rig.view.show_error_details);
}

TEST(AppDialogs, TheClockFieldsStayInTheirRangesAndTheUnitIsOneOfFour) {
    DialogRig rig;
    rig.view.clock_editor = ClockEditorRequest{.bpm = 120.0f, .beats = 4, .unit = 5};
    rig.settle();
    // A unit of 5 is not one of the choices and has become 4 by the time the dialog has settled,
    // before any input.
    EXPECT_EQ(rig.view.clock_editor->unit, 4);
    // Finds a field by the number it shows, so each later drag has to name the value the one
    // before it reached. The button stays down over eight moves, a frame after each: for 2000
    // points that is 250 a frame, far enough to run into the limit.
    const auto drag = [&](std::string_view label, float dx) {
        const Vec2 from = rig.at(label);
        rig.harness.pointer_press(from);
        rig.frame();
        for (int i = 1; i <= 8; ++i) {
            rig.harness.pointer_move(from + Vec2{dx * static_cast<float>(i) / 8.0f, 0.0f});
            rig.frame();
        }
        rig.harness.pointer_release(from + Vec2{dx, 0.0f});
        rig.frame();
    };
    // The tempo stops at 300 and 24, and the beats below stop at 16 and 1, however far the pointer
    // travels.
    drag("120", 2000.0f);
    EXPECT_FLOAT_EQ(rig.view.clock_editor->bpm, 300.0f);
    drag("300", -2000.0f);
    EXPECT_FLOAT_EQ(rig.view.clock_editor->bpm, 24.0f);
    // The unit's choices include a 4 as well. The lookup takes the first node with that label, so
    // this relies on the beats field coming before them in the tree.
    drag("4", 2000.0f);
    EXPECT_EQ(rig.view.clock_editor->beats, 16);
    drag("16", -2000.0f);
    EXPECT_EQ(rig.view.clock_editor->beats, 1);
    // The drags left the beats at 1, so the beats field shows none of these numbers and each label
    // finds its unit choice.
    for (const std::uint8_t unit : {16, 2, 8}) {
        rig.harness.click(rig.at(std::to_string(unit)));
        rig.frame();
        EXPECT_EQ(rig.view.clock_editor->unit, unit);
    }
    // Dragging and choosing change the request alone; without Apply the project gets no edit.
    EXPECT_TRUE(rig.actions.empty());
}

TEST(AppDialogs, TheClockFieldsTakeTypedNumbers) {
    // A click without a drag turns a field into a text editor with the
    // number selected; Enter, or the keyboard going elsewhere, takes the
    // typed number within the field's range and decimals; text that is no
    // number leaves the value, and Escape closes the dialog as it does from
    // any field.
    enum class End { Enter, Escape, ClickAway };
    struct Row {
        const char* field;  // the number the field shows
        const char* typed;
        End end;
        float bpm;
        std::uint8_t beats;
    };
    // Traced examples: "96,54" takes the comma as decimal mark and keeps one decimal, giving 96.5;
    // "1000" is held at 300 and "0" at 1 beat; " 12 " is read without its blanks; "fast" leaves
    // 120.
    const Row rows[] = {
        {"120", "96", End::Enter, 96.0f, 4},      {"120", "96,54", End::Enter, 96.5f, 4},
        {"120", "1000", End::Enter, 300.0f, 4},   {"120", "fast", End::Enter, 120.0f, 4},
        {"120", "90", End::Escape, 0.0f, 0},      {"120", "80", End::ClickAway, 80.0f, 4},
        {"4", "7", End::Enter, 120.0f, 7},        {"4", "0", End::Enter, 120.0f, 1},
        {"4", " 12 ", End::ClickAway, 120.0f, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.field) + " <- '" + row.typed + "'");
        DialogRig rig;
        rig.view.clock_editor = ClockEditorRequest{.bpm = 120.0f, .beats = 4, .unit = 4};
        rig.settle();
        // The dialog's own title: a click there takes the keyboard from the field but is still
        // inside the dialog, so it does not dismiss it.
        const Vec2 away = rig.at(rig.text("clock.settings"));
        rig.harness.click(rig.at(row.field));
        // The click must have become an open text editor before typing starts, or the typed text
        // would have nowhere to go.
        for (int i = 0; i < 3; ++i) rig.frame();
        rig.harness.type_text(row.typed);
        rig.frame();
        if (row.end == End::Enter) rig.harness.key(Key::Enter);
        if (row.end == End::Escape) rig.harness.key(Key::Escape);
        if (row.end == End::ClickAway) rig.harness.click(away);
        rig.frame();
        rig.frame();
        // This row's tempo and beats of 0 are never compared, since the request that would hold
        // them is gone.
        if (row.end == End::Escape) {
            EXPECT_FALSE(rig.view.clock_editor);
            EXPECT_TRUE(rig.actions.empty());
            continue;
        }
        ASSERT_TRUE(rig.view.clock_editor) << "the dialog closed";
        EXPECT_FLOAT_EQ(rig.view.clock_editor->bpm, row.bpm);
        EXPECT_EQ(rig.view.clock_editor->beats, row.beats);
        EXPECT_TRUE(rig.actions.empty());
        // Apply takes what was typed.
        rig.harness.click(rig.at(rig.text("action.apply")));
        rig.frame();
        const auto* set = only_edit<le::EditCommand::SetTempoMeter>(rig.actions);
        ASSERT_NE(set, nullptr);
        // Compares the whole command, in the order beats, unit, tempo. The unit must still be the
        // 4 the request began with.
        EXPECT_EQ(*set, (le::EditCommand::SetTempoMeter{row.beats, 4, row.bpm}));
    }
}

TEST(AppModals, AnUnreadableChordSymbolKeepsTheDialogAndSaysWhyUnderTheField) {
    struct Row {
        const char* typed;
        bool by_enter;
        const char* reason;  // catalog key
    };
    // The reason depends on how far the symbol can be read. "H7" and "  xm " fail at the root,
    // while "Cblorp" and "G/Q" begin with a valid root and fail in what follows. Each reason is
    // tried once by Enter and once by Apply.
    for (const Row& row : {Row{"H7", true, "harmony.invalid_root"}, Row{"  xm ", false, "harmony.invalid_root"},
                           Row{"Cblorp", true, "harmony.invalid_chord"}, Row{"G/Q", false, "harmony.invalid_chord"}}) {
        SCOPED_TRACE(row.typed);
        DialogRig rig;
        // Begins empty, so what is typed is the whole symbol and the text can be compared with it
        // directly.
        rig.view.chord_editor = ChordEditorRequest{.tick = 960, .text = ""};
        rig.settle();
        const tessix_ui::AccessNode* field = rig.text_input();
        ASSERT_NE(field, nullptr);
        // Copied, because frames are drawn before the reason's place is compared with it.
        const tessix_ui::Rect field_rect = field->bounds;
        rig.harness.click(field_rect.center());
        rig.frame();
        rig.harness.type_text(row.typed);
        rig.frame();
        if (row.by_enter) rig.harness.key(Key::Enter);
        else rig.harness.click(rig.at(rig.text("action.apply")));
        rig.frame();
        rig.frame();
        ASSERT_TRUE(rig.view.chord_editor) << "the dialog closed";
        // The text stays exactly as typed, with the blanks of "  xm " kept, so the user can
        // correct it.
        EXPECT_EQ(rig.view.chord_editor->text, row.typed);
        EXPECT_TRUE(rig.actions.empty());
        const std::optional<tessix_ui::Rect> said = dialog_painted_rect(rig.harness, rig.text(row.reason));
        ASSERT_TRUE(said) << "no reason under the field";
        // The reason's top may not lie above the field's bottom edge; half a point is allowed for
        // rounding.
        EXPECT_GE(said->min.y, field_rect.max.y - 0.5f);
        // The field keeps the keyboard: a change of the text takes the
        // reason away, and a readable symbol is applied.
        rig.harness.key(Key::End);
        // One Backspace for each byte. That equals one for each character because the symbols in
        // the table are plain ASCII; a ♯ would need a different count.
        for (std::size_t i = 0; i < std::string_view(row.typed).size(); ++i) rig.harness.key(Key::Backspace);
        rig.frame();
        rig.frame();
        EXPECT_FALSE(rig.painted(rig.text(row.reason)));
        rig.harness.type_text("Am7");
        rig.frame();
        rig.harness.key(Key::Enter);
        rig.frame();
        const auto* chord = only_edit<le::EditCommand::SetChordAt>(rig.actions);
        ASSERT_NE(chord, nullptr);
        EXPECT_EQ(chord->label, "Am7");
        EXPECT_FALSE(rig.view.chord_editor);
    }
}

// The settings dialog open with the sensitivity slider found.
struct SettingsRig : DialogRig {
    explicit SettingsRig(Vec2 size = {900.0f, 700.0f}) : DialogRig(size) {
        // Opened and settled in the constructor, so a test can take the slider's position at rest
        // straight away.
        view.show_settings = true;
        settle();
    }
    tessix_ui::Rect slider() const {
        const tessix_ui::AccessNode* n = node(text("analysis.sensitivity"));
        EXPECT_NE(n, nullptr);
        // A missing slider has already been reported as a failure; the empty rectangle keeps the
        // caller from reading a null node.
        return n != nullptr ? n->bounds : tessix_ui::Rect{};
    }
};

TEST(SettingsDialog, TheSensitivitySliderByKeysPointerAndShiftDrag) {
    SettingsRig rig;
    const tessix_ui::Rect slider = rig.slider();
    // The value runs over the bounds less 6 points at each end. A position has to be worked out
    // from this track: the middle gives 0.5, and the same share of the full width would be off
    // near the ends.
    const float track_start = slider.min.x + 6.0f;
    const float track_length = slider.width() - 12.0f;
    // The height is counted from the bottom edge, so the click lands on the track in the lower
    // part of the bounds.
    const Vec2 middle{track_start + track_length * 0.5f, slider.max.y - 10.0f};
    rig.harness.click(middle);
    rig.frame();
    EXPECT_FLOAT_EQ(rig.view.sensitivity, 0.5f);
    // An arrow key moves by 0.01, so three take 0.5 to 0.53. With Shift the step is 0.002, which
    // gives the 0.528 below.
    for (int i = 0; i < 3; ++i) rig.harness.key(Key::ArrowRight);
    rig.frame();
    EXPECT_NEAR(rig.view.sensitivity, 0.53f, 1e-5f);
    EXPECT_TRUE(rig.view.show_settings);
    rig.harness.key(Key::ArrowLeft, {.shift = true});
    rig.frame();
    EXPECT_NEAR(rig.view.sensitivity, 0.528f, 1e-5f);
    // With Ctrl held the arrow is not the slider's, so the value must stay where it was.
    rig.harness.key(Key::ArrowUp, {.ctrl = true});
    rig.frame();
    EXPECT_NEAR(rig.view.sensitivity, 0.528f, 1e-5f);
    rig.harness.key(Key::Home);
    rig.frame();
    EXPECT_EQ(rig.view.sensitivity, 0.0f);
    // A page step is 0.05, counted from the 0 that Home has just set.
    rig.harness.key(Key::PageUp);
    rig.frame();
    EXPECT_NEAR(rig.view.sensitivity, 0.05f, 1e-6f);
    rig.harness.key(Key::End);
    rig.frame();
    EXPECT_EQ(rig.view.sensitivity, 1.0f);
    // A double-click returns to 0.50 wherever it lands.
    const Vec2 left{track_start + track_length * 0.1f, middle.y};
    // At a tenth of the track a single click would leave the value near 0.1. Ending at 0.5 shows
    // that the two clicks, 0.05 seconds apart, were taken as a double-click.
    rig.harness.click(left);
    rig.harness.advance(0.05);
    rig.harness.click(left);
    rig.frame();
    EXPECT_FLOAT_EQ(rig.view.sensitivity, 0.5f);
    // A Shift-drag across the whole track moves 0.15 of the span.
    rig.harness.advance(1.0);
    rig.frame();
    // The key is there to carry the Shift modifier, held down from before the press until after
    // the release; the slider itself has no use for F12.
    rig.harness.key_press(Key::F12, {.shift = true});
    rig.harness.pointer_press({track_start, middle.y});
    rig.frame();
    // Read after the press, so that whatever the press does to the value is left out and the drag
    // alone is measured.
    const float before = rig.view.sensitivity;
    for (int i = 1; i <= 10; ++i) {
        rig.harness.pointer_move({track_start + track_length * static_cast<float>(i) / 10.0f, middle.y});
        rig.frame();
    }
    rig.harness.pointer_release({track_start + track_length, middle.y});
    rig.frame();
    rig.harness.key_release(Key::F12, {.shift = true});
    EXPECT_NEAR(rig.view.sensitivity - before, 0.15f, 0.01f);
    // The sensitivity lives in the view state, so none of these changes queues an action.
    EXPECT_TRUE(rig.actions.empty());
}

TEST(SettingsDialog, SplitNamesAndApplyToScoreOnlyWithoutAJob) {
    struct Row {
        std::uint8_t pitch;
        const char* name;
    };
    // The octave number is the pitch divided by 12, less one: 60 gives C4, 21 gives A0 and 108
    // gives C8. Black keys are written with a sharp or a flat depending on the key, as in C♯4 and
    // B♭4.
    for (const Row& row : {Row{21, "A0"}, Row{60, "C4"}, Row{61, "C♯4"}, Row{70, "B♭4"}, Row{108, "C8"}}) {
        EXPECT_EQ(pitch_name(row.pitch), row.name);
    }
    SettingsRig rig;
    // Not an analysis: a job of any other kind, such as writing a file, has to withhold the button
    // too.
    rig.page.job = JobState{.fraction = 0.0f, .stage = le::ProgressStage::Writing, .analysis = false};
    rig.frame();
    EXPECT_EQ(rig.node(rig.text("analysis.apply_split")), nullptr);
    // The split can still be dragged, never past 108.
    const Vec2 field = rig.at("60");
    rig.harness.pointer_press(field);
    rig.frame();
    // Ten moves of 100 points each, a frame after every one, so the drag asks for far more than
    // the range holds.
    for (int i = 1; i <= 10; ++i) {
        rig.harness.pointer_move(field + Vec2{100.0f * static_cast<float>(i), 0.0f});
        rig.frame();
    }
    rig.harness.pointer_release(field + Vec2{1000.0f, 0.0f});
    rig.frame();
    EXPECT_EQ(rig.view.staff_split, 108);
    EXPECT_TRUE(rig.painted("C8"));
    // With the job gone the button is back, and it sends the split that was dragged while the job
    // ran.
    rig.page.job.reset();
    rig.frame();
    rig.harness.click(rig.at(rig.text("analysis.apply_split")));
    rig.frame();
    const auto* split = only_edit<le::EditCommand::SetSplit>(rig.actions);
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->pitch, 108);
    // Applying the split closes the settings as well.
    EXPECT_FALSE(rig.view.show_settings);
}

TEST(SettingsDialog, RowsInGermanAndNarrowAndTheAppearanceCard) {
    SettingsRig rig;
    // Stores the choice in the context, where the next frame picks it up into the view's language.
    // The rows are looked at after one further frame, so that they have been drawn in German from
    // the start of a frame.
    rig.harness.step_ctx([](const Context& ctx) { tessix_kit::store_language_selection(ctx, UiLanguage::De); });
    rig.frame();
    EXPECT_EQ(rig.view.language, UiLanguage::De);
    rig.frame();
    EXPECT_TRUE(rig.painted(tessix_kit::kit_catalog_lookup(UiLanguage::De, "language.label")));
    // The language may be named by a node's label or by its value, depending on the control, so
    // both are searched.
    bool own_name = false;
    for (const auto& n : rig.harness.output().access_tree->nodes) {
        if (n.info.label.find("Deutsch") != std::string::npos) own_name = true;
        if (n.info.value && std::holds_alternative<std::string>(*n.info.value) &&
            std::get<std::string>(*n.info.value).find("Deutsch") != std::string::npos) {
            own_name = true;
        }
    }
    EXPECT_TRUE(own_name);
    // Dark in the card.
    rig.view.appearance = tessix_kit::ThemeMode::Light;
    rig.frame();
    rig.harness.click(rig.at(tessix_kit::kit_catalog_lookup(UiLanguage::De, "appearance.dark")));
    rig.frame();
    EXPECT_EQ(rig.view.appearance, tessix_kit::ThemeMode::Dark);

    // Below 300 points each label stands above its control.
    for (const float width : {900.0f, 300.0f}) {
        SCOPED_TRACE(width);
        // A 400-point window left the dialog 376 points in the first test, so a 300-point one
        // leaves its rows less than 300 and they have to stack.
        SettingsRig narrow({width, 700.0f});
        const std::optional<tessix_ui::Rect> label =
            dialog_painted_rect(narrow.harness, tessix_kit::kit_catalog_lookup(UiLanguage::En, "appearance.label"));
        const tessix_ui::AccessNode* segment =
            narrow.node(tessix_kit::kit_catalog_lookup(UiLanguage::En, "appearance.system"));
        ASSERT_TRUE(label && segment) << narrow.labels();
        // The label counts as above when its bottom does not reach below the top of the segment.
        // Side by side the two overlap in height and the test is false.
        const bool above = label->max.y <= segment->bounds.min.y + 0.5f;
        EXPECT_EQ(above, width < 400.0f);
    }
}

TEST(AboutDialog, TheShortcutsActionSwapsDialogsInOneFrameAndChordsStayAsWritten) {
    DialogRig rig;
    rig.view.show_about = true;
    rig.settle();
    // The engine line names the language; the engine fact, in every
    // language, names the language, the toolkit and the music font, in
    // words for users.
    for (const std::string_view part : {"C++", "Tessix", "Bravura"}) {
        SCOPED_TRACE(part);
        EXPECT_TRUE(rig.painted(part));
        for (int l = 0; l < static_cast<int>(tessix_kit::kUiLanguageCount); ++l) {
            EXPECT_NE(catalog_text(static_cast<UiLanguage>(l), "about.engine_value").find(part), std::string_view::npos);
        }
    }
    EXPECT_FALSE(rig.painted("immediate-mode"));
    const std::string shortcuts_label(tessix_kit::dialog_texts_for_language(UiLanguage::En).shortcuts);
    // One click and one frame: the about dialog must be gone and the shortcuts already painted,
    // with no frame between them that shows neither.
    rig.harness.click(rig.at(shortcuts_label));
    rig.frame();
    EXPECT_FALSE(rig.view.show_about);
    EXPECT_TRUE(rig.view.show_shortcuts);
    EXPECT_TRUE(rig.painted(rig.text("help.group_playback")));

    const tessix_kit::ShortcutsDialog german = product_shortcuts_dialog(UiLanguage::De);
    ASSERT_EQ(german.groups.size(), 2u);
    std::vector<std::string> seen;
    for (const auto& group : german.groups) {
        // The titles have to differ from the English ones, which shows that they were translated.
        // The group's icon tells which English title to compare with.
        EXPECT_NE(group.title, catalog_text(UiLanguage::En, group.icon == 104 ? "help.group_playback" : "help.group_editing"));
        for (const auto& row : group.rows) seen.push_back(row.keys);
    }
    // The key names are the same in the German dialog, although the titles and labels around them
    // are translated.
    EXPECT_EQ(seen, (std::vector<std::string>{"Space", "A / B / L", "Shift + Drag", "Ctrl / ⌘ + Wheel", "Ctrl / ⌘ + O",
                                              "Ctrl / ⌘ + S", "Ctrl / ⌘ + Z", "K", "C"}));
    // Shown as Linux names the keys: Ctrl, without the Mac's sign.
    std::vector<std::string> shown;
    // An empty query filters nothing out, so the nine rows come back in the same order with just
    // the key names adapted to the platform.
    for (const auto& group : tessix_kit::filter_shortcuts(german.groups, "", std::nullopt)) {
        for (const auto& row : group.rows) shown.push_back(row.keys);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Space", "A / B / L", "Shift + Drag", "Ctrl + Wheel", "Ctrl + O",
                                               "Ctrl + S", "Ctrl + Z", "K", "C"}));
    EXPECT_FALSE(rig.painted("\u2318"));
    EXPECT_EQ(german.groups[0].rows[0].label, catalog_text(UiLanguage::De, "help.play"));
}

// A real record with the product's start screen and dialogs.
struct StartRig {
    explicit StartRig(std::optional<std::filesystem::path> path = std::nullopt, std::vector<RecentEntry> recent = {}) {
        // The list goes into the storage before the application is built over it, so the
        // application starts with these entries.
        if (!recent.empty()) harness.storage().set_string(kRecentKey, encode_recent_list(recent));
        AppServices services;
        // Shared with the rig, so a test can count the requests the application made of it.
        services.chooser = chooser;
        // Fixes the language to English, whatever the environment of the test run says, since the
        // tests look widgets up by their English texts.
        services.language_variable = "en";
        // The product's own drawing functions fill the slots, so these tests run the real screens
        // against the real record.
        services.slots.apply_theme = apply_product_theme;
        services.slots.start_screen = start_screen;
        services.slots.dialogs = show_application_dialogs;
        harness.step_ctx([&](const Context& ctx) {
            app = std::make_unique<DesktopApp>(ctx, &harness.storage(), std::move(path), std::move(services));
        });
    }
    void frame() {
        harness.step_ctx([&](const Context& ctx) {
            ctx.set_access_tree_wanted(true);
            app->frame(ctx);
        });
    }
    void settle() {
        for (int i = 0; i < 20; ++i) {
            harness.advance(1.0 / 30.0);
            frame();
        }
    }
    // Matches a part of the label, unlike DialogRig::node, so a button whose label holds more than
    // the catalog text is found too. The first match wins.
    const tessix_ui::AccessNode* node(std::string_view label) const {
        if (!harness.output().access_tree) return nullptr;
        for (const auto& n : harness.output().access_tree->nodes) {
            if (n.info.label.find(label) != std::string::npos) return &n;
        }
        return nullptr;
    }
    // Runs the action directly, without drawing the application. A test that looks at the screen
    // afterwards has to draw frames first.
    void run(UiAction action) {
        harness.step_ctx([&](const Context& ctx) { app->run_action(ctx, std::move(action)); });
    }

    // Declared first and so destroyed last: the application keeps a pointer to the harness's
    // storage and must go before it.
    Harness harness;
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::unique_ptr<DesktopApp> app;
};

TEST(StartScreen, ShownUntilAChoiceOrAnyPendingActionAndNeverWithAFile) {
    // A file on the command line keeps it away.
    {
        // The file need not exist, because the path alone decides and no frame is drawn.
        StartRig rig(std::filesystem::path("/nonexistent/take.wav"));
        EXPECT_FALSE(rig.app->view().show_start);
    }
    // "Open song audio" with a cancelled chooser: hidden, nothing opened.
    {
        StartRig rig;
        rig.settle();
        const tessix_ui::AccessNode* song = rig.node(catalog_text(UiLanguage::En, "file.open_song"));
        ASSERT_NE(song, nullptr);
        rig.harness.click(song->bounds.center());
        rig.frame();
        // The second frame leaves room for the queued action to run and for the screen to be drawn
        // again without the button.
        rig.frame();
        EXPECT_FALSE(rig.app->view().show_start);
        // The chooser was given no answer, which counts as cancelled. It must have been asked
        // exactly once, and no job may have started.
        ASSERT_EQ(rig.chooser->open_requests.size(), 1u);
        EXPECT_TRUE(rig.app->job().idle());
        EXPECT_EQ(rig.node(catalog_text(UiLanguage::En, "file.open_song")), nullptr);
    }
    // Any pending action run elsewhere hides it for good.
    {
        StartRig rig;
        rig.settle();
        // Passed to the application directly, not through the start screen, which must still give
        // way to it.
        rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
        rig.settle();
        EXPECT_FALSE(rig.app->view().show_start);
        EXPECT_FALSE(rig.app->session().project().notes.empty());
    }
}

TEST(StartScreen, RecentEntriesAreListedAsUtf8AndReopenedWithTheirMode) {
    // The first path holds the bytes ff and fe, which are not valid UTF-8. Its mode differs from
    // the second entry's, so taking the wrong entry would show.
    const std::vector<RecentEntry> recent = {
        {.path = std::filesystem::path("/music/\xff\xfe.wav"), .mode = SeparationMode::On},
        {.path = std::filesystem::path("/music/etude.mid"), .mode = SeparationMode::Off},
    };
    StartRig rig(std::nullopt, recent);
    PageModel page;
    page.recent = recent;
    const tessix_kit::DecisionDialog dialog = start_screen_dialog(rig.harness.ctx(), page, UiLanguage::En);
    // The entry that is not UTF-8 is left out, so the list shown is shorter than the page's list
    // and a row's position in it is not the entry's index.
    EXPECT_EQ(dialog.recent, std::vector<std::string>{"/music/etude.mid"});
    ASSERT_EQ(dialog.actions.size(), 2u);
    EXPECT_EQ(dialog.actions[0].id, "song");
    EXPECT_TRUE(dialog.actions[0].primary);
    EXPECT_EQ(dialog.actions[1].id, "project");

    // The demo queues its load; the dismiss button only hides the screen.
    for (const bool demo : {true, false}) {
        SCOPED_TRACE(demo ? "demo" : "dismissed");
        DialogRig views({900.0f, 700.0f}, true);
        views.page.recent = recent;
        views.settle();
        // The close button queues nothing, so hiding the screen cannot depend on an action being
        // run.
        views.harness.click(views.at(catalog_text(UiLanguage::En, demo ? "start.demo" : "action.close")));
        views.frame();
        if (demo) {
            const auto* load = only_action<UiAction::Load>(views.actions);
            ASSERT_NE(load, nullptr);
            EXPECT_TRUE(std::holds_alternative<PendingAction::Demo>(load->action.value));
        } else {
            EXPECT_TRUE(views.actions.empty());
        }
        EXPECT_FALSE(views.view.show_start);
    }
    // A recent row reopens the entry with its remembered mode.
    DialogRig views({900.0f, 700.0f}, true);
    views.page.recent = recent;
    views.settle();
    const tessix_ui::AccessNode* row = nullptr;
    for (const auto& n : views.harness.output().access_tree->nodes) {
        if (n.info.label.find("etude.mid") != std::string::npos) row = &n;
    }
    ASSERT_NE(row, nullptr);
    views.harness.click(row->bounds.center());
    views.frame();
    const auto* load = only_action<UiAction::Load>(views.actions);
    ASSERT_NE(load, nullptr);
    const auto* open = std::get_if<PendingAction::Open>(&load->action.value);
    ASSERT_NE(open, nullptr);
    // The row shown first is the second entry of the page's list. An index used without allowing
    // for the skipped entry would open the other path with its mode On.
    EXPECT_EQ(open->path, "/music/etude.mid");
    EXPECT_EQ(open->mode, SeparationMode::Off);
    EXPECT_FALSE(views.view.show_start);
}

// The start screen as assistive technology reads it: its widgets placed on
// the screen, and a "click" of one of its buttons doing what a click does.
TEST(WindowAccessibility, TheStartScreensButtonsArePlacedOnTheScreenAndTheirClickActivatesThem) {
    using platform_core::AccessibleNode;
    using platform_core::AccessibleRole;
    // The window's origin on the screen and the number of pixels to a point: a widget at x = 10
    // points lies at 200 + 10 × 1.5 = 215 pixels.
    const tessix_ui_sdl::WindowPlacement placement{{200.0f, 100.0f}, 1.5f};
    struct Row {
        const char* name;
        std::string button;
        std::size_t open_requests;  // of the chooser after the click
    };
    const Row rows[] = {
        {"the close button only hides the screen", std::string(catalog_text(UiLanguage::En, "action.close")), 0},
        {"the primary action asks the chooser", std::string(catalog_text(UiLanguage::En, "file.open_song")), 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StartRig rig;
        rig.settle();
        ASSERT_TRUE(rig.harness.output().access_tree);
        const tessix_ui::AccessTree& tree = *rig.harness.output().access_tree;
        const std::vector<AccessibleNode> nodes = accessible_nodes(tree, placement);
        ASSERT_EQ(nodes.size(), tree.nodes.size());
        const AccessibleNode* button = nullptr;
        bool labelled = false;
        for (const AccessibleNode& n : nodes) {
            if (n.role == AccessibleRole::PushButton && n.name.find(row.button) != std::string::npos) button = &n;
            labelled |= n.role == AccessibleRole::Label && !n.name.empty();
        }
        EXPECT_TRUE(labelled) << "the screen's texts are labels";
        ASSERT_NE(button, nullptr);
        EXPECT_TRUE(button->enabled);
        // The id given to the bridge is the widget's own, which is what lets a click from outside
        // be led back to it.
        const tessix_ui::AccessNode* source = tree.find(tessix_ui::Id{button->id});
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(button->x, std::lround(200.0f + source->bounds.min.x * 1.5f));
        EXPECT_EQ(button->y, std::lround(100.0f + source->bounds.min.y * 1.5f));
        // One pixel of tolerance, because the size follows from rounded edges and can differ from
        // the rounded width.
        EXPECT_NEAR(button->width, source->bounds.width() * 1.5f, 1.0f);
        EXPECT_NEAR(button->height, source->bounds.height() * 1.5f, 1.0f);

        // Takes the place of a pointer click: the widget is named by its id and the next frame
        // acts on it as if it had been pressed.
        rig.harness.ctx().request_activation(tessix_ui::Id{button->id});
        rig.frame();
        rig.frame();
        EXPECT_FALSE(rig.app->view().show_start);
        EXPECT_EQ(rig.chooser->open_requests.size(), row.open_requests);
    }
}

// What the bridge is told of each kind of node: toggled buttons and list
// rows keep their state, a text field is named by its label or hint and
// never by its text, extents are whole screen pixels.
TEST(WindowAccessibility, EachKindOfNodeKeepsItsRoleStatesAndNameForTheBridge) {
    using platform_core::AccessibleRole;
    using tessix_ui::AccessRole;
    struct Row {
        const char* name;
        tessix_ui::WidgetInfo info;
        bool focused;
        AccessibleRole role;
        std::string accessible_name;
        bool checked, selected;
    };
    const auto info = [](AccessRole role, std::string label, std::optional<bool> selected = std::nullopt,
                         bool enabled = true) {
        tessix_ui::WidgetInfo w;
        w.role = role;
        w.label = std::move(label);
        w.selected = selected;
        w.enabled = enabled;
        return w;
    };
    // The fields hold the texts "Am7" and "120", and neither may appear as a name. Without a label
    // the hint "Chord" is used; with one, "Tempo" wins over the hint "BPM".
    tessix_ui::WidgetInfo hinted = tessix_kit::search_field_widget_info("", true, "", "Am7", "Chord");
    tessix_ui::WidgetInfo named = tessix_kit::search_field_widget_info("Tempo", true, "", "120", "BPM");
    // The same selected flag arrives in two ways: a toggled button reports it as checked, a list
    // row as selected. Each row checks that the other state stays off.
    const Row rows[] = {
        {"a toggled button", info(AccessRole::Button, "Loop", true), false, AccessibleRole::PushButton, "Loop", true, false},
        {"a focused check box that is off", info(AccessRole::CheckBox, "Follow", false), true, AccessibleRole::CheckBox,
         "Follow", false, false},
        {"a chosen list row", info(AccessRole::SelectableLabel, "take.wav", true), false, AccessibleRole::ListItem,
         "take.wav", false, true},
        {"a progress indicator", info(AccessRole::ProgressIndicator, "Analysing"), false, AccessibleRole::ProgressBar,
         "Analysing", false, false},
        {"a field without a label", hinted, false, AccessibleRole::Entry, "Chord", false, false},
        {"a field with a label", named, false, AccessibleRole::Entry, "Tempo", false, false},
    };
    tessix_ui::AccessTree tree;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        // Ids count up from 100, so the loop below also shows that the order of the nodes is kept.
        tree.nodes.push_back({tessix_ui::Id{100 + i}, tessix_ui::Rect{{10.2f, 20.6f}, {30.5f, 41.4f}}, rows[i].info,
                              rows[i].focused});
    }
    const auto nodes = accessible_nodes(tree, tessix_ui_sdl::WindowPlacement{{5.0f, 7.0f}, 1.0f});
    ASSERT_EQ(nodes.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(nodes[i].id, 100 + i);
        EXPECT_EQ(nodes[i].role, rows[i].role);
        EXPECT_EQ(nodes[i].name, rows[i].accessible_name);
        EXPECT_EQ(nodes[i].checked, rows[i].checked);
        EXPECT_EQ(nodes[i].selected, rows[i].selected);
        EXPECT_EQ(nodes[i].focused, rows[i].focused);
        // The edges are rounded and then subtracted. Left is 15.2 and right 35.5, so 15 and 36
        // give a width of 21; top is 27.6 and bottom 48.4, so 28 and 48 give a height of 20.
        // Rounding the sizes 20.3 and 20.8 would give 20 and 21.
        EXPECT_EQ(std::tie(nodes[i].x, nodes[i].y, nodes[i].width, nodes[i].height), std::make_tuple(15, 28, 21, 20));
    }
}

TEST(AppDialogs, TheReplacePromptOverARecordKeepsTheRequestUntilDecided) {
    StartRig rig;
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
    // The added note makes the document dirty, which is what turns the later New into a question.
    rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::AddNote{.pitch = 64, .start = 0, .end = 480}}}});
    ASSERT_TRUE(rig.app->dirty());
    // Counted after the edit, so an unchanged number at the end means the added note is still
    // there.
    const std::size_t notes = rig.app->session().project().notes.size();
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::New{}}}});
    ASSERT_TRUE(rig.app->pending());
    rig.settle();
    ASSERT_TRUE(dialog_painted_rect(rig.harness, catalog_text(UiLanguage::En, "file.unsaved")));
    ASSERT_NE(rig.node(catalog_text(UiLanguage::En, "file.discard")), nullptr);
    // Save project on a never-saved document asks for a place; cancelling
    // keeps the prompt and the waiting action.
    rig.harness.click(rig.node(catalog_text(UiLanguage::En, "file.save"))->bounds.center());
    rig.frame();
    rig.frame();
    // The chooser was asked once and gave no place, so nothing was saved and the request must go
    // on waiting.
    EXPECT_EQ(rig.chooser->save_requests.size(), 1u);
    EXPECT_TRUE(rig.app->pending());
    EXPECT_TRUE(dialog_painted_rect(rig.harness, catalog_text(UiLanguage::En, "file.unsaved")));
    // Cancel drops the request and keeps the document.
    rig.harness.click(rig.node(catalog_text(UiLanguage::En, "action.cancel"))->bounds.center());
    rig.frame();
    rig.frame();
    EXPECT_FALSE(rig.app->pending());
    EXPECT_EQ(rig.app->session().project().notes.size(), notes);
    // Escape drops it too.
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::New{}}}});
    rig.settle();
    rig.harness.key(Key::Escape);
    rig.frame();
    rig.frame();
    EXPECT_FALSE(rig.app->pending());
    EXPECT_EQ(rig.app->session().project().notes.size(), notes);
}

TEST(DesktopAppearance, ThePortalsColorSchemeGivesThePaletteUnderSystemAndChangesAreHeard) {
    // In system mode the palette follows the desktop's theme; a new harness for each call keeps
    // one row's theme out of the next.
    const auto dark_under_system = [](tessix_ui::DesktopTheme desktop) {
        Harness h;
        h.set_desktop_theme(desktop);
        bool dark = false;
        h.step_ctx([&](const Context& ctx) {
            apply_product_theme(ctx, tessix_kit::ThemeMode::System);
            dark = tessix_kit::theme_for_context(ctx).dark;
        });
        return dark;
    };
    // The process id in the name keeps test runs at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("lorvane-appearance-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    struct Row {
        const char* name;
        std::optional<int> served;  // none: no portal on the bus
        std::optional<std::uint32_t> read;
        bool dark;
    };
    // Of the served values just 1 gives the dark palette. A portal without a preference and a bus
    // without a portal are read differently, as 0 and as no value, but both end up light.
    for (const Row& row : {Row{"dark", 1, 1u, true}, Row{"light", 2, 2u, false}, Row{"no preference", 0, 0u, false},
                           Row{"no portal", std::nullopt, std::nullopt, false}}) {
        SCOPED_TRACE(row.name);
        // A new bus for every row, so the last one has a running bus on which no portal answers.
        platform_core_tests::SessionBus bus(dir);
        ASSERT_TRUE(bus.running());
        if (row.served) {
            ASSERT_TRUE(bus.start_services({"--color-scheme", std::to_string(*row.served)}));
        }
        const std::optional<std::uint32_t> scheme = platform_core::read_portal_color_scheme();
        EXPECT_EQ(scheme, row.read);
        EXPECT_EQ(dark_under_system(desktop_theme_for_color_scheme(scheme)), row.dark);
    }
    // A change the portal announces reaches the watcher.
    platform_core_tests::SessionBus bus(dir);
    // Starts as light, so that the 1 set below is a real change.
    ASSERT_TRUE(bus.start_services({"--color-scheme", "2"}));
    // The callback may run on another thread than the test, so the list is guarded. Both are
    // declared outside the block and outlive the watcher that uses them.
    std::mutex mutex;
    std::vector<std::uint32_t> heard;
    {
        platform_core::ColorSchemeWatcher watcher([&](std::uint32_t scheme) {
            const std::lock_guard lock(mutex);
            heard.push_back(scheme);
        });
        // Has to hold before the call below, or the change could be announced with nobody
        // listening.
        ASSERT_TRUE(watcher.listening());
        const pid_t call = platform_core_tests::spawn_test_child(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
             "/org/freedesktop/portal/desktop", "--method", "org.lorvane.TestPortal.SetColorScheme", "1"});
        int status = 0;
        // Waits for the calling process to end, which also reaps it. The announcement may still be
        // on its way then, so its arrival is polled for separately.
        waitpid(call, &status, 0);
        EXPECT_TRUE(platform_core_tests::wait_until([&] {
            const std::lock_guard lock(mutex);
            return !heard.empty();
        }));
    }
    // The watcher is destroyed by now, so the list is read without the lock. Exactly one value
    // means that the scheme in force at the start, 2, was not reported as a change.
    EXPECT_EQ(heard, std::vector<std::uint32_t>{1u});
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lorvane
