/*
 * Checks how a list of tempo and meter points becomes a map between MIDI ticks and seconds, and
 * how bad input is refused. Each test makes its own map and shares no changing state with the
 * others. Accepted input goes through a small helper that unwraps the result, while refused input
 * calls the builder directly and compares the whole error text. Times are compared for exact
 * equality, so the inputs are chosen to give values a double holds exactly, or the expected value
 * is computed with the same single rounding.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "midi_core/tempo_map.hpp"

namespace midi_core {
namespace {

const std::string tempo_text = "midi parse failed: MIDI tempo points need ordered ticks and a representable tempo";

// For input that must be accepted only: a refusal is recorded with its error text, and the caller
// gets a map, not a result to check.
TempoMap build(std::uint16_t ppq, std::vector<Tempo> tempos, std::vector<Meter> meters = {}) {
    auto map = build_tempo_map(ppq, tempos, meters);
    EXPECT_TRUE(map) << (map ? "" : map.error().display());
    return *map;
}

TEST(TempoMap, EmptyListsGiveTheDefaults) {
    const TempoMap map = build(960, {});
    ASSERT_EQ(map.tempo_points().size(), 1u);
    // 500000 microseconds per quarter note is 120 beats per minute, the MIDI default; the last
    // field is the running time at the segment's start.
    EXPECT_EQ(map.tempo_points()[0], (TempoSegment{0, 500000, 0}));
    ASSERT_EQ(map.meter_points().size(), 1u);
    EXPECT_EQ(map.meter_points()[0], (MeterSegment{0, 4, 4}));
    EXPECT_EQ(map.ppq(), 960);
}

TEST(TempoMap, PointsReplaceOrOpenSegmentsWithRunningTime) {
    // (0, 400000) replaces the default; of the two points on 960 the later
    // counts; (1920, 250000) repeats the tempo in force and still opens a
    // segment. Running time at 1920: 960 * 400000 + 960 * 250000.
    const TempoMap map = build(960, {{0, 400000}, {960, 600000}, {960, 250000}, {1920, 250000}});
    // Running time is kept as ticks times microseconds per quarter, not yet divided by the ppq, so
    // it stays an integer: 384000000 at tick 960 and 624000000 at tick 1920, which are 0.4 s and
    // 0.65 s.
    const std::vector<TempoSegment> expected = {
        {0, 400000, 0},
        {960, 250000, 960ull * 400000},
        {1920, 250000, 960ull * 400000 + 960ull * 250000},
    };
    // Must stop the test on a mismatch, since the loop indexes the map by the expected size.
    ASSERT_EQ(map.tempo_points().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(map.tempo_points()[i], expected[i]);
    }
}

// Rows with two faults pin the order of the checks: ppq 0 with a zero tempo must report the ppq,
// and a zero tempo with a zero meter must report the tempo.
TEST(TempoMap, ChecksPpqThenTicksThenTempos) {
    struct Row {
        const char* name;
        std::uint16_t ppq;
        std::vector<Tempo> tempos;
        std::vector<Meter> meters;
        std::string text;
    };
    const std::string ppq_text = "midi parse failed: MIDI ticks per quarter must be in 1..=32767";
    const std::string meter_text = "midi parse failed: MIDI meters need ordered ticks and a representable signature";
    const std::vector<Row> rows = {
        {"ppq 0", 0, {}, {}, ppq_text},
        {"ppq 32768", 32768, {}, {}, ppq_text},
        {"ppq 65535", 65535, {}, {}, ppq_text},
        {"ppq before tempos", 0, {{0, 0}}, {}, ppq_text},
        {"ticks 0, 960, 480", 960, {{0, 500000}, {960, 500000}, {480, 500000}}, {}, tempo_text},
        {"micros 0", 960, {{0, 0}}, {}, tempo_text},
        {"micros 16777216", 960, {{0, 16777216}}, {}, tempo_text},
        {"tempos before meters", 960, {{0, 0}}, {{0, 0, 4}}, tempo_text},
        {"bad meter", 960, {}, {{0, 4, 6}}, meter_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto map = build_tempo_map(row.ppq, row.tempos, row.meters);
        // Ends the test at the first accepted row, because an accepted map has no error to read.
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error().display(), row.text);
    }
    EXPECT_TRUE(build_tempo_map(1, {}, {}));
    EXPECT_TRUE(build_tempo_map(32767, {}, {}));
    // A MIDI tempo event stores three bytes, so 16777216 (2^24) above is one past the largest
    // value.
    const std::vector<Tempo> extremes = {{0, 1}, {10, max_tempo_micros}};
    EXPECT_TRUE(build_tempo_map(960, extremes, {}));
}

TEST(TempoMap, SecondsAtTickFollowsTheSegmentInForce) {
    const TempoMap map = build(960, {{0, 500000}, {960, 250000}});
    EXPECT_EQ(map.seconds_at_tick(0), 0.0);
    EXPECT_EQ(map.seconds_at_tick(480), 0.25);
    EXPECT_EQ(map.seconds_at_tick(960), 0.5);
    EXPECT_EQ(map.seconds_at_tick(1920), 0.75);
    // The largest tick stays exact in 128 bits: (2^64 - 1 - 960) * 250000 +
    // 960 * 500000 microsecond-ticks, one rounding to double, one division.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Widen before multiplying: the first product is near 4.6e24, far beyond 64 bits.
    const unsigned __int128 running =
        static_cast<unsigned __int128>(top - 960) * 250000 + static_cast<unsigned __int128>(960) * 500000;
    EXPECT_EQ(map.seconds_at_tick(top), static_cast<double>(running) / 960e6);
    EXPECT_TRUE(std::isfinite(map.seconds_at_tick(top)));
}

TEST(TempoMap, TickAtSecondsRoundsHalvesAwayFromZero) {
    const TempoMap one = build(1, {});  // one tick is half a second
    // 0.25 s is exactly half a tick and gives 1, where rounding halves to even would give 0.
    EXPECT_EQ(one.tick_at_seconds(0.25), 1u);
    EXPECT_EQ(one.tick_at_seconds(0.2), 0u);
    EXPECT_EQ(one.tick_at_seconds(0.75), 2u);
    // Negative zero compares equal to zero, so it counts as nonnegative.
    EXPECT_EQ(one.tick_at_seconds(-0.0), 0u);

    const TempoMap two = build(960, {{0, 500000}, {960, 250000}});
    EXPECT_EQ(two.tick_at_seconds(0.5), 960u);
    // 0.5 s uses up the first 960 ticks; the other 0.25 s is one quarter note at 250000, another
    // 960 ticks.
    EXPECT_EQ(two.tick_at_seconds(0.75), 1920u);
    EXPECT_EQ(two.tick_at_seconds(0.25), 480u);
    // Round trips over both segments.
    for (std::uint64_t tick : {0ull, 1ull, 959ull, 960ull, 961ull, 123456789ull}) {
        SCOPED_TRACE(tick);
        EXPECT_EQ(two.tick_at_seconds(two.seconds_at_tick(tick)), tick);
    }
}

TEST(TempoMap, TickAtSecondsRefusesBadTimes) {
    const TempoMap map = build(960, {});
    const std::string position = "midi parse failed: MIDI position must be finite and nonnegative";
    const std::string range = "midi parse failed: MIDI tick is outside the supported range";
    struct Row {
        const char* name;
        double seconds;
        std::string text;
    };
    // The sign is judged before rounding: -1e-300 is refused although it would round to tick 0.
    // Infinity is a bad position, not a tick out of range.
    const std::vector<Row> rows = {
        {"negative subnormal", -1e-300, position},
        {"minus one", -1.0, position},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), position},
        {"infinity", std::numeric_limits<double>::infinity(), position},
        {"minus infinity", -std::numeric_limits<double>::infinity(), position},
        {"1e300", 1e300, range},
        // 2^64 ticks at 0.5 s each lie at 2^63 seconds.
        {"exactly 2^64 ticks", 9223372036854775808.0, range},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tick = map.tick_at_seconds(row.seconds);
        ASSERT_FALSE(tick);
        EXPECT_EQ(tick.error().display(), row.text);
    }
    // A later segment's start plus an offset that fits alone may still overflow.
    const TempoMap late = build(1, {{0, 500000}, {std::numeric_limits<std::uint64_t>::max() - 1, 1}});
    const auto overflow = late.tick_at_seconds(1e19);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().display(), range);
}

TEST(MidiFileError, DisplaysIoErrors) {
    const MidiFileError e = MidiFileError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.kind(), MidiFileError::Kind::Io);
    // The system's wording differs between platforms, so the expected text is built from the same
    // error code.
    EXPECT_EQ(e.display(), "io error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace midi_core
