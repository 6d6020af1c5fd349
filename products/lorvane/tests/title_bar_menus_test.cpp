// The title bar, its menus and the keyboard shortcuts, driven headless
// through the harness: keyboard navigation of the bar, the rows each menu
// shows and what choosing them queues, row widths, popup themes, the
// shortcut table and its gate, the window buttons and the drag region on
// the fake window; and the layout and the update road the real window is
// checked against.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/update_service.hpp"
#include "state/catalog.hpp"
#include "state/demo_session.hpp"
#include "state/desktop_app.hpp"
#include "state/settings_store.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "update_kit/update_dialog.hpp"
#include "views/app_menus.hpp"
#include "views/product_theme.hpp"
#include "views/shortcuts.hpp"
#include "views/title_bar.hpp"

namespace lorvane {
namespace {

namespace le = lorvane_engine;
using tessix_kit::KitTheme;
using tessix_ui::Color32;
using tessix_ui::Context;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Modifiers;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;

// The two modifier sets differ in shift alone, which is what lets the shortcut table tell save
// from save as on S and undo from redo on Z.
constexpr Modifiers kCtrl{.alt = false, .ctrl = true, .shift = false, .super = false};
constexpr Modifiers kCtrlShift{.alt = false, .ctrl = true, .shift = true, .super = false};

// The values index the headings in the order the bar registered them, so a menu added, removed or
// moved in the bar must be matched here. The enum is unscoped because heading() passes its value
// straight to vector::at.
enum TitleMenu : std::size_t { TitleFile = 0, TitleEdit = 1, TitlePlayback = 2, TitleView = 3, TitleHelp = 4 };

// One row put together from two sources: id and enabled come from the menu's own navigation
// record, while label, checked and bounds come from the access tree. A row without an access node
// keeps an empty label and bounds, so a lookup by label does not find it.
struct MenuRow {
    Id id;
    std::string label;
    bool enabled = true;
    bool checked = false;
    Rect bounds;
};

// The product's frame layers (title bar, shortcuts) over a page model the
// test sets up; the view state is drawn into directly and the actions of
// the frame's last pass that queued any are kept, as the record does.
struct TitleRig {
    // The access tree has to be asked for, since rows(), bounds_of() and bounds_of_label() read
    // labels and rectangles from it. The start screen is turned off because no shortcut is read
    // behind it.
    explicit TitleRig(tessix_ui_harness::HarnessOptions options = {}) : h(options) {
        h.ctx().set_access_tree_wanted(true);
        view.show_start = false;
    }

    // Runs one frame, which may take several passes when a pass is discarded. Tests put input into
    // the harness first, call this, then read `actions`, the view or the drawn output.
    void frame() {
        h.step_ctx([&](const Context& ctx) {
            // Done in the first pass only. Clearing in a later pass would drop what an earlier
            // pass of the same frame had queued, and a focus request is used up once so that a
            // redone pass does not ask again.
            if (ctx.pass_index() == 0) {
                actions.clear();
                if (focus_next) tessix_kit::request_focus(ctx, *focus_next);
                focus_next.reset();
            }
            // The theme is set from the view in each pass before anything is drawn, so a test that
            // changes view.appearance sees the new colours in the very next frame.
            apply_product_theme(ctx, view.appearance);
            const PageModel page = page_model();
            FrameSlots slots;
            slots.title_bar = window_controls_bar;
            slots.workspace_panel = workspace;
            slots.shortcuts = handle_shortcuts;
            // This slot draws nothing and serves as a probe: it notes whether a Down press is
            // still unread by the time the frame reaches the dialogs. A menu that consumed the key
            // leaves it false. The value is overwritten in each pass, so the last pass decides.
            slots.dialogs = [this](const Context& c, const PageModel&, WorkspaceViewState&, std::vector<UiAction>&) {
                arrows_left = tessix_kit::input_key_pressed(c, Key::ArrowDown);
            };
            std::vector<UiAction> queued = draw_frame(ctx, slots, page, view);
            if (update_dialog) update_dialog(ctx);
            // A pass that queued something replaces the kept list and does not append to it. A
            // click handled in both the discarded pass and its repeat therefore counts once in the
            // tests.
            if (!queued.empty()) actions = std::move(queued);
        });
    }
    // Three more frames without new input, enough for focus, opened popups and row widths to show
    // up in the state the helpers read. Each of these frames clears `actions` first, so a test
    // that wants the actions of a key or click must read them before settling.
    void settle() {
        for (int i = 0; i < 3; ++i) frame();
    }
    // Meant for navigation, where only the resulting menu state matters. Four frames run in total,
    // so actions queued by the key are gone on return; tests that count actions use h.key()
    // followed by a single frame().
    void press(Key key, Modifiers mods = {}) {
        h.key(key, mods);
        frame();
        settle();
    }
    // Built anew in each pass from the rig's fields, so a test changes the next frame by assigning
    // to job, playhead, pending or dirty. The session, playback and pending pointers aim into the
    // rig and are good only while it lives and those fields stay put.
    PageModel page_model() const {
        PageModel page;
        page.job = job;
        page.session = &session;
        page.playback = &playback;
        page.recent = recent;
        page.playhead = playhead;
        page.pending = pending ? &*pending : nullptr;
        page.dirty = dirty;
        return page;
    }

    // Empty until the bar has been drawn once. heading() then throws from at(), so a test has to
    // settle the rig before it asks for a menu by name.
    std::vector<Id> headings() const {
        const auto bar = tessix_kit::menu_bar_navigation_get(
            h.ctx(), tessix_kit::menu_bar_navigation_id(Id::from_str(menu_bar_id_text)));
        std::vector<Id> ids;
        if (bar) {
            for (const auto& heading : bar->headings) ids.push_back(heading.id);
        }
        return ids;
    }
    Id heading(TitleMenu menu) const { return headings().at(menu); }
    // Popup ids are derived, not looked up: a top-level popup hangs on its heading's id and a
    // submenu's popup on the id of the row that opens it, both with the same "popup" suffix.
    // Should that derivation change in the menus, the helpers here would look at ids nobody uses.
    Id popup(TitleMenu menu) const { return heading(menu).with("popup"); }
    bool open(TitleMenu menu) const { return h.ctx().is_popup_open(popup(menu)); }
    // Gives an empty rectangle when there is no tree or no such node, so a missing widget shows
    // itself in a later expectation about position or an open menu.
    Rect bounds_of(Id id) const {
        const tessix_ui::AccessNode* node = h.output().access_tree ? h.output().access_tree->find(id) : nullptr;
        return node != nullptr ? node->bounds : Rect{};
    }
    // The rows the popup registered in its latest pass, as drawn.
    std::vector<MenuRow> rows(Id popup_id) const {
        std::vector<MenuRow> out;
        const auto nav = tessix_kit::menu_navigation_get(h.ctx(), tessix_kit::menu_navigation_id(popup_id));
        // A popup that has registered no rows gives an empty list, which row() turns into nullopt.
        if (!nav) return out;
        for (const tessix_kit::MenuItemEntry& item : nav->items) {
            MenuRow row{.id = item.id, .label = {}, .enabled = item.enabled, .checked = false, .bounds = {}};
            if (const tessix_ui::AccessNode* node = h.output().access_tree->find(item.id)) {
                row.label = node->info.label;
                // Rows that carry no selected state count as unchecked.
                row.checked = node->info.selected.value_or(false);
                row.bounds = node->bounds;
            }
            out.push_back(row);
        }
        return out;
    }
    // The match is on the exact label and the first one wins. The row is returned by value, so its
    // bounds are a snapshot and go stale once the menu moves, widens or closes.
    std::optional<MenuRow> row(Id popup_id, std::string_view label) const {
        for (const MenuRow& r : rows(popup_id)) {
            if (r.label == label) return r;
        }
        return std::nullopt;
    }
    // The row must exist, because value() throws on a missing label. Call it only while the parent
    // menu is open and its rows are registered.
    Id submenu_popup(TitleMenu menu, std::string_view label) const { return row(popup(menu), label).value().id.with("popup"); }
    // Asks the parent popup which child it holds open as of the current pass and compares that
    // with the id derived from the row. It goes through submenu_popup(), so the parent menu has to
    // be open here as well.
    bool submenu_open(TitleMenu menu, std::string_view label) const {
        return tessix_kit::menu_state_open_child(h.ctx(), popup(menu), h.ctx().pass_nr()) == submenu_popup(menu, label);
    }
    std::optional<Id> focused() const { return tessix_kit::focused_widget(h.ctx()); }
    // The id is stored and not applied at once, because the request needs the context of a running
    // pass. The first pass of the next frame picks it up.
    void focus(Id id) {
        focus_next = id;
        settle();
    }
    // Opens the menu from its focused title with Down.
    void open_by_key(TitleMenu menu) {
        focus(heading(menu));
        press(Key::ArrowDown);
    }
    // A click on a title toggles its menu: with the menu already open, this same call closes it,
    // and some tests use it for that.
    void open_by_pointer(TitleMenu menu) {
        h.click(bounds_of(heading(menu)).center());
        frame();
        settle();
    }
    // Clicks the row of an open menu (or submenu) and runs that one frame.
    void choose(Id popup_id, std::string_view label) {
        const std::optional<MenuRow> r = row(popup_id, label);
        // A failed ASSERT leaves only this helper, not the test that called it. The test then goes
        // on without a click and with the actions of the previous frame.
        ASSERT_TRUE(r) << "no row " << label;
        h.click(r->bounds.center());
        frame();
    }
    // Takes the first node in tree order with this label, for widgets such as the window buttons
    // whose ids the tests do not know. An unknown label gives an empty rectangle, so callers check
    // its width before they use it.
    Rect bounds_of_label(std::string_view label) const {
        if (!h.output().access_tree) return {};
        for (const tessix_ui::AccessNode& n : h.output().access_tree->nodes) {
            if (n.info.label == label) return n.bounds;
        }
        return {};
    }
    // Where the menu's popup stood in the last pass.
    Rect popup_rect(TitleMenu menu) const {
        const Id id = popup(menu);
        // The area's rectangle is the popup with its margins, so it is wider than the rows inside
        // it.
        return h.ctx().read([&](const tessix_ui::ContextState& s) { return s.areas.at(id).rect(); });
    }
    // Looks at the five top-level popups. A submenu is not checked by itself, since it hangs from
    // one of them.
    bool any_menu_open() const {
        for (const TitleMenu m : {TitleFile, TitleEdit, TitlePlayback, TitleView, TitleHelp}) {
            if (open(m)) return true;
        }
        return false;
    }

    Harness h;
    WorkspaceViewState view = WorkspaceViewState::create();
    le::Session session = new_untitled_session("Untitled");
    PlaybackRecorder playback;
    std::vector<RecentEntry> recent;
    std::optional<JobState> job;
    // Shown to the page as a pointer while set and as null while empty; setting it puts up the
    // replace prompt.
    std::optional<PendingAction> pending;
    bool dirty = false;
    double playhead = 0.0;
    // Focus wanted in the next frame. It is emptied as soon as that frame's first pass has asked
    // for it.
    std::optional<Id> focus_next;
    // Layer for the workspace slot. It stays empty unless a test needs a widget of its own behind
    // the bar, such as a text field.
    FrameLayer workspace;
    // Drawn after the frame's layers, as the application draws it.
    std::function<void(const Context&)> update_dialog;
    std::vector<UiAction> actions;
    // True when a Down press was still unread at the dialogs slot in the last pass. A frame
    // without a press sets it back to false, so it must be read right after the frame that carried
    // the key.
    bool arrows_left = false;
};

// Counts by the kind of action and ignores its payload; a test that cares about seconds, paths or
// modes takes the action out of the variant itself.
template <class T>
std::size_t count_of(const std::vector<UiAction>& actions) {
    return static_cast<std::size_t>(
        std::ranges::count_if(actions, [](const UiAction& a) { return std::holds_alternative<T>(a.value); }));
}

std::vector<std::string> labels_of(const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (const MenuRow& r : rows) out.push_back(r.label);
    return out;
}

// The analysis flag matters more than the fraction or the stage: Escape cancels a job with it set
// and leaves any other job, such as a save, running.
JobState running_job(bool analysis) { return JobState{.fraction = 0.2f, .stage = le::ProgressStage::Notes, .analysis = analysis}; }

// Navigation ---------------------------------------------------------------

TEST(MenuNavigation, RightAndLeftWrapAlongTheBar) {
    TitleRig rig;
    rig.settle();
    // Guards the TitleMenu indexes: with another number of headings the names used below would
    // point at the wrong menus.
    ASSERT_EQ(rig.headings().size(), 5u);
    // Help is the last heading, index 4, and File the first, index 0. Right from one and Left from
    // the other therefore both have to wrap round the end of the bar.
    rig.open_by_key(TitleHelp);
    ASSERT_TRUE(rig.open(TitleHelp));
    rig.press(Key::ArrowRight);
    EXPECT_FALSE(rig.open(TitleHelp));
    EXPECT_TRUE(rig.open(TitleFile)) << "Right in Help opens File";
    rig.press(Key::ArrowLeft);
    EXPECT_FALSE(rig.open(TitleFile));
    EXPECT_TRUE(rig.open(TitleHelp)) << "Left in File opens Help";
}

// Each case builds a fresh rig, walks into the Recent submenu by keyboard alone, presses its keys
// and then compares which of File, Recent and Edit are open.
TEST(MenuNavigation, RecentSubmenuRightLeftAndEscapeClosePerLevel) {
    struct Case {
        const char* name;
        std::vector<Key> keys;  // pressed inside the open Recent submenu
        bool file_open, recent_open, edit_open;
    };
    const Case cases[] = {
        {"Right closes the chain and opens Edit", {Key::ArrowRight}, false, false, true},
        {"Left closes only Recent", {Key::ArrowLeft}, true, false, false},
        {"one Escape closes Recent", {Key::Escape}, true, false, false},
        {"a second Escape closes File", {Key::Escape, Key::Escape}, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.recent = {{"/music/one.wav", SeparationMode::On}, {"/music/two.mid", SeparationMode::Unset}};
        rig.settle();
        rig.open_by_key(TitleFile);
        // Opening with Down already puts the focus on row 0. Five more presses pass Open song
        // audio, Open keyboard recording, Import and Open project and land on index 5, Recent. No
        // job runs, so no row on the way is skipped.
        for (int i = 0; i < 5; ++i) rig.press(Key::ArrowDown);
        const Id recent_row = rig.row(rig.popup(TitleFile), "Recent").value().id;
        ASSERT_EQ(rig.focused(), recent_row);
        rig.press(Key::ArrowRight);
        ASSERT_TRUE(rig.submenu_open(TitleFile, "Recent"));
        // Entering a submenu with Right moves the focus to its first row, so the case's keys act
        // inside the submenu and not on File.
        EXPECT_EQ(rig.focused(), rig.rows(rig.submenu_popup(TitleFile, "Recent")).at(0).id);
        for (const Key k : c.keys) rig.press(k);
        EXPECT_EQ(rig.open(TitleFile), c.file_open);
        // The test for File comes first on purpose: submenu_open() finds the submenu through
        // File's rows and throws when the row is missing, so it may run only while File is open.
        EXPECT_EQ(rig.open(TitleFile) && rig.submenu_open(TitleFile, "Recent"), c.recent_open);
        EXPECT_EQ(rig.open(TitleEdit), c.edit_open);
        if (c.file_open) {
            EXPECT_EQ(rig.focused(), recent_row) << "focus returns to the Recent row";
        }
    }
}

TEST(MenuNavigation, EscapeInAMenuDuringTheAnalysisClosesItAndCancelsNothing) {
    TitleRig rig;
    rig.job = running_job(true);
    rig.settle();
    rig.open_by_key(TitleFile);
    ASSERT_TRUE(rig.open(TitleFile));
    // The key is sent with one frame and not with press(), whose settling frames would clear a
    // wrongly queued cancel before it could be counted.
    rig.h.key(Key::Escape);
    rig.frame();
    EXPECT_FALSE(rig.open(TitleFile));
    EXPECT_EQ(count_of<UiAction::CancelJob>(rig.actions), 0u);
    // The next Escape, with no menu open, cancels the analysis.
    rig.h.key(Key::Escape);
    rig.frame();
    EXPECT_EQ(count_of<UiAction::CancelJob>(rig.actions), 1u);
}

TEST(MenuNavigation, WithAJobRunningDownSkipsTheGreyedRows) {
    for (const bool with_recent : {true, false}) {
        SCOPED_TRACE(with_recent ? "with recent files" : "without recent files");
        TitleRig rig;
        rig.job = running_job(false);
        if (with_recent) rig.recent = {{"/music/one.wav", SeparationMode::On}};
        rig.settle();
        rig.open_by_key(TitleFile);
        // While a job runs, the rows from New score to Open project are greyed, so the first Down
        // skips to Recent at index 5. Without recent files that row is absent, the rest is greyed
        // too, and the focus goes on to Settings, the last row.
        const std::optional<MenuRow> target = rig.row(rig.popup(TitleFile), with_recent ? "Recent" : "Settings");
        ASSERT_TRUE(target);
        EXPECT_EQ(rig.focused(), target->id);
    }
}

TEST(MenuNavigation, DownInAnAllGreyedMenuMovesNowhereAndIsConsumed) {
    TitleRig rig;
    rig.job = running_job(false);
    rig.settle();
    // Opened by pointer so that the Down sent below is the first one this menu sees.
    rig.open_by_pointer(TitleEdit);
    ASSERT_TRUE(rig.open(TitleEdit));
    const std::vector<MenuRow> rows = rig.rows(rig.popup(TitleEdit));
    ASSERT_EQ(rows.size(), 4u);
    // States what the test rests on: with a job running, none of Undo, Redo, Detect chords and
    // Edit chord can take the focus. If one were enabled, Down would rightly move to it.
    ASSERT_TRUE(std::ranges::none_of(rows, &MenuRow::enabled));
    const std::optional<Id> before = rig.focused();
    // One frame only, because the settling frames carry no press and would set arrows_left to
    // false whatever the menu did.
    rig.h.key(Key::ArrowDown);
    rig.frame();
    EXPECT_FALSE(rig.arrows_left) << "nothing after the menu sees the press";
    rig.settle();
    EXPECT_TRUE(rig.open(TitleEdit));
    const std::optional<Id> after = rig.focused();
    // The focus may be absent, unchanged or on the Edit title. It may not be on a greyed row, nor
    // have wandered to a widget outside the menu.
    EXPECT_TRUE(!after || std::ranges::none_of(rows, [&](const MenuRow& r) { return r.id == *after; }));
    EXPECT_TRUE(!after || after == before || after == rig.heading(TitleEdit));
}

TEST(MenuNavigation, SpaceOnAFocusedRowChoosesItAndReachesNoShortcut) {
    TitleRig rig;
    // The demo session has notes. On an untitled session the Playback rows are greyed, and Space
    // would have no row to choose.
    rig.session = build_demo_session("Study");
    rig.settle();
    rig.open_by_key(TitlePlayback);
    ASSERT_EQ(rig.focused(), rig.rows(rig.popup(TitlePlayback)).at(0).id);
    // Space is both the key that chooses a focused row and the shortcut for Play. If the menu did
    // not consume it, the same press would queue a second Play in this frame.
    rig.h.key(Key::Space);
    rig.frame();
    EXPECT_EQ(count_of<UiAction::Play>(rig.actions), 1u) << "the row's Play only, not the shortcut's as well";
    EXPECT_EQ(rig.actions.size(), 1u);
    rig.settle();
    EXPECT_FALSE(rig.any_menu_open());
}

// Contents -----------------------------------------------------------------

TEST(MenuContents, FileRowsWithAndWithoutRecentFiles) {
    const std::vector<std::string> without = {"New score", "Open song audio…", "Open keyboard recording or stem…",
                                              "Import keyboard MIDI…", "Open project…", "Try demo", "Save project",
                                              "Save project as…", "Export PDF…", "Export MIDI…", "Export MusicXML…",
                                              "Settings"};
    for (const bool with_recent : {false, true}) {
        SCOPED_TRACE(with_recent ? "with recent files" : "without");
        TitleRig rig;
        if (with_recent) rig.recent = {{"/music/one.wav", SeparationMode::On}};
        rig.settle();
        rig.open_by_pointer(TitleFile);
        std::vector<std::string> want = without;
        // Recent goes in at index 5, between Open project and Try demo, which turns twelve rows
        // into thirteen. Other tests in this file count on that index.
        if (with_recent) want.insert(want.begin() + 5, "Recent");
        EXPECT_EQ(labels_of(rig.rows(rig.popup(TitleFile))), want);
    }
}

// Checks the greying of each menu in three states. Files can be opened and saved whenever no job
// runs; exports and chord detection need notes as well, so with a job running and notes present
// they are still greyed.
TEST(MenuContents, EnabledRowsByJobAndNotes) {
    struct Case {
        const char* name;
        bool job;
        bool notes;
    };
    const Case cases[] = {{"idle with notes", false, true}, {"idle without notes", false, false}, {"a job runs", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.recent = {{"/music/one.wav", SeparationMode::On}};
        if (c.notes) rig.session = build_demo_session("Study");
        if (c.job) rig.job = running_job(false);
        rig.settle();
        const auto enabled = [](const std::vector<MenuRow>& rows) {
            std::vector<std::pair<std::string, bool>> out;
            for (const MenuRow& r : rows) out.emplace_back(r.label, r.enabled);
            return out;
        };
        // Two conditions cover the File and Edit menus. For "idle without notes", idle is true and
        // exports is false, so Save project is enabled while Export PDF is not.
        const bool idle = !c.job;
        const bool exports = idle && c.notes;
        rig.open_by_pointer(TitleFile);
        EXPECT_EQ(enabled(rig.rows(rig.popup(TitleFile))),
                  (std::vector<std::pair<std::string, bool>>{
                      {"New score", idle}, {"Open song audio…", idle}, {"Open keyboard recording or stem…", idle},
                      {"Import keyboard MIDI…", idle}, {"Open project…", idle}, {"Recent", true}, {"Try demo", idle},
                      {"Save project", idle}, {"Save project as…", idle}, {"Export PDF…", exports},
                      {"Export MIDI…", exports}, {"Export MusicXML…", exports}, {"Settings", true}}));
        // Resting the pointer on the row opens the submenu without a click. Recent itself stays
        // enabled during a job so that the list can be read, while the entries inside it are
        // greyed.
        rig.h.pointer_move(rig.row(rig.popup(TitleFile), "Recent")->bounds.center());
        rig.settle();
        ASSERT_TRUE(rig.submenu_open(TitleFile, "Recent"));
        EXPECT_EQ(enabled(rig.rows(rig.submenu_popup(TitleFile, "Recent"))),
                  (std::vector<std::pair<std::string, bool>>{{"one.wav", idle}}));
        rig.open_by_pointer(TitleFile);  // closes it
        rig.open_by_pointer(TitleEdit);
        // Undo and Redo are greyed in all three cases, since nothing has been edited in a session
        // made just now.
        EXPECT_EQ(enabled(rig.rows(rig.popup(TitleEdit))),
                  (std::vector<std::pair<std::string, bool>>{{"Undo", false},
                                                              {"Redo", false},
                                                              {"Detect chords from notes", exports},
                                                              {"Edit chord at playhead…", idle}}));
        // Escape closes the menu before the next title is clicked, so that each menu is opened
        // from a closed bar.
        rig.press(Key::Escape);
        for (const TitleMenu m : {TitlePlayback, TitleView, TitleHelp}) {
            SCOPED_TRACE(m);
            rig.open_by_pointer(m);
            const std::vector<MenuRow> rows = rig.rows(rig.popup(m));
            ASSERT_FALSE(rows.empty());
            // Playback rows follow the session's content, not the job.
            const bool live = m != TitlePlayback || c.notes;
            for (const MenuRow& r : rows) EXPECT_EQ(r.enabled, live) << r.label;
            rig.press(Key::Escape);
        }
    }
}

TEST(MenuContents, PlayReadsPauseWhilePlayingAndLoopMarksTakeTheFramesPlayhead) {
    TitleRig rig;
    rig.session = build_demo_session("Study");
    rig.settle();
    rig.open_by_pointer(TitlePlayback);
    EXPECT_EQ(rig.rows(rig.popup(TitlePlayback)).at(0).label, "Play");
    // Playback starts while the menu is open. The label is expected to follow after one frame, so
    // the row has to read the playing state as it draws and not when the popup opens.
    rig.playback.playing_now = true;
    rig.frame();
    EXPECT_EQ(rig.rows(rig.popup(TitlePlayback)).at(0).label, "Pause") << "from the first playing frame";
    rig.choose(rig.popup(TitlePlayback), "Pause");
    EXPECT_EQ(count_of<UiAction::Pause>(rig.actions), 1u);
    EXPECT_EQ(count_of<UiAction::Play>(rig.actions), 0u);
    EXPECT_FALSE(rig.any_menu_open());

    // Both values are exact in binary, so the seconds can be compared for equality without a
    // tolerance.
    for (const auto& [label, seconds] : {std::pair{"Mark loop start", 12.5}, std::pair{"Mark loop end", 31.25}}) {
        SCOPED_TRACE(label);
        rig.open_by_pointer(TitlePlayback);
        // The playhead is moved after the menu has opened. A row that kept the position from the
        // opening would queue 0 in the first round and 12.5 in the second, instead of 12.5 and
        // 31.25.
        rig.playhead = seconds;  // the playhead of the frame the row is chosen in
        rig.choose(rig.popup(TitlePlayback), label);
        ASSERT_EQ(rig.actions.size(), 1u);
        const UiAction& action = rig.actions[0];
        if (const auto* start = std::get_if<UiAction::SetLoopStart>(&action.value)) {
            EXPECT_EQ(start->seconds, seconds);
        } else if (const auto* end = std::get_if<UiAction::SetLoopEnd>(&action.value)) {
            EXPECT_EQ(end->seconds, seconds);
        } else {
            ADD_FAILURE() << "a loop mark was queued";
        }
    }
}

TEST(MenuContents, ARecentNameThatIsNotUtf8ShowsReplacementAndOpensTheStoredBytes) {
    TitleRig rig;
    // The bytes FF and FE cannot occur in valid UTF-8. The label shows one replacement character
    // for each of them, which is why two are expected below.
    const std::filesystem::path stored = std::string("/music/take-\xFF\xFE.wav");
    rig.recent = {{stored, SeparationMode::Off}};
    rig.settle();
    rig.open_by_pointer(TitleFile);
    rig.h.pointer_move(rig.row(rig.popup(TitleFile), "Recent")->bounds.center());
    rig.settle();
    const Id recent = rig.submenu_popup(TitleFile, "Recent");
    ASSERT_EQ(rig.rows(recent).size(), 1u);
    EXPECT_EQ(rig.rows(recent)[0].label, "take-\uFFFD\uFFFD.wav");
    rig.choose(recent, "take-\uFFFD\uFFFD.wav");
    ASSERT_EQ(rig.actions.size(), 1u);
    const auto* load = std::get_if<UiAction::Load>(&rig.actions[0].value);
    ASSERT_NE(load, nullptr);
    const auto* open = std::get_if<PendingAction::Open>(&load->action.value);
    ASSERT_NE(open, nullptr);
    // Compares the path's own bytes. A path rebuilt from the label would hold the replacement
    // characters and name a file that does not exist.
    EXPECT_EQ(open->path.native(), stored.native());
    EXPECT_EQ(open->mode, SeparationMode::Off);
    EXPECT_FALSE(rig.any_menu_open()) << "choosing in a submenu closes the whole chain";
}

// Appearance and language are changed in the view at once, with no action queued, so the test
// looks at the view and expects an empty action list.
TEST(MenuContents, SubmenuChoicesSetTheViewAndCloseTheChain) {
    struct Case {
        const char* name;
        const char* submenu;
        const char* row;
        std::function<bool(const WorkspaceViewState&)> holds;
    };
    const Case cases[] = {
        {"Light appearance", "Appearance", "Light",
         [](const WorkspaceViewState& v) { return v.appearance == tessix_kit::ThemeMode::Light; }},
        {"Deutsch", "Language", "Deutsch",
         [](const WorkspaceViewState& v) { return v.language == tessix_kit::UiLanguage::De; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.settle();
        rig.open_by_pointer(TitleView);
        rig.h.pointer_move(rig.row(rig.popup(TitleView), c.submenu)->bounds.center());
        rig.settle();
        const Id sub = rig.submenu_popup(TitleView, c.submenu);
        ASSERT_TRUE(rig.row(sub, c.row));
        // The row must start unchecked; otherwise the view would already hold the value and
        // choosing it would prove nothing.
        EXPECT_FALSE(rig.row(sub, c.row)->checked);
        rig.choose(sub, c.row);
        EXPECT_TRUE(c.holds(rig.view));
        EXPECT_TRUE(rig.actions.empty());
        rig.settle();
        EXPECT_FALSE(rig.any_menu_open());
    }
}

TEST(MenuContents, ChordEditorAtThePlayheadStaysInsideThePiece) {
    le::Project project = le::Project::create("t");
    project.chords.push_back(le::Chord{.start = 0, .end = 960, .label = "Am7"});
    // Kept aside because the loop overwrites project.end_tick for each case.
    const std::uint64_t end = project.end_tick;
    struct Case {
        const char* name;
        std::uint64_t end_tick;
        double seconds;
        std::uint64_t tick;
        const char* text;
    };
    // A new project runs 1920 ticks a second, so 0.25 s gives tick 480, inside the chord from 0 to
    // 960. A million seconds is held at end - 1, where no chord lies. With an end of 0,
    // subtracting one would wrap the unsigned tick, so the answer has to be 0, which the chord
    // still covers.
    const Case cases[] = {
        {"inside a chord", end, 0.25, 480, "Am7"},
        {"past the end: the last tick", end, 1e6, end - 1, ""},
        {"an empty piece: tick 0", 0, 3.0, 0, "Am7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        project.end_tick = c.end_tick;
        const ChordEditorRequest request = chord_editor_at_playhead(project, c.seconds);
        EXPECT_EQ(request.tick, c.tick);
        EXPECT_EQ(request.text, c.text);
    }
}

TEST(MenuContents, RecentLabelsAndLanguageNames) {
    // The label is the last real name in the path: a trailing slash is passed over, so "/a/dir/"
    // gives "dir". A path ending in ".." or the bare root has no name to show and gives an empty
    // label.
    EXPECT_EQ(recent_entry_label("/a/song.wav"), "song.wav");
    EXPECT_EQ(recent_entry_label("/a/dir/"), "dir");
    EXPECT_EQ(recent_entry_label("/a/.."), "");
    EXPECT_EQ(recent_entry_label("/"), "");
    const std::array<tessix_kit::UiLanguage, 10> order = {
        tessix_kit::UiLanguage::Ru, tessix_kit::UiLanguage::En, tessix_kit::UiLanguage::ZhCn, tessix_kit::UiLanguage::ZhHant,
        tessix_kit::UiLanguage::Ja, tessix_kit::UiLanguage::Ko, tessix_kit::UiLanguage::De,   tessix_kit::UiLanguage::Fr,
        tessix_kit::UiLanguage::Es, tessix_kit::UiLanguage::Pt};
    // The options come out in the order given, each language named in itself and not in the
    // current language.
    const std::vector<tessix_kit::SelectOption> options = language_options(order);
    ASSERT_EQ(options.size(), 10u);
    EXPECT_EQ(options[0].label, "Русский");
    EXPECT_EQ(options[1].label, "English");
    EXPECT_EQ(options[3].label, "繁體中文");
    for (const auto& o : options) {
        EXPECT_EQ(o.icon, tessix_kit::kNoIcon);
        EXPECT_TRUE(o.enabled);
    }
}

// Widths -------------------------------------------------------------------

TEST(MenuWidths, ShortRowsTake232AndOneLongRowWidensEveryRowWithOneDiscard) {
    struct Case {
        const char* name;
        TitleMenu menu;
        float width;  // fixed advance: 7.8 points a character at 13 points, + 64
    };
    const Case cases[] = {
        {"Playback: short labels only", TitlePlayback, 232.0f},
        {"File: one long label", TitleFile, 32 * 7.8f + 64.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.session = build_demo_session("Study");
        rig.settle();
        // Click and frame are written out instead of using open_by_pointer(), which would settle
        // and leave the discard reasons of a later frame. The frame that first lays out the popup
        // is the one wanted here.
        rig.h.click(rig.bounds_of(rig.heading(c.menu)).center());
        rig.frame();
        const auto& reasons = rig.h.discard_reasons();
        // Only the popup that outgrows the minimum needs a second pass to bring its rows to one
        // width. The short one is right in its first pass.
        EXPECT_EQ(std::ranges::count(reasons, std::string("align menu row widths")), c.width > 232.0f ? 1 : 0);
        EXPECT_LE(rig.h.passes(), 2);
        // The width found at the opening is kept, so the following frames must not discard again.
        // A discard in each frame would double the cost of an open menu.
        for (int i = 0; i < 3; ++i) {
            rig.frame();
            EXPECT_EQ(std::ranges::count(rig.h.discard_reasons(), std::string("align menu row widths")), 0);
        }
        EXPECT_NEAR(tessix_kit::menu_popup_width(rig.h.ctx(), rig.popup(c.menu)), c.width, 0.01f);
        for (const MenuRow& r : rig.rows(rig.popup(c.menu))) EXPECT_NEAR(r.bounds.width(), c.width, 0.01f) << r.label;
        // The popup is as wide as its rows and its 6-point margins, not as
        // the room to the window's right edge.
        EXPECT_NEAR(rig.popup_rect(c.menu).width(), c.width + 12.0f, 0.01f);
    }
}

TEST(MenuWidths, ALanguageChangeWidensAndLaterNarrowsThePopup) {
    TitleRig rig;
    rig.settle();
    // The language is changed while the menu is closed, then the menu is opened, measured and
    // closed again. The helper leaves the bar as it found it, so the calls below do not affect
    // each other's toggling.
    const auto width_in = [&](tessix_kit::UiLanguage language) {
        rig.view.language = language;
        rig.settle();
        rig.open_by_pointer(TitlePlayback);
        const float w = rig.rows(rig.popup(TitlePlayback)).at(0).bounds.width();
        rig.open_by_pointer(TitlePlayback);  // closes it
        return w;
    };
    EXPECT_NEAR(width_in(tessix_kit::UiLanguage::En), 232.0f, 0.01f);
    // The longest French row has 26 characters.
    EXPECT_NEAR(width_in(tessix_kit::UiLanguage::Fr), 26 * 7.8f + 64.0f, 0.01f);
    // Back in English the popup must shrink from 266.8 to 232. A width kept as the largest ever
    // seen would fail here.
    EXPECT_NEAR(width_in(tessix_kit::UiLanguage::En), 232.0f, 0.01f);
}

// Runs the real application over the fake window instead of the rig, because what matters is how
// often a chosen row's action is carried out, not how often it is queued.
TEST(MenuWidths, ARowChosenInADiscardedPassRunsOnce) {
    Harness h;
    AppServices services;
    auto playback = std::make_shared<PlaybackRecorder>();
    services.playback = playback;
    services.language_variable = "en";
    services.slots.title_bar = window_controls_bar;
    // A later layer discards every first pass that queued something.
    services.slots.dialogs = [](const Context& ctx, const PageModel&, WorkspaceViewState&, std::vector<UiAction>& actions) {
        // Limiting this to the first pass lets the repeat stand. Asking again in later passes
        // would throw the repeated pass away too.
        if (ctx.pass_index() == 0 && !actions.empty()) ctx.request_discard("test: redo the pass");
    };
    h.ctx().set_access_tree_wanted(true);
    // The services are moved into the application; the test keeps its own shared pointer to the
    // recorder so that it can read the calls afterwards.
    DesktopApp app(h.ctx(), &h.storage(), std::nullopt, std::move(services));
    const auto frame = [&] { h.step_ctx([&](const Context& ctx) { app.frame(ctx); }); };
    // The demo gives the score notes, without which the Playback rows would be greyed and the
    // click would do nothing.
    app.run_pending_action(h.ctx(), PendingAction{PendingAction::Demo{}});
    for (int i = 0; i < 3; ++i) frame();
    const auto bar = tessix_kit::menu_bar_navigation_get(h.ctx(), tessix_kit::menu_bar_navigation_id(Id::from_str(menu_bar_id_text)));
    ASSERT_TRUE(bar && bar->headings.size() == 5);
    const Id playback_heading = bar->headings[TitlePlayback].id;
    h.click(h.output().access_tree->find(playback_heading)->bounds.center());
    for (int i = 0; i < 4; ++i) frame();
    const auto nav = tessix_kit::menu_navigation_get(h.ctx(), tessix_kit::menu_navigation_id(playback_heading.with("popup")));
    ASSERT_TRUE(nav && nav->items.size() == 5);
    const Rect loop_start = h.output().access_tree->find(nav->items[2].id)->bounds;
    // Loading the demo and drawing frames may already have made calls. Counting starts here so
    // that only the click's effects are seen.
    const std::size_t before = playback->calls.size();
    h.click(loop_start.center());
    frame();
    // Proves that the situation under test came about: the first pass was thrown away after the
    // row had queued its action, and for no other reason.
    EXPECT_EQ(h.discard_reasons(), std::vector<std::string>{"test: redo the pass"});
    // One more frame before counting, so that an action carried out a second time a frame late
    // would be noticed as well.
    frame();
    std::size_t marks = 0;
    for (std::size_t i = before; i < playback->calls.size(); ++i) {
        const auto& call = playback->calls[i];
        if (call.action && std::holds_alternative<UiAction::SetLoopStart>(call.action->value)) ++marks;
    }
    EXPECT_EQ(marks, 1u);
}

// Themes -------------------------------------------------------------------

// The colour of the first painted text that reads `text`.
std::optional<Color32> text_colour(const Harness& h, std::string_view text) {
    for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
        if (g.galley && g.galley->text == text) return g.color;
    }
    return std::nullopt;
}

TEST(MenuThemes, DarkToLightWithAMenuOpenPaintsThePopupLightNextFrame) {
    TitleRig rig;
    rig.settle();
    rig.open_by_pointer(TitleFile);
    const KitTheme dark = tessix_kit::theme_for_context(rig.h.ctx());
    ASSERT_EQ(text_colour(rig.h, "New score"), dark.text);
    rig.view.appearance = tessix_kit::ThemeMode::Light;
    rig.frame();
    const KitTheme light = tessix_kit::theme_for_context(rig.h.ctx());
    // If both themes had the same text colour, the comparisons around the switch would pass
    // without anything having changed.
    ASSERT_NE(light.text, dark.text);
    EXPECT_TRUE(rig.open(TitleFile));
    EXPECT_EQ(text_colour(rig.h, "New score"), light.text);
    const auto fills = rig.h.shapes_of<tessix_ui::RectShape>();
    EXPECT_TRUE(std::ranges::any_of(fills, [&](const tessix_ui::RectShape& r) { return r.fill == light.raised; }));
    // The check covers only rectangles rounded by 10 points at each corner, so a differently
    // shaped rectangle that happens to share the dark raised colour does not fail it.
    EXPECT_FALSE(std::ranges::any_of(fills, [&](const tessix_ui::RectShape& r) {
        return r.fill == dark.raised && r.corner_radius == tessix_ui::CornerRadius::same(10);
    }));
}

// Popups are drawn in layers of their own, outside the area that opened them. The test gives the
// bar a theme whose text colour differs from the context's and expects that colour both in File's
// popup and in the submenu opened from it.
TEST(MenuThemes, RowsGetThePopupsThemeUnderAnotherScopedTheme) {
    Harness h;
    h.ctx().set_access_tree_wanted(true);
    WorkspaceViewState view = WorkspaceViewState::create();
    le::Session session = new_untitled_session("Untitled");
    std::vector<RecentEntry> recent = {{"/music/one.wav", SeparationMode::On}};
    std::vector<UiAction> actions;
    const auto frame = [&] {
        h.step_ctx([&](const Context& ctx) {
            apply_product_theme(ctx, tessix_kit::ThemeMode::Dark);
            KitTheme scoped = tessix_kit::theme_for_context(ctx);
            scoped.text = Color32::from_rgb(0x12, 0x34, 0x56);
            PageModel page;
            page.session = &session;
            page.recent = recent;
            Ui root = ctx.background_ui();
            // The bar is drawn directly and not through draw_frame(), so that the scoped theme
            // wraps the bar alone while the context keeps the product theme.
            tessix_kit::scoped_theme(root, scoped, [&](Ui& area) {
                title_bar_contents(area, [&](Ui& bar) { app_menu_bar(bar, page, view, actions); });
            });
        });
    };
    for (int i = 0; i < 3; ++i) frame();
    const auto bar = tessix_kit::menu_bar_navigation_get(h.ctx(), tessix_kit::menu_bar_navigation_id(Id::from_str(menu_bar_id_text)));
    ASSERT_TRUE(bar && !bar->headings.empty());
    h.click(h.output().access_tree->find(bar->headings[TitleFile].id)->bounds.center());
    for (int i = 0; i < 3; ++i) frame();
    const Color32 want = Color32::from_rgb(0x12, 0x34, 0x56);
    EXPECT_EQ(text_colour(h, "New score"), want) << "a top-level popup";
    const auto nav = tessix_kit::menu_navigation_get(h.ctx(), tessix_kit::menu_navigation_id(bar->headings[TitleFile].id.with("popup")));
    // Twelve rows and Recent make thirteen; the exact count makes sure that index 5 below is
    // Recent.
    ASSERT_TRUE(nav && nav->items.size() == 13);
    h.pointer_move(h.output().access_tree->find(nav->items[5].id)->bounds.center());  // Recent
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(text_colour(h, "one.wav"), want) << "a submenu's popup, a layer of its own";
}

// Shortcuts ----------------------------------------------------------------

TEST(Shortcuts, TheTableOneActionPerShortcutAndFrame) {
    struct Press {
        Key key;
        Modifiers mods;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
        std::function<bool(const std::vector<UiAction>&)> want;
    };
    // Asks for exactly one action and not merely for the right one among several. This is how the
    // table catches Ctrl+Shift+S queuing a plain save as well, or a doubled Space queuing two
    // plays.
    const auto only = [](auto pred) {
        return [pred](const std::vector<UiAction>& a) { return a.size() == 1 && pred(a[0]); };
    };
    const auto is_save = [](bool as) {
        return [as](const UiAction& a) {
            const auto* s = std::get_if<UiAction::Save>(&a.value);
            return s != nullptr && s->save_as == as;
        };
    };
    // The argument is a value used only for its type, which picks the variant's alternative; its
    // contents are not compared.
    const auto holds = [](auto tag) {
        return [](const UiAction& a) { return std::holds_alternative<decltype(tag)>(a.value); };
    };
    const Case cases[] = {
        {"Space twice plays once", {{Key::Space, {}}, {Key::Space, {}}}, only(holds(UiAction::Play{}))},
        {"Ctrl+Shift+S saves as", {{Key::S, kCtrlShift}}, only(is_save(true))},
        {"Ctrl+S saves", {{Key::S, kCtrl}}, only(is_save(false))},
        {"Ctrl+Shift+Z redoes", {{Key::Z, kCtrlShift}}, only(holds(UiAction::Redo{}))},
        {"Ctrl+Z undoes", {{Key::Z, kCtrl}}, only(holds(UiAction::Undo{}))},
        {"Ctrl+O opens any file", {{Key::O, kCtrl}},
         only([](const UiAction& a) {
             const auto* o = std::get_if<UiAction::Open>(&a.value);
             return o != nullptr && o->kind == OpenKind::Any;
         })},
        {"Ctrl+N asks for a new score", {{Key::N, kCtrl}}, only(holds(UiAction::Load{}))},
        {"L toggles the loop", {{Key::L, {}}}, only(holds(UiAction::ToggleLoop{}))},
        {"S without Ctrl does nothing", {{Key::S, {}}}, [](const auto& a) { return a.empty(); }},
        {"Escape without the analysis does nothing", {{Key::Escape, {}}}, [](const auto& a) { return a.empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.settle();
        // All presses of a case go in before the one frame, so two Space presses really meet in
        // the same frame.
        for (const Press& p : c.presses) rig.h.key(p.key, p.mods);
        rig.frame();
        EXPECT_TRUE(c.want(rig.actions)) << rig.actions.size() << " actions";
    }
}

// Three different shortcuts pressed in one frame each give their action. The list follows Space,
// A, B, and Space gives Pause because playback is already running.
TEST(Shortcuts, SpaceFollowsThePlaybackAndLoopMarksTheFramesPlayhead) {
    TitleRig rig;
    rig.playback.playing_now = true;
    rig.playhead = 7.5;
    rig.settle();
    rig.h.key(Key::Space);
    rig.h.key(Key::A);
    rig.h.key(Key::B);
    rig.frame();
    ASSERT_EQ(rig.actions.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<UiAction::Pause>(rig.actions[0].value));
    EXPECT_EQ(std::get<UiAction::SetLoopStart>(rig.actions[1].value).seconds, 7.5);
    EXPECT_EQ(std::get<UiAction::SetLoopEnd>(rig.actions[2].value).seconds, 7.5);
}

TEST(Shortcuts, EscapeCancelsOnlyTheAnalysis) {
    for (const bool analysis : {false, true}) {
        SCOPED_TRACE(analysis ? "the analysis" : "a save");
        TitleRig rig;
        rig.job = running_job(analysis);
        rig.settle();
        rig.h.key(Key::Escape);
        rig.frame();
        EXPECT_EQ(rig.actions.size(), analysis ? 1u : 0u);
        EXPECT_EQ(count_of<UiAction::CancelJob>(rig.actions), analysis ? 1u : 0u);
    }
}

TEST(Shortcuts, KAndCChangeTheViewAndQueueNothing) {
    TitleRig rig;
    rig.settle();
    rig.h.key(Key::K);
    rig.h.key(Key::C);
    rig.frame();
    // Both parts are visible in a new view, so one press must turn each of them off.
    EXPECT_FALSE(rig.view.show_keyboard);
    EXPECT_FALSE(rig.view.show_score_chords);
    EXPECT_TRUE(rig.actions.empty());
    rig.h.key(Key::Comma, kCtrl);
    rig.frame();
    EXPECT_TRUE(rig.view.show_settings);
}

// Each case puts up one thing that has to hold the shortcuts back, then sends a plain letter,
// Space and Ctrl+S together. The view and the action list must both come through unchanged.
TEST(Shortcuts, NothingIsReadBehindDialogsThePromptTheStartScreenOrATextField) {
    struct Case {
        const char* name;
        std::function<void(TitleRig&)> set;
    };
    // The field's text is held by reference in a layer that runs on later frames, so it is
    // declared outside the cases and outlives each rig.
    std::string typed;
    const Case cases[] = {
        {"settings", [](TitleRig& r) { r.view.show_settings = true; }},
        {"about", [](TitleRig& r) { r.view.show_about = true; }},
        {"shortcuts", [](TitleRig& r) { r.view.show_shortcuts = true; }},
        {"error details", [](TitleRig& r) { r.view.show_error_details = true; }},
        {"start screen", [](TitleRig& r) { r.view.show_start = true; }},
        {"chord entry", [](TitleRig& r) { r.view.chord_editor = ChordEditorRequest{}; }},
        {"tempo and meter", [](TitleRig& r) { r.view.clock_editor = ClockEditorRequest{}; }},
        {"the replace prompt", [](TitleRig& r) { r.pending = PendingAction{PendingAction::New{}}; }},
        {"a focused text field",
         [&typed](TitleRig& r) {
             r.workspace = [&typed](const Context& ctx, const PageModel&, WorkspaceViewState&, std::vector<UiAction>&) {
                 Ui root = ctx.background_ui();
                 // The field starts at x 100 and is 200 wide, in a box from y 300 to 340. The
                 // click at 150, 314 falls inside it and gives it the focus.
                 Ui area = root.child_ui(Rect{{100, 300}, {400, 340}}, tessix_ui::Layout::vertical());
                 (void)tessix_kit::TextInput("lorvi-test-field", typed).width(200.0f).show(area);
             };
             r.settle();
             r.h.click({150, 314});
             r.settle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TitleRig rig;
        rig.settle();
        c.set(rig);
        // One frame first, so that the dialog or prompt is already up when the keys arrive.
        rig.frame();
        rig.h.key(Key::K);
        // A letter typed on a keyboard arrives both as a key press and as text, so K is sent both
        // ways.
        rig.h.type_text("k");
        rig.h.key(Key::Space);
        rig.h.key(Key::S, kCtrl);
        rig.frame();
        EXPECT_TRUE(rig.view.show_keyboard) << "K toggled the keyboard strip";
        EXPECT_TRUE(rig.actions.empty());
    }
}

// Title bar on the fake window -----------------------------------------------

TEST(TitleBar, DoubleClickMaximizesAndRestoresWithSquareCornersWhileMaximized) {
    TitleRig rig;
    rig.settle();
    const Vec2 empty{600.0f, 22.0f};  // between the menus and the window buttons
    // Finds the bar's background as the rectangle at the window's origin with the bar's height.
    // The radius of 99 stands for "not found" and equals neither expected value, so a missing
    // strip fails the comparison.
    const auto strip_corner = [&] {
        for (const auto& r : rig.h.shapes_of<tessix_ui::RectShape>()) {
            if (r.rect.min == Vec2{0, 0} && r.rect.height() == title_bar_height) return r.corner_radius;
        }
        return tessix_ui::CornerRadius::same(99);
    };
    EXPECT_EQ(strip_corner(), (tessix_ui::CornerRadius{10, 10, 0, 0}));
    for (const bool maximized : {true, false}) {
        SCOPED_TRACE(maximized ? "maximize" : "restore");
        rig.h.click(empty);
        // The two clicks lie 0.1 s apart to count as a double click. The pause of a second at the
        // end of the round keeps the next round's first click from joining this pair.
        rig.h.advance(0.1);
        rig.frame();
        rig.h.click(empty);
        rig.frame();
        rig.settle();
        EXPECT_EQ(rig.h.window().maximized, maximized);
        const tessix_ui::CornerRadius want = maximized ? tessix_ui::CornerRadius{} : tessix_ui::CornerRadius{10, 10, 0, 0};
        EXPECT_EQ(strip_corner(), want);
        rig.h.advance(1.0);
    }
    // Clicks without movement must not start a window drag, although they fall on the drag region.
    EXPECT_EQ(rig.h.window().drags, 0);
}

TEST(TitleBar, TheWindowButtonsTooltipsStayWholeInsideTheWindow) {
    // The window's buttons sit at its right edge: each tooltip is one line,
    // moved left to stay inside, from the first frame it shows in.
    for (const char* title : {"Minimize", "Maximize", "Close"}) {
        SCOPED_TRACE(title);
        TitleRig rig;
        rig.settle();
        const Rect button = rig.bounds_of_label(title);
        // An unknown label would give an empty rectangle, and the pointer would rest somewhere
        // else entirely.
        ASSERT_GT(button.width(), 0.0f);
        rig.h.pointer_move(button.center());
        rig.frame();
        // The pointer has to rest before a tooltip shows. The fake clock is moved on by a second
        // and a single frame follows, so the placement is checked in the first frame the tooltip
        // appears in.
        rig.h.advance(1.0);
        rig.frame();
        std::optional<tessix_ui::GalleyShape> tip;
        for (const tessix_ui::LayerShapes& layer : rig.h.output().layers) {
            // Only the tooltip layer is searched, so the same word drawn in another layer is not
            // taken for the tooltip.
            if (layer.layer.order != tessix_ui::Order::Tooltip) continue;
            for (const tessix_ui::ClippedShape& c : layer.shapes) {
                const auto* g = std::get_if<tessix_ui::GalleyShape>(&c.shape);
                if (g != nullptr && g->galley && g->galley->text == title) tip = *g;
            }
        }
        ASSERT_TRUE(tip) << "no tooltip";
        EXPECT_EQ(tip->galley->rows.size(), 1u);
        EXPECT_GE(tip->pos.x, 0.0f);
        // 800 is the width of the harness's window here. The text must end inside it although the
        // button sits close to that edge.
        EXPECT_LE(tip->pos.x + tip->galley->width, 800.0f);
    }
}

TEST(TitleBar, APrimaryDragMovesTheWindowAndTheMarkOpensAbout) {
    TitleRig rig;
    rig.settle();
    // Press and move are separate frames: the first puts the button down on the empty part of the
    // bar, the second moves 40 points right and 8 down, which turns it into a drag.
    rig.h.pointer_press({600.0f, 22.0f});
    rig.frame();
    rig.h.pointer_move({640.0f, 30.0f});
    rig.frame();
    EXPECT_EQ(rig.h.window().drags, 1);
    rig.h.pointer_release({640.0f, 30.0f});
    rig.settle();
    EXPECT_FALSE(rig.view.show_about);
    // The mark is 20 points wide and begins 14 from the left edge, so its middle is at x 24.
    // Clicking it opens About without starting a second drag or maximizing the window.
    rig.h.click({14.0f + 10.0f, 22.0f});
    rig.frame();
    EXPECT_TRUE(rig.view.show_about);
    EXPECT_EQ(rig.h.window().drags, 1);
    EXPECT_FALSE(rig.h.window().maximized);
}

TEST(TitleBar, CloseWithUnsavedChangesWaitsAsThePendingQuit) {
    Harness h;
    AppServices services;
    services.playback = std::make_shared<PlaybackRecorder>();
    services.language_variable = "en";
    services.slots.title_bar = window_controls_bar;
    DesktopApp app(h.ctx(), &h.storage(), std::nullopt, std::move(services));
    const auto frame = [&] { h.step_ctx([&](const Context& ctx) { app.frame(ctx); }); };
    // Changing the instrument is an easy way to make the project dirty; without unsaved changes
    // there would be nothing to wait for.
    app.run_action(h.ctx(), UiAction{UiAction::SetInstrument{1}});
    ASSERT_TRUE(app.dirty());
    for (int i = 0; i < 3; ++i) frame();
    // The close button: the third of the 55-point strip at the right end.
    const Vec2 close{800.0f - 12.0f - tessix_kit::kWindowControlsWidth + 2 * 21.0f + 6.5f, 22.0f};
    h.click(close);
    frame();
    frame();
    // The window stays open and the quit is held as a pending action until the user answers,
    // exactly like an open or a new score that would replace unsaved work.
    ASSERT_TRUE(app.pending());
    EXPECT_TRUE(std::holds_alternative<PendingAction::Quit>(app.pending()->value));
    EXPECT_FALSE(h.window().closed);
    EXPECT_FALSE(app.quit_confirmed());
}

TEST(TitleBar, ALongTitleIsCutAt134PointsWithATooltipAndTheMenusFollow) {
    TitleRig rig;
    const std::string title(60, 'x');
    rig.session = new_untitled_session(title);
    rig.dirty = true;
    rig.settle();
    std::optional<tessix_ui::GalleyShape> shown;
    for (const auto& g : rig.h.shapes_of<tessix_ui::GalleyShape>()) {
        if (g.galley->text.starts_with("\u00B7 ")) shown = g;
    }
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->galley->text.ends_with("\u2026"));
    // The upper bound allows half a point for rounding. The lower bound makes sure that the cut
    // uses the room there is, and does not drop more characters than it must.
    EXPECT_LE(shown->galley->width, title_bar_document_width + 0.5f);
    EXPECT_GT(shown->galley->width, title_bar_document_width - 8.0f);
    const Rect file = rig.bounds_of(rig.heading(TitleFile));
    const float title_end = shown->pos.x + shown->galley->width;
    EXPECT_GE(file.min.x, title_end);
    EXPECT_LE(file.min.x, title_end + 10.0f) << "File comes right after the title";
    // Resting on the title shows it whole.
    rig.h.pointer_move(shown->pos + Vec2{20.0f, 6.0f});
    rig.frame();
    rig.h.advance(1.0);
    rig.frame();
    rig.frame();
    // The tooltip shows the full name with the mark for unsaved changes. That exact text cannot
    // come from the bar, where the title ends in an ellipsis.
    EXPECT_TRUE(text_colour(rig.h, title + " \u2022").has_value());
}

// The layout the real window is checked against: with real fonts at
// 1440 x 900, the "File" title's rectangle and the raised colour of the
// popup, written where the window check asks for them.
TEST(TitleBar, RealFontsLayoutForTheWindowCheck) {
    TitleRig rig({.screen_size = {1440.0f, 900.0f}, .text = tessix_ui_harness::TextMode::RealFonts});
    (void)register_application_fonts(rig.h.ctx());
    rig.settle();
    const Rect file = rig.bounds_of(rig.heading(TitleFile));
    EXPECT_GT(file.min.x, 14.0f + 20.0f);
    EXPECT_NEAR(file.center().y, 22.0f, 1.0f);
    rig.open_by_pointer(TitleFile);
    ASSERT_TRUE(rig.open(TitleFile));
    const Color32 raised = tessix_kit::theme_for_context(rig.h.ctx()).raised;
    // Without the variable the test only checks the layout. With it, one line goes to the named
    // file: left, top, right and bottom of the File title, then red, green and blue. The casts
    // make the channels print as numbers.
    if (const char* out = std::getenv("LORVANE_TITLE_LAYOUT_OUT")) {
        std::ofstream(out) << file.min.x << ' ' << file.min.y << ' ' << file.max.x << ' ' << file.max.y << ' '
                           << int(raised.r) << ' ' << int(raised.g) << ' ' << int(raised.b) << '\n';
    }
}

// The update road the real window is checked against: with real fonts at
// 1440 x 900, Help, its "Software Update" row, then "Check for updates",
// "Download update" and "Install update" in the dialog, over a back end
// that answers like the window check's server (release 0.2.0 of
// `kUpdateRoadBytes` bytes); written where the window check asks for them
// are the five clicked widgets' rectangles with their fills and the success
// callout's rectangle and fill.
TEST(TitleBar, RealFontsUpdateRoadForTheWindowCheck) {
    constexpr std::uint64_t kUpdateRoadBytes = 150'000;
    // The process id in the name keeps test runs side by side from sharing a directory. The
    // constructor clears what an earlier process with the same id may have left, and the
    // destructor also runs when an ASSERT ends the test early.
    struct RoadScratch {
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("lorvane-update-road-" + std::to_string(::getpid()));
        RoadScratch() {
            std::filesystem::remove_all(dir);
            std::filesystem::create_directories(dir);
        }
        ~RoadScratch() { std::filesystem::remove_all(dir); }
    } scratch;
    const std::filesystem::path prefs = scratch.dir / "updates.json";
    // Automatic checks are off and no version is pending, so the pending version read at the end
    // can only have been written on the way through the dialog.
    std::ofstream(prefs) << R"({"automatic":false,"last_check":0,"pending":null})";

    update_kit::Download release;
    release.version = "0.2.0";
    release.file_name = "lorvane-0.2.0-linux-x64.AppImage";
    release.size = kUpdateRoadBytes;
    release.sha256 = std::string(64, 'c');
    release.url = "https://127.0.0.1/downloads/lorvane/" + release.file_name;
    release.platform = "linux-x64";
    release.arch = "x86_64";
    release.kind = "appimage";
    const std::filesystem::path installer = scratch.dir / release.file_name;
    // Half real, half canned: the preference functions work on the scratch file through the kit's
    // own code, while check, download, reveal and install answer at once without network or
    // installation.
    update_kit::UpdateBackend backend;
    // The workers are detached: what they use is captured by value.
    backend.load_prefs = [prefs](std::string_view, std::string_view v) {
        return update_kit::load_update_prefs_at(prefs, v);
    };
    backend.set_automatic = [prefs](std::string_view, bool on) { return update_kit::set_update_automatic_at(prefs, on); };
    backend.decide_check = [prefs](std::string_view, update_kit::CheckTrigger t) {
        return update_kit::decide_update_check_at(prefs, t, update_kit::now_unix_seconds());
    };
    backend.set_pending = [prefs](std::string_view, std::string_view v) {
        return update_kit::set_pending_update_at(prefs, v);
    };
    backend.clear_pending = [prefs](std::string_view, std::string_view v) {
        return update_kit::clear_pending_update_at(prefs, v);
    };
    backend.now = [] { return update_kit::now_unix_seconds(); };
    backend.check = [release](std::string_view, std::string_view, update_kit::UpdatePlatform) -> update_kit::FeedOutcome {
        return std::optional<update_kit::Download>(release);
    };
    backend.download = [installer](std::string_view, const update_kit::Download& d,
                                   const update_kit::DownloadProgress& progress)
        -> update_kit::UpdateResult<std::filesystem::path> {
        // Reports the whole size as received in one step, then names a path. No file is written
        // there, and the canned install does not look for one.
        progress(d.size, d.size);
        return installer;
    };
    backend.remove_cached = [](std::string_view, std::string_view, update_kit::UpdatePlatform) {};
    backend.reveal = [](const std::filesystem::path&) -> update_kit::UpdateResult<void> { return {}; };
    backend.detect_appimage = [] { return std::optional<update_kit::AppImageInstall>(); };
    backend.install = [](const std::optional<update_kit::AppImageInstall>&, const std::filesystem::path&,
                         const update_kit::Download&) -> update_kit::UpdateResult<void> { return {}; };

    TitleRig rig({.screen_size = {1440.0f, 900.0f}, .text = tessix_ui_harness::TextMode::RealFonts});
    (void)register_application_fonts(rig.h.ctx());
    rig.update_dialog = product_update_dialog_over(backend);
    // Frames a tenth of a second apart, so that the dialog's entrance and
    // any move after a change of size have ended as they have on screen.
    const auto settle_in_time = [&] {
        for (int i = 0; i < 6; ++i) {
            rig.h.advance(0.1);
            rig.frame();
        }
    };
    // The workers change the state from their own threads, so it is read under the service's
    // mutex. The result is the variant's index, which the steps below compare with plain numbers;
    // reordering the phases would change them.
    const auto phase = [&] {
        const auto service = update_kit::find_update_service(rig.h.ctx());
        std::lock_guard lock(service->mutex);
        return service->state.phase.index();
    };
    // Frames until the worker has moved the dialog to the phase (bounded).
    const auto reach = [&](std::size_t wanted) {
        for (int i = 0; i < 400 && phase() != wanted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            rig.frame();
        }
        settle_in_time();
        return phase() == wanted;
    };
    // Returns nullopt for a missing label, where bounds_of_label() gives an empty rectangle, so
    // the ASSERTs can tell an absent button from one without size.
    const auto widget = [&](std::string_view label) -> std::optional<Rect> {
        for (const tessix_ui::AccessNode& n : rig.h.output().access_tree->nodes) {
            if (n.info.label == label) return n.bounds;
        }
        return std::nullopt;
    };
    // The opaque fill drawn exactly over a widget's rectangle, if any.
    const auto fill_of = [&](Rect bounds) -> std::optional<Color32> {
        std::optional<Color32> fill;
        for (const tessix_ui::RectShape& shape : rig.h.shapes_of<tessix_ui::RectShape>()) {
            if (shape.rect == bounds && shape.fill.a == 255) fill = shape.fill;
        }
        return fill;
    };
    struct Click {
        std::string name;
        Rect bounds;
        std::optional<Color32> fill;
    };
    std::vector<Click> clicks;
    // The fill is taken before the click, with the pointer away, so it is the resting colour and
    // not the hovered or pressed one. Afterwards the pointer is parked in the bottom left corner
    // to keep the next widget from being recorded as hovered.
    const auto click = [&](std::string name, Rect bounds) {
        clicks.push_back({std::move(name), bounds, fill_of(bounds)});
        rig.h.click(bounds.center());
        rig.frame();
        rig.h.pointer_move({1.0f, 899.0f});
        rig.frame();
    };

    settle_in_time();
    click("help", rig.bounds_of(rig.heading(TitleHelp)));
    settle_in_time();
    ASSERT_TRUE(rig.open(TitleHelp));
    const std::optional<MenuRow> row = rig.row(rig.popup(TitleHelp), "Software Update");
    ASSERT_TRUE(row);
    click("software-update", row->bounds);
    settle_in_time();
    EXPECT_FALSE(rig.open(TitleHelp));
    // Each step names the button to press and the phase index its worker must lead to. The buttons
    // are looked up afresh in each round because the dialog's content changes with the phase.
    const struct {
        const char* name;
        const char* label;
        std::size_t next;
    } steps[] = {
        {"check", "Check for updates", 3},
        {"download", "Download update", 5},
        {"install", "Install update", 7},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        const std::optional<Rect> button = widget(step.label);
        ASSERT_TRUE(button);
        ASSERT_TRUE(fill_of(*button)) << "the window check waits for the button's fill";
        click(step.name, *button);
        ASSERT_TRUE(reach(step.next)) << "phase " << phase();
    }
    const std::optional<Rect> callout = widget("Update ready. Save your work, quit the app normally, then reopen it.");
    ASSERT_TRUE(callout);
    // The fake clock must move: until the dialog's entrance has run its
    // 0.22 s everything in it is drawn with a smaller opacity, at first 0.
    const std::optional<Color32> fill = fill_of(*callout);
    ASSERT_TRUE(fill) << "no opaque shape fills the success callout";
    // The road also has to leave its trace on disk: the version to be reopened into is stored in
    // the preferences, which began with null.
    EXPECT_EQ(update_kit::read_update_prefs(prefs)->pending, "0.2.0");

    if (const char* out = std::getenv("LORVANE_UPDATE_ROAD_OUT")) {
        std::ofstream file(out);
        // name, rectangle, and the widget's own fill or "-".
        for (const Click& c : clicks) {
            file << c.name << ' ' << c.bounds.min.x << ' ' << c.bounds.min.y << ' ' << c.bounds.max.x << ' '
                 << c.bounds.max.y;
            if (c.fill) {
                file << ' ' << int(c.fill->r) << ' ' << int(c.fill->g) << ' ' << int(c.fill->b) << '\n';
            } else {
                file << " -\n";
            }
        }
        file << "callout " << callout->min.x << ' ' << callout->min.y << ' ' << callout->max.x << ' ' << callout->max.y
             << ' ' << int(fill->r) << ' ' << int(fill->g) << ' ' << int(fill->b) << '\n';
    }
}

}  // namespace
}  // namespace lorvane
