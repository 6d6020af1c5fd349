// Validated control steps over the channel products.
#include "synth/phase_reconstruction/integration/controls/validated/steps.hpp"

#include <cmath>

#include "pcm_core/precondition.hpp"

namespace synth_core::phase_reconstruction {

namespace {

// Divides both the slot position and the step, so times and step widths share one unit.
// slot_position_valid tests against its own literal 32, and the two must stay equal.
constexpr double slots_per_interval = 32.0;

// NaN and infinity fail the first test; a zero or negative step fails the second.
bool step_valid(double d) { return std::isfinite(d) && d > 0.0; }

// Turns a step in slots into a fraction of the interval: d = 1 gives an enclosure of 1/32 =
// 0.03125.
Enclosure step_width(double d) {
    return Enclosure::div(Enclosure::point(d), Enclosure::point(slots_per_interval));
}

bool finite_enclosure(Enclosure x) { return std::isfinite(x.lower) && std::isfinite(x.upper); }

template <std::size_t N>
bool all_finite(const std::array<ChannelTable, N>& tables) {
    for (const ChannelTable& table : tables) {
        for (const Enclosure& x : table) {
            if (!finite_enclosure(x)) {
                return false;
            }
        }
    }
    return true;
}

// The order-0 value widened by 0! = 1, as every value step reads it.
Enclosure widened_value(const ChannelProducts& channel, Enclosure t) {
    const Enclosure v = channel.evaluate_derivative(0, t);
    // An exact zero skips the multiplication and stays exactly zero, with no width added around
    // it.
    return v.is_exact_zero() ? Enclosure{0.0, 0.0} : Enclosure::mul(v, Enclosure{1.0, 1.0});
}

}  // namespace

ControlViews IntervalControlCaches::bind(const MixtureControls& controls, const ChannelValueCells* values) {
    ControlViews views;
    for (std::size_t c = 0; c < control_channel_count; ++c) {
        FullProductCache& cache = caches[c];
        // Must come before the seeding, because the checks below stop the program on a cell that
        // is still set from an earlier bind.
        cache.clear();
        const ControlChannel& channel = controls.channels[c];
        views.channels[c] = ChannelProducts::over(channel.coefficients, cache, channel.degree);
        // Row n of the triangular cache starts at n(n+1)/2, and its second cell is the order-1
        // one: n = 3 gives cell 7. The loop starts at 1 because for n = 0 the formula gives cell
        // 1, which is row 1's order-0 cell.
        for (std::uint64_t n = 1; n <= channel.degree; ++n) {
            ProductCell& cell = cache.cells[1 + n * (n + 1) / 2];
            pcm_core::require(!cell.has_value(), "a channel product cell is set once");
            cell = channel.slopes[n - 1];
        }
    }
    // Order-0 cells open their rows, so n = 3 goes to cell 6 and cannot meet the order-1 cells
    // seeded above. Unset values are skipped and leave their cells empty.
    if (values != nullptr) {
        for (std::size_t n = 0; n < channel_coefficient_count; ++n) {
            if ((*values)[n]) {
                ProductCell& cell = caches[1].cells[n * (n + 1) / 2];
                pcm_core::require(!cell.has_value(), "a channel product cell is set once");
                cell = (*values)[n];
            }
        }
    }
    views.value_bounds = controls.value_bounds;
    return views;
}

bool slot_position_valid(std::uint64_t slot, double b, double c) {
    if (slot >= 32 || !std::isfinite(b)) {
        return false;
    }
    // Written in the negated form so that a NaN in c is refused too; b == c passes as a single
    // point.
    if (!(c >= b)) {
        return false;
    }
    if (c > 1.0 || b < 0.0) {
        return false;
    }
    return std::isfinite(c);
}

// Slot 16 with [0, 1] gives [16, 17] / 32 = [0.5, 0.53125], then about [0, 0.03125]. The clamp
// comes before the subtraction because outward rounding can push the first or last slot past 0 or
// 1. The position is not checked here, so callers test it first.
Enclosure slot_time(std::uint64_t slot, double b, double c) {
    const Enclosure start = Enclosure::add(Enclosure::point(static_cast<double>(slot)), Enclosure{b, c});
    const Enclosure scaled = Enclosure::div(start, Enclosure::point(slots_per_interval));
    return Enclosure::sub(Enclosure::clamp_into(scaled, 0.0, 1.0), Enclosure::point(0.5));
}

std::optional<Enclosure> slot_value_ch1(const ControlViews& views, std::uint64_t slot, double b, double c) {
    if (!slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const Enclosure v = widened_value(views.channels[1], slot_time(slot, b, c));
    return finite_enclosure(v) ? std::optional<Enclosure>(v) : std::nullopt;
}

std::optional<std::array<Enclosure, 2>> slot_values_ch23(const ControlViews& views, std::uint64_t slot, double b,
                                                         double c) {
    if (!slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const Enclosure t = slot_time(slot, b, c);
    std::array<Enclosure, 2> out{};
    for (std::size_t i = 0; i < 2; ++i) {
        const ChannelProducts& channel = views.channels[2 + i];
        // A channel of degree 0 is constant, so its one control is returned unwidened and t plays
        // no part.
        out[i] = channel.degree == 0 ? (*channel.controls)[0] : widened_value(channel, t);
        // One non-finite channel withholds both values.
        if (!finite_enclosure(out[i])) {
            return std::nullopt;
        }
    }
    return out;
}

// Scales the order-k derivative result at t by w to the power k. With d = 1 the powers run about
// 1, 1/32, 1/1024.
std::optional<ChannelPair> slot_expansions_ch01_scalar(const ControlViews& views, std::uint64_t slot, double b,
                                                       double c, double d) {
    if (!step_valid(d) || !slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const Enclosure t = slot_time(slot, b, c);
    const Enclosure w = step_width(d);
    ChannelPair out{};
    Enclosure power{1.0, 1.0};
    for (std::uint64_t k = 0; k < channel_coefficient_count; ++k) {
        out[0][k] = Enclosure::mul_exact_zero(views.channels[0].evaluate_derivative(k, t), power);
        out[1][k] = Enclosure::mul_exact_zero(views.channels[1].evaluate_derivative(k, t), power);
        // Updated after use, so order 0 is scaled by exactly 1 and the power left after the last
        // order is never read.
        power = Enclosure::mul_exact_zero(power, w);
    }
    return all_finite(out) ? std::optional<ChannelPair>(out) : std::nullopt;
}

// The packed route evaluates each channel's whole derivative table at once and scales it
// afterwards, where the scalar route goes order by order. Both apply the same checks and the same
// final finiteness test.
std::optional<ChannelPair> slot_expansions_ch01(const ControlViews& views, std::uint64_t slot, bool packed_kernels,
                                                double b, double c, double d) {
    if (!packed_kernels) {
        return slot_expansions_ch01_scalar(views, slot, b, c, d);
    }
    if (!step_valid(d) || !slot_position_valid(slot, b, c)) {
        return std::nullopt;
    }
    const Enclosure t = slot_time(slot, b, c);
    const ChannelTable powers = step_powers(step_width(d));
    ChannelPair out = {views.channels[0].derivative_table(true, t), views.channels[1].derivative_table(true, t)};
    for (ChannelTable& table : out) {
        for (std::size_t k = 0; k < channel_coefficient_count; ++k) {
            table[k] = Enclosure::mul_exact_zero(table[k], powers[k]);
        }
    }
    return all_finite(out) ? std::optional<ChannelPair>(out) : std::nullopt;
}

std::optional<ChannelQuad> slot_expansions(const ControlViews& views, std::uint64_t slot, bool packed_kernels,
                                           double b, double c, double d) {
    // A result here also proves that the position and the step passed their checks, so slot_time
    // and step_width below need no second test.
    const auto first = packed_kernels ? slot_expansions_ch01(views, slot, true, b, c, d)
                                      : slot_expansions_ch01_scalar(views, slot, b, c, d);
    if (!first) {
        return std::nullopt;
    }
    const Enclosure t = slot_time(slot, b, c);
    const Enclosure w = step_width(d);
    ChannelQuad out{};
    out[0] = (*first)[0];
    out[1] = (*first)[1];
    // Channels 2 and 3 take the step width into their own expansion call, so no powers are
    // multiplied in here.
    for (std::size_t i = 2; i < 4; ++i) {
        out[i] = packed_kernels ? views.channels[i].taylor_expansion(true, t, w)
                                : views.channels[i].taylor_expansion_scalar(t, w);
    }
    return all_finite(out) ? std::optional<ChannelQuad>(out) : std::nullopt;
}

}  // namespace synth_core::phase_reconstruction
