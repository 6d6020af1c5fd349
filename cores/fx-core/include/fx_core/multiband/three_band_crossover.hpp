// ThreeBandCrossover: one channel split into low, middle and high bands whose
// sum has a flat magnitude: two fourth-order Linkwitz-Riley splits
// (CrossoverSplit, q = 1/sqrt(2)) at the low and the high frequency, and the
// low band passed through the high split's all-pass (a fifth section) so that
// low + middle + high is the input through both all-passes.
//
// crossover_frequencies() turns requests into the pair the crossover is tuned
// to. Per sample and channel: five state-variable steps, no allocation; the
// tangent runs only when a frequency changes. One owner, one thread.
#pragma once

#include "filter_core/crossover_split.hpp"
#include "filter_core/svf_section.hpp"

namespace fx_core {

struct CrossoverFrequencies {
    double low_hz;
    double high_hz;

    friend bool operator==(const CrossoverFrequencies&, const CrossoverFrequencies&) = default;
};

// High: 2800 Hz when not finite, then 80 Hz .. min(0.45 x clamp(rate, 8000,
// 384000), 20000) (20000 for a rate that is not finite). Low: 180 Hz when not
// finite, then 30 Hz .. min(high / 2^(1/6), 18000), a whole tone below high.
CrossoverFrequencies crossover_frequencies(float sample_rate_hz, double low_hz, double high_hz);

struct ThreeBands {
    double low = 0.0;
    double middle = 0.0;
    double high = 0.0;
};

class ThreeBandCrossover {
public:
    // Every state zero.
    ThreeBandCrossover(const CrossoverFrequencies& frequencies, float sample_rate_hz);

    // Tunes the sections again (unchanged ones stay as they are); the states
    // stay, so a moving frequency does not click.
    void retune(const CrossoverFrequencies& frequencies);
    ThreeBands split(double x);
    void clear();
    bool is_silent() const { return low_split.is_silent() && high_split.is_silent() && phase.is_silent(); }

    filter_core::CrossoverSplit low_split;   // sections 1 and 2
    filter_core::CrossoverSplit high_split;  // sections 3 and 4
    filter_core::SvfSection phase;           // section 5: the high split's all-pass on the low band
};

}  // namespace fx_core
