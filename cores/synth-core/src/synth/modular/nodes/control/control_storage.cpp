// Correct rounding of scaled double-double values, the double-double
// smoother, the control setter and the refresh around modulation.
#include "control_storage.hpp"

#include <bit>
#include <cmath>

#include "pcm_core/precondition.hpp"
#include "synth/modular/nodes/state/node_storage.hpp"

namespace synth_core::modular {
namespace {

// Keeps a node's control values moving towards their targets and applies modulation on top.
// Setting a target stores it in the row of the storage's precision and marks that smoother in a
// two-level bit set; the refresh then advances the smoothers only while some bit is set. The
// double-double rows hold their state scaled by 2^512, so small values keep full precision until a
// single final rounding. Bases must be restored before the smoothers advance and modulation
// reapplied afterwards.
bool dd_representable(double value) {
    return std::isfinite(value) && std::abs(value) <= dd_smoother_limit;
}

bool any_active(const NodeControlStorage& controls) {
    return controls.active_low != 0 || controls.active_summary != 0;
}

// Smoothers 0 to 63 use active_low. Higher ones use a word plus a summary bit that says the word
// is not empty, so any_active needs to look at two integers only. Index 130 gives word 1, bit 2
// and summary bit 1. Setting a word without its summary bit would hide the smoother from that
// test.
void mark_active(NodeControlStorage& controls, std::size_t index) {
    if (index < 64) {
        controls.active_low |= std::uint64_t{1} << index;
        return;
    }
    const std::size_t word = index / 64 - 1;
    pcm_core::require(word < controls.active_words.size() && word < 64, "smoother index within the active set");
    controls.active_words[word] |= std::uint64_t{1} << (index % 64);
    controls.active_summary |= std::uint64_t{1} << word;
}

void copy_wide_into_values(NodeControlStorage& controls) {
    const std::size_t count = std::min(controls.wide_values.size(), controls.values.size());
    for (std::size_t i = 0; i < count; ++i) {
        controls.values[i] = static_cast<float>(controls.wide_values[i]);
    }
}

}  // namespace

double dd_round_scaled(double high, double low, TieRule tie) {
    // Above this bound the result is a normal number, so scaling by a power of two is exact.
    // Infinity and NaN also leave here.
    if (std::abs(high) > 0x1p-510 || !std::isfinite(high)) {
        return high * 0x1p-512;
    }
    // In units of the scaled grid 2^-562: |h| <= 2^52, both scalings exact.
    const double h = high * 0x1p562;
    const double l = low * 0x1p562;
    double r = std::nearbyint(h);
    // The low part joins the remainder before the tie test, so it can decide what looked like a
    // tie. With h = 2.5 and l = 0.25, r is 2, the rest is 0.75 and the result is 3. With l = 0 the
    // tie is exact, and Even keeps 2 while Up gives 3.
    const DoubleDouble rest = two_sum(h - r, l);
    const bool above = rest.hi > 0.5 || (rest.hi == 0.5 && rest.lo > 0.0);
    const bool below = rest.hi < -0.5 || (rest.hi == -0.5 && rest.lo < 0.0);
    const bool tie_up = rest.hi == 0.5 && rest.lo == 0.0;
    const bool tie_down = rest.hi == -0.5 && rest.lo == 0.0;
    const bool odd = std::fmod(r, 2.0) != 0.0;
    if (above || (tie_up && (tie == TieRule::Up || (tie == TieRule::Even && odd)))) {
        r += 1.0;
    } else if (below || (tie_down && (tie == TieRule::Down || (tie == TieRule::Even && odd)))) {
        r -= 1.0;
    }
    // A result of zero keeps the sign of the value that was rounded away, taken from the low part
    // only when the high part is itself zero.
    if (r == 0.0) {
        return std::copysign(0.0, high != 0.0 ? high : low);
    }
    return std::ldexp(r, -1074);
}

double double_double_current(const DoubleDoubleSmootherRow& row) {
    // The pair is normalised first so that the high part carries the rounded sum; the size test
    // and the rounding both depend on that.
    const DoubleDouble state = row.low != 0.0 ? two_sum(row.high, row.low) : DoubleDouble{row.high, 0.0};
    const double sum = state.lo == 0.0 ? state.hi : state.hi + state.lo;
    return std::abs(sum) > 0x1p-510 ? sum * 0x1p-512 : dd_round_scaled(state.hi, state.lo);
}

double double_double_smoother_step(DoubleDoubleSmootherRow& row) {
    // A coefficient of 1 means no smoothing. The target is returned as given, but the row stores
    // it only within the limit, because scaling a very large value by 2^512 would overflow.
    if (row.coefficient == 1.0) {
        if (dd_representable(row.target)) {
            row.high = row.target * dd_smoother_scale;
            row.low = 0.0;
        }
        return row.target;
    }
    const double previous_high = row.high;
    const double previous_low = row.low;
    DoubleDouble state{row.high, row.low};
    if (state.lo != 0.0) {
        state = two_sum(state.hi, state.lo);
    }
    // With state and target both at zero there is nothing to compute. Returning the target itself
    // keeps its sign.
    if (state.hi == 0.0 && state.lo == 0.0 && row.target == 0.0) {
        row.high = 0.0;
        row.low = 0.0;
        return row.target;
    }
    const double goal = row.target * dd_smoother_scale;
    // Moves the state by coefficient times the distance to the target. Ignoring the scale, a state
    // of 0 with target 1 and coefficient 0.25 gives 0.25 and then 0.4375.
    const DoubleDouble difference = add(DoubleDouble{goal, 0.0}, DoubleDouble{-state.hi, -state.lo});
    DoubleDouble step = two_product(difference.hi, row.coefficient);
    step = fast_two_sum(step.hi, step.lo + difference.lo * row.coefficient);
    const DoubleDouble next = add(state, step);
    row.high = next.hi;
    row.low = next.lo;
    const double sum = next.lo == 0.0 ? next.hi : next.hi + next.lo;
    const double value = std::abs(sum) > 0x1p-510 ? sum * 0x1p-512 : dd_round_scaled(next.hi, next.lo);
    const bool unchanged = std::bit_cast<std::uint64_t>(row.high) == std::bit_cast<std::uint64_t>(previous_high) &&
                           std::bit_cast<std::uint64_t>(row.low) == std::bit_cast<std::uint64_t>(previous_low);
    // Once a step leaves both parts bit for bit the same and the result already equals the target,
    // the row is snapped to the exact scaled target, which removes any residue too small to move
    // it further.
    if (unchanged && value == row.target && dd_representable(row.target)) {
        row.high = goal;
        row.low = 0.0;
    }
    return value;
}

bool set_control_target(NodeControlStorage& controls, std::size_t index, double value) {
    if (!std::isfinite(value)) {
        return false;
    }
    switch (controls.precision) {
        case SmootherPrecision::Binary32:
            controls.rows32.at(index).target = static_cast<float>(value);
            break;
        case SmootherPrecision::Binary64:
            controls.rows64.at(index).target = value;
            break;
        case SmootherPrecision::DoubleDouble:
            if (!dd_representable(value)) {
                return false;
            }
            controls.rows_dd.at(index).target = value;
            break;
    }
    // Marked only after the target is stored, so an ignored value or an index rejected by the
    // bounds check never wakes a smoother.
    mark_active(controls, index);
    return true;
}

bool refresh_node_controls(NodeControlStorage& controls, const ModulationPlan& plan,
                           std::span<const double> signals) {
    if (controls.overlay) {
        ModulationOverlay& overlay = *controls.overlay;
        if (!controls.has_wide_values) {
            // Restoring first lets the smoothers work on the plain base values. Otherwise the last
            // frame's modulation would be taken as part of the base and build up from frame to
            // frame.
            restore_modulation_bases(overlay, controls.values, plan);
            if (any_active(controls)) {
                advance_smoothers(controls);
            }
            modulate_from_wide_sources(overlay, controls.values, plan, signals);
            return true;
        }
        restore_wide_modulation_bases(overlay, controls.wide_values, plan);
        if (any_active(controls)) {
            advance_smoothers(controls);
        }
        project_wide_modulation(overlay, controls.wide_values, plan, signals);
        // The binary32 copy is made after the projection, so that readers of either array see
        // modulated values.
        copy_wide_into_values(controls);
        return true;
    }
    if (!any_active(controls)) {
        return false;
    }
    advance_smoothers(controls);
    if (controls.has_wide_values) {
        copy_wide_into_values(controls);
    }
    return true;
}

}  // namespace synth_core::modular
