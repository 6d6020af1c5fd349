// The wide segment engine and its double-double curve.
#include "synth/envelope/mseg/wide_engine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"
#include "synth/envelope/mseg/machine.hpp"
#include "synth/modular/nodes/control/control_storage.hpp"

namespace synth_core {
namespace {

using modular::DoubleDouble;

// Scaling by a power of two is exact and lifts tiny values so that the low parts of products stay
// clear of the subnormals. Targets are clamped to 1e6 in magnitude, about 2^20, so scaled ones
// remain far below overflow.
constexpr double mseg_scale = 0x1p512;
constexpr double small_curvature = 0x1p-8;

// The finite test comes first because std::clamp would pass a NaN through. Infinities also take
// the fallback, not the nearer limit.
double wide_clamped(double value, double fallback, double low, double high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

DoubleDouble dd_negate(DoubleDouble a) { return {-a.hi, -a.lo}; }

// The product a.lo * b.lo is left out, as it lies at about the rounding error of the pair. The
// final sum restores a high part that carries the rounded value.
DoubleDouble dd_times(DoubleDouble a, DoubleDouble b) {
    DoubleDouble p = modular::two_product(a.hi, b.hi);
    p.lo += a.hi * b.lo + a.lo * b.hi;
    return modular::fast_two_sum(p.hi, p.lo);
}

DoubleDouble dd_times(DoubleDouble a, double b) {
    DoubleDouble p = modular::two_product(a.hi, b);
    p.lo += a.lo * b;
    return modular::fast_two_sum(p.hi, p.lo);
}

// Long division with three quotient terms, each taken from the remainder the previous one left.
// The products are formed as pairs, since a rounded product would lose the very remainder being
// measured.
DoubleDouble dd_over(DoubleDouble a, double b) {
    const double q1 = a.hi / b;
    const DoubleDouble r = modular::add(a, dd_negate(modular::two_product(q1, b)));
    const double q2 = r.hi / b;
    const DoubleDouble r2 = modular::add(r, dd_negate(modular::two_product(q2, b)));
    const double q3 = r2.hi / b;
    return modular::add(modular::fast_two_sum(q1, q2), q3);
}

// Only b.hi is used to estimate each quotient. The remainders use the whole of b, so the later
// terms make up for b.lo.
DoubleDouble dd_over(DoubleDouble a, DoubleDouble b) {
    const double q1 = a.hi / b.hi;
    DoubleDouble r = modular::add(a, dd_negate(dd_times(b, q1)));
    const double q2 = r.hi / b.hi;
    r = modular::add(r, dd_negate(dd_times(b, q2)));
    const double q3 = r.hi / b.hi;
    return modular::add(modular::fast_two_sum(q1, q2), q3);
}

// The negated comparison also sends NaN to 0. The limit literal rounds to 2^64, and converting a
// double that large to the integer type is undefined, so it saturates first.
std::uint64_t wide_saturated(double samples) {
    if (!(samples > 0.0)) return 0;
    if (samples >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(samples);
}

}  // namespace

WideMsegSegment WideMsegSegment::clamped() const {
    return {wide_clamped(duration_ms, 100.0, 0.0, 60000.0), wide_clamped(target, 0.0, -1e6, 1e6),
            wide_clamped(curvature, 0.0, -8.0, 8.0)};
}

// Sets up progress p(x) = (e^(c x) - 1) / (e^c - 1) as a recurrence, p + p * growth + increment
// per sample. For n = 2 and c = 2, h is 1, growth about 1.71828 and increment about 0.26894, so p
// goes 0.26894, then 1. Length 0 is taken as 1, which keeps the divisions defined.
void solve_mseg_curve(MsegCurve& curve, std::uint64_t length, double s, double t, double c) {
    const std::uint64_t n = std::max<std::uint64_t>(length, 1);
    const double lp = static_cast<double>(n);
    const double h = c / lp;
    // Both brackets tend to 1 at zero, where the quotient itself would be 0 / 0.
    const double h_bracket = h == 0.0 ? 1.0 : std::expm1(h) / h;
    const double c_bracket = c == 0.0 ? 1.0 : std::expm1(c) / c;
    curve.growth = std::expm1(h);
    curve.increment = (1.0 / lp) * h_bracket / c_bracket;
    curve.progress = {};
    curve.count = 0;
    curve.length = n;
    curve.start = s;
    curve.target = t;
    curve.curvature = c;
    curve.series = {};
    // For small c the curve is the straight line minus (t - s) * c * x * (1 - x) * P(x), with P of
    // degree 11. Taking c out as a factor avoids subtracting nearly equal numbers. For c = 2^-8 at
    // x = 0.5 the correction is about c / 8 of the span.
    if (c != 0.0 && std::abs(c) <= small_curvature) {
        // term[m] = c^(m-2) / m! for m = 2 .. 14.
        std::array<DoubleDouble, 15> term{};
        term[2] = {0.5, 0.0};
        for (int m = 3; m <= 14; ++m) {
            term[m] = dd_over(dd_times(term[m - 1], c), static_cast<double>(m));
        }
        // S = 1 + sum over m = 2 .. 14 of c x term[m], from the highest term.
        DoubleDouble tail{};
        for (int m = 14; m >= 2; --m) tail = modular::add(tail, term[m]);
        const DoubleDouble sum = modular::add(dd_times(tail, c), 1.0);
        DoubleDouble suffix{};
        // Coefficient j is the sum of term[j + 2] through term[13], divided by S. Running
        // downwards reuses one suffix and adds the smallest terms first.
        for (int j = 11; j >= 0; --j) {
            if (j == 11) {
                suffix = term[13];
            } else {
                suffix = modular::add(suffix, term[j + 2]);
            }
            curve.series[static_cast<std::size_t>(j)] = dd_over(suffix, sum);
        }
    }
}

// Must be called once per sample, because count and, for larger curvatures, progress carry over.
// From the last sample on it returns the target itself, so rounding cannot leave a residue at the
// end of a segment.
double MsegCurve::step() {
    if (count < std::numeric_limits<std::uint64_t>::max()) ++count;
    if (count >= length) return target;
    if (std::bit_cast<std::uint64_t>(start) == std::bit_cast<std::uint64_t>(target)) return target;
    const double s = start * mseg_scale;
    const double t = target * mseg_scale;
    const double lp = static_cast<double>(length);
    const double k = static_cast<double>(count);
    const DoubleDouble difference = modular::two_sum(t, -s);
    DoubleDouble result{};
    modular::TieRule tie = modular::TieRule::Even;
    if (std::abs(curvature) <= small_curvature) {
        const DoubleDouble x = dd_over(DoubleDouble{k, 0.0}, lp);
        // y is formed from the remaining count instead of 1 - x, so it keeps its relative accuracy
        // near the end of the segment.
        const DoubleDouble y = dd_over(DoubleDouble{lp - k, 0.0}, lp);
        const DoubleDouble linear =
            dd_over(modular::add(modular::two_product(s, lp - k), modular::two_product(t, k)), lp);
        result = linear;
        if (curvature != 0.0) {
            DoubleDouble p = series[11];
            for (int j = 10; j >= 0; --j) {
                p = modular::add(dd_times(p, x), series[static_cast<std::size_t>(j)]);
            }
            const DoubleDouble correction = dd_times(dd_times(dd_times(dd_times(difference, curvature), x), y), p);
            result = modular::add(linear, dd_negate(correction));
            // A correction too small to change the pair still tells on which side of the line the
            // true value lies. Positive curvature on a rising segment, or negative on a falling
            // one, puts it below, so a tie goes down; the other cases go up.
            if (result.hi == linear.hi && result.lo == linear.lo) {
                tie = (curvature > 0.0) == (start < target) ? modular::TieRule::Down : modular::TieRule::Up;
            }
        }
    } else {
        progress = modular::add(progress, modular::add(dd_times(progress, growth), increment));
        // Accumulated rounding may carry progress past either end, and returning the endpoint
        // keeps the curve from overshooting.
        if (progress.hi > 1.0 || (progress.hi == 1.0 && progress.lo >= 0.0)) return target;
        if (progress.hi < 0.0 || (progress.hi == 0.0 && progress.lo <= 0.0)) return start;
        result = modular::add(DoubleDouble{s, 0.0}, dd_times(progress, difference));
    }
    return modular::dd_round_scaled(result.hi, result.lo, tie);
}

// Rows are clamped on the way in, and the controls are clamped against the row count. The engine
// stays Idle at the initial level until a start edge or a restart.
WideMsegEngine WideMsegEngine::create(std::uint8_t mode, std::vector<WideMsegSegment> rows, float sample_rate,
                                      const MsegControlsOf<double>& requested) {
    WideMsegEngine e;
    e.mode = mode;
    e.sample_rate = std::isfinite(sample_rate) ? std::clamp<double>(sample_rate, 8000.0, 1536000.0) : 48000.0;
    e.segments = std::move(rows);
    for (WideMsegSegment& row : e.segments) {
        row = row.clamped();
    }
    e.controls = requested.clamped(e.segments.size());
    e.value = e.controls.initial_level;
    return e;
}

// 100 ms at multiplier 1 and 48000 Hz gives 4800 samples. A duration of 0.001 ms gives 0.048,
// which rounds up to 1. Only a duration of exactly 0 yields length 0, which settle passes through
// without spending a sample.
std::uint64_t WideMsegEngine::segment_length(std::size_t k) const {
    const WideMsegSegment& row = segments[k];
    if (row.duration_ms == 0.0) return 0;
    return std::max<std::uint64_t>(
        wide_saturated(std::ceil(row.duration_ms * controls.time_multiplier * sample_rate / 1000.0)), 1);
}

void WideMsegEngine::enter_segment(std::size_t k) {
    length = segment_length(k);
    resolve(length);
}

// Starts from the current value and leaves the engine's length alone. After a change in
// mid-segment the curve therefore counts only the remaining samples, while length still covers the
// whole segment.
void WideMsegEngine::resolve(std::uint64_t samples) {
    solve_mseg_curve(curve, samples, value, segments[index].target, segments[index].curvature);
}

void WideMsegEngine::set_controls(const MsegControlsOf<double>& requested) {
    mseg_machine::set_controls(*this, requested);
}

// Returns false only for an index past the table; an unchanged row counts as success. Bit equality
// skips the clamping, and the second comparison catches rows that differ only before clamping, so
// neither case disturbs a running curve or a stall.
bool WideMsegEngine::set_segment(std::size_t k, const WideMsegSegment& row) {
    if (k >= segments.size()) return false;
    const WideMsegSegment& stored = segments[k];
    if (std::bit_cast<std::uint64_t>(row.duration_ms) == std::bit_cast<std::uint64_t>(stored.duration_ms) &&
        std::bit_cast<std::uint64_t>(row.target) == std::bit_cast<std::uint64_t>(stored.target) &&
        std::bit_cast<std::uint64_t>(row.curvature) == std::bit_cast<std::uint64_t>(stored.curvature)) {
        return true;
    }
    const WideMsegSegment next = row.clamped();
    if (next == stored) return true;
    const bool target_changed = next.target != stored.target;
    segments[k] = next;
    mseg_machine::row_changed(*this, k, target_changed);
    return true;
}

MsegReport WideMsegEngine::tick(const MsegFlags& flags) { return mseg_machine::tick(*this, flags); }

void WideMsegEngine::restart() { mseg_machine::restart(*this); }

// Both engines must have the same number of rows: the rows are copied into existing storage, so
// nothing allocates. The curve is copied with its count and progress, which lets the copy continue
// in mid-segment with the same samples.
void WideMsegEngine::copy_checkpoint(const WideMsegEngine& source) {
    pcm_core::require(source.segments.size() == segments.size(), "checkpoint segment tables of one length");
    std::copy(source.segments.begin(), source.segments.end(), segments.begin());
    sample_rate = source.sample_rate;
    value = source.value;
    elapsed = source.elapsed;
    length = source.length;
    curve = source.curve;
    controls = source.controls;
    state = source.state;
    index = source.index;
    mode = source.mode;
    previous_gate = source.previous_gate;
    previous_trigger = source.previous_trigger;
    previous_reset = source.previous_reset;
    released = source.released;
}

}  // namespace synth_core
