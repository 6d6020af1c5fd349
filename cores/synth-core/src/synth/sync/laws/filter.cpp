// The filter law of the sync oscillators: kernel integrals turned into the
// output sample by a tent or a cubic B-spline filter.
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/sync/laws/unit_phase.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core {

namespace {

// fmax returns the other argument for a NaN, so a NaN comes out as -1.
double clamp_unit(double y) { return std::fmin(std::fmax(y, -1.0), 1.0); }

}  // namespace

void SyncFilterLaw::reset() {
    history_.reset();
    sums_ = {};
    initialised_ = false;
}

// Weights the previous sample by the rising ramp u and the current one by the falling ramp 1 - u.
// A constant x gives x / 2 from each; on the first sample, half the starting value stands for the
// missing half.
double SyncFilterLaw::tent_sample(double width, double offset, const SyncPhaseStep& step, SyncWave wave) const {
    const double previous =
        history_ ? SyncWaveLaw::integrate_linear(wave, history_->step, history_->width, history_->offset, 0.0, 1.0)
                 : 0.5 * SyncWaveLaw::value(wave, detail::wrap_unit_phase(step.follower_start + offset), width);
    const double current = SyncWaveLaw::integrate_linear(wave, step, width, offset, 1.0, -1.0);
    return clamp_unit(previous + current);
}

void SyncFilterLaw::remember(const SyncPhaseStep& step, double width, double offset) {
    history_ = History{step, width, offset};
}

// Each step adds to four outputs: the one returned now and three kept in the slot's sums, which
// move up one place per call.
double SyncFilterLaw::cubic_sample(std::size_t slot, double width, double offset, const SyncPhaseStep& step,
                                   SyncWave wave) {
    std::array<double, 3>& s = sums_[slot];
    if (!initialised_) {
        const double x = SyncWaveLaw::value(wave, detail::wrap_unit_phase(step.follower_start + offset), width);
        // Seeds the sums as if the wave had always stood at x. The B-spline pieces weigh 1/24,
        // 11/24, 11/24 and 1/24, so the earlier samples owe 23/24, 12/24 and 1/24.
        s = {23.0 / 24.0 * x, x / 2.0, x / 24.0};
    }
    const auto integrals = SyncWaveLaw::integrate_cubic(wave, step, bspline_kernels, width, offset);
    const double y = clamp_unit(s[0] + integrals[0]);
    s = {s[1] + integrals[1], s[2] + integrals[2], integrals[3]};
    return y;
}

void SyncFilterLaw::copy_from(const SyncFilterLaw& source) {
    pcm_core::require(source.kind_ == kind_, "internal error: entered unreachable code: checkpoint construction law");
    history_ = source.history_;
    sums_ = source.sums_;
    initialised_ = source.initialised_;
}

}  // namespace synth_core
