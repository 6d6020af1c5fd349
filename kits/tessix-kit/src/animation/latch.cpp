/*
 * Passes a bool or a byte on to hold_pass_result unchanged, so both types follow that one
 * function's rule for choosing between the current and the new value.
 */
#include "tessix_kit/animation/latch.hpp"

#include "tessix_kit/state/pass_result.hpp"

namespace tessix_kit {

bool latch_bool_across_passes(const tessix_ui::Context& ctx, tessix_ui::Id id, bool current, bool new_value) {
  return hold_pass_result(ctx, id, current, new_value);
}

std::uint8_t latch_u8_across_passes(const tessix_ui::Context& ctx, tessix_ui::Id id, std::uint8_t current,
                                    std::uint8_t new_value) {
  return hold_pass_result(ctx, id, current, new_value);
}

}  // namespace tessix_kit
