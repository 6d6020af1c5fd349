// CutFilter and CutFilterPair: a smoothed first-order low-cut (high-pass) and
// high-cut (low-pass) pair in double precision, for the wet paths of the
// delay, chorus and reverb kernels. Each filter is a trapezoidal one-pole per
// channel whose coefficient and on/off switch glide over 12 ms; switched off,
// it fades to the dry signal and then clears its state.
//
// Construction runs off the audio thread; set_cutoffs() and process() never
// allocate. One owner, one thread.
#pragma once

#include "filter_core/stereo_frame.hpp"

namespace fx_core {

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

    CutFilter low_cut;
    CutFilter high_cut;
    double sample_rate_hz;
};

}  // namespace fx_core
