// Cell enclosures and the hull of a frame over a phase interval: at most
// one period boundary, at most four cells per period, and the value at the
// start of the next period when the interval reaches the period's end.
#include <cmath>

#include "dsp_core/periodic/frames.hpp"
#include "pcm_core/precondition.hpp"
#include "dsp_core/saturating_cast.hpp"

namespace dsp_core {

namespace {

// The smaller (larger) of two bounds, a NaN yielding to the other.
double hull_min(double x, double y) { return std::isnan(x) ? y : (std::isnan(y) || x < y) ? x : y; }
double hull_max(double x, double y) { return std::isnan(x) ? y : (std::isnan(y) || x > y) ? x : y; }

// An empty hull means nothing has been merged yet, so the first enclosure is taken as it stands
// instead of being widened against a made-up start value.
void hull_merge(std::optional<Enclosure>& hull, Enclosure x) {
    hull = hull ? Enclosure{hull_min(hull->lower, x.lower), hull_max(hull->upper, x.upper)} : x;
}

// Subtracts the period's whole number, scales the local phase by the cell count and joins the
// enclosures of the cells it touches. No value is returned for more than four cells or a piece
// that cannot be ordered; frame_hull passes that on, and FrameGrid then uses its fallback bounds.
std::optional<Enclosure> single_period_hull(std::span<const FrameCell> frame, double a, double b, double period) {
    const Enclosure local = Enclosure::sub({a, b}, Enclosure::point(period));
    const double n = static_cast<double>(frame.size());
    const double p = local.lower * n;
    const double q = local.upper * n;
    Enclosure scaled = Enclosure::whole();
    if (!std::isnan(p) && !std::isnan(q)) {
        scaled = {step_down(p < q ? p : q), step_up(p > q ? p : q)};
    }
    // The outward steps can leave the range by a hair, and an unordered product leaves the whole
    // line; clamping to [0, n] makes both bounds usable as cell positions.
    scaled = Enclosure::clamp_into(scaled, 0.0, n);
    const double u = scaled.lower;
    const double r = scaled.upper;
    const std::size_t top = frame.size() - 1;
    const auto upper_index = detail::saturating_cast<std::uint64_t>(r);
    // A position of exactly n would index one past the end, so it is held to the last cell: with 8
    // cells, position 8 gives cell 7.
    const std::size_t first = std::min<std::uint64_t>(top, detail::saturating_cast<std::uint64_t>(u));
    const std::size_t last = std::min<std::uint64_t>(top, upper_index);
    // With 16 cells, positions 4.8 to 7.2 touch cells 4 to 7, a difference of 3, and pass; 4.8 to
    // 8.2 reach cell 8 and are refused.
    if (last - first > 3) {
        return std::nullopt;
    }
    // The value at the start of the next period.
    const auto wrap_value = [&frame] { return cell_enclosure(frame[0], {0.0, 0.0}); };
    std::optional<Enclosure> hull;
    if (upper_index < first) {
        if (r >= n) {
            hull = wrap_value();
        }
        return hull;
    }
    for (std::size_t w = first; w <= last; ++w) {
        const double cell_start = static_cast<double>(w);
        // Clip the interval to this cell: for positions 4.8 to 7.2, cell 4 gets 4.8 to 5 and so
        // the local span 0.8 to 1, while cell 7 gets 0 to 0.2.
        const double start = u > cell_start ? u : cell_start;
        const double end = r < cell_start + 1.0 ? r : cell_start + 1.0;
        if (!std::isfinite(start) || !std::isfinite(end) || !(end >= start)) {
            return std::nullopt;
        }
        const double lo = start - cell_start;
        const double hi = end - cell_start;
        const Enclosure span = hi >= lo ? Enclosure{step_down(lo), step_up(hi)} : Enclosure::whole();
        hull_merge(hull, cell_enclosure(frame[w], Enclosure::clamp_into(span, 0.0, 1.0)));
    }
    // Reaching n touches the next period's start, where the value comes from cell 0. It may differ
    // from the last cell's end value, so the hull must hold both.
    if (r >= n) {
        hull_merge(hull, wrap_value());
    }
    return hull;
}

}  // namespace

// Horner's rule in interval arithmetic, from cell[7] down to the constant term cell[0]; local is
// the position inside the cell, from 0 to 1.
Enclosure cell_enclosure(const FrameCell& cell, Enclosure local) {
    Enclosure acc = Enclosure::point(cell[7]);
    for (int k = 6; k >= 0; --k) {
        acc = Enclosure::add(Enclosure::mul(acc, local), Enclosure::point(cell[static_cast<std::size_t>(k)]));
    }
    return acc;
}

std::optional<Enclosure> frame_hull(std::span<const FrameCell> frame, Enclosure phase) {
    pcm_core::require(!frame.empty(), "a frame needs at least one cell");
    const double a = phase.lower;
    const double b = phase.upper;
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return std::nullopt;
    }
    const double ca = std::floor(a);
    const double cb = std::floor(b);
    if (ca == cb) {
        return single_period_hull(frame, a, b, ca);
    }
    // A phase of [0.9, 1.2] splits into [0.9, 1] in period 0 and [1, 1.2] in period 1. The first
    // piece ends at local phase 1, so it also takes in the wrap value.
    if (cb - ca == 1.0 && cb >= a) {
        const std::optional<Enclosure> first = single_period_hull(frame, a, cb, ca);
        const std::optional<Enclosure> second = single_period_hull(frame, cb, b, cb);
        if (!first || !second) {
            return std::nullopt;
        }
        return Enclosure{hull_min(first->lower, second->lower), hull_max(first->upper, second->upper)};
    }
    return std::nullopt;
}

}  // namespace dsp_core
