/*
 * Cuts a signal into frames of equal length that own their samples, following the positions
 * FrameWalk yields.
 */
#include <algorithm>

#include "frame_walk.hpp"
#include "spectrum_core/frame_spec.hpp"

namespace spectrum_core {

std::vector<AnalysisFrame> slice_frames(std::span<const float> signal, const FrameSpec& framing) {
    detail::FrameWalk walk(signal, framing);
    std::vector<AnalysisFrame> frames;
    frames.reserve(walk.count());
    while (const auto position = walk.next()) {
        AnalysisFrame frame;
        // Zeros go in first and the copy overwrites the front, so size 4 with two samples a, b
        // left gives a, b, 0, 0.
        frame.samples.assign(framing.frame_size, 0.0f);
        std::copy(position->present.begin(), position->present.end(), frame.samples.begin());
        frame.index = position->index;
        frame.start_sample = position->start;
        frame.time_seconds = position->time_seconds;
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace spectrum_core
