// Two small laws the modular nodes share with the oscillator sync laws:
// the compensated phase accumulator, which advances a phase held as a
// double-double value so that long runs do not drift, and the cubic
// re-expansion of four polynomials about a point. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>

namespace synth_core {

// The value runs in [0, period); the normalised phase is (high + low) / period.
struct CompensatedPhase {
    double high = 0.0;
    double low = 0.0;
    double period = 48000.0;

    // q + (fma(-q, period, high) + low) / period, q = high / period,
    // clamped to [0, 1 - 2^-53].
    double normalised() const;
    // high = period x p, low = fma(p, period, -high).
    void set_normalised(double p);
};

struct PhaseAdvance {
    bool wrapped = false;
    double wrap_time = 0.0;     // when the value reached the period (or 0), within [0, time]
    std::int8_t direction = 0;  // +1 forward, -1 backward, 0 none
    double before = 0.0;
    double after = 0.0;
};

// Adds rate x time (time not negative) with compensated arithmetic and
// reports at most one wrap.
PhaseAdvance advance_compensated_phase(CompensatedPhase& phase, double rate, double time);

struct SyncLaw {
    // Sixteen coefficients: four cubics k0 + k1 x + k2 x^2 + k3 x^3 in turn.
    using Cubics = std::array<double, 16>;
    // For each cubic p: p(m), h p'(m), h^2 p''(m) / 2 and h^3 k3, so that
    // p(m + h t) is the cubic in t with those coefficients.
    static Cubics cubic_segment(const Cubics& cubics, double m, double h);
};

}  // namespace synth_core
