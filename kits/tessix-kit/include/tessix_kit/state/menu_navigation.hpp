// What keyboard navigation of menus and the menu bar keeps between passes:
// each open popup's rows in the order they registered, their widest
// measured width and the keyboard request; the bar's headings and the
// heading navigation moved to; the toolkit's chain of open submenus.
//
// Records live in the toolkit's temporary memory (ids below). Reads hold the
// context's lock shared, every other call exclusively, each for one step
// (the chain walk included). Lists allocate. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/response.hpp"

namespace tessix_kit {

// A row of a menu or a heading of a bar.
struct MenuItemEntry {
  tessix_ui::Id id;
  bool enabled = true;
  friend constexpr bool operator==(MenuItemEntry, MenuItemEntry) = default;
};

// Which row a keyboard-opened menu highlights.
inline constexpr std::uint8_t kHighlightFirst = 0;  // the first enabled row
inline constexpr std::uint8_t kHighlightLast = 1;   // the last enabled row
inline constexpr std::uint8_t kHighlightStep = 2;   // the next or previous from the current row

// The narrowest popup, in points.
inline constexpr float kMenuMinWidth = 232.0f;

// Under a menu's root id with "tessix-menu-navigation"; the menu code stores
// it whole at the start of each pass of the open popup.
struct MenuNavigationState {
  std::vector<MenuItemEntry> items;  // rows in order of first registration during `pass`
  std::uint64_t pass = 0;            // the pass counter value the rows belong to
  std::uint64_t anchor = 0;          // the menu behaviour's; kept here
  float measured_width = 0.0f;       // widest row measured during `pass`, points
  float layout_width = 0.0f;         // row width the menu lays out with, points
  bool keyboard_open = false;        // asked to open from the keyboard, not yet opened
  bool opened = false;               // opened in answer to such a request
  std::uint8_t highlight = kHighlightStep;
  friend bool operator==(const MenuNavigationState&, const MenuNavigationState&) = default;
};

// Under a menu bar's id with "tessix-menu-bar-navigation".
struct MenuBarNavigationState {
  std::vector<MenuItemEntry> headings;  // as the bar last registered them
  tessix_ui::Id target;                 // the heading keyboard navigation moved to last
  // The bar behaviour's words, kept unchanged here: a highlight (2 when it
  // carries no value), a pass number, a heading and a row, a pointer position.
  std::uint8_t pending_highlight = kHighlightStep;
  std::uint64_t pass = 0;
  tessix_ui::Id pending_heading;
  tessix_ui::Id pending_row;
  float pointer_x = 0.0f;
  float pointer_y = 0.0f;
  friend bool operator==(const MenuBarNavigationState&, const MenuBarNavigationState&) = default;
};

[[nodiscard]] tessix_ui::Id menu_navigation_id(tessix_ui::Id menu_root);
[[nodiscard]] tessix_ui::Id menu_bar_navigation_id(tessix_ui::Id bar);

// The popup's width: the larger of the layout width and 232 points.
[[nodiscard]] float menu_popup_width(const MenuNavigationState& state);

[[nodiscard]] std::optional<MenuNavigationState> menu_navigation_get(const tessix_ui::Context& ctx,
                                                                     tessix_ui::Id navigation);
// Records the row (its id and enabled state) when the record belongs to
// `pass`: appended the first time, its enabled flag replaced after that.
void menu_navigation_register_item(const tessix_ui::Context& ctx, tessix_ui::Id navigation, std::uint64_t pass,
                                   const tessix_ui::Response& row);
// Raises the measured width to the row's when the record belongs to `pass`
// (a stored width that is not a number takes the row's).
void menu_navigation_measure(const tessix_ui::Context& ctx, tessix_ui::Id navigation, std::uint64_t pass,
                             float row_width);
// Asks for the menu to open from the keyboard with the highlight; without a
// record, makes one (no rows, pass 0).
void menu_navigation_request(const tessix_ui::Context& ctx, tessix_ui::Id navigation, std::uint8_t highlight);
// The request is answered: the menu opened. Without a record, makes one.
void menu_navigation_open(const tessix_ui::Context& ctx, tessix_ui::Id navigation);

[[nodiscard]] std::optional<MenuBarNavigationState> menu_bar_navigation_get(const tessix_ui::Context& ctx,
                                                                            tessix_ui::Id bar_navigation);
void menu_bar_navigation_set_target(const tessix_ui::Context& ctx, tessix_ui::Id bar_navigation,
                                    tessix_ui::Id heading);
// The bar's complete heading list ("complete" under the bar navigation id),
// stored by the application's bar once it has drawn every heading.
[[nodiscard]] std::optional<std::vector<MenuItemEntry>> menu_bar_complete_get(const tessix_ui::Context& ctx,
                                                                               tessix_ui::Id bar_navigation);
// The bar heading a menu belongs to ("root-heading" under its navigation id).
[[nodiscard]] std::optional<tessix_ui::Id> menu_root_heading(const tessix_ui::Context& ctx, tessix_ui::Id navigation);

// The toolkit's menu record (tessix_ui/menu_state.hpp): open a child, close
// it, or read it as of `pass`; each stores the record with a lapsed child
// dropped.
void menu_state_open(const tessix_ui::Context& ctx, tessix_ui::Id menu, tessix_ui::Id item);
void menu_state_close(const tessix_ui::Context& ctx, tessix_ui::Id menu);
[[nodiscard]] std::optional<tessix_ui::Id> menu_state_open_child(const tessix_ui::Context& ctx, tessix_ui::Id menu,
                                                                 std::uint64_t pass);
// The open submenus below the menu, nearest first, in one step: open child
// after open child until none or an id already visited.
[[nodiscard]] std::vector<tessix_ui::Id> menu_state_open_chain(const tessix_ui::Context& ctx, tessix_ui::Id menu,
                                                               std::uint64_t pass);

}  // namespace tessix_kit
