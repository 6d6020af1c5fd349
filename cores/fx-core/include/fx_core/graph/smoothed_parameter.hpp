// SmoothedParameter and SmoothedParameterF32: one-pole smoothers of a control
// value, {current, target, coefficient}, where the coefficient is the part of
// the remaining distance covered per sample (1 = jump). The effect graph
// smooths its parameter slots with step(), once per frame; kernels that
// crossfade their own choices (curve and monitor weights) keep them here too;
// the synthesizer brings a smoother forward by a whole block with advance().
//
// Plain values: nothing allocates, one owner, one thread.
#pragma once

#include <cmath>
#include <cstdint>

namespace fx_core {

// One smoothing step of a plain value: current = target when k is 1, else
// current + k (target - current), or k target + (1 - k) current when the
// distance is not finite (so +inf stays +inf). A value at its target stays.
// Inline: the kernels step several values every frame.
inline void glide_toward(double& current, double target, double k) {
    if (current == target) {
        return;
    }
    if (k == 1.0) {
        current = target;
    } else if (const double distance = target - current; std::isfinite(distance)) {
        current += k * distance;
    } else {
        current = target * k + (1.0 - k) * current;
    }
}

struct SmoothedParameter {
    double current = 0.0;
    double target = 0.0;
    double coefficient = 1.0;

    // current = target = value (0 when not finite), with the coefficient of
    // smoothing_coefficient(smoothing_ms, sample_rate_hz).
    static SmoothedParameter create(double value, double smoothing_ms, double sample_rate_hz);

    // The one-pole coefficient -expm1(-1 / t) of a time constant of
    // t = max(rate, 1) x max(ms, 0) x 0.001 samples; 1 (no smoothing) when the
    // time or the rate is not finite or t is not above 2^-52 or not finite.
    static double smoothing_coefficient(double smoothing_ms, double sample_rate_hz);

    // One sample: current = target when the coefficient is 1, else
    // current + c (target - current), or c target + (1 - c) current when the
    // distance is not finite (so +inf stays +inf). Returns the new current.
    double step() {
        glide_toward(current, target, coefficient);
        return current;
    }
    // current = target at once.
    void snap() { current = target; }

    // n samples at once, (1 - c)^n formed as expm1(n log1p(-c)): equal to n
    // step() calls up to rounding. Returns the new current.
    double advance(std::uint64_t n);
};

// The single-precision form; its owner sets the coefficient.
struct SmoothedParameterF32 {
    float current = 0.0f;
    float target = 0.0f;
    float coefficient = 1.0f;

    // n samples at once: current = (current - target) (1 - c)^m + target with
    // m = min(n, 2^31 - 1), the power by repeated squaring in f32. n = 0
    // leaves current unchanged. Returns the new current.
    float advance(std::uint64_t n);
};

}  // namespace fx_core
