/*
 * Estimates the peak between samples by evaluating an interpolation filter at eight phases over a
 * sliding window of stereo frames. Since the limiter's gain changes from block to block, each
 * phase sum is kept in three parts, P, Q and R, which will take the gains of the previous, current
 * and next block. push_frame stores the frame, runs the sums in narrow or wide vectors, and
 * reports the peaks and which of the three blocks contribute.
 */
#include "fx_core/loudness/true_peak_reconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

constexpr std::size_t kPhases = TruePeakPhaseTable::kPhases;

// One sum per phase for each channel and part; p, q and r belong to the previous, current and next
// block.
struct PhaseSums {
    float p_left[kPhases];
    float q_left[kPhases];
    float r_left[kPhases];
    float p_right[kPhases];
    float q_right[kPhases];
    float r_right[kPhases];
};

// The eight phases of a tap as lanes: lane-wise multiplies and adds in tap
// order, so nothing is reassociated and every build gives the same bits.
// Two four-lane vectors everywhere; one eight-lane vector where the
// processor has AVX2.
using FourLanes = float __attribute__((vector_size(4 * sizeof(float))));
using EightLanes = float __attribute__((vector_size(8 * sizeof(float))));

// Holds phases 0 to 3 and 4 to 7; memcpy loads and stores the lanes without requiring aligned
// pointers.
struct TwoByFour {
    FourLanes low{};
    FourLanes high{};

    [[gnu::always_inline]] void add(float v, const float* h) {
        FourLanes a;
        FourLanes b;
        std::memcpy(&a, h, sizeof a);
        std::memcpy(&b, h + 4, sizeof b);
        low += v * a;
        high += v * b;
    }
    [[gnu::always_inline]] void store(float* out) const {
        std::memcpy(out, &low, sizeof low);
        std::memcpy(out + 4, &high, sizeof high);
    }
};

struct OneByEight {
    EightLanes all{};

    [[gnu::always_inline]] void add(float v, const float* h) {
        EightLanes a;
        std::memcpy(&a, h, sizeof a);
        all += v * a;
    }
    [[gnu::always_inline]] void store(float* out) const { std::memcpy(out, &all, sizeof all); }
};

struct ChannelSums {
    float* p;
    float* q;
    float* r;
};

// One channel's three parts at every phase, tap by tap in order.
template <class Lanes>
[[gnu::always_inline]] inline void channel_sums(const float* __restrict window, const float* __restrict table,
                                                std::size_t channel, std::size_t split, const ChannelSums& out) {
    Lanes p_sum;
    Lanes q_sum;
    Lanes r_sum;
    std::size_t j = 0;
    for (; j < split; ++j) {
        const float e = window[4 * j + 2 + channel];
        // A frame holds left, right, weighted left, weighted right. The weighted part e takes the
        // gain of the block after the frame's own, and the remainder d takes that of its own
        // block. Before the split the frame lies in the previous block, so d goes to P and e to Q;
        // from the split on they go to Q and R.
        const float d = window[4 * j + channel] - e;
        const float* h = table + kPhases * j;
        p_sum.add(d, h);
        q_sum.add(e, h);
    }
    for (; j < TruePeakReconstruction::kFrames; ++j) {
        const float e = window[4 * j + 2 + channel];
        const float d = window[4 * j + channel] - e;
        const float* h = table + kPhases * j;
        q_sum.add(d, h);
        r_sum.add(e, h);
    }
    p_sum.store(out.p);
    q_sum.store(out.q);
    r_sum.store(out.r);
}

void phase_sums_narrow(const float* window, const float* table, std::size_t split, PhaseSums& s) {
    channel_sums<TwoByFour>(window, table, 0, split, {s.p_left, s.q_left, s.r_left});
    channel_sums<TwoByFour>(window, table, 1, split, {s.p_right, s.q_right, s.r_right});
}

// Executes AVX2 instructions, so it may be called only where processor_has_avx2 is true. Forced
// inlining compiles the shared template for that target here.
__attribute__((target("avx2"))) void phase_sums_wide(const float* window, const float* table, std::size_t split,
                                                     PhaseSums& s) {
    channel_sums<OneByEight>(window, table, 0, split, {s.p_left, s.q_left, s.r_left});
    channel_sums<OneByEight>(window, table, 1, split, {s.p_right, s.q_right, s.r_right});
}

bool processor_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The largest |P| + |Q| + |R|; a NaN sum never replaces the running maximum.
float largest(const float* p, const float* q, const float* r) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < kPhases; ++i) {
        // Adding magnitudes bounds the output for unequal block gains: parts 0.5, -0.7 and 0.1 sum
        // to -0.1 but count as 1.3. If each of the three gains is at most ceiling / peak, the
        // phase stays within the ceiling.
        const float v = std::fabs(p[i]) + std::fabs(q[i]) + std::fabs(r[i]);
        if (v > peak) {
            peak = v;
        }
    }
    return peak;
}

bool any_nonzero(const float* a, const float* b) {
    for (std::size_t i = 0; i < kPhases; ++i) {
        // NaN compares unequal to 0, so a NaN sum counts as a contribution.
        if (a[i] != 0.0f || b[i] != 0.0f) {
            return true;
        }
    }
    return false;
}

}  // namespace

TruePeakReconstruction::TruePeakReconstruction(bool allow_wide)
    : table_(&true_peak_phase_table()), wide_(allow_wide && processor_has_avx2()) {}

TruePeakEstimate TruePeakReconstruction::push_frame(const ReconstructionFrame& frame, std::size_t split) {
    float* slot = ring_.data() + 4 * position_;
    // Counts window frames with input; the outgoing frame must be examined before the loop
    // overwrites it.
    nonzero_ += static_cast<std::int64_t>(input_present(frame.data())) - static_cast<std::int64_t>(input_present(slot));
    for (std::size_t i = 0; i < 4; ++i) {
        slot[i] = frame[i];
        // The second copy, kFrames further on, lets a window starting at any position be read as
        // one contiguous run.
        slot[4 * kFrames + i] = frame[i];
    }
    position_ = position_ + 1 == kFrames ? 0 : position_ + 1;
    // With no input in the window the filter is skipped and a default estimate returned.
    if (nonzero_ == 0) {
        return {};
    }
    PhaseSums s;
    // After the advance, position_ marks the oldest frame, so tap 0 meets the oldest and the last
    // tap the newest.
    const float* window = ring_.data() + 4 * position_;
    (wide_ ? phase_sums_wide : phase_sums_narrow)(window, table_->coefficients.data(), std::min(split, kFrames), s);
    TruePeakEstimate estimate;
    estimate.peak_left = largest(s.p_left, s.q_left, s.r_left);
    estimate.peak_right = largest(s.p_right, s.q_right, s.r_right);
    estimate.previous = any_nonzero(s.p_left, s.p_right);
    estimate.current = any_nonzero(s.q_left, s.q_right);
    estimate.next = any_nonzero(s.r_left, s.r_right);
    return estimate;
}

void TruePeakReconstruction::clear() {
    ring_.fill(0.0f);
    position_ = 0;
    nonzero_ = 0;
}

}  // namespace fx_core
