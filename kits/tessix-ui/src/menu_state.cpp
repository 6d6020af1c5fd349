/*
 * Remembers which child menu is open, and forgets it once parent or child has gone unshown for
 * more than one pass. Reading returns a corrected copy; menu_state_shown stores that copy.
 */
#include "tessix_ui/menu_state.hpp"

namespace tessix_ui {

namespace {
// Shown in the previous pass or in this one.
bool shown_recently(const MenuState& m, std::uint64_t pass) { return m.last_shown_pass + 1 >= pass; }
}  // namespace

MenuState menu_state_current(const IdTypeMap& data, Id menu, std::uint64_t pass) {
  const MenuState* stored = data.find<MenuState>(menu_state_id(menu));
  if (stored == nullptr) return {std::nullopt, pass};
  MenuState out = *stored;
  if (out.open_child) {
    const MenuState* child = data.find<MenuState>(menu_state_id(*out.open_child));
    // At pass 10, a last_shown_pass of 9 keeps the child open and 8 closes it.
    if (!shown_recently(out, pass) || child == nullptr || !shown_recently(*child, pass)) out.open_child.reset();
  }
  return out;
}

std::optional<Id> menu_state_shown(const Context& ctx, Id menu) {
  return ctx.write([&](ContextState& s) {
    MenuState m = menu_state_current(s.data, menu, s.pass_nr);
    // Stamped after the check above, which needs the old pass number.
    m.last_shown_pass = s.pass_nr;
    s.data.insert_temp<MenuState>(menu_state_id(menu), m);
    return m.open_child;
  });
}

}  // namespace tessix_ui
