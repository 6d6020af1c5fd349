// Motion records in the toolkit's temporary memory and their steps.
//
// Each animated thing keeps one small record; every frame it is drawn, one
// step reads the record, advances it against the clock and stores it again,
// all under one exclusive hold of the context's lock. Times are seconds of
// the toolkit's input clock, frames its cumulative frame counter. A step
// allocates only the toolkit's entry on first use. UI thread.
#pragma once

#include <cstdint>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

// Under "dk-hover" with the element's id.
struct HoverMotion {
  double time = 0.0;  // of the last step
  float value = 0.0f;
};

// Under "tessix-transition" with the caller's id. The effective duration is
// `duration`, times min(|to - from|, 1) with `scale_by_distance`.
struct TransitionState {
  double start = 0.0;
  float from = 0.0f;
  float to = 0.0f;
  float duration = 0.0f;  // seconds, at least 0
  std::uint8_t easing = 0;  // an `ease_curve` kind
  bool scale_by_distance = false;
  friend constexpr bool operator==(const TransitionState&, const TransitionState&) = default;
};

// Under "dk-entrance" with a dialog's id; `ModalEntranceMotion` under
// "tessix-modal-enter" with a modal's id is a type of its own, so a dialog
// and a modal of one id keep two records.
struct EntranceMotion {
  double start = 0.0;
  std::uint64_t frame = 0;  // the last frame the dialog was drawn in
};
struct ModalEntranceMotion {
  double start = 0.0;
  std::uint64_t frame = 0;
};

// A transition's reading: whether it still moves, and its value.
struct TransitionProgress {
  bool animating = false;
  float value = 0.0f;
  friend constexpr bool operator==(TransitionProgress, TransitionProgress) = default;
};

// The hover amount approaching `target`: value += (target - value) (1 - e^(r dt))
// with r = -18/s when `fast`, else -13/s, dt = clamp(now - last, 0, 0.08) s; a
// value within 0.004 of the target becomes the target; a new record starts at
// the target. `now` must be finite and not negative.
float hover_motion_step(const tessix_ui::Context& ctx, tessix_ui::Id element, float target, double now, bool fast);

// Advances the transition toward `target`: a new record, a duration of 0,
// `instant` or a stored start after `now` (the clock went back) jump to the
// target; a change of target, duration, easing or scaling continues from
// the current value; the result is `transition_progress` of the stored
// record at `now`.
TransitionProgress transition_step(const tessix_ui::Context& ctx, tessix_ui::Id id, float target, double now,
                                   float duration, std::uint8_t easing, bool scale_by_distance, bool instant);

// The start of the dialog's (modal's) current appearance: the stored start
// while it was drawn in the previous frame or this one, else `now`.
double entrance_start(const tessix_ui::Context& ctx, tessix_ui::Id dialog, std::uint64_t frame, double now);
double modal_entrance_start(const tessix_ui::Context& ctx, tessix_ui::Id modal, std::uint64_t frame, double now);

// A running cycle's start: the stored one unless it is NaN or after `now`
// (then `now`, stored). `cycle_stop` removes it.
double cycle_start(const tessix_ui::Context& ctx, tessix_ui::Id id, double now);
void cycle_stop(const tessix_ui::Context& ctx, tessix_ui::Id id);

}  // namespace tessix_kit
