// LookaheadLine: a delay of whole four-lane frames (an expander keeps its
// input pair and its filtered sidechain pair in one frame), with a count of
// the non-zero values it holds so that a silence test never scans it.
//
// The line is allocated zeroed at construction (a failed allocation stops the
// program as out of memory); exchange_frame() and clear() never allocate. One
// owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace fx_core {

using LookaheadFrame = std::array<float, 4>;

class LookaheadLine {
public:
    explicit LookaheadLine(std::uint64_t frames);

    // Returns the frame stored `frames` calls ago (zeros at first) and keeps
    // the new one in its place; with no frames the frame passes unchanged.
    LookaheadFrame exchange_frame(const LookaheadFrame& frame);
    // Every value, the position and the count zero.
    void clear();

    std::uint64_t frames() const { return frames_; }
    std::uint64_t position() const { return position_; }
    std::uint64_t nonzero_count() const { return nonzero_count_; }

private:
    std::vector<float> samples_;  // frames x 4 values
    std::uint64_t nonzero_count_ = 0;
    std::uint64_t frames_;
    std::uint64_t position_ = 0;  // in frames
};

}  // namespace fx_core
