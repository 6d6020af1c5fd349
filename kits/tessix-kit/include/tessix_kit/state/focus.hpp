// Keyboard focus through the toolkit's focus memory: at most one focused
// widget per window, the one of the previous frame, a pending move (Tab or
// arrows) and the focused widget's lock filter. Reads hold the context's lock
// shared, the rest exclusively; one step each. UI thread.
#pragma once

#include <cstddef>
#include <optional>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

[[nodiscard]] std::optional<tessix_ui::Id> focused_widget(const tessix_ui::Context& ctx);
// The id holds focus, or nothing does and the id held it in the previous frame.
[[nodiscard]] bool focus_or_recent_focus(const tessix_ui::Context& ctx, tessix_ui::Id id);
// Gives the id focus; a pending move still happens.
void request_focus(const tessix_ui::Context& ctx, tessix_ui::Id id);
// Cancels a pending move, then gives the id focus (menus and their headings).
void take_focus(const tessix_ui::Context& ctx, tessix_ui::Id id);
// `take_focus` of segment `index` of the control (its id with ("seg", index)).
void focus_segment(const tessix_ui::Context& ctx, tessix_ui::Id control, std::size_t index);
[[nodiscard]] tessix_ui::Id segment_id(tessix_ui::Id control, std::size_t index);
// Drops the focus when the id holds it; another widget's focus stays.
void surrender_focus(const tessix_ui::Context& ctx, tessix_ui::Id id);
// While the id holds focus: the horizontal arrows reach it (Tab, the
// vertical arrows and Escape still move or drop focus).
void focus_lock_arrows(const tessix_ui::Context& ctx, tessix_ui::Id id);
// While the id holds focus: all arrows and Escape reach it; Tab moves focus.
void focus_lock_text(const tessix_ui::Context& ctx, tessix_ui::Id id);

}  // namespace tessix_kit
