/*
 * Checks the exporter by exact bytes and decoded events for small scores, by error texts and
 * largest accepted values for its bounds, and by round trips through this library's importer and
 * Python's mido. Tests take a Score, change some fields and call write, which goes through
 * export_smf. decode turns the result back into events with absolute ticks, while the round-trip
 * tests compare whole scores. The mido test needs a POSIX shell, /usr/bin/python3 and the mido
 * package on the machine.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "files/smf/smf_reader.hpp"
#include "midi_core/midi_import.hpp"
#include "midi_core/smf_export.hpp"

namespace midi_core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The arguments of one export with usable defaults: 3840 ticks at 960 per quarter are four
// quarters, one bar of the opening 4/4. The track list starts empty, which the exporter refuses,
// so a test has to fill it.
struct Score {
    SmfTiming timing{3840, 500000, 960};
    std::vector<SmfTrack> tracks;
    std::vector<Tempo> tempos{{0, 500000}};
    std::optional<SmfMeter> opening{SmfMeter{4, 4}};
    std::vector<Meter> changes;
    std::optional<KeySignature> key;

    std::expected<Bytes, SmfExportError> write() const {
        return export_smf(timing, tracks, tempos, opening, changes, key);
    }
};

Score example_score() {
    Score score;
    // One note of key 60 and velocity 80 that lasts a quarter, with program 0 on channel 0. Tests
    // that change a single value count on the rest being valid.
    score.tracks = {SmfTrack{"Upper staff", {{0, 960, 60, 80}}, 0, 0}};
    return score;
}

// One decoded event of a written chunk with its absolute tick.
struct Seen {
    std::uint64_t tick;
    smf::Event event;
};

// Absolute ticks are summed from the deltas, fillers included, so a delta that was cut still puts
// its event on the proper tick.
std::vector<std::vector<Seen>> decode(const Bytes& bytes) {
    auto file = smf::parse_smf(bytes);
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // here and an empty list goes back to the caller. The streamed error() is evaluated only when
    // the check fails.
    EXPECT_TRUE(file) << file.error();
    std::vector<std::vector<Seen>> tracks;
    if (!file) return tracks;
    for (const auto& chunk : file->tracks) {
        // The reader works on a view of the chunk, so bytes must stay alive through the loop.
        smf::TrackReader reader(chunk);
        std::uint64_t tick = 0;
        auto& seen = tracks.emplace_back();
        // An error makes the condition false, while the end of the track arrives as an empty
        // optional inside a valid result and needs the break.
        while (auto next = reader.next()) {
            if (!*next) break;
            tick += (*next)->delta;
            seen.push_back({tick, **next});
        }
    }
    return tracks;
}

TEST(ExportSmf, ExampleGivesTheExactBytes) {
    const auto bytes = example_score().write();
    ASSERT_TRUE(bytes) << bytes.error().display();
    // The chunk lengths add up from the rows: 9 + 7 + 8 + 5 = 29 and 15 + 3 + 4 + 5 + 5 = 32.
    // Deltas above 127 take two bytes here: 3840 is 30 * 128, so 0x9E 0x00, and 2880 is 22 * 128 +
    // 64, so 0x96 0x40.
    const Bytes expected = {
        // header: format 1, two tracks, 960 ticks per quarter
        0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x01, 0x00, 0x02, 0x03, 0xC0,
        // conductor track, 29 bytes
        0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x1D,
        0x00, 0xFF, 0x03, 0x05, 'T', 'e', 'm', 'p', 'o',  // name
        0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,       // tempo 500000
        0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08,  // 4/4, 24 clocks, 8 32nds
        0x9E, 0x00, 0xFF, 0x2F, 0x00,                    // end of track at delta 3840
        // note track, 32 bytes
        0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x20,
        0x00, 0xFF, 0x03, 0x0B, 'U', 'p', 'p', 'e', 'r', ' ', 's', 't', 'a', 'f', 'f',
        0x00, 0xC0, 0x00,        // program 0
        0x00, 0x90, 0x3C, 0x50,  // note on 60/80
        0x87, 0x40, 0x80, 0x3C, 0x00,  // note off 60/0 at delta 960
        0x96, 0x40, 0xFF, 0x2F, 0x00,  // end of track at delta 2880
    };
    EXPECT_EQ(*bytes, expected);
}

TEST(ExportSmf, ChannelMessagesUseRunningStatus) {
    Score score;
    // Without a program the first note on follows the name directly, and channel 2 shows in the
    // low half of 0x92 and 0x82. The notes share start and end, so both statuses are followed by a
    // second message that can leave its own out.
    score.tracks = {SmfTrack{"x", {{0, 960, 60, 80}, {0, 960, 64, 81}}, std::nullopt, 2}};
    const auto bytes = score.write();
    ASSERT_TRUE(bytes);
    // After the name "x": on 60, on 64 (status left out), off 60, off 64 (left out).
    const Bytes notes = {0x00, 0x92, 60, 80, 0x00, 64, 81, 0x87, 0x40, 0x82, 60, 0, 0x00, 64, 0};
    // Searching the whole file for this run keeps the test independent of the header and conductor
    // bytes.
    EXPECT_NE(std::search(bytes->begin(), bytes->end(), notes.begin(), notes.end()), bytes->end());
}

TEST(ExportSmf, OrdersEventsOfOneTick) {
    Score score;
    score.timing.end_tick = 4000;
    // A tempo and a meter change share tick 1920, which pins the rule that the tempo is written
    // first.
    score.tempos = {{0, 500000}, {1920, 400000}};
    score.changes = {{1920, 3, 4}};
    // The note of key 62 ends where the next one starts; the two notes on
    // tick 960 keep their input order (67 before 65).
    score.tracks = {SmfTrack{"n", {{0, 960, 62, 10}, {960, 1000, 67, 11}, {960, 1000, 65, 12}, {960, 2000, 62, 13}}, 5, 0},
                    SmfTrack{"empty", {}, 7, 1}};
    const auto bytes = score.write();
    ASSERT_TRUE(bytes);
    const auto tracks = decode(*bytes);
    ASSERT_EQ(tracks.size(), 3u);

    const auto& conductor = tracks[0];
    ASSERT_EQ(conductor.size(), 6u);
    EXPECT_EQ(conductor[3].tick, 1920u);
    EXPECT_EQ(conductor[3].event.meta_type, smf::meta::tempo);
    EXPECT_EQ(conductor[4].tick, 1920u);
    EXPECT_EQ(conductor[4].event.meta_type, smf::meta::time_signature);
    EXPECT_EQ(conductor[5].tick, 4000u);
    EXPECT_EQ(conductor[5].event.meta_type, smf::meta::end_of_track);

    std::vector<std::string> notes;
    // The name and end of track are meta events and drop out here; what stays reads
    // tick:kind:data1.
    for (const Seen& s : tracks[1]) {
        if (s.event.kind == smf::EventKind::Channel) {
            notes.push_back(fmt::format("{}:{}:{}", s.tick, static_cast<int>(s.event.channel.kind), s.event.channel.data1));
        }
    }
    // Kinds: 0 note off, 1 note on, 4 program change.
    EXPECT_EQ(notes, (std::vector<std::string>{"0:4:5", "0:1:62", "960:0:62", "960:1:67", "960:1:65", "960:1:62",
                                               "1000:0:67", "1000:0:65", "2000:0:62"}));
    // The last note ends at 2000, yet the track runs on to the end of the file.
    EXPECT_EQ(tracks[1].back().tick, 4000u);

    // An empty track keeps its name, program change and end of track.
    ASSERT_EQ(tracks[2].size(), 3u);
    EXPECT_EQ(tracks[2][1].event.channel.kind, smf::ChannelKind::ProgramChange);
    EXPECT_EQ(tracks[2][1].event.channel.channel, 1);
    EXPECT_EQ(tracks[2][2].tick, 4000u);
}

TEST(ExportSmf, LongDeltasAreCutByEmptyTextEvents) {
    Score score;
    // Above 268435455, the largest value four groups of seven bits can hold (2^28 - 1), and below
    // twice that, so one filler is enough.
    score.timing.end_tick = 300000000;
    score.tracks = {SmfTrack{"long", {{0, 300000000, 60, 80}}, std::nullopt, 0}};
    const auto bytes = score.write();
    ASSERT_TRUE(bytes);
    const auto tracks = decode(*bytes);
    ASSERT_EQ(tracks.size(), 2u);
    const auto& t = tracks[1];
    ASSERT_EQ(t.size(), 5u);  // name, note on, filler, note off, end
    EXPECT_EQ(t[2].event.kind, smf::EventKind::Meta);
    EXPECT_EQ(t[2].event.meta_type, smf::meta::text);
    EXPECT_EQ(t[2].event.delta, 268435455u);
    EXPECT_TRUE(t[2].event.payload().empty());
    EXPECT_EQ(t[3].event.channel.kind, smf::ChannelKind::NoteOff);
    // The two deltas must add up to the full distance: 268435455 + 31564545 = 300000000.
    EXPECT_EQ(t[3].event.delta, 300000000u - 268435455u);
    EXPECT_EQ(t[4].event.delta, 0u);
    // The conductor's end of track needs one filler too.
    EXPECT_EQ(tracks[0].back().tick, 300000000u);
}

// A row changes the valid example through a lambda without captures, which converts to a plain
// function pointer, and gives the full text expected. Several limits are tried one step outside,
// such as tick 3841 in a file of 3840 ticks.
TEST(ExportSmf, RefusesWhatTheFormatCannotHold) {
    struct Row {
        const char* name;
        void (*change)(Score&);
        const char* text;
    };
    // The rows also pin which check answers: no track counts as a size error, and timing.micros is
    // checked even though the tempo list supplies the opening tempo.
    const std::vector<Row> rows = {
        {"meter change on tick 0", [](Score& s) { s.changes = {{0, 3, 4}}; },
         "invalid SMF export: meter changes must follow the opening in tick order within the file"},
        {"meter changes on one tick", [](Score& s) { s.changes = {{960, 3, 4}, {960, 2, 4}}; },
         "invalid SMF export: meter changes must follow the opening in tick order within the file"},
        {"meter change past the end", [](Score& s) { s.changes = {{3841, 3, 4}}; },
         "invalid SMF export: meter changes must follow the opening in tick order within the file"},
        {"meter change with unit 6", [](Score& s) { s.changes = {{960, 3, 6}}; },
         "invalid SMF export: unrepresentable time signature"},
        {"meter change with 0 beats", [](Score& s) { s.changes = {{960, 0, 4}}; },
         "invalid SMF export: unrepresentable time signature"},
        {"ppq 0", [](Score& s) { s.timing.ppq = 0; }, "invalid SMF export: tempo or PPQ outside SMF bounds"},
        {"ppq 32768", [](Score& s) { s.timing.ppq = 32768; }, "invalid SMF export: tempo or PPQ outside SMF bounds"},
        {"opening tempo 0", [](Score& s) { s.timing.micros = 0; }, "invalid SMF export: tempo or PPQ outside SMF bounds"},
        {"opening tempo 0x1000000", [](Score& s) { s.timing.micros = 0x1000000; },
         "invalid SMF export: tempo or PPQ outside SMF bounds"},
        {"no track", [](Score& s) { s.tracks.clear(); }, "SMF export exceeds its supported size bounds"},
        {"129 tracks", [](Score& s) { s.tracks.assign(129, SmfTrack{"t", {}, 0, 0}); },
         "SMF export exceeds its supported size bounds"},
        {"end tick 2^32", [](Score& s) { s.timing.end_tick = 0x100000000; }, "SMF export exceeds its supported size bounds"},
        {"262145 notes", [](Score& s) {
             // 200000 + 62145 = 262145, one above the limit, while neither track exceeds it alone;
             // the refusal shows that notes are counted across tracks.
             s.tracks = {SmfTrack{"a", std::vector<MidiNote>(200000, {0, 1, 60, 1}), 0, 0},
                         SmfTrack{"b", std::vector<MidiNote>(62145, {0, 1, 60, 1}), 0, 1}};
         },
         "SMF export exceeds its supported size bounds"},
        {"1025-byte name", [](Score& s) { s.tracks[0].name.assign(1025, 'n'); },
         "SMF export exceeds its supported size bounds"},
        {"channel 16", [](Score& s) { s.tracks[0].channel = 16; }, "invalid SMF export: channel or program outside MIDI bounds"},
        {"program 128", [](Score& s) { s.tracks[0].program = 128; },
         "invalid SMF export: channel or program outside MIDI bounds"},
        {"velocity 0", [](Score& s) { s.tracks[0].notes[0].velocity = 0; },
         "invalid SMF export: invalid note pitch, velocity or tick interval"},
        {"velocity 128", [](Score& s) { s.tracks[0].notes[0].velocity = 128; },
         "invalid SMF export: invalid note pitch, velocity or tick interval"},
        {"key 128", [](Score& s) { s.tracks[0].notes[0].key = 128; },
         "invalid SMF export: invalid note pitch, velocity or tick interval"},
        {"end at start", [](Score& s) { s.tracks[0].notes[0].end = 0; },
         "invalid SMF export: invalid note pitch, velocity or tick interval"},
        {"end past the file", [](Score& s) { s.tracks[0].notes[0].end = 3841; },
         "invalid SMF export: invalid note pitch, velocity or tick interval"},
        {"tempo value 0", [](Score& s) { s.tempos = {{0, 0}}; }, "invalid SMF export: tempo outside 1..=0xffffff"},
        {"tempo value 0x1000000", [](Score& s) { s.tempos = {{0, 500000}, {960, 0x1000000}}; },
         "invalid SMF export: tempo outside 1..=0xffffff"},
        {"tempo past the end", [](Score& s) { s.tempos = {{0, 500000}, {3841, 400000}}; },
         "invalid SMF export: a tempo change lies past the end of the file"},
        {"two tempos on one tick", [](Score& s) { s.tempos = {{0, 500000}, {0, 400000}}; },
         "invalid SMF export: a tempo map is not in tick order"},
        {"tempo list opening at 480", [](Score& s) { s.tempos = {{480, 500000}}; },
         "invalid SMF export: a tempo map opens at the first tick"},
        {"key of 8 sharps", [](Score& s) { s.key = KeySignature{8, false}; },
         "invalid SMF export: unrepresentable key signature"},
        {"key of 8 flats", [](Score& s) { s.key = KeySignature{-8, true}; },
         "invalid SMF export: unrepresentable key signature"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh score for each row, so one change does not carry over into the next.
        Score score = example_score();
        row.change(score);
        const auto bytes = score.write();
        // error() may be called only on a failed result, so an unexpected success has to stop the
        // test here.
        ASSERT_FALSE(bytes);
        EXPECT_EQ(bytes.error().display(), row.text);
    }
}

// The counterpart of the refusals: values exactly on a limit must be written, and the result must
// parse.
TEST(ExportSmf, LargestBoundsPass) {
    struct Row {
        const char* name;
        void (*change)(Score&);
    };
    const std::vector<Row> rows = {
        {"128 tracks", [](Score& s) { s.tracks.assign(128, SmfTrack{"t", {}, 0, 15}); }},
        {"262144 notes", [](Score& s) {
             // Twice 131072 is 262144 notes. The two tracks also use the ends of the other ranges:
             // keys 127 and 0, velocities 127 and 1, and notes that end on tick 3840, the last of
             // the file.
             s.tracks = {SmfTrack{"a", std::vector<MidiNote>(131072, {0, 1, 127, 127}), 127, 0},
                         SmfTrack{"b", std::vector<MidiNote>(131072, {3839, 3840, 0, 1}), 0, 1}};
         }},
        {"1024-byte name", [](Score& s) { s.tracks[0].name.assign(1024, 'n'); }},
        {"meter change at the end", [](Score& s) { s.changes = {{3840, 3, 4}}; }},
        {"ppq 32767 and largest tempo", [](Score& s) {
             // 32767 is the largest signed 16-bit value, and 0xFFFFFF fills the three bytes of a
             // tempo event.
             s.timing.ppq = 32767;
             s.tempos = {{0, 0xFFFFFF}};
         }},
        {"end tick 2^32 - 1", [](Score& s) { s.timing.end_tick = 0xFFFFFFFF; }},
    };
    // In the row with end tick 4294967295 the conductor's end of track needs sixteen fillers, 16 *
    // 268435455 = 4294967280, and keeps a delta of 15.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Score score = example_score();
        row.change(score);
        const auto bytes = score.write();
        ASSERT_TRUE(bytes) << bytes.error().display();
        // parse_smf goes through the events of the tracks too, so this covers lengths and deltas
        // as well as the header.
        EXPECT_TRUE(smf::parse_smf(*bytes));
    }
}

TEST(ExportSmf, EmptyTempoListWritesTheOpeningTempo) {
    Score score = example_score();
    // An empty list is valid and makes timing.micros the opening tempo; the default list would win
    // over it.
    score.tempos.clear();
    score.timing.micros = 750000;
    score.opening = SmfMeter{3, 6};  // not representable: no time signature
    const auto bytes = score.write();
    ASSERT_TRUE(bytes);
    const auto tracks = decode(*bytes);
    ASSERT_EQ(tracks[0].size(), 3u);  // name, tempo, end
    EXPECT_EQ(tracks[0][1].event.payload()[0], 0x0B);  // 750000 = 0x0B71B0
    EXPECT_EQ(tracks[0][1].event.payload()[2], 0xB0);
}

TEST(ExportSmf, KeySignatureOpensWithTheMeterAtTickZero) {
    Score score = example_score();
    score.changes = {{1920, 3, 4}};
    score.key = KeySignature{-2, true};  // G minor
    const auto bytes = score.write();
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto tracks = decode(*bytes);
    ASSERT_EQ(tracks[0].size(), 6u);  // name, tempo, meter, key, meter change, end
    const Seen& key = tracks[0][3];
    EXPECT_EQ(key.tick, 0u);
    EXPECT_EQ(key.event.meta_type, 0x59);
    // -2 as a signed byte is 0xFE, and the 1 stands for minor. The payload is copied into a vector
    // so that gtest compares and prints it as a whole.
    EXPECT_EQ(std::vector<std::uint8_t>(key.event.payload().begin(), key.event.payload().end()),
              (std::vector<std::uint8_t>{0xFE, 0x01}));
    EXPECT_EQ(tracks[0][4].tick, 1920u);

    score.key = std::nullopt;  // no key, no event
    // The temporary bytes live until the end of the full expression, long enough for decode and
    // size().
    EXPECT_EQ(decode(*score.write())[0].size(), 5u);
}

// Scores with tempo and meter changes and several tracks, for round trips.
std::vector<Score> round_trip_scores() {
    Score a = example_score();
    a.timing = {7680, 500000, 480};
    // timing.micros is 500000 but the list opens with 600000, so the file read back must show the
    // value of the list.
    a.tempos = {{0, 600000}, {960, 400000}, {5000, 700000}};
    a.opening = SmfMeter{3, 4};
    // Tick 5000 carries both a tempo and a meter change, and the units 8 and 2 are stored as the
    // exponents 3 and 1.
    a.changes = {{1440, 6, 8}, {5000, 2, 2}};
    a.key = KeySignature{-1, false};
    // The first two notes overlap. The lower track has a note of a single tick that starts at
    // 1440, right where the one before it ends.
    a.tracks = {SmfTrack{"Upper staff", {{0, 480, 72, 90}, {240, 960, 76, 91}, {960, 7680, 79, 1}}, 0, 0},
                SmfTrack{"Lower staff", {{0, 1440, 48, 100}, {1440, 1441, 36, 127}}, 0, 1}};
    Score b = example_score();
    // The smallest ppq and tempo, with the largest tempo one tick before the end. No opening meter
    // is given, so no time signature is written and the importer has to supply its own.
    b.timing = {2000, 1, 1};
    b.tempos = {{0, 1}, {1999, 0xFFFFFF}};
    b.opening = std::nullopt;
    b.tracks = {SmfTrack{"Solo", {{10, 20, 0, 1}, {20, 2000, 127, 127}}, 80, 15}};
    Score c = example_score();
    c.tracks[0].name = "Seven flats, minor";
    // Seven flats is the lower end of the accepted range; the next score takes the upper end.
    c.key = KeySignature{-7, true};
    Score d = example_score();
    d.tracks[0].name = "Seven sharps";
    d.key = KeySignature{7, false};
    return {a, b, c, d};
}

// The note order the round trip expects from the importer: by start tick, then by key. Notes equal
// in both keep their order.
std::vector<MidiNote> sorted(std::vector<MidiNote> notes) {
    std::stable_sort(notes.begin(), notes.end(),
                     [](const MidiNote& x, const MidiNote& y) { return x.start != y.start ? x.start < y.start : x.key < y.key; });
    return notes;
}

TEST(ExportSmf, ReadBackGivesTheSameScore) {
    for (const Score& score : round_trip_scores()) {
        SCOPED_TRACE(score.tracks[0].name);
        const auto bytes = score.write();
        ASSERT_TRUE(bytes) << bytes.error().display();
        const auto import = read_smf(*bytes);
        ASSERT_TRUE(import) << import.error().display();
        EXPECT_EQ(import->end_tick, score.timing.end_tick);
        EXPECT_EQ(import->tempo_map.ppq(), score.timing.ppq);
        // The conductor track is the extra one, so track i of the score comes back at i + 1.
        ASSERT_EQ(import->tracks.size(), score.tracks.size() + 1);
        EXPECT_EQ(import->tracks[0].name, std::optional<std::string>("Tempo"));
        // The conductor holds meta events alone, so there is no channel to report.
        EXPECT_EQ(import->tracks[0].channel, std::nullopt);
        for (std::size_t i = 0; i < score.tracks.size(); ++i) {
            const MidiTrack& t = import->tracks[i + 1];
            EXPECT_EQ(t.name, score.tracks[i].name);
            EXPECT_EQ(t.channel, score.tracks[i].channel);
            EXPECT_EQ(t.program, score.tracks[i].program);
            EXPECT_EQ(t.notes, sorted(score.tracks[i].notes));
        }
        std::vector<Tempo> tempos;
        for (const TempoSegment& s : import->tempo_map.tempo_points()) tempos.push_back({s.tick, s.micros});
        EXPECT_EQ(tempos, score.tempos);
        std::vector<Meter> meters;
        for (const MeterSegment& s : import->tempo_map.meter_points()) meters.push_back({s.tick, s.beats, s.unit});
        // A file without a time signature at tick 0 is expected to read as 4/4, so that stands in
        // when the score has no opening meter.
        std::vector<Meter> expected{{0, score.opening ? score.opening->beats : std::uint8_t(4),
                                     score.opening ? score.opening->unit : std::uint8_t(4)}};
        expected.insert(expected.end(), score.changes.begin(), score.changes.end());
        EXPECT_EQ(meters, expected);
        // A score without a key must come back without one, not with a default of C major.
        EXPECT_EQ(import->key, score.key);
    }
}

// Reads a file with Python's mido and prints one line per fact: names,
// programs, tempos, meters and notes (paired first in, first out) with
// absolute ticks.
constexpr const char* mido_script = R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print("file", f.type, f.ticks_per_beat, len(f.tracks))
for i, t in enumerate(f.tracks):
    tick = 0
    held = {}
    for m in t:
        tick += m.time
        if m.type == "track_name": print("name", i, m.name)
        elif m.type == "set_tempo": print("tempo", tick, m.tempo)
        elif m.type == "time_signature": print("meter", tick, m.numerator, m.denominator)
        elif m.type == "key_signature": print("key", tick, m.key)
        elif m.type == "program_change": print("program", i, m.channel, m.program)
        elif m.type == "note_on" and m.velocity > 0: held.setdefault((m.channel, m.note), []).append((tick, m.velocity))
        elif m.type in ("note_on", "note_off"):
            start, velocity = held[(m.channel, m.note)].pop(0)
            print("note", i, m.channel, m.note, velocity, start, tick)
        elif m.type == "end_of_track": print("end", i, tick)
)";

// Returns the script's lines sorted, or an empty list if no process could be started. The stem
// names two files in the temporary directory, so it must differ between calls that may run at
// once.
std::vector<std::string> mido_facts(const Bytes& bytes, const std::string& stem) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto midi = dir / (stem + ".mid");
    const auto script = dir / (stem + ".py");
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before Python opens it. The script is written the same way.
    std::ofstream(midi, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    std::ofstream(script) << mido_script;
    std::vector<std::string> lines;
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), midi.string());
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char buffer[512];
    // fgets keeps the newline, which is cut off so that the lines equal the expected ones. A line
    // above 511 characters would arrive in pieces; the facts of these scores are far shorter.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines.push_back(line);
    }
    // A nonzero status means the script failed, for instance because mido is not installed or
    // rejects the file.
    EXPECT_EQ(pclose(pipe), 0);
    std::filesystem::remove(midi);
    std::filesystem::remove(script);
    // The script prints track by track in event order; sorting both sides takes the order of the
    // facts out of the comparison.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Builds the text the script should print, so the words and field order here must match its print
// calls. The 1 in the file line is the format.
std::vector<std::string> expected_facts(const Score& score) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("file 1 {} {}", score.timing.ppq, score.tracks.size() + 1));
    lines.push_back("name 0 Tempo");
    lines.push_back(fmt::format("end 0 {}", score.timing.end_tick));
    for (std::size_t i = 0; i < score.tempos.size(); ++i) {
        lines.push_back(fmt::format("tempo {} {}", score.tempos[i].tick, score.tempos[i].micros));
    }
    // mido reports just the events in the file, so without an opening meter no line is expected,
    // unlike the 4/4 default of the read-back test.
    if (score.opening) lines.push_back(fmt::format("meter 0 {} {}", score.opening->beats, score.opening->unit));
    for (const Meter& m : score.changes) lines.push_back(fmt::format("meter {} {} {}", m.tick, m.beats, m.unit));
    if (score.key) {
        // mido's names of the signatures from seven flats to seven sharps.
        static constexpr const char* major[] = {"Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C",
                                                "G",  "D",  "A",  "E",  "B",  "F#", "C#"};
        static constexpr const char* minor[] = {"Abm", "Ebm", "Bbm", "Fm", "Cm",  "Gm",  "Dm", "Am",
                                                "Em",  "Bm",  "F#m", "C#m", "G#m", "D#m", "A#m"};
        // Shifts -7..7 to 0..14: no accidentals is index 7, C or Am, and one flat is index 6, F or
        // Dm.
        const auto index = static_cast<std::size_t>(score.key->fifths + 7);
        lines.push_back(fmt::format("key 0 {}", score.key->minor ? minor[index] : major[index]));
    }
    for (std::size_t i = 0; i < score.tracks.size(); ++i) {
        const SmfTrack& t = score.tracks[i];
        lines.push_back(fmt::format("name {} {}", i + 1, t.name));
        lines.push_back(fmt::format("end {} {}", i + 1, score.timing.end_tick));
        if (t.program) lines.push_back(fmt::format("program {} {} {}", i + 1, t.channel, *t.program));
        for (const MidiNote& n : t.notes) {
            lines.push_back(fmt::format("note {} {} {} {} {} {}", i + 1, t.channel, n.key, n.velocity, n.start, n.end));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(ExportSmf, MidoReadsTheSameScore) {
    std::vector<Score> scores = round_trip_scores();
    scores.push_back(example_score());
    int index = 0;
    for (const Score& score : scores) {
        SCOPED_TRACE(index);
        const auto bytes = score.write();
        ASSERT_TRUE(bytes) << bytes.error().display();
        // The process id keeps parallel runs apart, and the index keeps the scores of one run
        // apart.
        EXPECT_EQ(mido_facts(*bytes, fmt::format("lorvane-export-{}-{}", ::getpid(), index++)), expected_facts(score));
    }
}

}  // namespace
}  // namespace midi_core
