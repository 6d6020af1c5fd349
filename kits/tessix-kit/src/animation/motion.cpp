/*
 * Keeps small animation records in the context's state and advances them one step per call. A
 * record lies under the caller's id combined with a key constant, so one id can carry a hover, a
 * transition, a cycle and an entrance at once. The functions in detail work on a state whose lock
 * is already held; the public ones of the same name wrap them in ctx.write. The clock and the
 * frame number come from the caller, and no step asks for a repaint.
 */
#include "tessix_kit/animation/motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motion_steps.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/state/keys.hpp"

namespace tessix_kit {

using tessix_ui::Context;
using tessix_ui::ContextState;
using tessix_ui::Id;

namespace {

// Rates of the hover approach per second, and the longest step: after a long
// absence 0.08 s leave e^(-13 x 0.08) = 35 % (e^(-18 x 0.08) = 24 %) of the
// distance.
constexpr float kHoverRateSlow = -13.0f;
constexpr float kHoverRateFast = -18.0f;
constexpr double kHoverMaxStep = 0.08;
constexpr float kHoverSnap = 0.004f;

// Stores the value over an existing entry of its type, or makes one.
template <class T>
void store(ContextState& s, Id key, const T& value) {
  if (T* v = s.data.get_mut<T>(key)) *v = value;
  else s.data.insert_temp<T>(key, value);
}

// The start holds as long as no frame is skipped: a record stored in frame 10 keeps it for a call
// in frame 11, while a call in frame 12 begins a new entrance at now.
template <class Record>
double entrance_in(ContextState& s, Id key, std::uint64_t frame, double now) {
  double start = now;
  if (const Record* r = s.data.get_mut<Record>(key)) {
    // Saturates, since a wrap to 0 would make the comparison fail and restart the entrance.
    const std::uint64_t next = r->frame == std::numeric_limits<std::uint64_t>::max() ? r->frame : r->frame + 1;
    if (frame <= next) start = r->start;
  }
  store(s, key, Record{start, frame});
  return start;
}

}  // namespace

namespace detail {

// A changed target or setting starts a new leg at now from the value shown at that moment, so
// nothing jumps: linear from 0 to 1 in 0.2 s, turned back after 0.1 s, goes on from 0.5.
TransitionProgress transition_step(ContextState& s, Id id, float target, double now, float duration,
                                   std::uint8_t easing, bool scale_by_distance, bool instant) {
  const Id key = id.with(keys::kTransition);
  TransitionState* stored = s.data.get_mut<TransitionState>(key);
  // With from equal to target the transition is already finished. That is the result for a first
  // call, a zero duration, instant, or a stored start later than now.
  TransitionState next{now, target, target, duration, easing, scale_by_distance};
  if (stored != nullptr && duration != 0.0f && !instant && !(stored->start > now)) {
    const bool changed = stored->to != target || stored->duration != duration || stored->easing != easing ||
                         stored->scale_by_distance != scale_by_distance;
    if (changed) {
      next.from = transition_progress(*stored, now).value;
    } else {
      next.start = stored->start;
      next.from = stored->from;
    }
  }
  if (stored != nullptr) *stored = next;
  else s.data.insert_temp<TransitionState>(key, next);
  return transition_progress(next, now);
}

// The first call sets the start and later calls return it until cycle_stop removes it. A start
// later than now is replaced, so the elapsed time is not negative.
double cycle_start(ContextState& s, Id id, double now) {
  const Id key = id.with(keys::kCycle);
  double* stored = s.data.get_mut<double>(key);
  if (stored != nullptr && *stored <= now) return *stored;  // false for NaN
  store(s, key, now);
  return now;
}

void cycle_stop(ContextState& s, Id id) { s.data.remove<double>(id.with(keys::kCycle)); }

}  // namespace detail

float hover_motion_step(const Context& ctx, Id element, float target, double now, bool fast) {
  const Id key = element.with(keys::kHover);
  return ctx.write([&](ContextState& s) {
    HoverMotion* stored = s.data.get_mut<HoverMotion>(key);
    // A first call starts at the target, so an element that appears under the pointer shows no
    // fade.
    const HoverMotion prev = stored ? *stored : HoverMotion{now, target};
    const auto dt = static_cast<float>(std::min(std::max(0.0, now - prev.time), kHoverMaxStep));
    const float k = std::exp((fast ? kHoverRateFast : kHoverRateSlow) * dt);
    // Closes a share of the remaining distance that depends on the elapsed time, not on the frame
    // count: 16 ms at the slow rate close about 19 %.
    float value = prev.value + (target - prev.value) * (1.0f - k);
    if (std::abs(target - value) < kHoverSnap) value = target;
    if (stored != nullptr) *stored = {now, value};
    else s.data.insert_temp<HoverMotion>(key, {now, value});
    return value;
  });
}

TransitionProgress transition_step(const Context& ctx, Id id, float target, double now, float duration,
                                   std::uint8_t easing, bool scale_by_distance, bool instant) {
  return ctx.write([&](ContextState& s) {
    return detail::transition_step(s, id, target, now, duration, easing, scale_by_distance, instant);
  });
}

double entrance_start(const Context& ctx, Id dialog, std::uint64_t frame, double now) {
  return ctx.write([&](ContextState& s) { return entrance_in<EntranceMotion>(s, dialog.with(keys::kEntrance), frame, now); });
}

double modal_entrance_start(const Context& ctx, Id modal, std::uint64_t frame, double now) {
  return ctx.write(
      [&](ContextState& s) { return entrance_in<ModalEntranceMotion>(s, modal.with(keys::kModalEnter), frame, now); });
}

double cycle_start(const Context& ctx, Id id, double now) {
  return ctx.write([&](ContextState& s) { return detail::cycle_start(s, id, now); });
}

void cycle_stop(const Context& ctx, Id id) {
  ctx.write([&](ContextState& s) { detail::cycle_stop(s, id); });
}

}  // namespace tessix_kit
