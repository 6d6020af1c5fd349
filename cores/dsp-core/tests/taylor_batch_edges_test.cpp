// The last step of a Taylor batch, case by case: a zero series takes the
// shared value whatever its raw block holds, a non-finite raw coefficient
// drops the lane, and every other coefficient is clamped into its bound.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>

#include "dsp_core/periodic/taylor.hpp"

namespace {

using dsp_core::Enclosure;
using dsp_core::PeriodicSeries;
using dsp_core::TaylorAccumulator;
using dsp_core::TaylorBatchContext;
using dsp_core::TaylorLane;

constexpr double edge_inf = std::numeric_limits<double>::infinity();
constexpr double edge_nan = std::numeric_limits<double>::quiet_NaN();

// Compares representations rather than values, so 0.0 and -0.0 count as different and a NaN
// matches an identical NaN. Using == on the ends would let a changed sign of zero pass.
bool edge_same_bits(Enclosure x, Enclosure y) {
    return std::bit_cast<std::uint64_t>(x.lower) == std::bit_cast<std::uint64_t>(y.lower) &&
           std::bit_cast<std::uint64_t>(x.upper) == std::bit_cast<std::uint64_t>(y.upper);
}

TEST(TaylorBatchEvaluation, EdgeCases) {
    struct Row {
        const char* name;
        bool zero_series;
        Enclosure raw;       // coefficient 5 of the raw block (the rest [0.125, 0.25])
        double bound;        // B_5 (the rest 1)
        bool present;
        Enclosure expected;  // coefficient 5 when present
    };
    const Enclosure shared{-0.5, 0.75};
    // Each end is clamped against both limits, not just its own. With B = 1.5, [2, 3] also has its
    // lower end pulled down, giving [1.5, 1.5]; clamping only the upper end would leave the
    // unordered pair [2, 1.5].
    const Row rows[] = {
        {"a zero series takes the shared value even with NaN raw input", true, {edge_nan, edge_nan}, 1.0, true, shared},
        {"[-inf, 1] drops the lane", false, {-edge_inf, 1.0}, 1.0, false, {}},
        {"[0, NaN] drops the lane", false, {0.0, edge_nan}, 1.0, false, {}},
        {"B_k = 0 clamps both ends to zero", false, {-0.25, 0.5}, 0.0, true, {0.0, 0.0}},
        {"wider than [-B, B] comes out as exactly [-B, B]", false, {-3.0, 2.0}, 1.5, true, {-1.5, 1.5}},
        {"inside [-B, B] is unchanged", false, {-0.375, 0.625}, 1.5, true, {-0.375, 0.625}},
        {"entirely above B comes out as [B, B]", false, {2.0, 3.0}, 1.5, true, {1.5, 1.5}},
        {"entirely below -B comes out as [-B, -B]", false, {-3.0, -2.0}, 1.5, true, {-1.5, -1.5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (std::size_t lanes = 1; lanes <= 4; ++lanes) {
            SCOPED_TRACE(lanes);
            std::array<PeriodicSeries, 4> series{};
            std::array<TaylorAccumulator, 4> raw{};
            // All four lanes get valid defaults even when the batch under test is shorter, because
            // the neighbour check further down passes the whole arrays to the four-lane entry.
            for (std::size_t j = 0; j < 4; ++j) {
                series[j].coefficient_bounds.fill(1.0);
                raw[j].fill(Enclosure{0.125, 0.25});
            }
            const std::size_t j = lanes - 1;  // the last lane of the batch
            series[j].constant = row.zero_series;
            series[j].coefficient_bounds[5] = row.bound;
            raw[j][5] = row.raw;
            // The spans are cut to the batch width, so each entry sees exactly as many series and
            // raw blocks as its suffix says.
            const TaylorBatchContext context{std::span<const PeriodicSeries>(series.data(), lanes), shared,
                                             std::span<const TaylorAccumulator>(raw.data(), lanes)};
            TaylorLane out;
            switch (lanes) {
                case 1: dsp_core::taylor_batch_evaluate_x1(out, context, j); break;
                case 2: dsp_core::taylor_batch_evaluate_x2(out, context, j); break;
                case 3: dsp_core::taylor_batch_evaluate_x3(out, context, j); break;
                default: dsp_core::taylor_batch_evaluate_x4(out, context, j); break;
            }
            ASSERT_EQ(out.some, row.present);
            // A dropped lane has no coefficients to compare, so the row goes straight on to the
            // next batch width.
            if (!row.present) {
                continue;
            }
            // With B = 0 the lower limit is -B = -0.0, which the bit comparison would tell from
            // the 0.0 in the table. This row therefore asks for an exact zero instead.
            if (row.bound == 0.0) {
                EXPECT_TRUE(out.coefficients[5].is_exact_zero());
            } else {
                EXPECT_TRUE(edge_same_bits(out.coefficients[5], row.expected));
            }
            const Enclosure other = row.zero_series ? shared : Enclosure{0.125, 0.25};
            // Coefficient 4 sits beside the special one and 24 is the last of the 25. Both must
            // keep the ordinary result, which shows that the row's raw value and bound act on
            // index 5 alone.
            EXPECT_TRUE(edge_same_bits(out.coefficients[4], other));
            EXPECT_TRUE(edge_same_bits(out.coefficients[24], other));
            if (lanes > 1) {
                // The neighbour lane is independent of this one.
                TaylorLane first;
                dsp_core::taylor_batch_evaluate_x4(first, TaylorBatchContext{series, shared, raw}, 0);
                EXPECT_TRUE(first.some);
                EXPECT_TRUE(edge_same_bits(first.coefficients[5], Enclosure{0.125, 0.25}));
            }
        }
    }
}

}  // namespace
