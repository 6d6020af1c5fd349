/*
 * Turns transition and cycle records into the values that widgets draw with. kit_transition and
 * kit_cycle each do their work inside one context write: clean the input, step the record through
 * motion_steps, and ask for another frame while something still moves. transition_progress only
 * evaluates a record, so the step can also use it to find where a redirected transition stands.
 */
#include "tessix_kit/animation/transition.hpp"

#include <algorithm>
#include <cmath>

#include "motion_steps.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Id;

namespace {

// Progress at or past 1 - 2^-25 counts as finished: the largest float below 1
// is 1 - 2^-24, so a finished transition reads its target exactly, even when
// its duration was narrowed to single precision.
constexpr double kFinished = 0.9999999701976776;
// The frame interval a running cycle asks for.
constexpr double kCycleFrameSeconds = 0.016;

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

float ease_curve(std::uint8_t kind, float t) {
  t = std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : 0.0f;
  switch (kind) {
    case kEaseLinear: return t;
    case kEaseOutCubic: {
      const float u = 1.0f - t;
      return 1.0f - u * u * u;
    }
    // An unknown kind also lands here, easing in and out: 0.25 gives 0.0625 x 2.5 = 0.156.
    default: return t * t * (3.0f - 2.0f * t);
  }
}

TransitionProgress transition_progress(const TransitionState& state, double now) {
  float d = state.duration;
  // A shorter way takes less time: from 0.5 to 1 a duration of 0.2 s becomes 0.1 s. Distances
  // above 1 keep the full duration.
  if (state.scale_by_distance) d *= std::min(std::abs(state.to - state.from), 1.0f);
  // Also keeps the division below from a zero duration.
  if (state.from == state.to || d == 0.0f) return {false, state.to};
  const double t = std::clamp((now - state.start) / static_cast<double>(d), 0.0, 1.0);
  if (t >= kFinished) return {false, state.to};
  const float e = ease_curve(state.easing, static_cast<float>(t));
  return {true, state.to * e + state.from * (1.0f - e)};
}

float kit_transition(std::uint8_t easing, const Context& ctx, Id id, bool reduce_motion, bool scale_by_distance,
                     float duration, float target) {
  if (!std::isfinite(target)) target = 0.0f;
  // A negative or non-finite duration becomes 0, which jumps straight to the target.
  if (!(std::isfinite(duration) && duration > 0.0f)) duration = 0.0f;
  return ctx.write([&](ContextState& s) {
    const double now = finite_or_zero(s.input.time);
    const TransitionProgress p =
        detail::transition_step(s, id, target, now, duration, easing, scale_by_distance, reduce_motion);
    if (p.animating) s.request_repaint_after(0.0);
    return p.value;
  });
}

float kit_cycle(const Context& ctx, Id id, bool reduce_motion, bool active, double period_seconds) {
  return ctx.write([&](ContextState& s) {
    const bool runs = active && !reduce_motion && std::isfinite(period_seconds) && period_seconds > 0.0;
    if (!runs) {
      // Forgetting the start lets the next run begin at phase 0 again.
      detail::cycle_stop(s, id);
      return 0.0f;
    }
    const double now = s.input.time;
    if (!std::isfinite(now)) return 0.0f;
    const double start = detail::cycle_start(s, id, now);
    s.request_repaint_after(kCycleFrameSeconds);
    double r = std::fmod(now - start, period_seconds);
    if (r < 0.0) r += period_seconds;
    // With a period of 2 s, 5 s after the start leave a remainder of 1 and a phase of 0.5.
    return static_cast<float>(r / period_seconds);
  });
}

}  // namespace tessix_kit
