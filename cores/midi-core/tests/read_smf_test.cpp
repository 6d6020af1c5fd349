/*
 * Checks read_smf from file bytes to the finished import: note pairing, the split of a track by
 * channel, tempo and meter maps, key, names and refusals. The files are built with TrackBody and
 * smf_file, so the deltas in a test add up to the absolute ticks it expects. Accepted files go
 * through read_ok, while the refusals call read_smf themselves and compare the error text.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "midi_core/midi_import.hpp"
#include "smf_bytes.hpp"

namespace midi_core {
namespace {

using test::Bytes;
using test::TrackBody;

// A function that returns a value cannot use ASSERT, so a failed read is recorded by EXPECT and an
// import without tracks is returned. The error text is evaluated only when the check fails, so
// error() is not called on a good result. Callers that index tracks should assert the size first.
MidiImport read_ok(const Bytes& bytes) {
    auto result = read_smf(bytes);
    EXPECT_TRUE(result) << result.error().display();
    return result ? std::move(*result) : MidiImport{{}, *build_tempo_map(1, {}, {}), 0, std::nullopt};
}

TEST(ReadSmf, PairsNotesPerChannelAndKey) {
    struct Row {
        const char* name;
        TrackBody body;
        std::vector<MidiNote> notes;
    };
    // Deltas add up within a body. In the re-struck row the key sounds at 0, sounds again at 100
    // and is released at 200, which gives 0 to 100 and 100 to 200. In the sorting row the release
    // of 60 and the start of 50 both fall on tick 50 and the end on 70. Key 60 then comes before
    // 64 at tick 0, although 64 was struck first.
    const std::vector<Row> rows = {
        {"re-struck key ends the sounding note", TrackBody().on(0, 0, 60, 90).on(100, 0, 60, 80).off(100, 0, 60).end(0),
         {{0, 100, 60, 90}, {100, 200, 60, 80}}},
        {"note on with velocity 0 on the same tick", TrackBody().on(0, 0, 60, 90).on(0, 0, 60, 0).end(0),
         {{0, 0, 60, 90}}},
        {"held note ends with the track", TrackBody().on(0, 0, 60, 90).end(1920), {{0, 1920, 60, 90}}},
        {"unmatched note off is ignored", TrackBody().off(0, 0, 61).on(10, 0, 60, 90).off(10, 0, 60).end(0),
         {{10, 20, 60, 90}}},
        {"release velocity is not kept", TrackBody().on(0, 0, 60, 33).off(5, 0, 60, 120).end(0), {{0, 5, 60, 33}}},
        {"sorted by start then key", TrackBody().on(0, 0, 64, 1).on(0, 0, 60, 2).off(50, 0, 60).on(0, 0, 50, 3).end(20),
         {{0, 50, 60, 2}, {0, 70, 64, 1}, {50, 70, 50, 3}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MidiImport import = read_ok(test::smf_file(0, 480, {row.body}));
        ASSERT_EQ(import.tracks.size(), 1u);
        EXPECT_EQ(import.tracks[0].notes, row.notes);
        EXPECT_EQ(import.tracks[0].channel, std::optional<std::uint8_t>(0));
    }
}

TEST(ReadSmf, OneRecordPerSoundingChannelInOrderOfFirstNote) {
    TrackBody body;
    body.name(0, "Both hands").program(0, 3, 5).program(0, 3, 7).program(0, 4, 11);
    // No note is released here, so all of them last until the end of the track at 10 + 100 = 110.
    // Channel 1 sounds first, then 3, then 9, and this order, not the channel number, fixes the
    // order of the records.
    body.on(0, 1, 40, 60).on(10, 3, 70, 61).on(0, 1, 41, 62).on(0, 9, 36, 100).end(100);
    const MidiImport import = read_ok(test::smf_file(0, 480, {body}));
    ASSERT_EQ(import.tracks.size(), 3u);
    const MidiTrack& first = import.tracks[0];
    EXPECT_EQ(first.channel, std::optional<std::uint8_t>(1));
    EXPECT_EQ(first.name, std::optional<std::string>("Both hands"));
    // Program changes were sent on channels 3 and 4 only, so channel 1 has none to report.
    EXPECT_EQ(first.program, std::nullopt);
    EXPECT_EQ(first.notes, (std::vector<MidiNote>{{0, 110, 40, 60}, {10, 110, 41, 62}}));
    EXPECT_EQ(import.tracks[1].channel, std::optional<std::uint8_t>(3));
    EXPECT_EQ(import.tracks[1].program, std::optional<std::uint8_t>(5));  // the first program change wins
    EXPECT_FALSE(import.tracks[1].percussion);
    EXPECT_EQ(import.tracks[2].channel, std::optional<std::uint8_t>(9));
    EXPECT_TRUE(import.tracks[2].percussion);
    for (const MidiTrack& t : import.tracks) {
        EXPECT_EQ(t.name, first.name);  // channel 4's program is lost: it never plays
    }
    EXPECT_EQ(import.end_tick, 110u);
}

TEST(ReadSmf, TrackWithoutNotesGivesOnePlaceholder) {
    TrackBody conductor;
    // Of the two names the first is kept. The program change does not give the record a channel or
    // a program, because no note sounds on channel 0.
    conductor.name(0, "Tempo").name(0, "Second name").tempo(0, 600000).program(0, 0, 4).end(960);
    // Its chunk has length zero, without even an end-of-track event, and still yields a record.
    TrackBody silent;  // no events at all
    const MidiImport import = read_ok(test::smf_file(1, 480, {conductor, silent}));
    ASSERT_EQ(import.tracks.size(), 2u);
    EXPECT_EQ(import.tracks[0], (MidiTrack{{}, std::string("Tempo"), std::nullopt, std::nullopt, false}));
    EXPECT_EQ(import.tracks[1], (MidiTrack{{}, std::nullopt, std::nullopt, std::nullopt, false}));
    // The end is that of the longest track: 960 from the conductor against 0 from the silent one.
    EXPECT_EQ(import.end_tick, 960u);
}

TEST(ReadSmf, TempoAndMeterPointsFromEveryTrack) {
    TrackBody first;
    first.tempo(0, 400000).tempo(0, 0).time_signature(0, 6, 3).time_signature(960, 0, 2).time_signature(0, 5, 9).end(0);
    TrackBody second;
    // Each track counts its ticks from 0, so these tempo events fall on 0, 480 and 960, and the
    // track ends at 960 + 4000 = 4960.
    second.tempo(0, 300000).tempo(480, 0).tempo(480, 250000).end(4000);
    const MidiImport import = read_ok(test::smf_file(1, 480, {first, second}));

    // Tick 0: track 2's tempo follows track 1's and wins; tempo 0 is skipped.
    const std::vector<TempoSegment> tempos(import.tempo_map.tempo_points().begin(), import.tempo_map.tempo_points().end());
    // The third value is the time before the segment, kept as ticks times microseconds per
    // quarter: 960 * 300000 = 288000000. It is not divided by the 480 ticks per quarter; doing so
    // would give 600000 microseconds.
    EXPECT_EQ(tempos, (std::vector<TempoSegment>{{0, 300000, 0}, {960, 250000, 960ull * 300000}}));
    // 6/8 at 0; at 960 the numerator 0 (4/4) is followed by 5 over 2^9, read as 5/128.
    const std::vector<MeterSegment> meters(import.tempo_map.meter_points().begin(), import.tempo_map.meter_points().end());
    EXPECT_EQ(meters, (std::vector<MeterSegment>{{0, 6, 8}, {960, 5, 128}}));
    EXPECT_EQ(import.tempo_map.ppq(), 480);
    EXPECT_EQ(import.end_tick, 4960u);
}

TEST(ReadSmf, KeyIsTheEarliestValidKeySignature) {
    struct Row {
        const char* name;
        std::vector<TrackBody> tracks;
        std::optional<KeySignature> key;
    };
    const KeySignature f_major{-1, false};
    // Candidates are compared by absolute tick over all tracks, and by track order on a tie.
    // Fifths from -7 to 7 with mode 0 or 1 count as valid, and an invalid event does not hide a
    // later valid one. The single byte 0xFF would read as -1 fifths, but without a mode byte it
    // names no key.
    const std::vector<Row> rows = {
        {"none", {TrackBody().on(0, 0, 60, 90).end(96)}, std::nullopt},
        {"F major at tick 0", {TrackBody().key_signature(0, -1, 0).end(96)}, f_major},
        {"seven flats, minor", {TrackBody().key_signature(0, -7, 1).end(96)}, KeySignature{-7, true}},
        {"later changes are not kept", {TrackBody().key_signature(0, 2, 0).key_signature(480, -1, 0).end(0)},
         KeySignature{2, false}},
        {"a later track's earlier event wins",
         {TrackBody().key_signature(480, 3, 1).end(0), TrackBody().key_signature(0, -1, 0).end(0)},
         f_major},
        {"on a shared tick the first track's",
         {TrackBody().key_signature(0, -1, 0).end(0), TrackBody().key_signature(0, 4, 0).end(0)},
         f_major},
        {"fifths 8 is passed over", {TrackBody().key_signature(0, 8, 0).key_signature(10, -1, 0).end(0)}, f_major},
        {"fifths -8 alone names no key", {TrackBody().key_signature(0, -8, 0).end(0)}, std::nullopt},
        {"mode 2 names no key", {TrackBody().key_signature(0, 0, 2).end(0)}, std::nullopt},
        {"a one-byte payload names no key", {TrackBody().meta(0, 0x59, {0xFF}).end(0)}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const MidiImport import = read_ok(test::smf_file(1, 96, row.tracks));
        EXPECT_EQ(import.key, row.key);
    }
}

TEST(ReadSmf, FileWithoutTempoPlaysAt120InFourFour) {
    const MidiImport import = read_ok(test::smf_file(1, 96, {TrackBody().on(0, 0, 60, 1).end(96)}));
    EXPECT_EQ(import.tempo_map.tempo_points().size(), 1u);
    // 500000 microseconds per quarter is 60000000 / 500000 = 120 quarters a minute.
    EXPECT_EQ(import.tempo_map.tempo_points()[0].micros, 500000u);
    EXPECT_EQ(import.tempo_map.meter_points()[0], (MeterSegment{0, 4, 4}));
}

TEST(ReadSmf, RefusesWhatItCannotImport) {
    struct Row {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    // A division with its top bit set is timecode: the high byte is the negated frame rate and the
    // low byte the subframes. 0xE728 splits into 0xE7 = -25 and 0x28 = 40, and 0xE350 into 0xE3 =
    // -29 and 0x50 = 80. The whole message is compared, so a change of wording in the reader has
    // to be made here too.
    const std::vector<Row> rows = {
        {"format 2", test::smf_file(2, 96, {TrackBody().end(0)}),
         "SMF format 2 (sequential independent tracks) is not supported; re-export as format 0 or 1"},
        {"timecode at 25 frames, 40 subframes", test::smf_file(1, 0xE728, {TrackBody().end(0)}),
         "SMPTE timecode division (Fps25, 40 subframes) is not supported; only metrical ticks-per-beat files can be "
         "imported"},
        {"timecode at 29.97 frames", test::smf_file(0, 0xE350, {}),
         "SMPTE timecode division (Fps29, 80 subframes) is not supported; only metrical ticks-per-beat files can be "
         "imported"},
        {"zero ticks per quarter", test::smf_file(1, 0, {TrackBody().end(0)}),
         "metrical division declares zero ticks per beat"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = read_smf(row.bytes);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), MidiFileError::Kind::Parse);
        EXPECT_EQ(result.error().display(), std::string("midi parse failed: ") + row.message);
    }
}

// A message is shown as text whatever bytes it quotes.
TEST(ReadSmf, ErrorTextsAreShownAsText) {
    // The control bytes 0x1b and 0x07 come out as visible escapes. The byte 0xff, which is not
    // valid UTF-8, becomes U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(MidiFileError::parse("name \x1b]0;x\x07 \xff").display(),
              "midi parse failed: name \\x1b]0;x\\x07 \xEF\xBF\xBD");
}

TEST(ReadSmf, TrackNamesAreDecodedWithReplacement) {
    // 0xFF cannot occur in UTF-8, so it alone is replaced and its neighbours are kept.
    const Bytes name = {'A', 0xFF, 'B'};
    TrackBody body;
    body.meta(0, 0x03, name).on(0, 0, 60, 1).end(1);
    const MidiImport import = read_ok(test::smf_file(0, 96, {body}));
    EXPECT_EQ(import.tracks[0].name, std::optional<std::string>("A\uFFFDB"));
}

}  // namespace
}  // namespace midi_core
