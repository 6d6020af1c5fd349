// The reader route's slot reads and table sweeps.
#include "synth/phase_reconstruction/integration/affine/reader/cells.hpp"

#include <bit>
#include <cmath>

#include "dsp_core/saturating_cast.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// Three steps lead from a slot number to a coordinate inside one table cell: the carrier gives the
// slot's start phase and step, these are scaled to table positions and a run of cells, and a slot
// time is then mapped into one of those cells. The first step rounds start and step to plain
// doubles and puts what that loses into the radius, so the later steps treat both as exact points.
// Each step returns none when a value is not finite or out of range.
bool sweep_finite(Enclosure x) { return std::isfinite(x.lower) && std::isfinite(x.upper); }

std::int64_t sweep_floor(double v) { return dsp_core::detail::saturating_cast<std::int64_t>(std::floor(v)); }

}  // namespace

std::optional<AffineSlotRead> reader_cell_bounds(const AffineCarrier& carrier, std::uint64_t slot) {
    const double x = carrier.increment;
    const Enclosure shift = Enclosure::scale_by(Enclosure::point(x), static_cast<double>(slot) * 0.03125);
    const Enclosure s = Enclosure::add_exact_zero(carrier.phase, shift);
    const Enclosure sigma = Enclosure::div_exact_zero(Enclosure::point(x), Enclosure{32.0, 32.0});
    if (!sweep_finite(s) || !sweep_finite(sigma)) {
        return std::nullopt;
    }
    // Each end is halved before the sum, so two large finite ends cannot overflow.
    const double m = 0.5 * s.lower + 0.5 * s.upper;
    const double k = std::floor(m);
    // Whole turns are dropped: a midpoint of -0.25 gives k = -1 and f = 0.75. A tiny negative
    // midpoint can round f up to 1.0, which is why the check below accepts 1.0.
    const double f = m - k;
    const double step = x * 0.03125;
    if (!std::isfinite(f) || !(f >= 0.0) || !(f <= 1.0) || !std::isfinite(step)) {
        return std::nullopt;
    }
    const Enclosure u = Enclosure::sub_exact_zero(Enclosure::sub_exact_zero(s, Enclosure::point(k)),
                                                  Enclosure::point(f));
    const Enclosure v = Enclosure::sub_exact_zero(sigma, Enclosure::point(step));
    const double radius = Enclosure::add_exact_zero(Enclosure::magnitude(u), Enclosure::magnitude(v)).upper;
    if (!std::isfinite(radius) || !(radius >= 0.0)) {
        return std::nullopt;
    }
    return AffineSlotRead{f, step, radius};
}

std::optional<TableGeometry> check_table_geometry(const AffineSlotRead& read, std::uint64_t n) {
    if (!std::has_single_bit(n) || n < 8 || n > 65536) {
        return std::nullopt;
    }
    const auto size = static_cast<double>(n);
    const double p = size * read.start;
    const double d = size * read.step;
    if (!std::isfinite(p) || !std::isfinite(d) || !(p >= 0.0) || !(p <= size) || !(std::fabs(d) <= 128.0)) {
        return std::nullopt;
    }
    // A still read covers one cell, so no later step has to divide by the zero delta.
    if (d == 0.0) {
        return TableGeometry{p, d, sweep_floor(p), 1, 1};
    }
    const Enclosure e = Enclosure::add_exact_zero(Enclosure::point(p), Enclosure::point(d));
    if (!sweep_finite(e) || !(e.lower >= -129.0) || !(e.upper <= (size + 128.0) + 1.0)) {
        return std::nullopt;
    }
    // Going down from a whole position, the first cell read is the one below it. From 5.0 by -1.5
    // the sweep ends at 3.5, so it starts in cell 4, ends in cell 3 and counts two cells.
    std::int64_t first = sweep_floor(p);
    if (d < 0.0 && std::floor(p) == p) {
        first -= 1;
    }
    const std::int64_t direction = d > 0.0 ? 1 : -1;
    const std::int64_t last = d > 0.0 ? sweep_floor(e.upper) : sweep_floor(e.lower);
    std::int64_t span = 0;
    if (__builtin_sub_overflow(last, first, &span) || __builtin_mul_overflow(span, direction, &span)) {
        return std::nullopt;
    }
    // A negative span has to be stopped here, as the cast below would turn it into a huge count.
    if (span < 0 || span >= static_cast<std::int64_t>(reader_sweep_cell_limit)) {
        return std::nullopt;
    }
    return TableGeometry{p, d, first, direction, static_cast<std::uint64_t>(span) + 1};
}

std::optional<Enclosure> reader_moment_bounds(const TableGeometry& geometry, std::int64_t cell, Enclosure t) {
    Enclosure y = Enclosure::add_exact_zero(Enclosure::point(geometry.position),
                                            Enclosure::mul_exact_zero(Enclosure::point(geometry.delta), t));
    y = Enclosure::sub_exact_zero(y, Enclosure::point(static_cast<double>(cell)));
    if (!sweep_finite(y)) {
        return std::nullopt;
    }
    // Widening can push the ends slightly past the cell's edges, and the clamp brings them back.
    return Enclosure::clamp_into(y, 0.0, 1.0);
}

}  // namespace synth_core::phase_reconstruction
