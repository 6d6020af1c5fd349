// A Moment20 source's frames against the exact road.
#include "support/moment_road.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/wavetable/bank.hpp"

namespace synth_core::phase_reconstruction::testing {

namespace wt = wavetable;

// Checks recorded source frames against exact arithmetic. For each frame the trajectory is rebuilt
// from the history before it, the times where |frequency| crosses a crossfade edge are found, and
// the exact moments integrated between those times go through one running ExactRoad, whose value
// must lie within the frame's bounds. History and road both carry over between frames, so frames
// must be passed in played order, without gaps, from the start of the stream.
SourceHistoryState history_of(const MomentSourceState& m) {
    return {m.source.phase, m.source.history, m.source.primed};
}

DecimatorKernels road_kernels() {
    const auto phase_plan = make_reconstructed_phase_plan();
    return static_cast<const ReconstructedPhasePlan*>(phase_plan.data())->decimator;
}

wt::testing::BankRecipe recipe_of(const wt::WavetableBank& bank) {
    wt::testing::BankRecipe recipe;
    // Level 0 supplies the coefficients for all levels; the others add only their harmonic limit.
    // Fields such as lengths and gains keep their defaults.
    for (const wt::FrameSeries& series : bank.reconstruction().levels[0].series) {
        recipe.frames.emplace_back(series.coefficients.begin(), series.coefficients.end());
    }
    for (const wt::WavetableLevel& level : bank.levels()) {
        recipe.harmonics.push_back(level.harmonics);
    }
    return recipe;
}

namespace {

// The Lagrange interpolant of the trajectory's frequencies at tau.
double frequency_at(const CardinalPolynomial& p, double tau) {
    long double sum = 0.0L;
    for (std::size_t j = 0; j < 20; ++j) {
        long double basis = 1.0L;
        for (std::size_t m = 0; m < 20; ++m) {
            if (m != j) {
                // Node m sits at m - 9, so tau = 0 is sample 9 and tau = 1 is sample 10: the
                // interval lies between the two middle samples.
                basis *= (static_cast<long double>(tau) - (static_cast<long double>(m) - 9.0L)) /
                         (static_cast<long double>(j) - static_cast<long double>(m));
            }
        }
        sum += basis * static_cast<long double>(p.sample(j, 4));
    }
    return static_cast<double>(sum);
}

// Where |f| crosses a crossfade range's ends within the interval: the kinks
// of the mixture weights (bisected between the slot boundaries).
std::vector<double> mixture_kinks(const CardinalPolynomial& p, const wt::WavetableMixturePlan& plan) {
    std::vector<double> levels;
    // The last row adds no edges, and writing i + 1 keeps an empty plan from wrapping size() - 1.
    for (std::size_t i = 0; i + 1 < plan.rows().size(); ++i) {
        levels.push_back(plan.rows()[i].range_start);
        levels.push_back(plan.rows()[i].range_start + plan.rows()[i].range_width);
    }
    std::vector<double> kinks;
    for (const double level : levels) {
        const auto side = [&](double tau) { return std::fabs(frequency_at(p, tau)) - level; };
        for (int k = 0; k < 32; ++k) {
            double a = k / 32.0;
            double b = (k + 1) / 32.0;
            // Zero counts as non-negative, so a crossing exactly on a slot boundary is found in
            // one of the two slots, not both.
            if ((side(a) < 0.0) == (side(b) < 0.0)) {
                continue;
            }
            // a keeps the sign it started with, so the crossing stays bracketed while the width of
            // 1/32 is halved.
            for (int step = 0; step < 80; ++step) {
                const double mid = 0.5 * (a + b);
                ((side(a) < 0.0) == (side(mid) < 0.0) ? a : b) = mid;
            }
            kinks.push_back(0.5 * (a + b));
        }
    }
    // Grouped by level, not sorted by time; an edge shared by two rows gives its crossing twice.
    return kinks;
}

}  // namespace

double expect_exact_road(const std::vector<MomentFrame>& frames, SourceHistoryState before,
                         const wt::WavetableMixturePlan& plan, const DecimatorKernels& kernels,
                         const wt::testing::BankRecipe& recipe, float rate, std::size_t& kinked) {
    ExactRoad road(kernels);
    double largest = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        const MomentFrame& frame = frames[i];
        const SourceHistoryEntry& newest = frame.history.history.back();
        const SourceControls controls{newest.phase_modulation, static_cast<float>(newest.frequency),
                                      static_cast<float>(newest.amplitude), static_cast<float>(newest.morph)};
        // trajectory() advances the state it is given, so the copy can be compared with what the
        // source left.
        SourceHistoryState copy = before;
        const CardinalPolynomial trajectory = SourceHistory::trajectory(copy, controls, rate);
        EXPECT_EQ(std::memcmp(&copy.history, &frame.history.history, sizeof copy.history), 0);
        EXPECT_EQ(copy.phase, frame.history.phase);
        // Continuing from the recorded history keeps one frame's mismatch out of the next rebuild.
        before = frame.history;

        std::vector<double> kinks = mixture_kinks(trajectory, plan);
        // Adds to the caller's count, one per frame however many kinks it has, and must run before
        // kinks is moved from.
        kinked += kinks.empty() ? 0 : 1;
        ExactInterval interval(recipe, plan, trajectory, std::move(kinks));
        const mpq_class exact = road.push(interval.exact_moments());

        EXPECT_TRUE(std::isfinite(frame.output));
        EXPECT_TRUE(std::isfinite(frame.lower) && std::isfinite(frame.upper));
        // Finite doubles convert to rationals exactly, so the comparison itself adds no rounding.
        EXPECT_TRUE(mpq_class(frame.lower) <= exact && exact <= mpq_class(frame.upper))
            << "[" << frame.lower << ", " << frame.upper << "] misses " << exact.get_d();
        EXPECT_LE(frame.error, 5e-5);
        largest = std::max(largest, frame.error);
    }
    return largest;
}

}  // namespace synth_core::phase_reconstruction::testing
