// The wave law of the sync oscillators: the exact follower waveform
// integrated in closed form over linear phase segments against linear and
// cubic kernels.
#include <algorithm>
#include <cmath>

#include "synth/sync/laws/unit_phase.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core {

namespace {

constexpr double two_pi = 6.283185307179586;

// Slope per unit of phase (the sine is never asked).
double wave_slope(SyncWave wave, double p) {
    switch (wave) {
        case SyncWave::Saw: return 2.0;
        case SyncWave::Triangle: return p < 0.5 ? 4.0 : -4.0;
        default: return 0.0;
    }
}

// The largest argument in this file is 17, and 17! is still exact in a double.
double factorial(int n) {
    double f = 1.0;
    for (int i = 2; i <= n; ++i) {
        f *= i;
    }
    return f;
}

// Cuts a segment where the wave jumps or bends, so that it is a straight line within each piece,
// and hands on the piece's limits, its value at the middle and its slope per sample of time.
template <class Piece>
void for_each_piece(SyncWave wave, const PhaseSegment& segment, double width, double offset, Piece&& piece) {
    const double start_phase = detail::wrap_unit_phase(segment.phase + offset);
    // Room for the two ends and up to five crossings.
    std::array<double, 7> times{};
    const std::size_t count = SyncWaveLaw::breakpoints(wave, segment, width, start_phase, times);
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double u0 = times[k];
        const double u1 = times[k + 1];
        // The middle lies away from the jumps, so rounding at a breakpoint cannot pick the value
        // from the wrong side.
        const double mid = 0.5 * (u0 + u1);
        const double p = detail::wrap_unit_phase((mid - segment.start) * segment.increment + start_phase);
        piece(u0, u1, SyncWaveLaw::value(wave, p, width), wave_slope(wave, p) * segment.increment);
    }
}

}  // namespace

// Expects p in [0, 1). The saw is -1 at p = 0, the pulse is 1 below the width, and the triangle
// runs from -1 at 0 to 1 at 0.5.
double SyncWaveLaw::value(SyncWave wave, double p, double w) {
    switch (wave) {
        case SyncWave::Sine: return std::sin(two_pi * p);
        case SyncWave::Saw: return 2.0 * p - 1.0;
        case SyncWave::Pulse: return p < w ? 1.0 : -1.0;
        case SyncWave::Triangle: return 1.0 - 4.0 * std::abs(p - 0.5);
    }
    return 0.0;
}

// Entry n is half the integral over x from -1 to 1 of x^n times cos(theta x) for even n and
// sin(theta x) for odd n. The other pairings vanish by symmetry. At theta = 0 this gives 1, 0,
// 1/3, 0 without a division by zero.
std::array<double, 4> SyncWaveLaw::moments(double theta) {
    std::array<double, 4> m{};
    const double t2 = theta * theta;
    if (std::abs(theta) < 0.125) {
        double term = 1.0;  // (-theta^2)^k
        for (int k = 0; k <= 6; ++k) {
            m[0] += term / factorial(2 * k + 1);
            term *= -t2;
        }
        double odd = theta;  // (-1)^k theta^(2k+1)
        for (int k = 0; k <= 5; ++k) {
            m[1] += odd * (2 * k + 2) / factorial(2 * k + 3);
            odd *= -t2;
        }
    } else {
        // The closed forms cancel for small angles: formed in extended
        // precision they meet the series at the threshold within a few ulps.
        const long double x = theta;
        const long double s = std::sin(x);
        const long double c = std::cos(x);
        m[0] = static_cast<double>(s / x);
        m[1] = static_cast<double>((s - x * c) / (x * x));
    }
    // The closed forms below divide by up to theta^4 and lose more to cancellation than the first
    // two, so the series is used up to a larger angle.
    if (std::abs(theta) < 0.5) {
        m[2] = 1.0 / 3.0;
        m[3] = theta / 5.0;
        double even = 1.0;
        double odd = theta;
        for (int k = 1; k <= 8; ++k) {
            // The terms for k = 0 are already in m[2] and m[3], so the powers advance before they
            // are used.
            even *= -t2;
            odd *= -t2;
            m[2] += even / (factorial(2 * k) * (2 * k + 3));
            m[3] += odd / (factorial(2 * k + 1) * (2 * k + 5));
        }
    } else {
        const long double x = theta;
        const long double s = std::sin(x);
        const long double c = std::cos(x);
        const long double x2 = x * x;
        const long double x3 = x2 * x;
        m[2] = static_cast<double>(s / x + 2.0L * c / x2 - 2.0L * s / x3);
        m[3] = static_cast<double>(-c / x + 3.0L * s / x2 + 6.0L * c / x3 - 6.0L * s / (x3 * x));
    }
    return m;
}

// Fills times with the segment's ends and the crossings between them, in ascending order, and
// returns how many there are, at least two.
std::size_t SyncWaveLaw::breakpoints(SyncWave wave, const PhaseSegment& segment, double width, double start_phase,
                                     std::array<double, 7>& times) {
    std::size_t count = 0;
    times[count++] = segment.start;
    // These are unwrapped phases. Starting in [0, 1) and moving less than one cycle either way,
    // the phase stays between -1 and 2, which is why corners also appear one cycle lower or
    // higher.
    std::array<double, 5> candidates{};
    std::size_t candidate_count = 0;
    switch (wave) {
        case SyncWave::Saw: candidates = {0.0, 1.0}; candidate_count = 2; break;
        case SyncWave::Pulse: candidates = {0.0, 1.0, width - 1.0, width, width + 1.0}; candidate_count = 5; break;
        case SyncWave::Triangle: candidates = {0.0, 1.0, -0.5, 0.5, 1.5}; candidate_count = 5; break;
        case SyncWave::Sine: break;
    }
    // A standing phase crosses nothing, and the division below needs a non-zero increment.
    if (segment.increment != 0.0) {
        for (std::size_t i = 0; i < candidate_count; ++i) {
            // For a pulse of width 0.5 starting at 0.4 with increment 0.4 over 0 to 1, the corner
            // 0.5 falls at t = 0.25 and is kept, while 1.0 falls at 1.5 and is dropped.
            const double t = segment.start + (candidates[i] - start_phase) / segment.increment;
            if (t > segment.start && t < segment.end) {
                times[count++] = t;
            }
        }
    }
    times[count++] = segment.end;
    // Crossings are found in candidate order, which is not time order, above all when the phase
    // runs backwards.
    std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(count));
    return count;
}

// Integrates the wave times a * u + b over the sample, with u the time from 0 to 1. The tent
// filter asks for u and for 1 - u.
double SyncWaveLaw::integrate_linear(SyncWave wave, const SyncPhaseStep& step, double width, double offset, double b,
                                     double a) {
    double total = 0.0;
    for (std::size_t s = 0; s < step.segment_count; ++s) {
        const PhaseSegment& segment = step.segments[s];
        if (!(segment.start < segment.end)) {
            continue;
        }
        if (wave == SyncWave::Sine) {
            // Around the middle u with half length h, the sine splits into an even and an odd
            // part. The even part meets the weight's middle value through m[0], the odd part meets
            // its slope through m[1].
            const double h = 0.5 * (segment.end - segment.start);
            const double u = 0.5 * (segment.start + segment.end);
            const double theta = two_pi * segment.increment * h;
            const double start_phase = detail::wrap_unit_phase(segment.phase + offset);
            const double big_phi = two_pi * ((u - segment.start) * segment.increment + start_phase);
            const auto m = moments(theta);
            total += 2.0 * h * (std::sin(big_phi) * (a * u + b) * m[0] + std::cos(big_phi) * a * h * m[1]);
            continue;
        }
        for_each_piece(wave, segment, width, offset, [&](double u0, double u1, double value, double slope) {
            const double length = u1 - u0;
            const double u = 0.5 * (u0 + u1);
            // Exact for a line times a line: the middle values times the length, plus a term for
            // the two slopes. For u times u over 0 to 1 this is 0.25 + 1/12 = 1/3.
            total += length * (value * (a * u + b) + slope * a * length * length / 12.0);
        });
    }
    return total;
}

// Integrates a sine piece against four cubic kernels at once. The entries k[4 * j] to k[4 * j + 3]
// serve as kernel j's coefficients in x from -1 to 1, even powers pairing with the sine at the
// middle and odd ones with the cosine.
std::array<double, 4> SyncWaveLaw::integrate_segment(double start, double end, double mid_phase, double increment,
                                                     const SyncLaw::Cubics& kernels) {
    const double h = 0.5 * (end - start);
    const double m = 0.5 * (start + end);
    const double theta = two_pi * increment * h;
    const double big_phi = two_pi * mid_phase;
    const auto moment = moments(theta);
    const auto k = SyncLaw::cubic_segment(kernels, m, h);
    const double s = std::sin(big_phi);
    const double c = std::cos(big_phi);
    std::array<double, 4> out{};
    for (std::size_t j = 0; j < 4; ++j) {
        out[j] = 2.0 * h *
                 (s * (k[4 * j] * moment[0] + k[4 * j + 2] * moment[2]) +
                  c * (k[4 * j + 1] * moment[1] + k[4 * j + 3] * moment[3]));
    }
    return out;
}

// Sums the segments into four totals, one per kernel, which cubic_sample spreads over the present
// output and the next three.
std::array<double, 4> SyncWaveLaw::integrate_cubic(SyncWave wave, const SyncPhaseStep& step,
                                                   const SyncLaw::Cubics& kernels, double width, double offset) {
    std::array<double, 4> total{};
    for (std::size_t s = 0; s < step.segment_count; ++s) {
        const PhaseSegment& segment = step.segments[s];
        if (!(segment.start < segment.end)) {
            continue;
        }
        if (wave == SyncWave::Sine) {
            const double h = 0.5 * (segment.end - segment.start);
            // The middle phase may leave [0, 1); it goes into sin and cos, which are periodic.
            const double mid_phase = detail::wrap_unit_phase(segment.phase + offset) + segment.increment * h;
            const auto part = integrate_segment(segment.start, segment.end, mid_phase, segment.increment, kernels);
            for (std::size_t j = 0; j < 4; ++j) {
                total[j] += part[j];
            }
            continue;
        }
        for_each_piece(wave, segment, width, offset, [&](double u0, double u1, double value, double slope) {
            const double h = 0.5 * (u1 - u0);
            const auto k = SyncLaw::cubic_segment(kernels, 0.5 * (u0 + u1), h);
            for (std::size_t j = 0; j < 4; ++j) {
                // A line times a cubic over x from -1 to 1. Odd powers cancel, x^2 averages to 1/3
                // and x^4 to 1/5, and 2 * h turns the average into the integral.
                total[j] += 2.0 * h *
                            (value * k[4 * j] + (value * k[4 * j + 2] + slope * h * k[4 * j + 1]) / 3.0 +
                             slope * h * k[4 * j + 3] / 5.0);
            }
        });
    }
    return total;
}

}  // namespace synth_core
