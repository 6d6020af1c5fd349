/*
 * Works out in exact integers how many frames a conversion owes, and whether zeros can still
 * supply a missing tail.
 */
#include "frame_counts.hpp"

#include <cmath>

namespace resample_core {

u128 whole_clip_frame_count(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate) {
    return (static_cast<u128>(frames) * target_rate + source_rate / 2) / source_rate;
}

// Unlike the rounding above, a part frame counts whole: one frame from 4 Hz to 1 Hz gives (1 + 3)
// / 4 = 1 here, (1 + 2) / 4 = 0 there.
u128 playback_frame_count(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate) {
    return (static_cast<u128>(frames) * target_rate + (source_rate - 1)) / source_rate;
}

bool can_flush_tail(std::uint64_t next_output_frames, double ratio) {
    if (next_output_frames < 1 || next_output_frames > 196'618) {
        return false;
    }
    if (!std::isfinite(ratio) || !(ratio > 0.0)) {
        return false;
    }
    const double reciprocal = 1.0 / ratio;
    if (!std::isfinite(reciprocal) || reciprocal == 0.0) {
        return false;
    }
    return std::ceil(reciprocal) + 258.0 <= 4096.0;
}

}  // namespace resample_core
