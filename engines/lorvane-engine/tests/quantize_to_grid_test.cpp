#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/clock/tempo_clock.hpp"
#include "lorvane_engine/domain/notation/quantize_to_grid.hpp"

namespace lorvane_engine {
namespace {

TEST(QuantizeToGrid, RoundsInsideTheMeasureAndCapsAtItsEnd) {
    // Bars of 1000 ticks from tick 100 (the grid restarts at each barline),
    // a step of 240: grid points 100, 340, ..., 1060, then 1100, 1340, ...
    const std::vector<Measure> bars = {{100, 1100, 0, 4, 4, false}, {1100, 2100, 0, 4, 4, false}};
    struct Row {
        std::uint64_t tick, expected;
    };
    const std::vector<Row> rows = {
        {0, 100},  // before the first bar: counts as its start
        {100, 100},   {219, 100},   {220, 340},  // 120 is half a step: rounds up
        {1099, 1060}, {1100, 1100}, {1219, 1100}, {1220, 1340}, {2099, 2060},
        {2100, 2100}, {2219, 2100}, {2220, 2340},  // past the last bar: from its end
        {9999, 10020},                             // and uncapped
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tick);
        EXPECT_EQ(quantize_to_grid(bars, row.tick, 240), row.expected);
    }
    // A bar of 1100 ticks: from 1080 on the nearest grid point is 1200,
    // beyond the barline, and is held at the bar's end.
    const std::vector<Measure> long_bar = {{0, 1100, 0, 4, 4, false}};
    EXPECT_EQ(quantize_to_grid(long_bar, 1079, 240), 960u);
    EXPECT_EQ(quantize_to_grid(long_bar, 1080, 240), 1100u);
    EXPECT_EQ(quantize_to_grid(long_bar, 1099, 240), 1100u);
}

TEST(QuantizeToGrid, WorksWithoutMeasuresAndOnRealLayouts) {
    EXPECT_EQ(quantize_to_grid({}, 0, 240), 0u);
    EXPECT_EQ(quantize_to_grid({}, 119, 240), 0u);
    EXPECT_EQ(quantize_to_grid({}, 120, 240), 240u);
    EXPECT_EQ(quantize_to_grid({}, 7, 1), 7u);
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(quantize_to_grid({}, top, 1000), top);  // held at the largest tick

    const TempoClock clock = TempoClock::single_tempo(4, 4, 120.0f);
    const std::vector<Measure> bars = clock.measures(0, 7680);
    EXPECT_EQ(quantize_to_grid(bars, 3839, 240), 3840u);
    EXPECT_EQ(quantize_to_grid(bars, 3960, 160), 3840u + 160);
}

TEST(QuantizeToGridDeathTest, ZeroStepIsAProgrammingError) {
    EXPECT_DEATH((void)quantize_to_grid({}, 10, 0), "grid step is at least one tick");
}

}  // namespace
}  // namespace lorvane_engine
