/*
 * Checks loop ranges and converts positions and seconds to frame numbers, clamping out-of-range
 * input instead of failing.
 */
#include "sync_core/transport_settings.hpp"

#include <cmath>
#include <limits>

namespace sync_core {

std::optional<FrameRange> transport_loop(std::uint64_t start_frame, std::uint64_t end_frame) {
    if (end_frame <= start_frame) {
        return std::nullopt;
    }
    return FrameRange{start_frame, end_frame};
}

std::uint64_t position_to_frame(double position) {
    // 2^64 as a double is exact; anything at or above it saturates.
    constexpr double beyond = 18446744073709551616.0;
    // Written as a negation so that NaN, which fails each comparison, gives 0 too.
    if (!(position > 0.0)) {
        return 0;
    }
    // Casting a double that doesn't fit the integer type is undefined, so this test must come
    // before the cast.
    if (position >= beyond) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(position);
}

std::uint64_t seconds_to_frame(double seconds, std::uint32_t sample_rate) {
    if (!(seconds > 0.0)) {
        return 0;
    }
    // Rounds to the nearest frame: 0.5 s at rate 1 gives frame 1, while 0.49 s gives 0.
    return position_to_frame(std::round(seconds * static_cast<double>(sample_rate)));
}

}  // namespace sync_core
