// TruePeakReconstruction: the limiter's estimate of how large its output
// could get between samples. It keeps the last 129 frames (each written
// twice so that they are always contiguous) of (x_L, x_R, x_L w', x_R w'):
// the trimmed input and the same times the frame's crossfade weight. Split
// at the block boundary, the window's reconstruction at the eight phases of
// the true-peak phase table falls into three parts, scaled by the previous
// block's gain (P), the current block's (Q) and the next block's (R); the
// estimate per channel is the largest |P| + |Q| + |R| over the phases.
//
// 129 x 8 x 4 multiply-adds per frame, summed tap by tap in single precision
// with the eight phases as vector lanes (never reassociated); skipped while
// the window is silent. No
// allocation; one owner, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "fx_core/oversample/true_peak_table.hpp"

namespace fx_core {

using ReconstructionFrame = std::array<float, 4>;  // x_L, x_R, x_L w', x_R w'

struct TruePeakEstimate {
    float peak_left = 0.0f;
    float peak_right = 0.0f;
    bool previous = false;  // some P is not zero
    bool current = false;   // some Q is not zero
    bool next = false;      // some R is not zero
};

class TruePeakReconstruction {
public:
    static constexpr std::size_t kFrames = TruePeakPhaseTable::kTaps;

    // The sums run eight lanes wide where the processor has AVX2, unless
    // `allow_wide` is false; both give the same bits.
    explicit TruePeakReconstruction(bool allow_wide = true);

    // Adds the frame; `split` (1 .. 128) frames of the window, the oldest,
    // belong to the previous block.
    TruePeakEstimate push_frame(const ReconstructionFrame& frame, std::size_t split);
    void clear();

    // Frames of the window whose input pair is not zero.
    std::int64_t nonzero_frames() const { return nonzero_; }

private:
    const TruePeakPhaseTable* table_;
    std::array<float, 2 * kFrames * 4> ring_{};
    std::uint64_t position_ = 0;  // the oldest frame of the window
    std::int64_t nonzero_ = 0;
    bool wide_;
};

}  // namespace fx_core
