// The motion steps on a state already held under the context's lock, so
// that the kit's transition and cycle utilities stay one step each.
#pragma once

#include "tessix_kit/animation/motion.hpp"

namespace tessix_kit::detail {

TransitionProgress transition_step(tessix_ui::ContextState& s, tessix_ui::Id id, float target, double now,
                                   float duration, std::uint8_t easing, bool scale_by_distance, bool instant);
double cycle_start(tessix_ui::ContextState& s, tessix_ui::Id id, double now);
void cycle_stop(tessix_ui::ContextState& s, tessix_ui::Id id);

}  // namespace tessix_kit::detail
