// The application's keyboard shortcuts, read once per frame after the menus
// and before the dialogs: three view toggles set on the frame's scratch view
// state, the rest queued as actions. Nothing is read while a dialog, the
// start screen, the replace prompt or a text field should get the keys.
// UI thread, inside a pass.
#pragma once

#include <vector>

#include "state/desktop_app.hpp"
#include "tessix_ui/input.hpp"

namespace lorvane {

// Removes every press of this frame that matches: the key, each modifier
// the shortcut names, Ctrl held exactly when it names it (Shift and Alt in
// addition are allowed). True when there was one.
bool consume_shortcut(const tessix_ui::Context& ctx, tessix_ui::KeyboardShortcut shortcut);

// Whether the shortcuts are off in this frame (a dialog, the start screen,
// a waiting action or a focused text field).
[[nodiscard]] bool shortcuts_blocked(const tessix_ui::Context& ctx, const PageModel& page,
                                     const WorkspaceViewState& view);

void handle_shortcuts(const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                      std::vector<UiAction>& actions);

}  // namespace lorvane
