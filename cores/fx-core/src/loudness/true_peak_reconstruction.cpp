#include "fx_core/loudness/true_peak_reconstruction.hpp"

#include <algorithm>
#include <cmath>

namespace fx_core {
namespace {

constexpr std::size_t kPhases = TruePeakPhaseTable::kPhases;

bool input_present(const float* frame) { return frame[0] != 0.0f || frame[1] != 0.0f; }

struct PhaseSums {
    float p_left[kPhases];
    float q_left[kPhases];
    float r_left[kPhases];
    float p_right[kPhases];
    float q_right[kPhases];
    float r_right[kPhases];
};

// The window's three parts at every phase, tap by tap in order: each phase's
// sum is a lane of its own, so the lanes vectorise without reassociation.
void phase_sums(const float* window, const float* table, std::size_t split, PhaseSums& s) {
    for (std::size_t p = 0; p < kPhases; ++p) {
        s.p_left[p] = s.q_left[p] = s.r_left[p] = 0.0f;
        s.p_right[p] = s.q_right[p] = s.r_right[p] = 0.0f;
    }
    std::size_t j = 0;
    for (; j < split; ++j) {
        const float* f = window + 4 * j;
        const float* h = table + kPhases * j;
        const float d_left = f[0] - f[2];
        const float d_right = f[1] - f[3];
        const float e_left = f[2];
        const float e_right = f[3];
        for (std::size_t p = 0; p < kPhases; ++p) {
            s.p_left[p] += d_left * h[p];
            s.q_left[p] += e_left * h[p];
            s.p_right[p] += d_right * h[p];
            s.q_right[p] += e_right * h[p];
        }
    }
    for (; j < TruePeakReconstruction::kFrames; ++j) {
        const float* f = window + 4 * j;
        const float* h = table + kPhases * j;
        const float d_left = f[0] - f[2];
        const float d_right = f[1] - f[3];
        const float e_left = f[2];
        const float e_right = f[3];
        for (std::size_t p = 0; p < kPhases; ++p) {
            s.q_left[p] += d_left * h[p];
            s.r_left[p] += e_left * h[p];
            s.q_right[p] += d_right * h[p];
            s.r_right[p] += e_right * h[p];
        }
    }
}

// The largest |P| + |Q| + |R|; a NaN sum never replaces the running maximum.
float largest(const float* p, const float* q, const float* r) {
    float peak = 0.0f;
    for (std::size_t i = 0; i < kPhases; ++i) {
        const float v = std::fabs(p[i]) + std::fabs(q[i]) + std::fabs(r[i]);
        if (v > peak) {
            peak = v;
        }
    }
    return peak;
}

bool any_nonzero(const float* a, const float* b) {
    for (std::size_t i = 0; i < kPhases; ++i) {
        if (a[i] != 0.0f || b[i] != 0.0f) {
            return true;
        }
    }
    return false;
}

}  // namespace

TruePeakReconstruction::TruePeakReconstruction() : table_(&true_peak_phase_table()) {}

TruePeakEstimate TruePeakReconstruction::push_frame(const ReconstructionFrame& frame, std::size_t split) {
    float* slot = ring_.data() + 4 * position_;
    nonzero_ += static_cast<std::int64_t>(input_present(frame.data())) - static_cast<std::int64_t>(input_present(slot));
    for (std::size_t i = 0; i < 4; ++i) {
        slot[i] = frame[i];
        slot[4 * kFrames + i] = frame[i];
    }
    position_ = position_ + 1 == kFrames ? 0 : position_ + 1;
    if (nonzero_ == 0) {
        return {};
    }
    PhaseSums s;
    phase_sums(ring_.data() + 4 * position_, table_->coefficients.data(), std::min(split, kFrames), s);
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
