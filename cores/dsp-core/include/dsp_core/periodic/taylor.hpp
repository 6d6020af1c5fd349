// Validated Taylor coefficients of up to four periodic components at once:
// for every phase theta of an interval [lo, hi] (turns), lane j encloses
// the coefficients f^(n)(theta) / n!, n = 0..24, of
//     f(theta) = sum over k of 2 Re(c_k e^(2 pi i k theta)).
// One unit rotor per harmonic serves every lane; a lane that cannot be
// prepared is none. Pure functions, no allocation, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "dsp_core/enclosure.hpp"

namespace dsp_core {

struct HarmonicCoefficient {
    double re = 0.0;
    double im = 0.0;
};

// Entry i belongs to harmonic i + 1: e_0 encloses its angular rate w per
// turn and e_n encloses w^2 / (n (n + 1)), n = 1..23.
struct PeriodicFactorEntry {
    std::array<Enclosure, 24> e{};
};

// One component. The coefficient and factor lists belong to the caller's
// plan and must outlive the series; one factor table serves a whole batch.
struct PeriodicSeries {
    std::span<const HarmonicCoefficient> coefficients;  // entry i: harmonic i + 1
    std::span<const PeriodicFactorEntry> factors;
    std::array<double, 25> coefficient_bounds{};  // coefficient n is clamped into [-C_n, C_n]
    Enclosure rotor_rate{};                       // encloses the fundamental's angular rate
    bool constant = false;                        // no oscillating part: every coefficient [0, 0]
};

struct TaylorLane {
    bool some = false;
    std::array<Enclosure, 25> coefficients{};
};

using TaylorAccumulator = std::array<Enclosure, 25>;

struct TaylorBatchContext {
    std::span<const PeriodicSeries> series;
    Enclosure constant{};
    std::span<const TaylorAccumulator> accumulators;  // lane j at position j
};

struct TaylorBatch {
    std::array<TaylorLane, 4> lanes{};

    // Some with 25 copies of `value` when the series is constant, else none.
    static void fill_lanes(TaylorLane& lane, Enclosure value, const PeriodicSeries& series);
};

// A rectangle [X] + i [Y] of complex numbers.
struct ComplexRect {
    Enclosure x{};
    Enclosure y{};

    // The point c times the rectangle.
    static ComplexRect mul_point(HarmonicCoefficient c, ComplexRect rect);
};

// A disc of points of modulus one: midpoint (re, im) and a radius of at
// most 4.
struct UnitRotor {
    double re = 0.0;
    double im = 0.0;
    double radius = 0.0;

    struct FromPhase;
    // The first harmonic's rotor over the phase interval, with the deviation
    // rate times phase radius (at most 4); absent when the midpoint or its
    // sine and cosine cannot be formed.
    static std::optional<FromPhase> from_phase(Enclosure rate, double lo, double hi);
    static UnitRotor mul(UnitRotor a, UnitRotor b);
    static UnitRotor from_rect(ComplexRect rect);
    // The rectangle around the disc, clamped into the unit square. The
    // radius must be finite and not negative.
    static ComplexRect to_rect(UnitRotor rotor);
    static ComplexRect rect_clamped(double re, double im, double radius);
};

struct UnitRotor::FromPhase {
    UnitRotor rotor;
    double deviation = 0.0;
};

std::array<TaylorLane, 1> prepare_taylor_batch_x1(std::span<const PeriodicSeries, 1> series, double lo, double hi);
std::array<TaylorLane, 2> prepare_taylor_batch_x2(std::span<const PeriodicSeries, 2> series, double lo, double hi);
std::array<TaylorLane, 3> prepare_taylor_batch_x3(std::span<const PeriodicSeries, 3> series, double lo, double hi);
std::array<TaylorLane, 4> prepare_taylor_batch_x4(std::span<const PeriodicSeries, 4> series, double lo, double hi);

// The last step of a batch of 1..4 series: lane j of the context, clamped
// into the series' bounds (none for a non-finite accumulator). j must be
// below the batch size.
void taylor_batch_evaluate_x1(TaylorLane& out, const TaylorBatchContext& context, std::size_t j);
void taylor_batch_evaluate_x2(TaylorLane& out, const TaylorBatchContext& context, std::size_t j);
void taylor_batch_evaluate_x3(TaylorLane& out, const TaylorBatchContext& context, std::size_t j);
void taylor_batch_evaluate_x4(TaylorLane& out, const TaylorBatchContext& context, std::size_t j);

}  // namespace dsp_core
