// CutFilter and CutFilterPair: a smoothed first-order low-cut (high-pass) and
// high-cut (low-pass) pair in double precision, for the wet paths of the
// delay, chorus and reverb kernels. Each filter is a trapezoidal one-pole per
// channel whose coefficient and on/off switch glide over 12 ms; switched off,
// it fades to the dry signal and then clears its state.
//
// The pair is also the wet output stage of those kernels: after the two cuts
// a mid/side stereo width (a smoothed value, 1 = unchanged, 0 = mono, 2 =
// twice the side signal). Until the first processed frame new cutoffs and
// widths take effect at once; afterwards they glide.
//
// Nothing allocates. One owner, one thread.
#pragma once

#include "filter_core/stereo_frame.hpp"
#include "fx_core/graph/smoothed_parameter.hpp"

namespace fx_core {

using filter_core::StereoFrame;
using filter_core::StereoFrameF64;

struct CutFilter {
    double state_left = 0.0;
    double state_right = 0.0;
    double coefficient = 0.0;
    double coefficient_target = 0.0;
    double coefficient_smoothing = 1.0;
    double enable = 0.0;  // 0 = off (dry), 1 = on (filtered)
    double enable_target = 0.0;
    double enable_smoothing = 1.0;

    // Filters the pair (high_pass: a low cut; else a high cut) and returns it.
    StereoFrameF64 process(StereoFrameF64 frame, bool high_pass);
    // Off, settled and at rest: process() would return the pair unchanged
    // and change nothing, so callers may skip it.
    bool idle() const {
        return enable == 0.0 && enable_target == 0.0 && state_left == 0.0 && state_right == 0.0;
    }
};

struct CutFilterPair {
    // Both filters off; every smoothing coefficient the 12 ms one-pole
    // -expm1(-1 / (0.012 x max(rate, 1))), or 1 when the rate is not finite
    // or that time is at most 2^-52 samples. The rate is kept as given.
    explicit CutFilterPair(double sample_rate_hz);

    // A positive finite cutoff switches its filter on at
    // clamp(cutoff, 10, 0.45 x rate) Hz; anything else (0, negative, NaN,
    // infinite) switches it off. Without glide the filters jump to their
    // targets and clear their states. An enabled cutoff needs
    // 0.45 x rate >= 10 (the program stops otherwise).
    void set_cutoffs(double low_cut_hz, double high_cut_hz, bool glide);
    // A finite width becomes the target, held to 0 .. 2 (and the current
    // width while processing has not started); anything else is ignored.
    void set_width(double width);
    // Gives every filter ramp and the width this smoothing coefficient.
    void set_smoothing(double coefficient);

    // The low cut, then the high cut; marks processing as started.
    StereoFrameF64 process_cuts(StereoFrameF64 frame);
    // The cuts (in f64), then one width step and the width.
    StereoFrame process_frame(float left, float right);

    // Clears both filters' states, lets their coefficients, switches and the
    // width jump to their targets and clears the started flag.
    void reset();
    // Whether all four filter states are exactly zero.
    bool is_silent() const;

    CutFilter low_cut;
    CutFilter high_cut;
    double sample_rate_hz;
    SmoothedParameter width{1.0, 1.0, 1.0};
    bool processing_started = false;
};

}  // namespace fx_core
