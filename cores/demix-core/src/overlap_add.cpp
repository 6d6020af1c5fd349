/*
 * Keeps the running blend of overlapping segments; stem buffers hold two floats per frame and
 * weight buffers one, so stem offsets are doubled.
 */
#include "overlap_add.hpp"

#include <algorithm>

namespace demix_core {

std::vector<float> overlap_window(std::size_t len) {
    std::vector<float> window(len, 1.0f);
    // Below 8 frames q - 1 would be 0 or wrap, so short windows stay flat. Length 8 gives q = 2
    // and the weights 0, 1, 1, 1, 1, 1, 1, 0.
    if (len > 7) {
        const std::size_t q = len / 4;
        const float last = static_cast<float>(q - 1);
        for (std::size_t j = 0; j < q; ++j) {
            const float x = static_cast<float>(j) / last;
            window[j] = x;
            window[len - 1 - j] = x;
        }
    }
    return window;
}

OverlapAdd::OverlapAdd(std::size_t sources, std::size_t segment_frames, std::size_t hop_frames)
    : stems(sources, std::vector<float>(segment_frames * 2, 0.0f)),
      weight_sum(segment_frames, 0.0f),
      window(overlap_window(segment_frames)),
      segment(segment_frames),
      hop(hop_frames) {}

void OverlapAdd::advance() {
    // Requires hop <= segment, or this unsigned difference wraps.
    const std::size_t keep = segment - hop;
    for (auto& stem : stems) {
        std::copy(stem.begin() + static_cast<std::ptrdiff_t>(hop * 2), stem.end(), stem.begin());
        std::fill(stem.begin() + static_cast<std::ptrdiff_t>(keep * 2), stem.end(), 0.0f);
    }
    std::copy(weight_sum.begin() + static_cast<std::ptrdiff_t>(hop), weight_sum.end(), weight_sum.begin());
    std::fill(weight_sum.begin() + static_cast<std::ptrdiff_t>(keep), weight_sum.end(), 0.0f);
}

}  // namespace demix_core
