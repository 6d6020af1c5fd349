/*
 * Keeps the keyboard navigation records of menus and menu bars in the context's data store, under
 * ids derived from the menu or bar, and edits the toolkit's own record of which child menu is
 * open. Rows register and measure themselves only into a record that carries the same pass number,
 * while requests to open create the record if it is absent. The getters hand out copies, so a
 * caller must go through a setter to change anything.
 */
#include "tessix_kit/state/menu_navigation.hpp"

#include <algorithm>
#include <cmath>

#include "tessix_kit/state/keys.hpp"
#include "tessix_ui/menu_state.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Id;
using tessix_ui::MenuState;

namespace {

// Runs `f` on the record when it belongs to `pass`.
template <class F>
void in_pass(const Context& ctx, Id navigation, std::uint64_t pass, F&& f) {
  // A missing record or one from another pass makes the call do nothing, so a late row cannot add
  // itself to a list that belongs to a different pass. The record must therefore carry `pass`
  // before rows are registered or measured.
  ctx.write([&](ContextState& s) {
    MenuNavigationState* m = s.data.get_mut<MenuNavigationState>(navigation);
    if (m != nullptr && m->pass == pass) f(*m);
  });
}

// Unlike `in_pass`, this creates a default record when there is none and ignores the pass number,
// so a menu can be asked to open before it has a record.
template <class F>
void with_record(const Context& ctx, Id navigation, F&& f) {
  ctx.write([&](ContextState& s) {
    f(s.data.get_or_default<MenuNavigationState>(navigation));
  });
}

template <class T>
std::optional<T> copy_of(const Context& ctx, Id id) {
  return ctx.read([&](const ContextState& s) -> std::optional<T> {
    // The copy is made while the read is still running, so no pointer into the data store leaves
    // this function.
    if (const T* v = s.data.find<T>(id)) return *v;
    return std::nullopt;
  });
}

// Steps 1 to 4 of every access to the toolkit's menu record: read it as of
// the pass, change the open child, store it.
template <class F>
std::optional<Id> update_menu_state(ContextState& s, Id menu, std::uint64_t pass, F&& change) {
  MenuState m = tessix_ui::menu_state_current(s.data, menu, pass);
  change(m);
  s.data.insert_temp<MenuState>(tessix_ui::menu_state_id(menu), m);
  return m.open_child;
}

}  // namespace

Id menu_navigation_id(Id menu_root) { return menu_root.with(keys::kMenuNavigation); }
Id menu_bar_navigation_id(Id bar) { return bar.with(keys::kMenuBarNavigation); }

float menu_popup_width(const MenuNavigationState& state) {
  return state.layout_width > kMenuMinWidth ? state.layout_width : kMenuMinWidth;  // NaN gives the minimum
}

std::optional<MenuNavigationState> menu_navigation_get(const Context& ctx, Id navigation) {
  return copy_of<MenuNavigationState>(ctx, navigation);
}

void menu_navigation_register_item(const Context& ctx, Id navigation, std::uint64_t pass,
                                   const tessix_ui::Response& row) {
  in_pass(ctx, navigation, pass, [&](MenuNavigationState& m) {
    // Rows are matched by id. Registering one again refreshes `enabled` and keeps its place, while
    // a new row goes to the end, so the list follows the order of first registration.
    const auto it = std::find_if(m.items.begin(), m.items.end(), [&](const MenuItemEntry& e) { return e.id == row.id; });
    if (it != m.items.end()) it->enabled = row.enabled;
    else m.items.push_back({row.id, row.enabled});
  });
}

void menu_navigation_measure(const Context& ctx, Id navigation, std::uint64_t pass, float row_width) {
  in_pass(ctx, navigation, pass, [&](MenuNavigationState& m) {
    // NaN means that nothing has been measured yet. It needs its own case because `std::max` with
    // NaN as first argument returns NaN, and the width would never recover. Rows of 80 and then
    // 120 take the value from NaN to 80 to 120.
    m.measured_width = std::isnan(m.measured_width) ? row_width : std::max(m.measured_width, row_width);
  });
}

// This and `menu_navigation_open` set the two flags to opposite values, so after either call
// exactly one of `keyboard_open` and `opened` is true. Only this one changes the highlight.
void menu_navigation_request(const Context& ctx, Id navigation, std::uint8_t highlight) {
  with_record(ctx, navigation, [&](MenuNavigationState& m) {
    m.keyboard_open = true;
    m.opened = false;
    m.highlight = highlight;
  });
}

void menu_navigation_open(const Context& ctx, Id navigation) {
  with_record(ctx, navigation, [](MenuNavigationState& m) {
    m.keyboard_open = false;
    m.opened = true;
  });
}

std::optional<MenuBarNavigationState> menu_bar_navigation_get(const Context& ctx, Id bar_navigation) {
  return copy_of<MenuBarNavigationState>(ctx, bar_navigation);
}

void menu_bar_navigation_set_target(const Context& ctx, Id bar_navigation, Id heading) {
  ctx.write([&](ContextState& s) { s.data.get_or_default<MenuBarNavigationState>(bar_navigation).target = heading; });
}

std::optional<std::vector<MenuItemEntry>> menu_bar_complete_get(const Context& ctx, Id bar_navigation) {
  // The list is stored under an id derived from the bar's navigation id, separate from the
  // `MenuBarNavigationState` kept under that id itself.
  return copy_of<std::vector<MenuItemEntry>>(ctx, bar_navigation.with(keys::kMenuBarComplete));
}

std::optional<Id> menu_root_heading(const Context& ctx, Id navigation) {
  return copy_of<Id>(ctx, navigation.with(keys::kRootHeading));
}

void menu_state_open(const Context& ctx, Id menu, Id item) {
  ctx.write([&](ContextState& s) { update_menu_state(s, menu, s.pass_nr, [&](MenuState& m) { m.open_child = item; }); });
}

void menu_state_close(const Context& ctx, Id menu) {
  // Only the open child is cleared; the menu's record itself is stored again. The pass number is
  // read inside the write, from the same state that is being changed.
  ctx.write([&](ContextState& s) { update_menu_state(s, menu, s.pass_nr, [](MenuState& m) { m.open_child.reset(); }); });
}

std::optional<Id> menu_state_open_child(const Context& ctx, Id menu, std::uint64_t pass) {
  // A query that still needs write access: `update_menu_state` stores the record as of `pass`
  // again even though the change is empty.
  return ctx.write([&](ContextState& s) { return update_menu_state(s, menu, pass, [](MenuState&) {}); });
}

// Follows the open child from menu to menu and returns the ids without the root. If A has B open
// and B has C open, the chain for A is {B, C}. Each record visited is also stored again as of
// `pass`.
std::vector<Id> menu_state_open_chain(const Context& ctx, Id menu, std::uint64_t pass) {
  return ctx.write([&](ContextState& s) {
    std::vector<Id> chain;
    Id at = menu;
    while (const std::optional<Id> child = update_menu_state(s, at, pass, [](MenuState&) {})) {
      // Records can point back at each other. An id that is the root or already in the chain ends
      // the walk, which would otherwise never stop.
      if (*child == menu || std::find(chain.begin(), chain.end(), *child) != chain.end()) break;
      chain.push_back(*child);
      at = *child;
    }
    return chain;
  });
}

}  // namespace tessix_kit
