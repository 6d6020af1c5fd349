// Eased transitions and repeating cycles of the kit's widgets.
//
// `kit_transition` and `kit_cycle` keep their state in the toolkit's memory
// (motion.hpp) and ask for the next frame themselves while something moves,
// so an idle window does not redraw. With the theme's reduce-motion flag
// nothing moves. UI thread; `ease_curve` and `transition_progress` are pure.
#pragma once

#include <cstdint>

#include "tessix_kit/animation/motion.hpp"

namespace tessix_kit {

// Easing kinds of `ease_curve`.
inline constexpr std::uint8_t kEaseLinear = 0;
inline constexpr std::uint8_t kEaseOutCubic = 1;
inline constexpr std::uint8_t kEaseSmoothstep = 2;  // and any larger kind

// t clamped to 0..1 (not finite counts as 0): linear t, ease-out cubic
// 1 - (1 - t)^3, else smoothstep t^2 (3 - 2t).
[[nodiscard]] float ease_curve(std::uint8_t kind, float t);

// The state's value at `now`: the target once the eased progress
// (now - start) / duration, in double precision, reaches 1 - 2^-25, or when
// there is nothing to move; from (1 - e) + to e before.
[[nodiscard]] TransitionProgress transition_progress(const TransitionState& state, double now);

// The value of the widget's transition toward `target` over `duration`
// seconds at this frame's clock, continuing from where it is when the target
// changes. A target or clock that is not finite counts as 0, a duration that
// is not a finite positive number as 0; a duration of 0 or `reduce_motion`
// gives the target. Requests the next frame while the value moves.
[[nodiscard]] float kit_transition(std::uint8_t easing, const tessix_ui::Context& ctx, tessix_ui::Id id,
                                   bool reduce_motion, bool scale_by_distance, float duration, float target);

// The phase (0..1) of a repeating cycle of `period_seconds` started the first
// frame it was active; requests a frame after 16 ms while it runs. Inactive,
// reduced motion or a period that is not a finite positive number give 0 and
// drop the start, so the cycle begins again at phase 0.
[[nodiscard]] float kit_cycle(const tessix_ui::Context& ctx, tessix_ui::Id id, bool reduce_motion, bool active,
                              double period_seconds);

}  // namespace tessix_kit
