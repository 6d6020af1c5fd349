// The toolkit's record of a menu between passes: which child (a submenu's
// id) is open and in which pass the menu was last shown, under the menu's id
// with "menu_state". An open child lapses when the menu or the child was not
// shown in the previous pass, so a menu that went away closes its submenus.
// UI thread; one locked step per call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessix_ui/context.hpp"

namespace tessix_ui {

struct MenuState {
  std::optional<Id> open_child;
  std::uint64_t last_shown_pass = 0;
  friend constexpr bool operator==(const MenuState&, const MenuState&) = default;
};

inline constexpr std::string_view kMenuStateKey = "menu_state";
constexpr Id menu_state_id(Id menu) { return menu.with(kMenuStateKey); }

// The menu's record as of `pass`: without one, no open child and shown in
// `pass`; an open child that lapsed is dropped. Changes nothing.
MenuState menu_state_current(const IdTypeMap& data, Id menu, std::uint64_t pass);

// A menu showing in this pass marks itself shown; returns its open child.
std::optional<Id> menu_state_shown(const Context& ctx, Id menu);

}  // namespace tessix_ui
