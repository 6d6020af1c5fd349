// CrossoverSplit: two SvfSections tuned to one cutoff with q = 1/sqrt(2)
// (k = sqrt(2)), a fourth-order Linkwitz-Riley split: low = LP2(LP2(x)),
// high = HP2(HP2(x)), and low + high is the first section's all-pass
// x - 2k band. Runs once per sample and channel in the rotary speaker and
// the three-band crossover; never allocates; its four integrator states
// reach exact zeros on silence.
#pragma once

#include "filter_core/svf_section.hpp"

namespace filter_core {

struct CrossoverOutputs {
    double low = 0.0;
    double high = 0.0;
};

class CrossoverSplit {
public:
    // Both sections fresh at the rate (SvfSection's sanitising).
    explicit CrossoverSplit(float sample_rate_hz);

    // Tunes both sections with SvfSection::set(cutoff_hz, 1/sqrt(2)).
    void set_cutoff(double cutoff_hz);
    CrossoverOutputs process(double x);
    void clear();
    bool is_silent() const { return first.is_silent() && second.is_silent(); }

    SvfSection first;
    SvfSection second;
};

}  // namespace filter_core
