// The Cauchy remainder bound: domain checks, the plain radius search and
// the enclosed bound at each candidate radius.
#include "dsp_core/cauchy/bounds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cauchy/cauchy_math.hpp"
#include "dsp_core/periodic/cell_taylor.hpp"
#include "dyadic_exponent.hpp"
#include "pcm_core/precondition.hpp"

namespace dsp_core {

namespace {

constexpr double kCauchyRadiusLimit = 1073741824.0;  // 2^30
// Integers up to 2^53 convert to binary64 exactly, so b can enter the enclosure arithmetic as a
// point.
constexpr std::uint64_t kCauchyHarmonicLimit = std::uint64_t{1} << 53;

// What one evaluation carries along. A null cache means plan, slopes, majorants and exponentials
// are computed directly, and key then goes unused; with a cache, key is the harmonic b. The order
// q is the power of d / rho in the bound, and a null anchor turns off the sharing of that power.
struct CauchyContext {
    PhasePlanCache* cache = nullptr;
    std::uint64_t key = 0;
    std::uint32_t order = 0;
    CauchyAnchor* anchor = nullptr;
};

Enclosure cauchy_mul(Enclosure x, Enclosure y) { return Enclosure::mul_exact_zero(x, y); }
Enclosure cauchy_add(Enclosure x, Enclosure y) { return Enclosure::add_exact_zero(x, y); }

bool cauchy_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

Enclosure cauchy_channel_at(const CauchyPlan& m, double rho) {
    Enclosure acc{0.0, 0.0};
    const Enclosure point_rho = Enclosure::point(rho);
    for (std::size_t k = m.size(); k-- > 0;) {
        acc = cauchy_add(cauchy_mul(acc, point_rho), Enclosure::point(m[k]));
    }
    return acc;
}

// Forms c * product of channels(rho) * exp(2 pi b * majorant(rho)) * r^q / (1 - r) with r = d /
// rho, and returns the upper end. The geometric factor needs r < 1, hence no result for rho <= d.
// Each accepted rho gives a valid bound by itself, so the caller is free to take the smallest.
std::optional<double> cauchy_bound_at_radius(const CauchyPlan& phase_plan, const std::array<CauchyPlan, 3>& channels,
                                             std::size_t count, CauchyContext& context, double c,
                                             Enclosure two_pi_b, double d, double rho) {
    if (rho <= d) {
        return std::nullopt;
    }
    // Must run before exp_bound: for a power-of-two rho this call creates the cache slot in which
    // exp_bound looks up and stores the exponential.
    const Enclosure majorant = context.cache != nullptr ? context.cache->phase_majorant(phase_plan, rho)
                                                        : detail::cauchy_phase_majorant(phase_plan, rho);
    Enclosure product = cauchy_channel_at(channels[0], rho);
    for (std::size_t j = 1; j < count; ++j) {
        product = cauchy_mul(product, cauchy_channel_at(channels[j], rho));
    }
    const std::optional<double> y = context.cache != nullptr
                                        ? context.cache->exp_bound(context.key, two_pi_b, majorant, rho)
                                        : detail::cauchy_exponential(two_pi_b, majorant);
    if (!y) {
        return std::nullopt;
    }
    const Enclosure r = Enclosure::div(Enclosure::point(d), Enclosure::point(rho));
    // Plain subtraction rounds to nearest, so both ends are stepped outward before use. The
    // negated comparisons here also turn NaN into an absent result.
    const double low = 1.0 - r.upper;
    const double high = 1.0 - r.lower;
    if (!(high >= low)) {
        return std::nullopt;
    }
    const Enclosure one_minus{step_down(low), step_up(high)};
    if (!(one_minus.lower > 0.0)) {
        return std::nullopt;
    }
    Enclosure power;
    const std::optional<std::size_t> e = detail::dyadic_exponent(rho);
    // The anchor holds 24th powers only, one per power-of-two radius, so other orders and radii
    // take the plain product. The first d seen claims the anchor; a later call with the same d and
    // rho has the same r and may reuse the entry, while a different d must multiply out its own
    // power.
    if (context.anchor != nullptr && context.order == 24 && d > 0.0 && e && d < rho) {
        CauchyAnchor& anchor = *context.anchor;
        if (!anchor.set) {
            anchor.set = true;
            anchor.half_width = d;
        }
        if (anchor.half_width == d) {
            power = CauchyAnchor::ratio_power(anchor.entries[*e], r);
        } else {
            power = Enclosure{1.0, 1.0};
            for (int i = 0; i < 24; ++i) {
                power = cauchy_mul(power, r);
            }
        }
    } else {
        power = Enclosure{1.0, 1.0};
        for (std::uint32_t i = 0; i < context.order; ++i) {
            power = cauchy_mul(power, r);
        }
    }
    const Enclosure scaled = cauchy_mul(Enclosure::point(c), product);
    const Enclosure tail = cauchy_mul(Enclosure::point(*y), Enclosure::div(power, one_minus));
    const double bound = cauchy_mul(scaled, tail).upper;
    // Zero is a legitimate bound; NaN, negative and infinite values fall through to absent.
    if (bound == 0.0 || (bound > 0.0 && std::isfinite(bound))) {
        return bound;
    }
    return std::nullopt;
}

// Works in three stages: domain checks that return absent, the cases where the remainder is
// exactly zero, then a cheap search for good radii followed by enclosed bounds at a few of them.
// The result is the smallest bound found, or absent if no candidate gives one.
std::optional<double> cauchy_remainder_bound(std::span<const Enclosure> phase,
                                             std::span<const std::span<const Enclosure>> channels,
                                             std::size_t count, std::uint64_t b, CauchyContext& context, double c,
                                             double d) {
    if (phase.empty() || phase.size() > 20 || count < 1 || count > 3) {
        return std::nullopt;
    }
    pcm_core::require(channels.size() >= count, "the channel list must hold the channel count");
    for (const Enclosure& e : phase) {
        if (!cauchy_finite(e)) {
            return std::nullopt;
        }
    }
    for (std::size_t j = 0; j < count; ++j) {
        if (channels[j].empty() || channels[j].size() > 20) {
            return std::nullopt;
        }
        for (const Enclosure& e : channels[j]) {
            if (!cauchy_finite(e)) {
                return std::nullopt;
            }
        }
    }
    if (!std::isfinite(c) || !(c >= 0.0) || !std::isfinite(d) || !(d >= 0.0) || b > kCauchyHarmonicLimit ||
        context.order < 1 || context.order > 64) {
        return std::nullopt;
    }
    bool constant_phase = b == 0;
    if (!constant_phase) {
        constant_phase = std::all_of(phase.begin() + 1, phase.end(), [](Enclosure e) { return e.is_exact_zero(); });
    }
    // With a constant phase the function is a polynomial whose degree is at most the sum of the
    // channel degrees, so no remainder is left below the order. Channels of degree 3 and 5 at
    // order 24 give 8 < 24 and thus 0. An all-zero channel makes the whole product vanish and is
    // flagged apart, since its degree also reads 0.
    std::size_t degree_sum = 0;
    bool zero_channel = false;
    for (std::size_t j = 0; j < count; ++j) {
        std::size_t degree = 0;
        bool all_zero = true;
        for (std::size_t k = 0; k < channels[j].size(); ++k) {
            if (!channels[j][k].is_exact_zero()) {
                degree = k;
                all_zero = false;
            }
        }
        degree_sum += degree;
        zero_channel = zero_channel || all_zero;
    }
    if (c == 0.0 || d == 0.0 || zero_channel || (constant_phase && degree_sum < context.order)) {
        return 0.0;
    }
    // The plain plan is a named local so that the reference below binds to live storage in either
    // case.
    const CauchyPlan plain_plan = context.cache != nullptr ? CauchyPlan{} : phase_magnitude_plan(phase);
    const CauchyPlan& plan = context.cache != nullptr ? context.cache->phase_plan() : plain_plan;
    const std::array<CauchyPlan, 3> channel_plans = channel_magnitude_plans(channels, count);

    const std::optional<Enclosure> pi = pi_enclosure();
    if (!pi) {
        return std::nullopt;
    }
    const Enclosure two_pi{step_down(2.0 * pi->lower), step_up(2.0 * pi->upper)};
    const Enclosure two_pi_b = cauchy_mul(two_pi, Enclosure::point(static_cast<double>(b)));
    if (!cauchy_finite(two_pi_b)) {
        return std::nullopt;
    }
    // From here the search runs in unvalidated binary64. That is sound because it only picks
    // radii: rounding can make the final bound looser but not wrong.
    const double rate = two_pi_b.upper;

    if (d >= kCauchyRadiusLimit) {
        return std::nullopt;
    }
    // Smallest power of two that is at least 1 and strictly above d: 0.3 gives 1, 4 gives 8 and 5
    // gives 8. The limit check above guarantees that the doubling stops at 2^30 at the latest.
    double start = 1.0;
    if (d >= 1.0) {
        while (!(start > d)) {
            start = 2.0 * start;
        }
    }
    double h = start;
    // Leaving out 1 / (1 - r), the bound falls with rho while the logarithmic slope of exponential
    // and channels stays below the order. So h doubles until the slope at 2h exceeds the order.
    // With rate 6.28, a phase of s_1 = 1 alone, constant channels and order 24, the slope is 12.6
    // at 2 and 25.1 at 4, so h stops at 2.
    while (h < kCauchyRadiusLimit) {
        const double h2 = 2.0 * h;
        const double slope =
            context.cache != nullptr ? context.cache->log_slope(plan, h2) : detail::cauchy_log_slope(plan, h2);
        double channel_sum = 0.0;
        for (std::size_t j = 0; j < count; ++j) {
            // Two Horner sums give h2 * p'(h2) / p(h2), the logarithmic slope of one channel.
            double numerator = 0.0;
            double denominator = 0.0;
            for (std::size_t k = 20; k-- > 0;) {
                denominator = denominator * h2 + channel_plans[j][k];
            }
            for (std::size_t k = 20; k-- > 1;) {
                numerator = numerator * h2 + static_cast<double>(k) * channel_plans[j][k];
            }
            numerator = numerator * h2;
            if (denominator > 0.0) {
                channel_sum += numerator / denominator;
            }
        }
        const double ratio = slope * rate + channel_sum;
        if (ratio > static_cast<double>(context.order) || !std::isfinite(ratio)) {
            break;
        }
        h = h2;
    }
    // The neighbours of h make up for the coarse steps and the neglected factor. Clamping from
    // below to start keeps every candidate above d; clamping makes duplicates, which the loop
    // skips. For start 1 and h = 2 the list 1, 1, 2, 4, 8 costs four evaluations.
    const std::array<double, 5> candidates{start, std::max(start, h / 2.0), h, std::min(2.0 * h, kCauchyRadiusLimit),
                                           std::min(4.0 * h, kCauchyRadiusLimit)};
    std::optional<double> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), candidates[i]) !=
            candidates.begin() + static_cast<std::ptrdiff_t>(i)) {
            continue;
        }
        const std::optional<double> bound =
            cauchy_bound_at_radius(plan, channel_plans, count, context, c, two_pi_b, d, candidates[i]);
        if (bound && (!best || *bound < *best)) {
            best = bound;
        }
    }
    return best;
}

}  // namespace

namespace detail {

double cauchy_log_slope(const CauchyPlan& plan, double h) {
    double acc = 0.0;
    for (std::size_t k = plan.size(); k-- > 1;) {
        acc = acc * h + static_cast<double>(k) * plan[k];
    }
    return acc * h;
}

// The sum leaves out k = 0 because a constant phase only rotates the value and does not change its
// modulus.
Enclosure cauchy_phase_majorant(const CauchyPlan& plan, double rho) {
    Enclosure acc{0.0, 0.0};
    const Enclosure point_rho = Enclosure::point(rho);
    for (std::size_t k = plan.size(); k-- > 1;) {
        acc = cauchy_add(cauchy_mul(acc, point_rho), Enclosure::point(plan[k]));
    }
    return cauchy_mul(acc, point_rho);
}

std::optional<double> cauchy_exponential(Enclosure two_pi_b, Enclosure majorant) {
    return exp_upper_bound(cauchy_mul(two_pi_b, majorant).upper);
}

}  // namespace detail

CauchyPlan phase_magnitude_plan(std::span<const Enclosure> phase) {
    CauchyPlan plan{};
    for (std::size_t k = 0; k < std::min<std::size_t>(phase.size(), plan.size()); ++k) {
        plan[k] = enclosure_magnitude(phase[k]);
    }
    return plan;
}

// Unused channels and missing coefficients stay zero. The list must hold at least min(count, 3)
// channels, as they are indexed unchecked.
std::array<CauchyPlan, 3> channel_magnitude_plans(std::span<const std::span<const Enclosure>> channels,
                                                  std::size_t count) {
    std::array<CauchyPlan, 3> plans{};
    for (std::size_t j = 0; j < std::min<std::size_t>(count, 3); ++j) {
        for (std::size_t k = 0; k < std::min<std::size_t>(channels[j].size(), 20); ++k) {
            plans[j][k] = enclosure_magnitude(channels[j][k]);
        }
    }
    return plans;
}

// Upper bound of e^x for x in [0, 1024]: halve x to at most 1/16, sum the series with every
// rounding pushed up, then square once per halving. For x = 1 that is four halvings and four
// squarings. Absent outside the range or when a squaring overflows, which happens well before x =
// 1024.
std::optional<double> exp_upper_bound(double x) {
    if (!std::isfinite(x) || x < 0.0 || x > 1024.0) {
        return std::nullopt;
    }
    if (x == 0.0) {
        return 1.0;
    }
    int halvings = 0;
    while (x > 0.0625) {
        x = x * 0.5;
        ++halvings;
    }
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 12; ++k) {
        term = step_up(step_up(term * x) / static_cast<double>(k));
        sum = step_up(sum + term);
    }
    // The terms from x^13 / 13! on shrink by at least x / 14 each, so a geometric series covers
    // them. The denominator is rounded down to keep the quotient an upper bound.
    const double numerator = step_up(step_up(term * x) / 13.0);
    const double denominator = step_down(1.0 - step_up(x / 14.0));
    sum = step_up(sum + step_up(numerator / denominator));
    for (int i = 0; i < halvings; ++i) {
        sum = step_up(sum * sum);
        if (std::isinf(sum)) {
            return std::nullopt;
        }
    }
    if (std::isfinite(sum) && sum >= 1.0) {
        return sum;
    }
    return std::nullopt;
}

std::optional<double> cauchy_bounds_plain(std::span<const Enclosure> phase,
                                          std::span<const std::span<const Enclosure>> channels,
                                          std::size_t channel_count, std::uint64_t b, std::uint32_t q, double c,
                                          double d) {
    CauchyContext context{nullptr, 0, q, nullptr};
    return cauchy_remainder_bound(phase, channels, channel_count, b, context, c, d);
}

// The phase comes from the cache itself, so cached slopes and majorants belong to it. A length
// beyond the stored array means that create cut the phase short, and no bound is given.
std::optional<double> cauchy_bounds_with_state(PhasePlanCache& cache,
                                               std::span<const std::span<const Enclosure>> channels,
                                               std::size_t channel_count, std::uint64_t b, std::uint32_t q,
                                               CauchyAnchor* anchor, double c, double d) {
    CauchyContext context{&cache, b, q, anchor};
    if (cache.length > cache.coefficients.size()) {
        return std::nullopt;
    }
    const std::span<const Enclosure> phase(cache.coefficients.data(), cache.length);
    return cauchy_remainder_bound(phase, channels, channel_count, b, context, c, d);
}

std::optional<double> cauchy_bounds_with_anchor(std::span<const Enclosure> phase,
                                                std::span<const std::span<const Enclosure>> channels,
                                                std::size_t channel_count, std::uint64_t b, std::uint32_t q,
                                                double c, double d, CauchyAnchor& anchor) {
    CauchyContext context{nullptr, 0, q, &anchor};
    return cauchy_remainder_bound(phase, channels, channel_count, b, context, c, d);
}

}  // namespace dsp_core
