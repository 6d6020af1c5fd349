// The application's menu bar in the title bar: File, Edit, Playback, View
// and Help with the Recent, Appearance and Language submenus. Rows queue
// actions or set fields of the frame's scratch view state; nothing runs
// here. Every popup draws its rows under the theme of the bar it opened
// from. UI thread, inside a pass.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/menu/menu.hpp"
#include "tessix_ui/ui.hpp"

namespace lorvane {

// The id of the bar (its navigation state hangs off it).
inline constexpr std::string_view menu_bar_id_text = "lorvi-menu-bar";

// Shows the row; true when it was chosen in this pass (keyboard activation
// or a primary click), in which case every open menu has been closed.
bool menu_item_clicked(tessix_ui::Ui& ui, const tessix_kit::MenuEntry& entry);

// A row that queues `action` when chosen; otherwise the action is dropped.
void menu_action_item(tessix_ui::Ui& ui, std::string_view label, tessix_kit::IconKind icon, bool enabled,
                      UiAction action, std::vector<UiAction>& actions);

// The values the menus share, computed once per bar.
struct MenuFrame {
    const PageModel& page;
    WorkspaceViewState& view;
    std::vector<UiAction>& actions;
    bool no_job = true;
    bool has_notes = false;
    std::string_view text(std::string_view key) const;
};
[[nodiscard]] MenuFrame make_menu_frame(const PageModel& page, WorkspaceViewState& view,
                                        std::vector<UiAction>& actions);

void file_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void edit_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void playback_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void view_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void help_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void recent_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void appearance_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);
void language_menu_contents(tessix_ui::Ui& ui, const MenuFrame& menu);

// The Help menu's first row, drawn by the update service once it is set up
// (a context plugin); absent until then.
struct HelpMenuEntry {
    std::function<void(tessix_ui::Ui&)> show;
};

// The five menus; run inside the kit's menu bar by `title_bar_contents`.
void app_menu_bar(tessix_ui::Ui& ui, const PageModel& page, WorkspaceViewState& view, std::vector<UiAction>& actions);

// The title area's menu bar: the area's theme (a scoped theme around it
// wins) styles the bar and every popup opened from it.
void title_bar_contents(tessix_ui::Ui& ui, const std::function<void(tessix_ui::Ui&)>& content);

// The label of a recent file: its path's last normal component, invalid
// UTF-8 replaced by U+FFFD; empty without one.
[[nodiscard]] std::string recent_entry_label(const std::filesystem::path& path);

// The tick and text the chord editor opens with at the playhead: the
// playhead's tick, kept below the end tick (tick 0 for an empty piece), and
// the label of the chord there.
[[nodiscard]] ChordEditorRequest chord_editor_at_playhead(const lorvane_engine::Project& project, double playhead);

// The ten languages' own names in the order given, no icon, all enabled.
[[nodiscard]] std::vector<tessix_kit::SelectOption> language_options(
    std::span<const tessix_kit::UiLanguage, tessix_kit::kUiLanguageCount> languages);
[[nodiscard]] std::string_view language_native_name(tessix_kit::UiLanguage language);

}  // namespace lorvane
