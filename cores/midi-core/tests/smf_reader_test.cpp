/*
 * Feeds read_smf broken, unusual and random bytes. One table fixes the reason given for each kind
 * of broken structure; the truncation and noise tests accept either a refusal or a result that
 * passes expect_sound. header_with and one_track build files whose declared lengths can disagree
 * with their contents, which smf_file cannot do. sample_file is the valid file that gets cut and
 * altered.
 */
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/smf/smf_reader.hpp"
#include "midi_core/midi_import.hpp"
#include "smf_bytes.hpp"

namespace midi_core {
namespace {

using test::Bytes;
using test::TrackBody;

// The length is written as given and not taken from the bytes, so a header can claim more or less
// than it holds.
Bytes header_with(std::initializer_list<std::uint8_t> body_after_length, std::uint32_t length) {
    Bytes out{'M', 'T', 'h', 'd'};
    test::put_u32(out, length);
    test::append(out, body_after_length);
    return out;
}

// A file of one track whose body is given byte for byte.
Bytes one_track(const Bytes& body, std::uint32_t claimed_length) {
    // With no tracks smf_file writes a count of 0, which is patched next. The chunk header takes
    // bytes 0 to 7 and the format 8 and 9, so the count sits in 10 and 11, low byte last.
    Bytes out = test::smf_file(1, 96, {});
    out[11] = 1;  // one track declared
    test::append(out, {'M', 'T', 'r', 'k'});
    test::put_u32(out, claimed_length);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The honest form: the claimed length is the real one, so a refusal comes from the events and not
// from the chunk.
Bytes one_track(const Bytes& body) { return one_track(body, static_cast<std::uint32_t>(body.size())); }

// An accepted file gives a text that matches no expected message, so the row fails with a readable
// comparison and error() is not called on a good result.
std::string read_error(const Bytes& bytes) {
    const auto result = read_smf(bytes);
    return result ? std::string("(accepted)") : result.error().display();
}

TEST(SmfReader, RejectsBrokenStructureWithItsReason) {
    struct Row {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    // Most rows break one thing. 0xE9 is -23, not a known frame rate. The meta length FF FF FF 7F
    // claims 268435455 bytes where one is left. A delta of four bytes with their top bits set
    // needs a fifth, which is refused even though the value is small. A meta event sets no running
    // status, so the 60 after it has no status to reuse.
    const std::vector<Row> rows = {
        {"no bytes", {}, "malformed midi: no midi header chunk"},
        {"shorter than a chunk header", {'M', 'T', 'h'}, "malformed midi: no midi header chunk"},
        {"another file kind", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, "invalid midi: not a midi file"},
        {"header body too short", header_with({0, 0, 0, 1}, 4), "invalid midi: midi header chunk is too short"},
        {"header length past the end", header_with({0, 0, 0, 0, 0, 96}, 0xFFFFFFFF),
         "malformed midi: truncated midi header chunk"},
        {"format 3", header_with({0, 3, 0, 0, 0, 96}, 6), "invalid midi: unknown midi format"},
        {"timecode at 23 frames", header_with({0, 0, 0, 0, 0xE9, 4}, 6), "invalid midi: unknown timecode frame rate"},
        {"declared tracks missing", header_with({0, 1, 0, 2, 0, 96}, 6),
         "malformed midi: fewer track chunks than the header declares"},
        {"track length past the end", one_track({0, 0xFF, 0x2F, 0}, 0xFFFFFFFF), "malformed midi: truncated chunk"},
        {"track length one byte long", one_track({0, 0xFF, 0x2F, 0}, 5), "malformed midi: truncated chunk"},
        {"meta length past the chunk", one_track({0, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),
         "malformed midi: event length runs past the end of its chunk"},
        {"sysex length past the chunk", one_track({0, 0xF0, 0x05, 1, 2}),
         "malformed midi: event length runs past the end of its chunk"},
        {"five-byte delta", one_track({0x81, 0x81, 0x81, 0x81, 0x00, 0x90, 60, 64}),
         "malformed midi: variable-length quantity longer than 4 bytes"},
        {"five-byte meta length", one_track({0, 0xFF, 0x01, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "malformed midi: variable-length quantity longer than 4 bytes"},
        {"delta cut by the chunk end", one_track({0x81}), "malformed midi: truncated event"},
        {"delta without its event", one_track({0x00}), "malformed midi: truncated event"},
        {"running status without a status byte", one_track({0, 60, 64}),
         "malformed midi: running status without a status byte"},
        {"running status after a meta event only", one_track({0, 0xFF, 0x01, 0, 0, 60, 64}),
         "malformed midi: running status without a status byte"},
        {"note cut by the chunk end", one_track({0, 0x90, 60}), "malformed midi: truncated event"},
        {"data byte with its top bit", one_track({0, 0x90, 60, 0xC0}), "invalid midi: channel message data byte above 127"},
        {"system common message", one_track({0, 0xF2, 0, 0}), "invalid midi: system message that a file cannot hold"},
        {"meta type cut off", one_track({0, 0xFF}), "malformed midi: truncated event"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The reader's reason stands behind two prefixes, so its wording, the wrapping and the
        // kind of failure are all checked at once.
        EXPECT_EQ(read_error(row.bytes), std::string("midi parse failed: invalid SMF data: ") + row.reason);
    }
}

TEST(SmfReader, DecodesRunningStatusAndSkipsForeignChunks) {
    // Running status carries across a meta event; an unknown chunk before the
    // track is skipped; bytes after the end of track are ignored.
    Bytes body = {0x00, 0x90, 60, 100,  // note on
                  0x10, 62, 90,         // running status note on
                  0x00, 0xFF, 0x01, 0x00,
                  0x10, 60, 0,          // running status, velocity 0
                  0x00, 62, 0,
                  0x00, 0xFF, 0x2F, 0x00, 0x12, 0x34};
    Bytes file = test::smf_file(0, 96, {});
    // The count is 1 although two chunks follow, since the foreign chunk is not counted as a
    // track.
    file[11] = 1;
    const Bytes foreign = test::chunk("XFIH", {1, 2, 3});
    file.insert(file.end(), foreign.begin(), foreign.end());
    const Bytes track = test::chunk("MTrk", body);
    file.insert(file.end(), track.begin(), track.end());

    const auto result = read_smf(file);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->tracks.size(), 1u);
    // The deltas are 0, 16, 0, 16, 0 and 0, so key 60 starts at 0, key 62 at 16, and both end at
    // 32 through velocity 0. The meta event between them takes no time.
    EXPECT_EQ(result->tracks[0].notes, (std::vector<MidiNote>{{0, 32, 60, 100}, {16, 32, 62, 90}}));
    EXPECT_EQ(result->end_tick, 32u);
}

TEST(SmfReader, LargestQuantitiesAreRead) {
    // 0xFF 0xFF 0xFF 0x7F is the largest four-byte quantity, 2^28 - 1.
    const Bytes file = one_track({0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x2F, 0x00});
    // The end of track is the only event, so its delta alone gives the end tick.
    const auto result = read_smf(file);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->end_tick, 0x0FFFFFFFu);
}

// Every result the reader accepts keeps the record invariants.
void expect_sound(const MidiImport& import) {
    for (const MidiTrack& t : import.tracks) {
        // Channel 9 is the percussion channel. An empty channel compares unequal to 9, so a track
        // without notes must not be marked as percussion.
        EXPECT_EQ(t.percussion, t.channel == std::optional<std::uint8_t>(9));
        for (const MidiNote& n : t.notes) {
            // Equality is allowed, because a note released on the tick where it starts is kept
            // with no length.
            EXPECT_LE(n.start, n.end);
            EXPECT_LE(n.end, import.end_tick);
            EXPECT_LT(n.key, 128);
            // Zero is ruled out, as a note on with velocity 0 acts as a release and starts no
            // note.
            EXPECT_GE(n.velocity, 1);
            EXPECT_LT(n.velocity, 128);
        }
    }
}

// A valid file that takes many decoding paths: names, tempo, meter, three channels, and controller
// and pitch bend messages between the notes. The note on channel 9 has no release, so it starts at
// 110 and is closed by the end of its track at 210.
Bytes sample_file() {
    TrackBody conductor;
    conductor.name(0, "Tempo").tempo(0, 500000).time_signature(0, 3, 2).tempo(480, 400000).end(0);
    TrackBody notes;
    notes.name(0, "Piano").program(0, 0, 0).on(0, 0, 60, 80).on(10, 1, 40, 70).off(100, 0, 60).on(0, 9, 36, 100);
    notes.channel(20, 0xB0, 64, 127).channel(0, 0xE0, 0, 64).off(50, 1, 40).end(30);
    return test::smf_file(1, 480, {conductor, notes});
}

TEST(SmfReader, EveryTruncationIsRefusedOrReadSoundly) {
    const Bytes file = sample_file();
    // The whole file must be accepted first; otherwise the loop could pass on refusals that have
    // nothing to do with the cut.
    ASSERT_TRUE(read_smf(file));
    for (std::size_t length = 0; length < file.size(); ++length) {
        SCOPED_TRACE(length);
        // Each cut is a vector of its own, so a read past the end leaves its elements and does not
        // land in the rest of the file.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        const auto result = read_smf(cut);
        // A refusal is a proper outcome here, so only an accepted cut is examined.
        if (result) {
            expect_sound(*result);
        }
    }
}

TEST(SmfReader, RandomBytesNeverBreakTheReader) {
    // The fixed seed makes a failure repeatable. The standard defines the output of mt19937, and
    // plain remainders avoid the distributions, whose results may differ between libraries.
    std::mt19937 random(20240611);
    const Bytes seed = sample_file();
    std::size_t accepted = 0;
    for (int round = 0; round < 6000; ++round) {
        Bytes bytes;
        // The three kinds take turns, 2000 rounds each.
        switch (round % 3) {
        case 0: {  // noise behind a plausible header
            bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
            const std::size_t length = random() % 200;
            for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(random()));
            break;
        }
        case 1: {  // a valid file with a few bytes changed
            bytes = seed;
            const int changes = 1 + static_cast<int>(random() % 4);
            // The same position may be drawn twice, or a byte replaced by its own value, so fewer
            // bytes than drawn may change and the file can even stay as it was.
            for (int c = 0; c < changes; ++c) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            break;
        }
        default: {  // a valid header and track chunk around noise
            Bytes body;
            const std::size_t length = random() % 120;
            for (std::size_t i = 0; i < length; ++i) body.push_back(static_cast<std::uint8_t>(random()));
            // The chunk states its true length, so the noise gets as far as the event decoding.
            bytes = one_track(body);
            break;
        }
        }
        const auto result = read_smf(bytes);
        if (result) {
            ++accepted;
            expect_sound(*result);
        }
    }
    // The mutated files must reach the event decoding, not only the header.
    EXPECT_GT(accepted, 100u);
}

TEST(SmfReader, LyingCountsStayBoundedByTheBytes) {
    // 65535 declared tracks in a file of 22 bytes: refused without a large
    // allocation (AddressSanitizer reports one that fails).
    Bytes file = header_with({0, 1, 0xFF, 0xFF, 0, 96}, 6);
    // An empty track chunk is acceptable in itself: 14 header bytes and these 8 make the 22, and
    // only the count is wrong.
    test::append(file, {'M', 'T', 'r', 'k', 0, 0, 0, 0});
    EXPECT_EQ(read_error(file), "midi parse failed: invalid SMF data: malformed midi: fewer track chunks than the header declares");
}

}  // namespace
}  // namespace midi_core
