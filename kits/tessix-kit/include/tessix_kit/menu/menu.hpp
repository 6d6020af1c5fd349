// Menus: the menu row (`MenuEntry`), menu bodies with keyboard navigation
// (arrows, Home, End, Escape, Space and Enter), the bar's headings and
// submenu rows that open popups, and the bar that moves between headings.
//
// A menu's record is the `MenuNavigationState` of state/menu_navigation.hpp,
// read with these meanings: `items` are the rows registered this pass,
// `anchor` the bar's id value, `layout_width` the width in use,
// `keyboard_open` keyboard-driven, `opened` dismissed by the keyboard this
// pass and `highlight` the pending highlight. Everything lives in temporary
// memory. UI thread, inside a pass.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/state/menu_navigation.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/input.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/style.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

inline constexpr IconKind kIconCheck = 131;

// One menu row; the caller builds it each pass.
struct MenuEntry {
  std::string label;
  std::optional<tessix_ui::KeyboardShortcut> shortcut;  // shown only; the row does not react to it
  bool enabled = true;
  bool checked = false;    // the check mark in place of the icon
  bool danger = false;     // label and icon in the danger colour
  bool attention = false;  // orange label and amber highlight
  IconKind icon = kNoIcon;

  explicit MenuEntry(std::string text) : label(std::move(text)) {}
  MenuEntry& with_shortcut(tessix_ui::KeyboardShortcut s) { shortcut = s; return *this; }
  MenuEntry& with_enabled(bool on) { enabled = on; return *this; }
  MenuEntry& with_checked(bool on) { checked = on; return *this; }
  MenuEntry& with_danger(bool on) { danger = on; return *this; }
  MenuEntry& with_attention(bool on) { attention = on; return *this; }
  MenuEntry& with_icon(IconKind kind) { icon = kind; return *this; }

  // The row; a click (pointer, or Space / Enter while focused) activates it.
  tessix_ui::Response show(tessix_ui::Ui& ui) const;
};

// The four ids of a menu.
struct MenuContext {
  tessix_ui::Id opener;  // the bar heading or the submenu row
  tessix_ui::Id popup;   // the opener's id with "popup"
  tessix_ui::Id parent;  // the enclosing menu's popup for a submenu, else none
  tessix_ui::Id bar;     // the menu bar, or none
  static MenuContext top_level(tessix_ui::Id heading, tessix_ui::Id bar);
  static MenuContext submenu(tessix_ui::Id row, const MenuContext& parent);
  friend constexpr bool operator==(const MenuContext&, const MenuContext&) = default;
};

enum class PendingHighlight : std::uint8_t { First = 0, Last = 1, None = 2 };

// The enabled row to move to: the first or last (First, Last), else the next
// or previous after `current` with wrap-around (the first or last when
// `current` is none or not among them); none without enabled rows.
[[nodiscard]] std::optional<tessix_ui::Id> menu_nav_target(std::span<const MenuItemEntry> rows,
                                                           std::optional<tessix_ui::Id> current, PendingHighlight mode,
                                                           bool backwards);

// The menu bar strip's and the popups' looks.
void apply_menu_row_style(tessix_ui::Style& style, const KitTheme& theme);
void apply_popup_style(tessix_ui::Style& style, const KitTheme& theme);
// The popup's minimum width: the width in use, at least 232.
[[nodiscard]] float menu_popup_width(const tessix_ui::Context& ctx, tessix_ui::Id popup);

// A menu body: the bookkeeping, the caller's rows, then the keyboard.
void menu_body(tessix_ui::Ui& ui, const MenuContext& menu, const std::function<void(tessix_ui::Ui&)>& rows);

void menu_focus_request(const tessix_ui::Context& ctx, tessix_ui::Id id);
void menu_arm_navigation(const tessix_ui::Context& ctx, tessix_ui::Id popup, PendingHighlight pending);
void menu_close(tessix_ui::Ui& ui, const MenuContext& menu);
void menu_bar_navigation(tessix_ui::Ui& ui, const MenuContext& menu, bool backwards);
// Inside a menu body: the row's desired width and its registration.
void menu_measure_row(tessix_ui::Ui& ui, float width);
void menu_register_row(tessix_ui::Ui& ui, const tessix_ui::Response& row);

// After a focused control was clicked (by key or the primary button): this
// frame's plain Space and Enter presses are consumed.
void swallow_activation_keys(tessix_ui::Ui& ui, const tessix_ui::Response& response);

// The menu bar: its style, pointer tracking, hover switching between open
// headings, Left and Right on a focused heading; `headings` adds them.
void menu_bar(tessix_ui::Ui& ui, tessix_ui::Id bar, const std::function<void(tessix_ui::Ui&)>& headings);
// A heading of the bar (the id is the region's id with the label); its
// popup opens below it and runs `rows` in a menu body.
tessix_ui::Response menu_heading(tessix_ui::Ui& ui, std::string_view label, bool enabled,
                                 const std::function<void(tessix_ui::Ui&)>& rows);
// A row of a menu that opens a submenu beside it (a chevron at its right).
tessix_ui::Response submenu_row(tessix_ui::Ui& ui, const MenuEntry& entry,
                                const std::function<void(tessix_ui::Ui&)>& rows);

}  // namespace tessix_kit
