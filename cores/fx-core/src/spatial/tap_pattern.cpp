#include "fx_core/spatial/tap_pattern.hpp"

#include <cstdio>
#include <cstdlib>

namespace fx_core {

void TapPattern::fail_tap_index(std::uint64_t index) {
    std::fprintf(stderr, "tap index %llu is not one of the eight taps\n", static_cast<unsigned long long>(index));
    std::abort();
}

}  // namespace fx_core
