#include "fx_core/graph/cut_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace fx_core {
namespace {

// current toward target by k; an infinitely distant target blends instead.
void glide(double& current, double target, double k) {
    if (k == 1.0) {
        current = target;
    } else if (!std::isfinite(target - current)) {
        current = k * target + (1.0 - k) * current;
    } else {
        current += k * (target - current);
    }
}

double one_pole_step(double x, double& state, double coefficient) {
    const double v = (x - state) * coefficient;
    const double lp = v + state;
    const double next = lp + v;
    state = std::fabs(next) < 1e-24 ? 0.0 : next;
    return lp;
}

void set_cutoff(CutFilter& filter, double cutoff_hz, double rate, bool glide_on) {
    if (cutoff_hz > 0.0 && std::isfinite(cutoff_hz)) {
        if (!(0.45 * rate >= 10.0)) {
            std::fprintf(stderr, "cut filter needs 0.45 x rate >= 10 Hz (rate %g)\n", rate);
            std::abort();
        }
        const double c = std::clamp(cutoff_hz, 10.0, 0.45 * rate);
        const double g = std::tan(std::numbers::pi * c / rate);
        const double coefficient = g / (1.0 + g);
        if (std::isfinite(coefficient)) {
            filter.coefficient_target = coefficient;
        }
        filter.enable_target = 1.0;
    } else {
        filter.enable_target = 0.0;
    }
    if (!glide_on) {
        filter.enable = filter.enable_target;
        if (std::isfinite(filter.coefficient_target)) {
            filter.coefficient = filter.coefficient_target;
        }
        filter.state_left = 0.0;
        filter.state_right = 0.0;
    }
}

}  // namespace

StereoFrameF64 CutFilter::process(StereoFrameF64 frame, bool high_pass) {
    glide(enable, enable_target, enable_smoothing);
    if (enable_target == 0.0 && enable <= 1e-10) {
        state_left = state_right = enable = enable_target = 0.0;
        return frame;
    }
    glide(coefficient, coefficient_target, coefficient_smoothing);
    const double lp_left = one_pole_step(frame.left, state_left, coefficient);
    const double lp_right = one_pole_step(frame.right, state_right, coefficient);
    const double y_left = high_pass ? frame.left - lp_left : lp_left;
    const double y_right = high_pass ? frame.right - lp_right : lp_right;
    if (enable == 1.0) {
        return {y_left, y_right};
    }
    return {frame.left + enable * (y_left - frame.left), frame.right + enable * (y_right - frame.right)};
}

CutFilterPair::CutFilterPair(double rate) : sample_rate_hz(rate) {
    double k = 1.0;
    const double samples = std::max(rate, 1.0) * 0.012;
    if (std::isfinite(rate) && samples > 2.220446049250313e-16 && std::isfinite(samples)) {
        k = -std::expm1(-1.0 / samples);
    }
    for (CutFilter* filter : {&low_cut, &high_cut}) {
        filter->coefficient_smoothing = k;
        filter->enable_smoothing = k;
    }
}

void CutFilterPair::set_cutoffs(double low_cut_hz, double high_cut_hz, bool glide_on) {
    set_cutoff(low_cut, low_cut_hz, sample_rate_hz, glide_on);
    set_cutoff(high_cut, high_cut_hz, sample_rate_hz, glide_on);
}

}  // namespace fx_core
