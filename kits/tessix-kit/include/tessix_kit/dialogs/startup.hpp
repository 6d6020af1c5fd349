// The decision dialog, the kit's start screen: a sheet with a header
// (emblem, title, version pill, subtitle), a hint, large action rows, the
// recently opened files and a footer with a demo and a dismiss button; its
// `show` turns what the user did into one `DecisionOutcome`. Also the
// recent-file helpers, the status pill and the home-folder shortening the
// about dialog shares. Records are built by the caller every frame; texts
// are borrowed for the frame. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/i18n/dialog_texts.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct DecisionAction {
  std::optional<std::string> description;
  std::string id;  // returned when the row is chosen
  std::string title;
  IconKind icon = kNoIcon;
  bool primary = false;  // accent-filled icon tile and accent outline
};

enum class DecisionKind : std::uint8_t { None = 0, Action = 1, Recent = 2, ClearRecent = 3, Demo = 4, Dismiss = 5 };

struct DecisionOutcome {
  DecisionKind kind = DecisionKind::None;
  std::string text;  // the action's id or the recent entry
  friend bool operator==(const DecisionOutcome&, const DecisionOutcome&) = default;
};

struct DecisionDialog {
  tessix_ui::Id id;
  std::string title;
  std::optional<std::string> subtitle;
  std::vector<DecisionAction> actions;
  std::vector<std::string> recent;  // newest first
  std::optional<std::string> version_text;
  std::optional<std::string> hint_text;
  TileEmblem emblem = IconKind{49};
  std::optional<std::string> demo_label;     // none: no demo button
  std::optional<std::string> dismiss_text;   // none: the dialog texts' "Start Blank"
  float width = 520.0f;
  bool clearable_recent = false;

  // An empty text leaves the field as it was.
  DecisionDialog& version(std::string_view text);
  DecisionDialog& hint(std::string_view text);
  DecisionDialog& dismiss_label(std::string_view text);

  // Shows the dialog for this frame. An outcome made in a pass the toolkit
  // throws away comes back in the next pass it keeps, once.
  [[nodiscard]] DecisionOutcome show(const tessix_ui::Context& ctx, bool* show_on_launch = nullptr) const;
};

enum class RecentKind : std::uint8_t { None, Open, Clear };
struct RecentOutcome {
  RecentKind kind = RecentKind::None;
  std::string text;  // the opened entry
  friend bool operator==(const RecentOutcome&, const RecentOutcome&) = default;
};

struct StartupPick {
  std::optional<std::string> action;  // the id of the activated action row
  RecentOutcome recent;
};

// One frame's outcome, first match wins: an action, a recent entry, clear
// recent, the footer's word (demo or dismiss), the sheet's close (dismiss).
[[nodiscard]] DecisionOutcome decision_outcome(const StartupPick& pick, DecisionKind footer_word, bool close);

// The body inside the decision dialog's sheet.
StartupPick startup_body(tessix_ui::Ui& ui, const KitTheme& theme, const DecisionDialog& dialog,
                         const DialogTexts& texts);
// Header, hint and action grid; the activated action's id (the last one
// drawn when several fire in one frame).
std::optional<std::string> startup_stage(tessix_ui::Ui& ui, const KitTheme& theme, const DecisionDialog& dialog,
                                         const TileEmblem& emblem);
// One 56-point action row; true when activated (a click, or Enter or Space
// while focused, which are then consumed).
bool action_row(tessix_ui::Ui& ui, const KitTheme& theme, tessix_ui::Id id, const DecisionAction& action, float width);
RecentOutcome recent_files_list(tessix_ui::Ui& ui, const KitTheme& theme, const DecisionDialog& dialog,
                                const DialogTexts& texts);
// One 34-point recent-file row; true when activated.
bool recent_file_row(tessix_ui::Ui& ui, const KitTheme& theme, tessix_ui::Id id, std::string_view text);

// A recent entry split into its folder ("/" for a separator at the start,
// none without one) and its name, trailing separators removed first.
struct RecentPath {
  std::optional<std::string_view> folder;
  std::string_view name;
};
[[nodiscard]] RecentPath split_recent_path(std::string_view text);

// "/home/<user>" and "/Users/<user>" shortened to "~". The about dialog's
// form keeps a bare home folder as it is (only "/home/<user>/..." becomes
// "~/..."); the recent list's form turns a bare home folder into "~" too.
// Other paths, "\" paths among them, stay as they are.
enum class HomeForm : std::uint8_t { KeepBareHome, BareHomeAsTilde };
[[nodiscard]] std::string shorten_home(std::string_view path, HomeForm form);

// The folder text a recent row shows in `free` points (monospace, 11
// points): whole when it fits, else "…" and the longest tail that fits, or
// "…" alone; none below 48 points.
[[nodiscard]] std::optional<std::string> recent_folder_text(tessix_ui::Fonts& fonts, std::string_view folder,
                                                            float free);

// The icon of a file by its ending: audio 57, MIDI and notation 115, JSON
// 56, documents 54, anything else 197.
[[nodiscard]] IconKind file_kind_for_extension(std::string_view text);

// A small coloured label (tone 0 muted, 1 accent, 2 success, 3 warning, 4
// danger) with an optional pulsing dot and icon; 22 points high.
void status_pill(tessix_ui::Ui& ui, const KitTheme& theme, std::optional<IconKind> icon, std::string_view text,
                 std::uint8_t tone, float phase, bool dot);

}  // namespace tessix_kit
