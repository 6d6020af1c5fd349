// The shortcuts dialog: a read-only quick reference of labelled key chords,
// in groups, drawn as key caps, narrowed by a search field and, with
// several groups, by one chip per group. A sheet built by the caller every
// frame; the query and the chosen group live in the toolkit's memory while
// it is shown. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/i18n/dialog_texts.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

struct ShortcutRow {
  std::string keys;  // "Ctrl / ⌘ + O": alternatives split by " / ", keys by "+"
  std::string label;
};

struct ShortcutGroup {
  std::string title;
  std::vector<ShortcutRow> rows;
  IconKind icon = kNoIcon;
};

// A group as shown: its index in the full list and the rows that match,
// their keys rewritten by `platform_key_text`.
struct ShownShortcutGroup {
  std::size_t index = 0;
  std::string title;
  IconKind icon = kNoIcon;
  std::vector<ShortcutRow> rows;
};

struct ShortcutsDialog {
  tessix_ui::Id id;
  std::vector<ShortcutGroup> groups;
  std::optional<std::string> title;     // default "Keyboard Shortcuts"
  std::optional<std::string> subtitle;  // default the dialog texts' subtitle
  float width = 520.0f;

  // True in the frame the dialog closed; closing forgets the query and the
  // chosen group.
  [[nodiscard]] bool show(const tessix_ui::Context& ctx) const;
};

void shortcuts_body(tessix_ui::Ui& ui, const ShortcutsDialog& dialog, const DialogTexts& texts);

// The groups and rows that match the query (trimmed, lower-cased) within
// the chosen group, if any: a matching group title shows all its rows.
[[nodiscard]] std::vector<ShownShortcutGroup> filter_shortcuts(std::span<const ShortcutGroup> groups,
                                                               std::string_view query,
                                                               std::optional<std::uint64_t> category);

// The keys as this platform (Linux) names them: "Ctrl / Cmd", "Ctrl/Cmd",
// "Ctrl / ⌘" and "Ctrl/⌘" to "Ctrl", "Cmd+" to "Ctrl+", "Cmd" to "Ctrl",
// "Option+" to "Alt+", "Option" to "Alt", in that order. A "⌘" on its own
// stays.
[[nodiscard]] std::string platform_key_text(std::string_view keys);
// The alternatives of a keys text, each as its key names.
[[nodiscard]] std::vector<std::vector<std::string>> chord_alternatives(std::string_view keys);
// The key names of one alternative.
[[nodiscard]] std::vector<std::string> chord_keys(std::string_view alternative);

// The painted width of a keys text.
[[nodiscard]] float chord_width(tessix_ui::Ui& ui, std::string_view keys);
// The key caps, left to right from the ui's cursor; `hover` is 0..1.
void paint_chord(tessix_ui::Ui& ui, const KitTheme& theme, std::string_view keys, float hover);

// The template with every "{name}" replaced by the value.
[[nodiscard]] std::string fill_placeholder(std::string_view templ, std::string_view name, std::string_view value);

}  // namespace tessix_kit
