// The frame grid: one frame's hull, or the caller's fallback.
#include "dsp_core/periodic/frames.hpp"

#include "pcm_core/precondition.hpp"

namespace dsp_core {

Enclosure FrameGrid::enclosure_at(std::size_t i, Enclosure phase, double fallback_lower, double fallback_upper) const {
    pcm_core::require(i < frames.size(), "frame grid index past the last frame");
    const std::optional<Enclosure> hull = frame_hull(frames[i], phase);
    return hull ? *hull : Enclosure{fallback_lower, fallback_upper};
}

}  // namespace dsp_core
