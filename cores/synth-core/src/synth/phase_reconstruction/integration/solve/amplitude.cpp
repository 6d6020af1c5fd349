/*
 * Builds the truncated amplitude series of a component and bounds what its Taylor polynomial
 * leaves out. solve_amplitude drives the rest: it forms the factors from the panel's midpoint
 * channel series, multiplies them, bounds the remainder and scales that bound by each lane weight.
 * When the Cauchy routine gives no answer, the slot is expanded again over the entire panel and
 * the factors are rebuilt from those wider series. The reader context and the anchor pass straight
 * through to the Cauchy routine, so the context is matched against the panel before any bound is
 * asked for.
 */
#include "synth/phase_reconstruction/integration/solve/amplitude.hpp"

#include <algorithm>
#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

namespace {

bool amplitude_both_finite(Enclosure e) { return std::isfinite(e.lower) && std::isfinite(e.upper); }

template <std::size_t N>
bool amplitude_all_finite(const std::array<Enclosure, N>& series) {
    return std::all_of(series.begin(), series.end(), amplitude_both_finite);
}

// A NaN loses to a number, so (NaN, 0.5) gives 0.5; the result is NaN only when both arguments
// are.
double amplitude_larger(double a, double b) {
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return std::max(a, b);
}

bool amplitude_bound_acceptable(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

std::optional<AmplitudeFactors> AmplitudeFactors::build(const ChannelTable& channel1, const ChannelTable& channel3,
                                                        const ChannelTable& channel2,
                                                        std::span<const AmplitudeFactor> factors,
                                                        std::uint64_t count) {
    if (count > 2) {
        return std::nullopt;
    }
    pcm_core::require(factors.size() >= count, "amplitude factor list shorter than its count");
    AmplitudeFactors out;
    out.series[0] = channel1;
    for (std::uint64_t i = 0; i < count; ++i) {
        const AmplitudeFactor& f = factors[i];
        const ChannelTable& q = f.channel == 0 ? channel1 : (f.channel == 1 ? channel3 : channel2);
        if (!amplitude_both_finite(f.scale) || !amplitude_both_finite(f.offset) || !amplitude_all_finite(q)) {
            return std::nullopt;
        }
        ChannelTable& s = out.series[i + 1];
        // Only the constant term takes the offset. A channel series 2 + 3x with scale 0.5 and
        // offset 1 becomes 2 + 1.5x.
        s[0] = Enclosure::add_exact_zero(Enclosure::mul_exact_zero(q[0], f.scale), f.offset);
        for (std::size_t j = 1; j < channel_coefficient_count; ++j) {
            s[j] = Enclosure::mul_exact_zero(q[j], f.scale);
        }
        if (!amplitude_all_finite(s)) {
            return std::nullopt;
        }
    }
    // With count 0 the loop above never runs, so this pass is what checks channel 1 itself. It
    // also records the degrees that let product() stop at the last used coefficient.
    for (std::uint64_t i = 0; i <= count; ++i) {
        if (!amplitude_all_finite(out.series[i])) {
            return std::nullopt;
        }
        out.degree[i] = polynomial_degree(out.series[i]);
    }
    out.count = count + 1;
    return out;
}

std::optional<AmplitudeSeries> AmplitudeFactors::product(const AmplitudeFactors& factors) {
    pcm_core::require(factors.count >= 1 && factors.count <= 3, "amplitude factor count outside 1..3");
    AmplitudeSeries acc{};
    std::copy(factors.series[0].begin(), factors.series[0].end(), acc.begin());
    std::uint64_t d = std::min<std::uint64_t>(factors.degree[0], 24);
    for (std::uint64_t f = 1; f < factors.count; ++f) {
        const ChannelTable& q = factors.series[f];
        const std::uint64_t e = factors.degree[f];
        // The degree is capped at the last slot of the series. With d = 19 and e = 10, d2 is 24,
        // and for i = 19 the inner loop stops at j = 5, so i + j never passes 24. Since i <= d <=
        // d2, the unsigned d2 - i cannot wrap.
        const std::uint64_t d2 = std::min<std::uint64_t>(d + e, 24);
        AmplitudeSeries next{};
        for (std::uint64_t i = 0; i <= d; ++i) {
            if (acc[i].is_exact_zero()) {
                continue;
            }
            const std::uint64_t top = std::min(e, d2 - i);
            for (std::uint64_t j = 0; j <= top; ++j) {
                if (q[j].is_exact_zero()) {
                    continue;
                }
                next[i + j] = Enclosure::add_exact_zero(next[i + j], Enclosure::mul_exact_zero(acc[i], q[j]));
            }
        }
        acc = next;
        d = d2;
    }
    if (!amplitude_all_finite(acc)) {
        return std::nullopt;
    }
    return acc;
}

// Keeps a running power of the inner series, starting at the constant 1, and adds outer[k] times
// that power at each step. For outer {c0, c1} and inner {0, s1} the result is c0 + c1 s1 x. An
// empty outer series gives zero.
AmplitudeSeries compose_majorant(std::span<const Enclosure> outer, std::span<const Enclosure> inner) {
    AmplitudeSeries power{};
    power[0] = {1.0, 1.0};
    AmplitudeSeries out{};
    const std::size_t terms = std::min<std::size_t>(outer.size(), amplitude_series_length);
    for (std::size_t k = 0; k < terms; ++k) {
        if (!outer[k].is_exact_zero()) {
            for (std::size_t j = 0; j < amplitude_series_length; ++j) {
                if (!power[j].is_exact_zero()) {
                    out[j] = Enclosure::add_exact_zero(out[j], Enclosure::mul_exact_zero(outer[k], power[j]));
                }
            }
        }
        // The last term needs no further power, so the convolution below is skipped.
        if (k + 1 == terms) {
            break;
        }
        AmplitudeSeries next{};
        for (std::size_t i = 0; i < amplitude_series_length; ++i) {
            if (power[i].is_exact_zero()) {
                continue;
            }
            for (std::size_t m = 0; m < inner.size() && i + m < amplitude_series_length; ++m) {
                if (!inner[m].is_exact_zero()) {
                    next[i + m] = Enclosure::add_exact_zero(next[i + m], Enclosure::mul_exact_zero(power[i], inner[m]));
                }
            }
        }
        power = next;
    }
    return out;
}

std::pair<bool, double> amplitude_remainder_bound(const PanelExpansion& panel, const PeriodicSeries& component,
                                                  const AmplitudeFactors& midpoint_factors,
                                                  std::span<const AmplitudeFactor> factors, std::uint64_t count,
                                                  dsp_core::CauchyAnchor* anchor, AffineReaderContext& reader) {
    // The panel variable runs between the two normalised ends, so the larger magnitude is the
    // greatest distance from the midpoint that the remainder has to cover.
    const double r = amplitude_larger(dsp_core::enclosure_magnitude(panel.normalised_ends[0]),
                                      dsp_core::enclosure_magnitude(panel.normalised_ends[1]));
    pcm_core::require(midpoint_factors.count >= 1 && midpoint_factors.count <= 3,
                      "amplitude factor count outside 1..3");
    std::array<std::span<const Enclosure>, 3> slices{};
    for (std::size_t i = 0; i < midpoint_factors.count; ++i) {
        slices[i] = std::span<const Enclosure>(midpoint_factors.series[i]);
    }
    const std::uint64_t harmonics = component.coefficients.size();
    const auto& bounds = component.coefficient_bounds;
    // A value from the Cauchy routine is final: if it is negative or not finite the bound is
    // refused here, and the majorant below is not tried. Only an empty result leads on to the
    // fallback.
    if (const auto v = dsp_core::cauchy_bounds_with_state(
            reader, std::span<const std::span<const Enclosure>>(slices.data(), midpoint_factors.count),
            midpoint_factors.count, harmonics, 24, anchor, bounds[0], r)) {
        return {amplitude_bound_acceptable(*v), *v};
    }
    // The fallback needs coefficients that hold at every point of the panel, not just at its
    // midpoint, so the expansion is taken over begin to end and the factors are rebuilt from it.
    const auto wide = slot_expansions(panel.record.controls, panel.slot, panel.record.packed_kernels, panel.begin,
                                      panel.end, panel.radius);
    if (!wide) {
        return {false, 0.0};
    }
    const auto wide_factors = AmplitudeFactors::build((*wide)[1], (*wide)[3], (*wide)[2], factors, count);
    if (!wide_factors) {
        return {false, 0.0};
    }
    const auto p = AmplitudeFactors::product(*wide_factors);
    if (!p) {
        return {false, 0.0};
    }
    // s[0] stays zero because the constant phase does not enter the increment. The waveform bounds
    // take its place, and composing with a zero constant term leaves nothing but powers of the
    // increment.
    ChannelTable s{};
    for (std::size_t j = 1; j < channel_coefficient_count; ++j) {
        s[j] = Enclosure::point(dsp_core::enclosure_magnitude((*wide)[0][j]));
    }
    AmplitudeSeries b{};
    for (std::size_t k = 0; k < amplitude_series_length; ++k) {
        b[k] = Enclosure::point(bounds[k]);
    }
    const AmplitudeSeries majorant = compose_majorant(b, s);
    // This sums the degree-24 coefficient of amplitude times waveform: amplitude coefficient k
    // pairs with majorant coefficient 24 - k. Magnitudes are used so that terms of opposite sign
    // cannot cancel and shrink the bound.
    Enclosure t{};
    for (std::size_t k = 0; k < amplitude_series_length; ++k) {
        t = Enclosure::add_exact_zero(t, Enclosure::mul_exact_zero(Enclosure::magnitude((*p)[k]), majorant[24 - k]));
    }
    const Enclosure radius = Enclosure::point(r);
    // The first multiplication gives r and the loop adds 23 more, which makes r^24, the power
    // belonging to the first order left out of a degree-23 polynomial.
    Enclosure power = Enclosure::mul({1.0, 1.0}, radius);
    for (int i = 0; i < 23; ++i) {
        power = Enclosure::mul(power, radius);
    }
    const double bound = Enclosure::mul_exact_zero(t, power).upper;
    return {amplitude_bound_acceptable(bound), bound};
}

std::array<double, mixture_lane_count> scale_remainder_radii(
    const std::array<Enclosure, mixture_lane_count>& weights, double bound) {
    std::array<double, mixture_lane_count> out{};
    const Enclosure v = Enclosure::point(bound);
    for (std::size_t k = 0; k < mixture_lane_count; ++k) {
        // An exactly zero weight or bound gives a radius of exactly 0.0, without going through the
        // interval product.
        out[k] = (weights[k].is_exact_zero() || v.is_exact_zero()) ? 0.0 : Enclosure::mul(weights[k], v).upper;
    }
    return out;
}

std::expected<AmplitudeSolution, AmplitudeFailure> solve_amplitude(const MixtureControlRecord& record,
                                                                   const PanelExpansion& panel,
                                                                   const PeriodicSeries& component,
                                                                   std::span<const AmplitudeFactor> factors,
                                                                   std::uint64_t count,
                                                                   dsp_core::CauchyAnchor* anchor,
                                                                   AffineReaderContext& reader) {
    // A count above 2 is reported as a mismatch here, ahead of the require below, which stops the
    // program if the list is shorter than an admitted count.
    if (!panel_matches_record(record, panel) || count > 2) {
        return std::unexpected(AmplitudeFailure::Mismatch);
    }
    pcm_core::require(factors.size() >= count, "amplitude factor list shorter than its count");
    for (std::uint64_t i = 0; i < count; ++i) {
        const AmplitudeFactor& f = factors[i];
        if (!amplitude_both_finite(f.scale) || !amplitude_both_finite(f.offset)) {
            return std::unexpected(AmplitudeFailure::Rejected);
        }
    }
    const auto midpoint =
        AmplitudeFactors::build(panel.channels[1], panel.channels[3], panel.channels[2], factors, count);
    if (!midpoint) {
        return std::unexpected(AmplitudeFailure::Rejected);
    }
    const auto amplitude = AmplitudeFactors::product(*midpoint);
    if (!amplitude) {
        return std::unexpected(AmplitudeFailure::Rejected);
    }
    for (const double b : component.coefficient_bounds) {
        if (!std::isfinite(b) || b < 0.0) {
            return std::unexpected(AmplitudeFailure::Rejected);
        }
    }
    // The Cauchy bound is computed from the reader's own phase series, so a context made for
    // another panel would bound the wrong function. The coefficients are compared value by value
    // with the panel's channel 0.
    if (reader.length != channel_coefficient_count ||
        !std::equal(reader.coefficients.begin(), reader.coefficients.end(), panel.channels[0].begin())) {
        return std::unexpected(AmplitudeFailure::Mismatch);
    }
    const auto [accepted, bound] =
        amplitude_remainder_bound(panel, component, *midpoint, factors, count, anchor, reader);
    if (!accepted) {
        return std::unexpected(AmplitudeFailure::Rejected);
    }
    const auto radii = scale_remainder_radii(panel.lane_weights, bound);
    for (const double r : radii) {
        if (!std::isfinite(r) || r < 0.0) {
            return std::unexpected(AmplitudeFailure::Rejected);
        }
    }
    // The solution keeps the addresses of panel and component, so both must outlive it.
    // TaylorAccumulation::component_moments later compares these addresses, and an equal copy of
    // either does not pass.
    return AmplitudeSolution{&panel, &component, *amplitude, radii, bound};
}

}  // namespace synth_core::phase_reconstruction
