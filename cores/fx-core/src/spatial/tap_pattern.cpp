/*
 * Reports a tap index outside the eight taps through fail_precondition.
 */
#include "fx_core/spatial/tap_pattern.hpp"

#include "precondition.hpp"

namespace fx_core {

void TapPattern::fail_tap_index(std::uint64_t) { fail_precondition("tap index is not one of the eight taps"); }

}  // namespace fx_core
