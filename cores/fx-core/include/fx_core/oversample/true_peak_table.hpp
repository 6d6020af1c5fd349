// The true-peak phase table: eight-phase windowed-sinc interpolation over
// 129 taps, with which the true-peak limiter estimates the signal between
// samples. Applied to a 129-sample window (oldest first), phase p
// interpolates the signal p/8 of a sample before the window's centre sample
// (tap 64). Phase 0 is the unit impulse at tap 64; for p = 1 .. 7, with
// a = j - 64, w(j) = sinc(a + p/8) sinc(a/64) in f64 and each phase is
// normalised to sum to 1, then narrowed to f32. The window follows the
// integer tap offset only, so half a sample (phase 4) is not quite symmetric.
//
// One table per process, built on the first call under a once-only
// initialisation (concurrent first callers wait for the single build) and
// read-only afterwards, from any thread.
#pragma once

#include <array>
#include <cstddef>

namespace fx_core {

struct TruePeakPhaseTable {
    static constexpr std::size_t kTaps = 129;
    static constexpr std::size_t kPhases = 8;

    // Tap by tap, the eight phases of a tap adjacent: index 8 j + p.
    std::array<float, kTaps * kPhases> coefficients;

    float at(std::size_t tap, std::size_t phase) const { return coefficients[kPhases * tap + phase]; }
};

const TruePeakPhaseTable& true_peak_phase_table();

}  // namespace fx_core
