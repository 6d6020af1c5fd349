/*
 * Makes the cosine window and picks out peaks that stand above their surroundings in a power
 * spectrum, each with a cut in decibels. find_resonance_peaks goes up the bins once, puts local
 * maxima through tests of level, range and prominence, and lets the survivors compete for a fixed
 * number of places. Background levels come from running sums, so a mean costs the same over any
 * width.
 */
#include "fx_core/resonance/peaks.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <numbers>

#include "kernel_values.hpp"
#include "out_of_memory.hpp"

namespace fx_core {
namespace {

// A bin index from a float, saturating (negative and NaN give 0), held far
// enough inside the signed range for the neighbourhood arithmetic.
std::int64_t saturating_bin(double value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(saturate_to_u64(value), std::uint64_t{1} << 62));
}

// The lower bound holds silence at -180 dB, where the logarithm of zero would be minus infinity.
double decibels(double power) { return 10.0 * std::log10(std::max(power, 1e-18)); }

// Key for the IEEE total order of doubles (-NaN < -inf < ... < -0 < +0 < ...).
std::int64_t total_order_key(double value) {
    const auto bits = std::bit_cast<std::int64_t>(value);
    // Larger negative values have larger bit patterns, so the bits below the sign are flipped to
    // reverse their order; -0 becomes -1, just under +0 at 0.
    return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// max(a, b) where a NaN operand gives way to the other.
double max_number(double a, double b) {
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return std::max(a, b);
}

}  // namespace

std::vector<float> cosine_window_table(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
    std::vector<float> table;
    if (end <= start) {
        return table;
    }
    try {
        table.reserve(end - start);
    } catch (const std::bad_alloc&) {
        abort_out_of_memory("cosine window table", (end - start) * sizeof(float));
    } catch (const std::length_error&) {
        abort_out_of_memory("cosine window table", (end - start) * sizeof(float));
    }
    for (std::uint64_t i = start; i < end; ++i) {
        // Dividing by size, not size - 1, makes the window periodic: size 4 gives 0, 0.5, 1, 0.5.
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size);
        table.push_back(static_cast<float>(0.5 - 0.5 * std::cos(phase)));
    }
    return table;
}

// prefix needs one entry more than power, starting with 0; if it is shorter, or there are fewer
// than three bins, the list comes back empty.
ResonancePeakList find_resonance_peaks(std::span<const double> power, std::span<const double> prefix,
                                       const ResonanceSearchSettings& settings, double bin_width_hz) {
    ResonancePeakList peaks{};
    const auto n = static_cast<std::int64_t>(power.size());
    if (n < 3 || prefix.size() < power.size() + 1) {
        return peaks;
    }
    const std::int64_t first = std::max<std::int64_t>(1, saturating_bin(std::floor(settings.low_hz / bin_width_hz)));
    // The limits 1 and n - 2 leave every tested bin a neighbour on both sides.
    const std::int64_t last = std::min<std::int64_t>(n - 2, saturating_bin(std::ceil(settings.high_hz / bin_width_hz)));
    // A peak between two bins reads low in both, so the first test admits bins about 1.5 dB under
    // the floor; the interpolated peak_db is held to the floor itself later.
    const double level_floor = 0.7 * std::pow(10.0, settings.floor_db / 10.0);
    // Mean power of bins [x, y); an empty band counts as 0.
    const auto mean = [&](std::int64_t x, std::int64_t y) {
        return y > x ? (prefix[static_cast<std::size_t>(y)] - prefix[static_cast<std::size_t>(x)]) /
                           static_cast<double>(y - x)
                     : 0.0;
    };
    for (std::int64_t e = first; e <= last; ++e) {
        const auto at = [&](std::int64_t i) { return power[static_cast<std::size_t>(i)]; };
        // Negated as a whole so that a NaN in one of the three bins fails the test and the bin is
        // skipped. A plateau of equal bins is no peak either.
        if (!(at(e) >= level_floor && at(e - 1) < at(e) && at(e + 1) < at(e))) {
            continue;
        }
        const double a = decibels(at(e - 1));
        const double b = decibels(at(e));
        const double c = decibels(at(e + 1));
        // The top of a parabola through three levels: -23, -20 and -21 dB give 0.5 * -2 / -4 =
        // 0.25 bins and a peak of -19.875 dB.
        const double offset = std::clamp(0.5 * (a - c) / (a - 2.0 * b + c), -0.5, 0.5);
        const double peak_db = b - 0.25 * (a - c) * offset;
        if (peak_db < settings.floor_db) {
            continue;
        }
        const double frequency = (static_cast<double>(e) + offset) * bin_width_hz;
        if (!(settings.low_hz <= frequency && frequency <= settings.high_hz)) {
            continue;
        }
        // The guard keeps the peak's own skirt out of the background. For e = 100 it is 2, near is
        // 12 and wide is 27, so the near means cover bins 88 to 97 and 103 to 112.
        const std::int64_t guard = std::max<std::int64_t>(2, e / 35);
        const std::int64_t near = guard + std::max<std::int64_t>(5, e / 10);
        const std::int64_t wide = guard + (e < 44 ? 10 : e / 4);
        const auto side_means = [&](std::int64_t width) {
            const double left = mean(std::max<std::int64_t>(1, e - width), e - guard);
            const double right = n > e + 1 + guard ? mean(e + 1 + guard, std::min(n, e + 1 + width)) : 0.0;
            return max_number(left, right);
        };
        // The louder side counts, so a bin on the slope of a loud region does not pass as
        // prominent.
        const double background = max_number(side_means(near), 0.45 * side_means(wide));
        const double confidence = std::clamp((peak_db - settings.floor_db) / 12.0, 0.0, 1.0);
        // A peak at -20 dB over a background of -40 dB with a prominence of 6 dB gives 0.65 * 14 =
        // 9.1 dB before the cap. max_cut_db must not be negative, as std::clamp needs ordered
        // bounds.
        const double depth =
            std::clamp(0.65 * (peak_db - decibels(background) - settings.prominence_db), 0.0, settings.max_cut_db);
        const double cut = confidence * depth;
        if (!(cut > 0.0)) {
            continue;
        }
        // Two peaks closer than this count as one: 1000 Hz with a notch_q of 5 gives 125 Hz, and
        // the spacing is never under 2.25 bins.
        const double spacing = std::max(frequency / (1.6 * settings.notch_q), 2.25 * bin_width_hz);
        const auto is_near = [&](const ResonancePeak& p) { return std::fabs(p.frequency_hz - frequency) < spacing; };
        if (std::any_of(peaks.begin(), peaks.end(),
                        [&](const ResonancePeak& p) { return is_near(p) && p.cut_db >= cut; })) {
            continue;
        }
        // No near peak is as strong as the new one here, so the near ones are dropped in its
        // favour.
        for (ResonancePeak& p : peaks) {
            if (is_near(p)) {
                p = {};
            }
        }
        std::size_t weakest = 0;
        for (std::size_t i = 1; i < peaks.size(); ++i) {
            if (total_order_key(peaks[i].cut_db) < total_order_key(peaks[weakest].cut_db)) {
                weakest = i;
            }
        }
        // A peak takes over the weakest place wherever that is, so the list is not sorted by
        // frequency or by cut.
        if (cut > peaks[weakest].cut_db) {
            peaks[weakest] = {frequency, cut};
        }
    }
    return peaks;
}

}  // namespace fx_core
