/*
 * Computes time-based values for dialogs: the entrance, row hover, the error shake and copy
 * feedback. Start times live in the context's memory under the caller's id, so the same id has to
 * be passed on each frame, and each function asks for a repaint while its motion is still running.
 * Reduced motion turns the movement off but leaves the copied state active.
 */
#include "tessix_kit/dialogs/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dialogs/dialog_draw.hpp"
#include "tessix_kit/animation/motion.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/state/pointer.hpp"
#include "tessix_kit/theme/theme.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::Id;

namespace {

// Longer than the slowest entrance curve, 0.23 s, so the final values are reached while repaints
// are still being requested.
constexpr double kEntranceRepaint = 0.348;
constexpr double kShakeLength = 0.32;
constexpr double kCopyActive = 1.8;
constexpr double kCopyProgress = 0.46;

using dialog_draw::clock_now;
using dialog_draw::ease_out_cubic;

bool motion_reduced(const Context& ctx) { return theme_for_context(ctx).reduce_motion; }

}  // namespace

DialogEntrance dialog_entrance(const Context& ctx, Id sheet, bool instant) {
  if (instant || motion_reduced(ctx)) return DialogEntrance{};
  const double now = clock_now(ctx);
  const double start = entrance_start(ctx, sheet, ctx.frame_nr(), now);
  // Stays at 0 if the clock reads earlier than the stored start.
  const double t = std::max(now - start, 0.0);
  DialogEntrance e;
  e.instant = false;
  e.elapsed = static_cast<float>(t);
  e.scrim_opacity = ease_out_cubic(t / 0.17);
  e.content_opacity = ease_out_cubic(t / 0.13);
  const double p = std::clamp(t / 0.23, 0.0, 1.0);
  if (p <= 0.0) {
    e.lift = 0.0f;
  } else if (p >= 1.0) {
    e.lift = 1.0f;
  } else {
    // A damped rise divided by its own value at p = 1, so it ends at exactly 1. At p = 0.5 it
    // gives about 0.89, which leaves an offset of about 1.3 of the 12 points.
    const double rise = 1.0 - std::exp(-7.5 * p) * (1.0 + 7.5 * p);
    e.lift = static_cast<float>(std::clamp(rise / (1.0 - 8.5 * std::exp(-7.5)), 0.0, 1.0));
  }
  e.offset_y = (1.0f - e.lift) * 12.0f;
  if (t < kEntranceRepaint) ctx.request_repaint();
  return e;
}

float dialog_hover(const Context& ctx, Id row, bool hovered) {
  const float target = hovered ? 1.0f : 0.0f;
  if (motion_reduced(ctx)) return target;
  const float value = hover_motion_step(ctx, row, target, clock_now(ctx), hovered);
  // Stops repainting once the value is close enough to the target that the rest cannot be seen.
  if (std::abs(target - value) >= 0.004f) ctx.request_repaint();
  return value;
}

float dialog_shake_offset(const Context& ctx, Id key) {
  if (motion_reduced(ctx)) return 0.0f;
  const std::optional<double> start = memory_get<double>(ctx, key.with(keys::kShake));
  if (!start) return 0.0f;
  const double t = std::max(clock_now(ctx) - *start, 0.0);
  // Written as a negated comparison so that a NaN time also ends the shake.
  if (!(t < kShakeLength)) return 0.0f;
  ctx.request_repaint();
  return static_cast<float>(std::sin(2.0 * std::numbers::pi * 4.5 * t) * std::exp(-8.5 * t) * 7.5);
}

void copy_feedback_start(const Context& ctx, Id button) {
  const double now = animation_clock(ctx);
  memory_insert<double>(ctx, button.with(keys::kCopyTime), std::isfinite(now) ? now : 0.0);
  ctx.request_repaint();
}

bool copy_feedback_active(const Context& ctx, Id button) {
  const std::optional<double> at = memory_get<double>(ctx, button.with(keys::kCopyTime));
  if (!at) return false;
  const double since = animation_clock(ctx) - *at;
  // Rejects a clock that has gone back behind the stored time, and NaN as well.
  if (!(since >= 0.0 && since < kCopyActive)) return false;
  // Keeps frames coming so the copied state ends on time without any input.
  ctx.request_repaint();
  return true;
}

std::optional<float> copy_feedback_progress(const Context& ctx, Id button) {
  if (motion_reduced(ctx)) return std::nullopt;
  const std::optional<double> at = memory_get<double>(ctx, button.with(keys::kCopyTime));
  if (!at) return std::nullopt;
  const double since = animation_clock(ctx) - *at;
  if (!(since >= 0.0 && since < kCopyProgress)) return std::nullopt;
  ctx.request_repaint();
  // Runs from 0 up to, but not including, 1: 0.115 s after the copy it is 0.25.
  return static_cast<float>(since / kCopyProgress);
}

}  // namespace tessix_kit
