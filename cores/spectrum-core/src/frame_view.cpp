/*
 * Lists the frames of a signal as views over its samples, without slicing or padding them.
 */
#include "spectrum_core/frame_view.hpp"

#include "frame_walk.hpp"

namespace spectrum_core {

std::vector<FrameView> view_frames(std::span<const float> signal, const FrameSpec& framing) {
    detail::FrameWalk walk(signal, framing);
    std::vector<FrameView> views;
    views.reserve(walk.count());
    while (const auto position = walk.next()) {
        // Near the end, present can be shorter than the frame size, so both are passed.
        views.push_back(FrameView{position->present, framing.frame_size, position->index, position->start,
                                  position->time_seconds});
    }
    return views;
}

}  // namespace spectrum_core
