// Framing of a mono signal without copying: the same frames as slice_frames
// (starts 0, hop, 2 hop, ... while the start lies inside the signal), each
// given as a view of the samples that are present plus the frame size, so
// that the zero padding past the end of the signal is implied rather than
// stored. Use it where frames are many and long (a 16,384-sample frame every
// 4,410 samples copies each sample almost four times); use slice_frames where
// an owned, padded frame is wanted.
//
// view_frames allocates only the list of views (no samples). The views stay
// valid while the caller keeps the signal. Pure; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "spectrum_core/frame_spec.hpp"

namespace spectrum_core {

struct FrameView {
    std::span<const float> present;  // min(frame_size, remaining) samples from start_sample on
    std::size_t frame_size = 0;      // the frame's length, padding included
    std::size_t index = 0;           // position in the frame list
    std::size_t start_sample = 0;
    float time_seconds = 0.0f;       // start_sample / sample_rate; 0 when the rate is 0

    // Sample i of the padded frame (0 past the present samples); i < frame_size.
    float sample(std::size_t i) const { return i < present.size() ? present[i] : 0.0f; }
};

// Empty for an empty signal, a frame size of 0 or a hop of 0.
std::vector<FrameView> view_frames(std::span<const float> signal, const FrameSpec& framing);

}  // namespace spectrum_core
