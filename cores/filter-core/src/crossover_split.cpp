/*
 * Splits a signal into low and high bands with two cascaded Butterworth sections, which together
 * form a fourth-order Linkwitz-Riley low-pass.
 */
#include "filter_core/crossover_split.hpp"

namespace filter_core {

CrossoverSplit::CrossoverSplit(float sample_rate_hz) : first(sample_rate_hz), second(sample_rate_hz) {}

// Both sections need the same cutoff and q, or process() loses its flat sum.
void CrossoverSplit::set_cutoff(double cutoff_hz) {
    constexpr double kButterworthQ = 0.7071067811865476;
    first.set(cutoff_hz, kButterworthQ);
    second.set(cutoff_hz, kButterworthQ);
}

// SvfSection::tick already flushes every new state below 2^-126, which
// covers all double-precision subnormals.
CrossoverOutputs CrossoverSplit::process(double x) {
    const SvfOutputs a = first.tick(x);
    const SvfOutputs b = second.tick(a.low);
    const double k = first.k();
    // Before b.low is subtracted this is the first section's all-pass, x - 2k band, so low + high
    // has flat magnitude.
    const double high = ((x - k * a.band - a.low) + a.low - k * a.band) - b.low;
    return {b.low, high};
}

void CrossoverSplit::clear() {
    first.clear();
    second.clear();
}

}  // namespace filter_core
