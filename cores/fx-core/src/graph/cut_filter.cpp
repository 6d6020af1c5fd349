/*
 * Filters a stereo stream through a low cut and then a high cut, and scales the stereo width after
 * them. set_cutoffs and set_width store targets, while each processed frame moves the live values
 * toward them, so a change made during playback arrives gradually. The two cuts run the same
 * one-pole code; the low cut subtracts the lowpass result from its input. Once processing has
 * started, width changes glide until reset jumps to the targets again.
 */
#include "fx_core/graph/cut_filter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace fx_core {
namespace {

double one_pole_step(double x, double& state, double coefficient) {
    const double v = (x - state) * coefficient;
    const double lp = v + state;
    const double next = lp + v;
    state = std::fabs(next) < 1e-24 ? 0.0 : next;
    return lp;
}

// A zero, negative or non-finite cutoff only clears the enable target; the old coefficient stays,
// so the filter fades out at its last frequency.
void set_cutoff(CutFilter& filter, double cutoff_hz, double rate, bool glide_on) {
    if (cutoff_hz > 0.0 && std::isfinite(cutoff_hz)) {
        // The negated test also catches a NaN rate, and keeps the clamp below from getting a lower
        // bound above its upper one.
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
    if (idle()) {
        return frame;
    }
    glide_toward(enable, enable_target, enable_smoothing);
    // The glide only approaches zero, so a faded filter is snapped off here and its states
    // cleared.
    if (enable_target == 0.0 && enable <= 1e-10) {
        state_left = state_right = enable = enable_target = 0.0;
        return frame;
    }
    glide_toward(coefficient, coefficient_target, coefficient_smoothing);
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
    // 12 ms in samples: 48000 Hz gives 576, hence k of about 0.00173 per sample. Without a usable
    // count k stays 1.
    const double samples = std::max(rate, 1.0) * 0.012;
    if (std::isfinite(rate) && samples > 2.220446049250313e-16 && std::isfinite(samples)) {
        k = -std::expm1(-1.0 / samples);
    }
    set_smoothing(k);
}

void CutFilterPair::set_smoothing(double k) {
    for (CutFilter* filter : {&low_cut, &high_cut}) {
        filter->coefficient_smoothing = k;
        filter->enable_smoothing = k;
    }
    width.coefficient = k;
}

void CutFilterPair::set_width(double w) {
    if (!std::isfinite(w)) {
        return;
    }
    width.target = std::clamp(w, 0.0, 2.0);
    if (!processing_started) {
        width.current = width.target;
    }
}

StereoFrameF64 CutFilterPair::process_cuts(StereoFrameF64 frame) {
    processing_started = true;
    return high_cut.process(low_cut.process(frame, true), false);
}

// W scales the side signal: L = mid + W side, R = mid - W side.
StereoFrame CutFilterPair::process_frame(float left, float right) {
    StereoFrameF64 y = process_cuts({left, right});
    const double w = width.step();
    // Widths 0 and 1 skip the general formula, giving identical channels and an untouched frame.
    // At width 2, left 1 and right 0 become 1.5 and -0.5.
    if (w == 0.0) {
        const double mid = (y.left + y.right) / 2.0;
        y = {mid, mid};
    } else if (w != 1.0) {
        const double mid = (y.left + y.right) / 2.0;
        const double side = (y.left - y.right) / 2.0;
        y = {mid + w * side, mid - w * side};
    }
    return {static_cast<float>(y.left), static_cast<float>(y.right)};
}

void CutFilterPair::reset() {
    for (CutFilter* filter : {&low_cut, &high_cut}) {
        filter->state_left = filter->state_right = 0.0;
        filter->coefficient = filter->coefficient_target;
        filter->enable = filter->enable_target;
    }
    width.snap();
    processing_started = false;
}

bool CutFilterPair::is_silent() const {
    return low_cut.state_left == 0.0 && low_cut.state_right == 0.0 && high_cut.state_left == 0.0 &&
           high_cut.state_right == 0.0;
}

void CutFilterPair::set_cutoffs(double low_cut_hz, double high_cut_hz, bool glide_on) {
    set_cutoff(low_cut, low_cut_hz, sample_rate_hz, glide_on);
    set_cutoff(high_cut, high_cut_hz, sample_rate_hz, glide_on);
}

}  // namespace fx_core
