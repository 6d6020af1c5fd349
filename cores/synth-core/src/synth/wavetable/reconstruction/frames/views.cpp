/*
 * Looks up one frame of one level in a plan's bank and returns a span over its cells; the span
 * owns nothing, so the bank's cells must outlive it.
 */
#include "synth/wavetable/reconstruction/frames/views.hpp"

#include <cmath>

namespace synth_core::wavetable {

std::optional<std::span<const dsp_core::FrameCell>> WavetableView::frame_at(const WavetableMixturePlan& plan,
                                                                            std::uint64_t level,
                                                                            std::uint64_t frame) {
    // Tested first, because the bank pointer is dereferenced just below.
    if (!std::isfinite(plan.rate()) || !(plan.rate() > 0.0) || !plan.bank()) {
        return std::nullopt;
    }
    const auto& levels = plan.bank()->reconstruction().levels;
    if (level >= levels.size() || frame >= levels[level].cells.size()) {
        return std::nullopt;
    }
    return std::span<const dsp_core::FrameCell>(levels[level].cells[frame]);
}

}  // namespace synth_core::wavetable
