/*
 * Splits a signal into low, middle and high with two crossovers in series. crossover_frequencies
 * turns requested values into a usable pair, retune sets the filters from it, and split then runs
 * them sample by sample.
 */
#include "fx_core/multiband/three_band_crossover.hpp"

#include <algorithm>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

constexpr double kWholeTone = 1.122462048309373;  // 2^(1/6)

}  // namespace

CrossoverFrequencies crossover_frequencies(float rate, double low_hz, double high_hz) {
    const double upper =
        std::isfinite(rate) ? std::min(0.45 * static_cast<double>(std::clamp(rate, 8000.0f, 384000.0f)), 20000.0)
                            : 20000.0;
    const double high = clamped_or(high_hz, 2800.0, 80.0, upper);
    // Keeps low at least a whole tone under high: with high at 1000 Hz, low can reach about 891
    // Hz. As high is 80 Hz or more, this limit stays above the minimum of 30.
    const double low = clamped_or(low_hz, 180.0, 30.0, std::min(high / kWholeTone, 18000.0));
    return {low, high};
}

ThreeBandCrossover::ThreeBandCrossover(const CrossoverFrequencies& f, float rate)
    : low_split(rate), high_split(rate), phase(rate) {
    retune(f);
}

void ThreeBandCrossover::retune(const CrossoverFrequencies& f) {
    low_split.set_cutoff(f.low_hz);
    high_split.set_cutoff(f.high_hz);
    // Tuned to the high crossover, although it filters the low band, because it has to match the
    // phase shift of high_split.
    phase.set(f.high_hz, kButterworthQ);
}

ThreeBands ThreeBandCrossover::split(double x) {
    const filter_core::CrossoverOutputs low = low_split.process(x);
    const filter_core::CrossoverOutputs upper = high_split.process(low.high);
    // The low band doesn't pass through high_split, so it gets an all-pass in its place. Without
    // it the low band would be out of step with the other two and the sum would be uneven.
    const filter_core::SvfOutputs v = phase.tick(low.low);
    const double k = phase.k();
    // The section's all-pass: its high output plus its low output minus k
    // times its band output, in this order.
    const double low_band = (v.high + v.low) - k * v.band;
    return {low_band, upper.low, upper.high};
}

void ThreeBandCrossover::clear() {
    low_split.clear();
    high_split.clear();
    phase.clear();
}

}  // namespace fx_core
