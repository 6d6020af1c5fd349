// Test support: wavetable banks generated from harmonic lists, with every
// bound the moment road reads derived and rounded up in MPFR, and the exact
// waveform and its derivatives for checks. Linked by the tests only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "synth/wavetable/bank.hpp"

namespace synth_core::wavetable::testing {

// f(x) = sum over h of 2 (re_h cos 2 pi h x - im_h sin 2 pi h x), entry
// h - 1 for harmonic h.
using HarmonicList = std::vector<dsp_core::HarmonicCoefficient>;

struct BankRecipe {
    std::vector<HarmonicList> frames;       // one list per frame (1 to 256)
    std::vector<std::uint64_t> harmonics;   // per level, richest first: its limit
    std::vector<std::uint64_t> lengths;     // per level, the frame length (8 to 65536)
    std::vector<double> gains;              // empty: 1 per level
};

// The bank of the recipe (stops the test program when create refuses it).
std::shared_ptr<const WavetableBank> build_test_bank(const BankRecipe& recipe);
// The parts create takes, for tests that spoil one of them.
struct BankParts {
    std::vector<WavetableLevel> levels;
    std::vector<double> gains;
    WavetableReconstruction reconstruction;
};
BankParts build_test_bank_parts(const BankRecipe& recipe);

// f^(k)(x) / k! of the list truncated at `limit` harmonics, to 160 bits,
// rounded to nearest.
double exact_taylor_coefficient(const HarmonicList& list, std::uint64_t limit, unsigned k, double x);

}  // namespace synth_core::wavetable::testing
