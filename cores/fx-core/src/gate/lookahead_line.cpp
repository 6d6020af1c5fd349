/*
 * Delays four-channel frames by a fixed number of frames, using a ring of interleaved floats. Each
 * exchange_frame call reads the oldest frame and stores the new one in its place, while keeping a
 * count of non-zero samples that callers can use to detect silence.
 */
#include "fx_core/gate/lookahead_line.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "out_of_memory.hpp"

namespace fx_core {

LookaheadLine::LookaheadLine(std::uint64_t frames) : frames_(frames) {
    // Checked before multiplying, so neither the element count nor its size in bytes can overflow.
    if (frames > std::numeric_limits<std::size_t>::max() / (4 * sizeof(float))) {
        abort_out_of_memory("lookahead line (capacity overflow)", std::numeric_limits<std::size_t>::max());
    }
    const auto values = static_cast<std::size_t>(4 * frames);
    try {
        samples_.assign(values, 0.0f);
    } catch (const std::bad_alloc&) {
        abort_out_of_memory("lookahead line", values * sizeof(float));
    }
}

LookaheadFrame LookaheadLine::exchange_frame(const LookaheadFrame& frame) {
    if (frames_ == 0) {
        return frame;
    }
    // position_ marks the oldest frame: with 96 frames, what is written now comes back 96 calls
    // later.
    float* slot = samples_.data() + 4 * position_;
    LookaheadFrame out;
    for (std::size_t j = 0; j < 4; ++j) {
        out[j] = slot[j];
        // The outgoing sample is still in the count, so adding first and subtracting second cannot
        // take it below zero.
        nonzero_count_ = nonzero_count_ + (frame[j] != 0.0f) - (out[j] != 0.0f);
        slot[j] = frame[j];
    }
    position_ = position_ + 1 == frames_ ? 0 : position_ + 1;
    return out;
}

void LookaheadLine::clear() {
    std::fill(samples_.begin(), samples_.end(), 0.0f);
    nonzero_count_ = 0;
    position_ = 0;
}

}  // namespace fx_core
