// The blending state of one separation run: per source a weighted sum of
// the model outputs over one segment, the sum of the weights and the
// trapezoid window. Frame k of every buffer is input frame offset + k.
#pragma once

#include <cstddef>
#include <vector>

namespace demix_core {

// len weights of 1.0; when len > 7 the first and last q = len / 4 rise from
// 0 to 1 (and fall back) linearly: x = j / (q - 1) at j and len - 1 - j.
// Adjacent segments that overlap by q frames have weights summing to 1.
std::vector<float> overlap_window(std::size_t len);

struct OverlapAdd {
    std::vector<std::vector<float>> stems;  // per source, segment stereo frames (left, right)
    std::vector<float> weight_sum;
    std::vector<float> window;
    std::size_t segment = 0;
    std::size_t hop = 0;

    OverlapAdd(std::size_t sources, std::size_t segment, std::size_t hop);
    // Moves frames hop .. segment - 1 to the front and zeroes the rest.
    void advance();
};

}  // namespace demix_core
