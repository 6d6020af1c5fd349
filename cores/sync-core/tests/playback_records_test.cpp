// The playback records: error texts and the worker error's conversion, the
// transport record's start values and loop rule, the saturating
// seconds-to-frame and position-to-frame conversions, and the shared cells.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sync_core/playback_error.hpp"
#include "sync_core/playback_records.hpp"
#include "sync_core/transport_settings.hpp"

namespace sync_core {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Compares each alternative's place in the variant with a fixed number, so reordering the
// alternatives fails here even when the texts still match.
TEST(PlaybackError, DisplayTextsKeepTheirVariantNumbers) {
    struct Case {
        PlaybackError error;
        std::size_t index;
        const char* text;
    };
    // AllocationFailed appears twice: once with a small count, and once with 2^100 bytes, which
    // would be cut short if the text passed through a 64-bit number.
    const Case cases[] = {
        {{PlaybackError::Device{"no card"}}, 0, "audio device error: no card"},
        {{PlaybackError::Stream{"broken pipe"}}, 1, "audio stream error: broken pipe"},
        {{PlaybackError::StartTimedOut{5000}}, 2, "audio stream start timed out after 5000 ms"},
        {{PlaybackError::InvalidInput{"empty"}}, 3, "invalid input: empty"},
        {{PlaybackError::Io{"No such file"}}, 4, "io error: No such file"},
        {{PlaybackError::UnsupportedChannelLayout{"playback needs at least one source channel"}}, 5,
         "unsupported channel layout: playback needs at least one source channel"},
        {{PlaybackError::UnsupportedSampleRate{0}}, 6, "unsupported sample rate: 0"},
        {{PlaybackError::ResampleFailed{"short"}}, 7, "resample failed: short"},
        {{PlaybackError::AllocationFailed{"left playback channel", 4000}}, 8,
         "audio allocation failed for left playback channel (4000 bytes requested)"},
        {{PlaybackError::AllocationFailed{"prepared playback frames", static_cast<u128>(1) << 100}}, 8,
         "audio allocation failed for prepared playback frames (1267650600228229401496703205376 bytes requested)"},
        {{PlaybackError::BackendUnavailable{"no ALSA"}}, 9, "backend unavailable: no ALSA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.error.value.index(), c.index);
        EXPECT_EQ(to_string(c.error), c.text);
    }
}

// Checks the text both directly and after conversion, since a start error must read the same on
// either path.
TEST(PlaybackError, StreamStartErrorsBecomeTheCaseOfTheSameName) {
    struct Case {
        StreamStartError error;
        std::size_t index;
        const char* text;
    };
    const Case cases[] = {
        {device_error("output device not found: x"), 0, "audio device error: output device not found: x"},
        {stream_error("could not start the output stream: busy"), 1,
         "audio stream error: could not start the output stream: busy"},
        {start_timeout(1500), 2, "audio stream start timed out after 1500 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(to_string(c.error), c.text);
        // The table entry is const, so the conversion gets a copy and the message in the table
        // stays whole.
        const PlaybackError converted = to_playback_error(c.error);
        EXPECT_EQ(converted.value.index(), c.index);
        EXPECT_EQ(to_string(converted), c.text);
    }
}

// Pins the values a transport starts with: no loop, no skip, normal rate and full gain, and not
// playing.
TEST(TransportSettings, StartRecordAndLoopRule) {
    const TransportSettings start = TransportSettings::initial();
    EXPECT_FALSE(start.loop.has_value());
    EXPECT_FALSE(start.skip.has_value());
    EXPECT_EQ(start.end_behaviour, EndBehaviour::hold());
    EXPECT_TRUE(start.channel_gains.empty());
    EXPECT_EQ(start.rate, 1.0);
    EXPECT_EQ(start.master_gain, 1.0f);
    EXPECT_EQ(start.ramp_seconds, 0.0f);
    EXPECT_EQ(start.playing, 0);

    // A reversed range and an empty one both mean no loop. The end is exclusive, so 0 to 1 is the
    // shortest loop, of one frame.
    EXPECT_EQ(transport_loop(96000, 48000), std::nullopt);
    EXPECT_EQ(transport_loop(48000, 48000), std::nullopt);
    EXPECT_EQ(transport_loop(48000, 96000), (FrameRange{48000, 96000}));
    EXPECT_EQ(transport_loop(0, 1), (FrameRange{0, 1}));
}

TEST(TransportSettings, FrameConversionsSaturate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct SecondsCase {
        const char* name;
        double seconds;
        std::uint32_t rate;
        std::uint64_t frame;
    };
    // Seconds are multiplied by the rate and then rounded. Negative zero is not greater than zero
    // and takes the same early exit as NaN, while 1e30 s at 44100 Hz lies far above 2^64 and ends
    // at the largest value.
    const SecondsCase seconds_cases[] = {
        {"one second at 48 kHz", 1.0, 48000, 48000},
        {"two seconds at 48 kHz", 2.0, 48000, 96000},
        {"negative", -3.0, 48000, 0},
        {"negative zero", -0.0, 48000, 0},
        {"NaN", nan, 48000, 0},
        {"half a frame rounds away from zero", 0.5, 1, 1},
        {"just under half a frame", 0.49, 1, 0},
        {"infinite", inf, 44100, u64_max},
        {"beyond the u64 range", 1e30, 44100, u64_max},
    };
    for (const SecondsCase& c : seconds_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seconds_to_frame(c.seconds, c.rate), c.frame);
    }
    struct PositionCase {
        const char* name;
        double position;
        std::uint64_t frame;
    };
    // Positions are cut and not rounded, so 3.9 gives 3. Doubles just below 2^64 are 2048 apart,
    // so the last row is the largest input that is still cast, and it must come through exactly.
    const PositionCase position_cases[] = {
        {"fraction truncates", 3.9, 3},
        {"negative", -0.5, 0},
        {"NaN", nan, 0},
        {"minus infinity", -inf, 0},
        {"2^64", 18446744073709551616.0, u64_max},
        {"largest double below 2^64", 18446744073709549568.0, 18446744073709549568ull},
    };
    for (const PositionCase& c : position_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(position_to_frame(c.position), c.frame);
    }
    // With no frames the index stays 0 instead of wrapping round to the largest value.
    EXPECT_EQ(last_frame_index(0), 0u);
    EXPECT_EQ(last_frame_index(1000), 999u);
}

// The seek cell holds one request: a newer one replaces it, and taking it empties the cell.
TEST(PlaybackShared, SeekCellAndPitchCell) {
    PlaybackShared shared;
    EXPECT_EQ(shared.take_seek_request(), std::nullopt);
    shared.request_seek(5000);
    shared.request_seek(7);
    // The request for 5000 is gone, because only the latest one matters.
    EXPECT_EQ(shared.take_seek_request(), 7u);
    EXPECT_EQ(shared.take_seek_request(), std::nullopt);
    // The largest value stays free to mean "no request".
    shared.request_seek(u64_max);
    // A request for the largest value is stored one lower, so it isn't mistaken for an empty cell
    // and lost.
    EXPECT_EQ(shared.seek_request.load(), u64_max - 1);
    EXPECT_EQ(shared.take_seek_request(), u64_max - 1);

    shared.position_frames.store(1000);
    shared.ended.store(1);
    // The position and the ended flag come from the shared cells, the 48000 from the argument.
    EXPECT_EQ(read_snapshot(shared, 48000), (PlaybackSnapshot{1000, 48000, false, true}));

    PitchCell pitch;
    // Compares the bits because -0.0f equals 0.0f as a number; the cell must start at positive
    // zero.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(pitch.load()), 0u);
    pitch.store(-3.5f);
    // A negative pitch with a fraction must come back unchanged.
    EXPECT_EQ(pitch.load(), -3.5f);
}

}  // namespace
}  // namespace sync_core
