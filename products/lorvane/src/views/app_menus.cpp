/*
 * Builds the menu rows anew in each pass and turns a chosen row into a queued UiAction or a write
 * to the frame's view state. title_bar_contents prepares style and theme and opens the kit's bar;
 * app_menu_bar makes one MenuFrame and passes it to the function behind each heading's popup. Rows
 * end in menu_item_clicked, which closes the menu and asks for another frame. The page is only
 * read, while the view and the action queue are shared by reference and written during the pass.
 */
#include "views/app_menus.hpp"

#include <algorithm>

#include "state/catalog.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace le = lorvane_engine;
using tessix_kit::IconKind;
using tessix_kit::KitTheme;
using tessix_kit::MenuEntry;
using tessix_kit::UiLanguage;
using tessix_ui::Ui;

namespace {

// Icons of the kit's set that the rows name.
constexpr IconKind kIconNew = 55;
constexpr IconKind kIconOpenAudio = 57;
constexpr IconKind kIconMusic = 115;
constexpr IconKind kIconProject = 51;
constexpr IconKind kIconSave = 65;
constexpr IconKind kIconExport = 61;
constexpr IconKind kIconSettings = 195;
constexpr IconKind kIconRecent = 197;
constexpr IconKind kIconUndo = 77;
constexpr IconKind kIconRedo = 78;
constexpr IconKind kIconDetect = 217;
constexpr IconKind kIconPlay = 104;
constexpr IconKind kIconLoop = 112;
constexpr IconKind kIconLoopStart = 108;
constexpr IconKind kIconLoopEnd = 106;
constexpr IconKind kIconKeyboard = 100;
constexpr IconKind kIconShortcuts = 132;

// Indexed by the numeric value of UiLanguage, so the order must follow that enum. A name too many
// fails to compile, but a missing one would leave an empty name at the end without any error.
constexpr std::array<std::string_view, tessix_kit::kUiLanguageCount> kLanguageNames = {
    "English", "简体中文", "繁體中文", "日本語", "한국어", "Deutsch", "Français", "Español", "Português", "Русский"};

// Every popup's rows: the popup's look written from its theme, and the rows
// under that theme whatever the window or an enclosing region uses.
void popup_rows(Ui& ui, const KitTheme& theme, const std::function<void(Ui&)>& rows) {
    tessix_ui::Style style = ui.style();
    tessix_kit::visuals_from_palette(theme, style);
    tessix_kit::apply_popup_style(style, theme);
    ui.set_style(style);
    // The theme is also scoped onto the Ui, because submenu and separator read it back with
    // theme_for_ui when they run inside these rows.
    tessix_kit::scoped_theme(ui, theme, [&](Ui& scoped) { rows(scoped); });
}

// A submenu row whose popup takes the theme of the menu it opens from.
void submenu(Ui& ui, std::string_view label, const std::function<void(Ui&)>& rows) {
    // Read from the parent's Ui and kept as a value before the popup opens. The callback below
    // holds theme and rows by reference, so it must run before submenu_row returns.
    const KitTheme theme = tessix_kit::theme_for_ui(ui);
    (void)tessix_kit::submenu_row(ui, MenuEntry(std::string(label)), [&](Ui& popup) { popup_rows(popup, theme, rows); });
}

void separator(Ui& ui) {
    const tessix_ui::Rect line = ui.allocate_space({ui.available_size().x, 1.0f});
    // The space is allocated before this test, so a line outside the visible area still takes its
    // height and the rows below do not shift.
    if (!ui.is_rect_visible(line)) return;
    const KitTheme theme = tessix_kit::theme_for_ui(ui);
    ui.painter().line_segment({line.min.x + 4.0f, line.center().y}, {line.max.x - 4.0f, line.center().y},
                              tessix_ui::Stroke{1.0f, theme.border});
}

bool is_playing(const PageModel& page) { return page.playback != nullptr && page.playback->playing(); }

bool has_content(const PageModel& page) { return page.session != nullptr && page.session->has_content(); }

}  // namespace

std::string_view MenuFrame::text(std::string_view key) const { return catalog_text(view.language, key); }

// The frame stores references, so page, view and actions must outlive it. The two flags are
// computed here once: an action queued by one row does not disable later rows in the same pass.
MenuFrame make_menu_frame(const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    MenuFrame frame{.page = page, .view = view, .actions = actions};
    frame.no_job = !page.job.has_value();
    frame.has_notes = page.session != nullptr && !page.session->project().notes.empty();
    return frame;
}

// Nothing here tests the entry's enabled flag; callers depend on entry.show to report no click for
// a disabled row.
bool menu_item_clicked(Ui& ui, const MenuEntry& entry) {
    const tessix_ui::Response r = entry.show(ui);
    if (!r.clicked) return false;
    // The press that chose the row must not act again (Space would also
    // start the playback in the shortcuts step).
    tessix_kit::swallow_activation_keys(ui, r);
    ui.ctx().close_popup();
    // The choice lands in the queue or the scratch state and shows only in a later frame, so one
    // is requested instead of waiting for more input.
    ui.ctx().request_repaint();
    return true;
}

void menu_action_item(Ui& ui, std::string_view label, IconKind icon, bool enabled, UiAction action,
                      std::vector<UiAction>& actions) {
    MenuEntry entry{std::string(label)};
    entry.with_enabled(enabled).with_icon(icon);
    if (menu_item_clicked(ui, entry)) actions.push_back(std::move(action));
}

std::string recent_entry_label(const std::filesystem::path& path) {
    std::string last;
    // Path iteration yields an empty part after a trailing slash, so "/music/demo/" gives "/",
    // "music", "demo" and "", and the label is "demo". Skipping "." likewise makes "demo/." read
    // "demo".
    for (const std::filesystem::path& part : path) {
        const std::string& text = part.native();
        if (text.empty() || text == ".") continue;
        last = text;
    }
    // These results name no file: "/music/.." ends on "..", "/" on the root alone, and a path of
    // just a root name on that name.
    if (last.empty() || last == ".." || last == "/" || last == path.root_name().native()) return {};
    return text_core::lossy_utf8(last);
}

ChordEditorRequest chord_editor_at_playhead(const le::Project& project, double playhead) {
    // The playhead may lie past the end of the piece; an empty piece (end
    // tick 0) has no last tick to keep it at.
    const std::uint64_t at = project.clock.seconds_to_tick(playhead);
    // The end tick is exclusive: with an end tick of 1920, a playhead at tick 2500 gives 1919. The
    // test for zero comes first because 0 - 1 on an unsigned tick would wrap to the largest value
    // and leave the playhead unbounded.
    const std::uint64_t tick = project.end_tick > 0 ? std::min(at, project.end_tick - 1) : 0;
    ChordEditorRequest request{.tick = tick, .text = {}};
    if (const le::Chord* chord = project.chord_at(tick)) request.text = chord->label;
    return request;
}

std::string_view language_native_name(UiLanguage language) {
    // The value passes through language_or_english before it becomes an index, as the array has
    // only kUiLanguageCount names and indexing does no check.
    return kLanguageNames[static_cast<std::size_t>(tessix_kit::language_or_english(language))];
}

std::vector<tessix_kit::SelectOption> language_options(
    std::span<const UiLanguage, tessix_kit::kUiLanguageCount> languages) {
    std::vector<tessix_kit::SelectOption> options;
    options.reserve(languages.size());
    for (const UiLanguage language : languages) {
        options.emplace_back(language_native_name(language), std::nullopt, tessix_kit::kNoIcon, true);
    }
    return options;
}

void file_menu_contents(Ui& ui, const MenuFrame& menu) {
    const bool idle = menu.no_job;
    const bool exportable = idle && menu.has_notes;
    auto& actions = menu.actions;
    // New, the demo and the recent files carry a PendingAction inside Load, while the open rows
    // carry just a kind, as no path is known yet.
    menu_action_item(ui, menu.text("file.new"), kIconNew, idle, UiAction{UiAction::Load{PendingAction{PendingAction::New{}}}},
                     actions);
    menu_action_item(ui, menu.text("file.open_song_menu"), kIconOpenAudio, idle,
                     UiAction{UiAction::Open{OpenKind::SongAudio}}, actions);
    menu_action_item(ui, menu.text("file.open_stem_menu"), kIconOpenAudio, idle,
                     UiAction{UiAction::Open{OpenKind::KeyboardStem}}, actions);
    menu_action_item(ui, menu.text("file.open_midi_menu"), kIconMusic, idle, UiAction{UiAction::Open{OpenKind::Midi}},
                     actions);
    menu_action_item(ui, menu.text("file.open_project_menu"), kIconProject, idle,
                     UiAction{UiAction::Open{OpenKind::Project}}, actions);
    if (!menu.page.recent.empty()) {
        submenu(ui, menu.text("file.recent"), [&](Ui& rows) { recent_menu_contents(rows, menu); });
    }
    menu_action_item(ui, menu.text("start.demo"), kIconMusic, idle, UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}},
                     actions);
    separator(ui);
    menu_action_item(ui, menu.text("file.save"), kIconSave, idle, UiAction{UiAction::Save{.save_as = false}}, actions);
    menu_action_item(ui, menu.text("file.save_as"), kIconSave, idle, UiAction{UiAction::Save{.save_as = true}}, actions);
    menu_action_item(ui, menu.text("file.export_pdf"), kIconExport, exportable, UiAction{UiAction::Export{ExportFormat::Pdf}},
                     actions);
    menu_action_item(ui, menu.text("file.export_midi"), kIconExport, exportable,
                     UiAction{UiAction::Export{ExportFormat::Midi}}, actions);
    menu_action_item(ui, menu.text("file.export_musicxml"), kIconExport, exportable,
                     UiAction{UiAction::Export{ExportFormat::MusicXml}}, actions);
    separator(ui);
    // The title comes from the kit's catalog, as it does for the settings dialog itself. This row
    // is not tied to no_job, so the settings can be opened during a job.
    MenuEntry settings{std::string(tessix_kit::kit_catalog_lookup(menu.view.language, "settings.title"))};
    settings.with_icon(kIconSettings)
        .with_shortcut(tessix_ui::KeyboardShortcut{tessix_ui::Modifiers::with_ctrl(), tessix_ui::Key::Comma});
    if (menu_item_clicked(ui, settings)) menu.view.show_settings = true;
}

void recent_menu_contents(Ui& ui, const MenuFrame& menu) {
    for (const RecentEntry& entry : menu.page.recent) {
        menu_action_item(ui, recent_entry_label(entry.path), kIconRecent, menu.no_job,
                         UiAction{UiAction::Load{PendingAction{PendingAction::Open{.path = entry.path, .mode = entry.mode}}}},
                         menu.actions);
    }
}

void edit_menu_contents(Ui& ui, const MenuFrame& menu) {
    const bool idle = menu.no_job;
    const le::Session* session = menu.page.session;
    menu_action_item(ui, menu.text("action.undo"), kIconUndo, idle && session != nullptr && session->can_undo(),
                     UiAction{UiAction::Undo{}}, menu.actions);
    menu_action_item(ui, menu.text("action.redo"), kIconRedo, idle && session != nullptr && session->can_redo(),
                     UiAction{UiAction::Redo{}}, menu.actions);
    menu_action_item(ui, menu.text("harmony.detect"), kIconDetect, idle && menu.has_notes,
                     UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DetectHarmony{}}}}, menu.actions);
    MenuEntry at_playhead{std::string(menu.text("harmony.edit_at_playhead"))};
    at_playhead.with_icon(kIconMusic).with_enabled(idle);
    // The row is drawn by the first operand, so the order matters: with the session test in front,
    // the row would vanish when there is no session. A choice without a session closes the menu
    // and changes nothing else.
    if (menu_item_clicked(ui, at_playhead) && session != nullptr) {
        menu.view.chord_editor = chord_editor_at_playhead(session->project(), menu.page.playhead);
    }
}

void playback_menu_contents(Ui& ui, const MenuFrame& menu) {
    // Depends on content and not on no_job, so the playback rows stay usable while a job runs.
    const bool live = has_content(menu.page);
    const bool playing = is_playing(menu.page);
    const double playhead = menu.page.playhead;
    menu_action_item(ui, menu.text(playing ? "transport.pause" : "transport.play"), kIconPlay, live,
                     playing ? UiAction{UiAction::Pause{}} : UiAction{UiAction::Play{}}, menu.actions);
    menu_action_item(ui, menu.text("transport.loop"), kIconLoop, live, UiAction{UiAction::ToggleLoop{}}, menu.actions);
    menu_action_item(ui, menu.text("transport.loop_start"), kIconLoopStart, live, UiAction{UiAction::SetLoopStart{playhead}},
                     menu.actions);
    menu_action_item(ui, menu.text("transport.loop_end"), kIconLoopEnd, live, UiAction{UiAction::SetLoopEnd{playhead}},
                     menu.actions);
    menu_action_item(ui, menu.text("transport.loop_clear"), kIconLoop, live, UiAction{UiAction::ClearLoop{}}, menu.actions);
}

void view_menu_contents(Ui& ui, const MenuFrame& menu) {
    // The flag is a reference into the view state, which a const MenuFrame still hands out as
    // mutable. The check mark is set before the click is handled, so the new value shows from the
    // next frame.
    const auto toggle = [&](std::string_view key, IconKind icon, bool& flag) {
        MenuEntry entry{std::string(menu.text(key))};
        entry.with_icon(icon).with_checked(flag);
        if (menu_item_clicked(ui, entry)) flag = !flag;
    };
    toggle("harmony.on_score", kIconMusic, menu.view.show_score_chords);
    toggle("view.keyboard_menu", kIconKeyboard, menu.view.show_keyboard);
    toggle("score.follow", kIconPlay, menu.view.follow_score);
    separator(ui);
    submenu(ui, menu.text("menu.appearance"), [&](Ui& rows) { appearance_menu_contents(rows, menu); });
    submenu(ui, menu.text("menu.language"), [&](Ui& rows) { language_menu_contents(rows, menu); });
}

void appearance_menu_contents(Ui& ui, const MenuFrame& menu) {
    using tessix_kit::ThemeMode;
    const std::pair<std::string_view, ThemeMode> rows[] = {
        {"theme.system", ThemeMode::System}, {"theme.light", ThemeMode::Light}, {"theme.dark", ThemeMode::Dark}};
    for (const auto& [key, mode] : rows) {
        MenuEntry entry{std::string(menu.text(key))};
        entry.with_icon(kIconSettings).with_checked(menu.view.appearance == mode);
        if (menu_item_clicked(ui, entry)) menu.view.appearance = mode;
    }
}

void language_menu_contents(Ui& ui, const MenuFrame& menu) {
    // Casts the counter to the enum, which relies on its values running from 0 without gaps, in
    // the order of kLanguageNames.
    for (int i = 0; i < tessix_kit::kUiLanguageCount; ++i) {
        const auto language = static_cast<UiLanguage>(i);
        MenuEntry entry{std::string(language_native_name(language))};
        entry.with_icon(kIconSettings).with_checked(menu.view.language == language);
        if (menu_item_clicked(ui, entry)) menu.view.language = language;
    }
}

void help_menu_contents(Ui& ui, const MenuFrame& menu) {
    // Both tests are needed: the plugin may be absent, and calling an empty std::function would
    // throw.
    if (const auto entry = ui.ctx().plugin<HelpMenuEntry>(); entry && entry->show) entry->show(ui);
    MenuEntry shortcuts{std::string(menu.text("help.shortcuts"))};
    shortcuts.with_icon(kIconShortcuts);
    if (menu_item_clicked(ui, shortcuts)) menu.view.show_shortcuts = true;
    separator(ui);
    MenuEntry about{std::string(menu.text("about.menu"))};
    about.with_icon(kIconMusic);
    if (menu_item_clicked(ui, about)) menu.view.show_about = true;
}

void app_menu_bar(Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions) {
    const MenuFrame menu = make_menu_frame(page, view, actions);
    const KitTheme theme = tessix_kit::theme_for_ui(ui);
    using Contents = void (*)(Ui&, const MenuFrame&);
    const std::pair<std::string_view, Contents> menus[] = {
        {"menu.file", &file_menu_contents},         {"menu.edit", &edit_menu_contents},
        {"menu.playback", &playback_menu_contents}, {"menu.view", &view_menu_contents},
        {"menu.help", &help_menu_contents},
    };
    // The callback copies the function pointer out of the structured binding by an init-capture;
    // the rest is captured by reference and has to last until menu_heading returns.
    for (const auto& [key, contents] : menus) {
        (void)tessix_kit::menu_heading(ui, menu.text(key), true, [&, contents = contents](Ui& popup) {
            popup_rows(popup, theme, [&](Ui& rows) { contents(rows, menu); });
        });
    }
}

void title_bar_contents(Ui& ui, const std::function<void(Ui&)>& content) {
    const KitTheme theme = tessix_kit::theme_for_ui(ui);
    tessix_ui::Style style = ui.style();
    tessix_kit::visuals_from_palette(theme, style);
    tessix_kit::apply_menu_row_style(style, theme);
    // The scope keeps the changed style to the bar, so what the title area draws afterwards is not
    // affected.
    ui.scope([&](Ui& bar) {
        bar.set_style(style);
        tessix_kit::scoped_theme(bar, theme, [&](Ui& scoped) {
            tessix_kit::menu_bar(scoped, tessix_ui::Id::from_str(menu_bar_id_text), content);
        });
    });
}

}  // namespace lorvane
