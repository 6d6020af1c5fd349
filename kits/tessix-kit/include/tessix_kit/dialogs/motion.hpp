// The dialogs' timelines: the sheet's entrance, a row's hover, a sheet's
// shake and a copy button's confirmation. Each is a function of the UI clock
// (negative or non-finite readings count as 0) and of records kept under ids
// derived from the caller's id; each asks for a repaint while it moves. All
// but the copy confirmation's on/off state honour the theme's reduce motion.
// UI thread.
#pragma once

#include <optional>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

struct DialogEntrance {
  float elapsed = 1.0f;  // seconds since the entrance began (1 when instant)
  float scrim_opacity = 1.0f;
  float content_opacity = 1.0f;  // content, edge and close button
  float lift = 1.0f;             // 0..1, the shadow's strength
  float offset_y = 0.0f;         // points below the rest position
  bool instant = true;
};

// Restarts whenever the sheet was not drawn in the previous frame.
[[nodiscard]] DialogEntrance dialog_entrance(const tessix_ui::Context& ctx, tessix_ui::Id sheet, bool instant);
// 0..1; the first reading of a row is its target.
[[nodiscard]] float dialog_hover(const tessix_ui::Context& ctx, tessix_ui::Id row, bool hovered);
// Points; 0 unless a shake start is stored under the key with "dk-shake".
[[nodiscard]] float dialog_shake_offset(const tessix_ui::Context& ctx, tessix_ui::Id key);

void copy_feedback_start(const tessix_ui::Context& ctx, tessix_ui::Id button);
// True for 1.8 s after the last copy.
[[nodiscard]] bool copy_feedback_active(const tessix_ui::Context& ctx, tessix_ui::Id button);
// 0..1 over the first 0.46 s after the copy; none with reduce motion.
[[nodiscard]] std::optional<float> copy_feedback_progress(const tessix_ui::Context& ctx, tessix_ui::Id button);

}  // namespace tessix_kit
