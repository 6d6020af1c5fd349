// The compensated phase accumulator: a double-double value advanced by an
// exactly split product, with one wrap detected per call.
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/precise.hpp"
#include "synth_core/compensated_phase.hpp"

namespace synth_core {

namespace {

constexpr double below_one = 0.99999999999999988898;  // 1 - 2^-53

using modular::DoubleDouble;

// (high + low) / period clamped to [0, 1 - 2^-53].
double fraction_of(double high, double low, double period) {
    const double p = modular::quotient({high, low}, period);
    // The negated comparison also sends NaN to 0, which a plain test for a negative value would
    // let through.
    if (!(p >= 0.0)) {
        return 0.0;
    }
    return p >= 1.0 ? below_one : p;
}

}  // namespace

double CompensatedPhase::normalised() const { return fraction_of(high, low, period); }

// The product is rounded into the high part, and the fused multiply-add recovers what the rounding
// lost, so the pair keeps the product more exactly than one double could.
void CompensatedPhase::set_normalised(double p) {
    high = period * p;
    low = std::fma(p, period, -high);
}

PhaseAdvance advance_compensated_phase(CompensatedPhase& phase, double rate, double time) {
    pcm_core::require(time >= 0.0, "compensated phase time is not negative");
    const double h = phase.high;
    const double l = phase.low;
    const double period = phase.period;
    DoubleDouble value = modular::add(DoubleDouble{h, l}, modular::two_product(rate, time));
    PhaseAdvance result;
    result.before = fraction_of(h, l, period);
    result.wrap_time = time;
    const auto clamp_time = [time](double t) { return std::isfinite(t) ? std::fmin(std::fmax(t, 0.0), time) : time; };
    if (rate > 0.0 && (value.hi > period || (value.hi == period && value.lo >= 0.0))) {
        const double distance = (period - h) - l;
        double t = distance / rate;
        // One correction step: the fused multiply-add yields the distance that the rounded time
        // leaves uncovered, and dividing it by the rate refines the time.
        t += std::fma(-rate, t, distance) / rate;
        result.wrapped = true;
        result.direction = 1;
        result.wrap_time = clamp_time(t);
        value = modular::add(value, -period);
    } else if (rate < 0.0 && (h != 0.0 || l != 0.0) && (value.hi < 0.0 || (value.hi == 0.0 && value.lo <= 0.0))) {
        // Landing exactly on zero counts as a downward wrap, so the stored phase becomes the full
        // period and the reported fraction is clamped just below 1.
        const double distance = h + l;
        double t = distance / -rate;
        t += std::fma(rate, t, distance) / -rate;
        result.wrapped = true;
        result.direction = -1;
        result.wrap_time = clamp_time(t);
        value = modular::add(value, period);
    } else if (value.hi < 0.0 || (value.hi == 0.0 && value.lo < 0.0)) {
        // A phase that starts at exactly zero and runs backwards ends here: it moves up one period
        // without reporting a wrap, as no boundary was crossed from above.
        value = modular::add(value, period);
    }
    phase.high = value.hi;
    phase.low = value.lo;
    result.after = fraction_of(value.hi, value.lo, period);
    return result;
}

}  // namespace synth_core
