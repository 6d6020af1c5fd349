/*
 * Exercises TempoClock through its public calls. A clock is made either by single_tempo, which
 * turns unusable input into defaults, or by create and from_clock_data, which return an error
 * instead. Lists expected to be valid go through one helper that fails the test with the error's
 * text when they are refused. The cases then convert between ticks and seconds, rebuild a clock
 * from its exported data and compare whole measure layouts with spans worked out by hand.
 * Positions are in ticks, 960 to a quarter note unless a case passes another resolution.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lorvane_engine/domain/clock/tempo_clock.hpp"

namespace lorvane_engine {
namespace {

TempoClock make_clock(std::uint16_t ppq, std::vector<Tempo> tempos, std::vector<Meter> meters) {
    auto clock = TempoClock::create(ppq, tempos, meters);
    EXPECT_TRUE(clock) << (clock ? "" : clock.error().display());
    return *clock;
}

TEST(TempoClock, SingleTempoClampsAndFallsBack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        const char* name;
        std::uint8_t beats, unit;
        float bpm;
        std::uint32_t micros;
        std::uint8_t expect_beats, expect_unit;
    };
    // The stored tempo is 60000000 / BPM microseconds per quarter, taken after clamping: 10 BPM
    // becomes 24 and gives 2500000. A non-finite BPM keeps the given meter, but a bad meter
    // discards a good tempo too: 0/4 at 60 BPM gives 500000, not 1000000.
    const std::vector<Row> rows = {
        {"4/4 at 120", 4, 4, 120.0f, 500000, 4, 4},
        {"10 BPM clamps to 24", 4, 4, 10.0f, 2500000, 4, 4},
        {"1000 BPM clamps to 300", 4, 4, 1000.0f, 200000, 4, 4},
        {"infinity counts as 120", 3, 4, inf, 500000, 3, 4},
        {"minus infinity counts as 120", 3, 4, -inf, 500000, 3, 4},
        {"NaN counts as 120", 3, 4, nan, 500000, 3, 4},
        // 60000000 / 90 = 666666.67 rounds to 666667.
        {"7/8 at 90", 7, 8, 90.0f, 666667, 7, 8},
        {"unit 3 drops tempo and meter", 3, 3, 90.0f, 500000, 4, 4},
        {"0 beats drops tempo and meter", 0, 4, 60.0f, 500000, 4, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TempoClock clock = TempoClock::single_tempo(row.beats, row.unit, row.bpm);
        const ClockData data = clock.to_clock_data();
        EXPECT_EQ(data.ppq, 960);
        EXPECT_EQ(data.tempos, (std::vector<Tempo>{{0, row.micros}}));
        EXPECT_EQ(data.meters, (std::vector<Meter>{{0, row.expect_beats, row.expect_unit}}));
    }
}

TEST(TempoClock, ConvertsTicksAndSeconds) {
    const TempoClock clock = TempoClock::single_tempo(4, 4, 120.0f);
    // One quarter is 960 ticks and lasts 0.5 s, so 16 s is 32 quarters, or 30720 ticks. These
    // values are exact in binary, which allows the strict comparison.
    EXPECT_EQ(clock.tick_to_seconds(960), 0.5);
    EXPECT_EQ(clock.seconds_to_tick(16.0), 30720u);
    // Times that cannot be placed map to tick 0. That includes 1e300, which is finite but far
    // beyond 64 bits: it does not saturate at the largest tick.
    for (double refused : {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                           -0.0, 1e300}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(clock.seconds_to_tick(refused), 0u);
    }
    for (std::uint64_t tick : {0ull, 1ull, 3840ull, 1ull << 40}) {
        SCOPED_TRACE(tick);
        EXPECT_EQ(clock.bpm_at(tick), 120.0f);
    }
    // A tempo point takes effect on its own tick: 959 still reads 120 BPM and 960 reads 240. Tick
    // 1920 is one quarter at each tempo, 0.5 + 0.25 = 0.75 s.
    const TempoClock two = make_clock(960, {{0, 500000}, {960, 250000}}, {});
    EXPECT_EQ(two.bpm_at(959), 120.0f);
    EXPECT_EQ(two.bpm_at(960), 240.0f);
    EXPECT_EQ(two.tick_to_seconds(1920), 0.75);
}

TEST(TempoClock, CreateReportsTheMapMessageWithItsPrefix) {
    // Create does not sort its input: points given as 960 then 0 are refused.
    const auto clock = TempoClock::create(960, std::vector<Tempo>{{960, 500000}, {0, 500000}}, {});
    ASSERT_FALSE(clock);
    EXPECT_EQ(clock.error().display(), "midi parse failed: MIDI tempo points need ordered ticks and a representable tempo");
    const auto from_data = TempoClock::from_clock_data(ClockData{0, {}, {}});
    ASSERT_FALSE(from_data);
    EXPECT_EQ(from_data.error().display(), "midi parse failed: MIDI ticks per quarter must be in 1..=32767");
}

TEST(TempoClock, ClockDataRoundTrips) {
    // Two points on the same tick are accepted and the later one in the list wins, leaving a
    // single point.
    const TempoClock replaced = make_clock(960, {{0, 500000}, {0, 400000}}, {});
    EXPECT_EQ(replaced.to_clock_data().tempos, (std::vector<Tempo>{{0, 400000}}));

    // Neither list starts at tick 0, so the clock fills in 500000 microseconds and 4/4 there. The
    // exported data holds these added points, and rebuilding from it must give an equal clock.
    const TempoClock opened = make_clock(480, {{960, 300000}}, {{1920, 3, 4}});
    const ClockData data = opened.to_clock_data();
    EXPECT_EQ(data.ppq, 480);
    EXPECT_EQ(data.tempos, (std::vector<Tempo>{{0, 500000}, {960, 300000}}));
    EXPECT_EQ(data.meters, (std::vector<Meter>{{0, 4, 4}, {1920, 3, 4}}));
    const auto rebuilt = TempoClock::from_clock_data(data);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, opened);
    // Equality is exact: one microsecond of tempo, or the resolution alone, makes two clocks
    // differ.
    EXPECT_NE(*rebuilt, make_clock(480, {{960, 300001}}, {{1920, 3, 4}}));
    EXPECT_NE(*rebuilt, make_clock(960, {{960, 300000}}, {{1920, 3, 4}}));
}

// An expected measure in a shorter order than Measure itself: meter_tick comes last here and third
// there, so expect_layout has to rearrange the fields.
struct MeterSpan {
    std::uint64_t start, end;
    std::uint8_t beats, unit;
    bool cut_short;
    // Tick at which the governing meter starts, which can lie before the measure.
    std::uint64_t meter_tick;
};

void expect_layout(const std::vector<Measure>& layout, const std::vector<MeterSpan>& expected) {
    // The fatal check leaves this helper on a size mismatch, before the loop could index past the
    // end of the layout.
    ASSERT_EQ(layout.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const MeterSpan& e = expected[i];
        EXPECT_EQ(layout[i], (Measure{e.start, e.end, e.meter_tick, e.beats, e.unit, e.cut_short}));
    }
}

TEST(TempoClock, MeasuresAreLaidFromTheFirstTick) {
    const TempoClock clock = TempoClock::single_tempo(4, 4, 120.0f);
    {
        SCOPED_TRACE("0 to 7680");
        expect_layout(clock.measures(0, 7680), {{0, 3840, 4, 4, false, 0}, {3840, 7680, 4, 4, false, 0}});
    }
    {
        SCOPED_TRACE("100 to 7680");
        // Bars are counted from the requested first tick, not from tick 0, and the last one is not
        // trimmed to the requested end: 100 + 2 * 3840 = 7780.
        expect_layout(clock.measures(100, 7680), {{100, 3940, 4, 4, false, 0}, {3940, 7780, 4, 4, false, 0}});
    }
    {
        SCOPED_TRACE("7680 to 7680 still gives one measure");
        expect_layout(clock.measures(7680, 7680), {{7680, 11520, 4, 4, false, 0}});
    }
    {
        SCOPED_TRACE("first tick past the end gives one measure");
        expect_layout(clock.measures(9000, 100), {{9000, 12840, 4, 4, false, 0}});
    }
}

TEST(TempoClock, MeterChangesCutOrKeepMeasures) {
    {
        SCOPED_TRACE("3/4 at 4800 cuts the second bar short");
        const TempoClock clock = make_clock(960, {}, {{4800, 3, 4}});
        // The second bar would run to 7680 but stops at the change and is flagged as cut. Counting
        // restarts at 4800 with bars of 3 * 960 = 2880 ticks.
        expect_layout(clock.measures(0, 9600), {
                                                   {0, 3840, 4, 4, false, 0},
                                                   {3840, 4800, 4, 4, true, 0},
                                                   {4800, 7680, 3, 4, false, 4800},
                                                   {7680, 10560, 3, 4, false, 4800},
                                               });
    }
    {
        SCOPED_TRACE("a change on the barline keeps the bar whole");
        const TempoClock clock = make_clock(960, {}, {{3840, 3, 4}});
        expect_layout(clock.measures(0, 6720), {{0, 3840, 4, 4, false, 0}, {3840, 6720, 3, 4, false, 3840}});
    }
    {
        SCOPED_TRACE("starting inside a later meter uses it");
        const TempoClock clock = make_clock(960, {}, {{3840, 3, 4}});
        expect_layout(clock.measures(4000, 6000), {{4000, 6880, 3, 4, false, 3840}});
    }
    {
        // 3/8 at 3 ticks per quarter: a bar is 4.5 ticks. Ends computed from
        // the run's start give 4, 9, 13, 18 rather than drifting by 4s.
        SCOPED_TRACE("fractional bar lengths do not drift");
        const TempoClock clock = make_clock(3, {}, {{0, 3, 8}});
        // Each end is the whole part of k * 4.5, so the third, 13.5, becomes 13.
        expect_layout(clock.measures(0, 18), {
                                                 {0, 4, 3, 8, false, 0},
                                                 {4, 9, 3, 8, false, 0},
                                                 {9, 13, 3, 8, false, 0},
                                                 {13, 18, 3, 8, false, 0},
                                             });
    }
    {
        // 1/128 at 1 tick per quarter is 1/32 of a tick: every bar is held
        // at one tick.
        SCOPED_TRACE("bars shorter than a tick last one tick");
        const TempoClock clock = make_clock(1, {}, {{0, 1, 128}});
        const std::vector<Measure> layout = clock.measures(0, 3);
        ASSERT_EQ(layout.size(), 3u);
        EXPECT_EQ(layout[2].start, 2u);
        EXPECT_EQ(layout[2].end, 3u);
    }
}

TEST(TempoClock, LayoutStopsAtTheMeasureLimit) {
    const TempoClock clock = TempoClock::single_tempo(4, 4, 120.0f);
    // The range would need far more than 4096 bars, so the layout ends early, at tick 15728640,
    // without reporting an error.
    const std::vector<Measure> layout = clock.measures(0, 1ull << 62);
    ASSERT_EQ(layout.size(), TempoClock::max_measures);
    EXPECT_EQ(layout.back().end, 4096ull * 3840);
    // Only 10 ticks remain below the 64-bit maximum, while a bar needs 3840. The end must stop at
    // the maximum; plain addition would wrap round to 3829, before the start.
    const std::vector<Measure> tail = clock.measures(std::numeric_limits<std::uint64_t>::max() - 10,
                                                     std::numeric_limits<std::uint64_t>::max());
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].end, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace lorvane_engine
