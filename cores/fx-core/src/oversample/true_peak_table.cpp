/*
 * Builds once, and then shares, a table of windowed-sinc taps that interpolate between samples in
 * steps of an eighth. The phases of one tap lie side by side, at kPhases * j + p.
 */
#include "fx_core/oversample/true_peak_table.hpp"

#include <cmath>
#include <numbers>

namespace fx_core {
namespace {

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

TruePeakPhaseTable build_table() {
    constexpr std::size_t kTaps = TruePeakPhaseTable::kTaps;
    constexpr std::size_t kPhases = TruePeakPhaseTable::kPhases;
    TruePeakPhaseTable table{};
    // Phase 0 is the sample itself: one at tap 64 and zero at the others.
    table.coefficients[kPhases * 64] = 1.0f;
    for (std::size_t p = 1; p < kPhases; ++p) {
        std::array<double, kTaps> w{};
        double sum = 0.0;
        for (std::size_t j = 0; j < kTaps; ++j) {
            const double a = static_cast<double>(j) - 64.0;
            w[j] = sinc(a + static_cast<double>(p) / 8.0) * sinc(a / 64.0);
            sum += w[j];
        }
        for (std::size_t j = 0; j < kTaps; ++j) {
            // Dividing by the sum gives each phase unit gain at zero frequency, which the cut-off
            // sinc alone would miss slightly.
            table.coefficients[kPhases * j + p] = static_cast<float>(w[j] / sum);
        }
    }
    return table;
}

}  // namespace

const TruePeakPhaseTable& true_peak_phase_table() {
    // A function-local static: initialised once, other first callers wait.
    static const TruePeakPhaseTable table = build_table();
    return table;
}

}  // namespace fx_core
