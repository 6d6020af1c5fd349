// A decision made in a pass the toolkit discards, delivered once in the
// frame's final pass (see `hold_pass_result`): callers pass the resting value
// as `current` and this pass's decision as `new_value`. One exclusive step.
// UI thread.
#pragma once

#include <cstdint>

#include "tessix_ui/context.hpp"

namespace tessix_kit {

[[nodiscard]] bool latch_bool_across_passes(const tessix_ui::Context& ctx, tessix_ui::Id id, bool current,
                                            bool new_value);
// Values 0..5.
[[nodiscard]] std::uint8_t latch_u8_across_passes(const tessix_ui::Context& ctx, tessix_ui::Id id,
                                                  std::uint8_t current, std::uint8_t new_value);

}  // namespace tessix_kit
