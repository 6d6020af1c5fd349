/*
 * Tests the parts around the model run that deal in stem names, disk space, sample values and stem
 * files. The file tests share one path: written_set puts plain WAV files into a scratch directory,
 * check_stem_set looks at the entries, read_stem_files checks the headers and sorts, and decode on
 * the resulting set loads one stem. To get a failure they spoil one entry or file of a good set,
 * so the error can be traced to that change. The rest check plain functions against worked
 * figures, and the writer against the exact bytes on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "demix_core/stem_set.hpp"
#include "demix_core/stem_storage.hpp"
#include "overlap_add.hpp"
#include "stem_sample.hpp"
#include "stem_wav_file.hpp"
#include "test_support.hpp"

namespace demix_core {
namespace {

using testing::ScratchDir;

// Names are matched without regard to case, and "keys" and "keyboard" count as piano. A name that
// is not matched becomes a custom kind with its spelling kept, which includes the empty name and,
// less obviously, "accompaniment".
TEST(StemKindNames, FromNameAndDebugForm) {
    const struct {
        const char* name;
        StemKind kind;
        const char* debug;
    } rows[] = {
        {"vocals", StemKind::vocals(), "Vocals"},   {"DRUMS", StemKind::drums(), "Drums"},
        {"Bass", StemKind::bass(), "Bass"},         {"other", StemKind::other(), "Other"},
        {"guitar", StemKind::guitar(), "Guitar"},   {"piano", StemKind::piano(), "Piano"},
        {"KEYS", StemKind::piano(), "Piano"},       {"keyboard", StemKind::piano(), "Piano"},
        {"Strings", StemKind::custom("Strings"), "Custom(\"Strings\")"},
        {"", StemKind::custom(""), "Custom(\"\")"}, {"accompaniment", StemKind::custom("accompaniment"), "Custom(\"accompaniment\")"},
        {"a\"b", StemKind::custom("a\"b"), "Custom(\"a\\\"b\")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(StemKind::from_name(row.name), row.kind);
        // The debug form quotes a custom name and escapes a quote inside it, so a\"b in the text
        // stands for a"b in the name.
        EXPECT_EQ(debug_name(StemKind::from_name(row.name)), row.debug);
    }
    EXPECT_EQ(debug_name(StemKind::accompaniment()), "Accompaniment");
    EXPECT_EQ(StemKind::drums().model_index(), 0u);
    EXPECT_EQ(StemKind::piano().model_index(), 5u);
    // Kinds that the model does not produce have no index. A custom kind built directly with the
    // name "piano" stays custom, since the alias lookup happens in from_name.
    EXPECT_FALSE(StemKind::accompaniment().model_index());
    EXPECT_FALSE(StemKind::custom("piano").model_index());
}

TEST(StemStorageEstimate, FiguresAndErrors) {
    // One minute at 48 kHz is 2,646,000 frames at 44.1 kHz. At 4 bytes a frame plus a 44-byte
    // header that is 10,584,044 bytes a file, and 63,504,264 for six.
    auto minute = estimate_stem_storage(2'880'000, 48'000);
    ASSERT_TRUE(minute);
    EXPECT_EQ(minute->stem_bytes, 63'504'264u);
    // The requirement adds an eighth of the stem bytes and 16 MiB: 63,504,264 + 7,938,033 +
    // 16,777,216 = 88,219,513.
    EXPECT_EQ(minute->required, 88'219'513u);
    auto none = estimate_stem_storage(0, 44'100);
    ASSERT_TRUE(none);
    // Without frames six bare headers remain, 6 * 44 = 264 bytes. The same sum then gives 264 + 33
    // + 16,777,216.
    EXPECT_EQ(none->stem_bytes, 264u);
    EXPECT_EQ(none->required, 16'777'513u);
    // One frame at 48 kHz rounds up to one frame at 44.1 kHz.
    EXPECT_EQ(estimate_stem_storage(1, 48'000)->stem_bytes, 288u);

    auto zero_rate = estimate_stem_storage(10, 0);
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(to_string(zero_rate.error()), "invalid input: universal stem storage estimate requires a non-zero sample rate");
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The rows exceed 64 bits at different factors: max frames at 1 Hz through the conversion to
    // 44,100 Hz, 2^62 frames through the 4 bytes a frame, and max / 6 frames, which still fit at 4
    // bytes, through the six files.
    const struct {
        std::uint64_t frames;
        std::uint32_t rate;
    } overflowing[] = {{max, 1}, {max / 6, 44'100}, {1ull << 62, 44'100}};
    for (const auto& row : overflowing) {
        SCOPED_TRACE(row.frames);
        auto result = estimate_stem_storage(row.frames, row.rate);
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error()), "invalid input: universal stem storage estimate overflowed");
    }
}

TEST(StemScratch, CreatesPrivateDirectoryAndChecksSpace) {
    ScratchDir scratch;
    const auto dir = scratch / "a/b/stems";
    // The free-space query is passed in as a function, so the test can choose the answer. This one
    // reports 2^40 bytes, far more than the 1000 asked for.
    auto plenty = [](const std::filesystem::path&) -> std::expected<std::uint64_t, int> { return 1ull << 40; };
    ASSERT_TRUE(prepare_stem_scratch(1000, dir, plenty));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // The missing parents a and a/b are created too. The mask keeps the nine permission bits and
    // drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto full = [](const std::filesystem::path&) -> std::expected<std::uint64_t, int> { return 50; };
    auto short_space = prepare_stem_scratch(100, dir, full);
    ASSERT_FALSE(short_space);
    EXPECT_EQ(to_string(short_space.error()),
              "insufficient scratch storage at " + dir.string() + ": 100 bytes required, 50 available");
    EXPECT_TRUE(prepare_stem_scratch(50, dir, full));  // equal is enough

    // A query that fails returns an errno value. It must surface as an Io error and not be taken
    // for a lack of space.
    auto broken = [](const std::filesystem::path&) -> std::expected<std::uint64_t, int> { return std::unexpected(EIO); };
    auto failed = prepare_stem_scratch(1, dir, broken);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<SeparationError::Io>());

    // The real query on the real file system.
    EXPECT_TRUE(prepare_stem_scratch(1, dir));
    // No real disk has 2^64 - 1 bytes free, so this fails on any machine that runs the test.
    auto huge = prepare_stem_scratch(std::numeric_limits<std::uint64_t>::max(), dir);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().is<SeparationError::InsufficientScratch>());
}

TEST(StemScratch, RefusesSharedOrForeignDirectories) {
    ScratchDir scratch;
    const auto shared = scratch / "shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // mkdir applies the process umask to its mode, so the group and other write bits are set by a
    // separate chmod, which ignores the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    auto result = prepare_stem_scratch(1, shared);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "invalid input: scratch directory " + shared.string() +
                                             " must belong to the current user and must not be writable by group or others");
    const auto file = scratch / "file";
    testing::write_text(file, "x");
    auto not_dir = prepare_stem_scratch(1, file);
    ASSERT_FALSE(not_dir);
    // Which of the two errors a plain file gives is left open; what matters is that it is refused.
    EXPECT_TRUE(not_dir.error().is<SeparationError::Io>() || not_dir.error().is<SeparationError::InvalidInput>());
}

// The input is limited to -1..1, multiplied by 32767 and cut toward zero. So 0.99999 gives
// 32766.67 and then 32766, 0.5 gives 16383.5 and then 16383, and -1 gives -32767, not -32768. NaN
// becomes silence.
TEST(StemSample, ClampsScalesAndTruncates) {
    const struct {
        float in;
        std::int16_t out;
    } rows[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.99999f, 32766}, {-0.99999f, -32766}, {2.5f, 32767},
                {-7.0f, -32767}, {0.0f, 0},      {0.5f, 16383},      {std::nanf(""), 0},
                {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(stem_sample_from_float(row.in), row.out);
    }
}

// The overlap is len - hop = 85,995 frames, a quarter of the segment. The window climbs as k /
// 85,994 over that quarter, stays at 1 and falls the same way over the last quarter.
TEST(OverlapWindow, TrapezoidWhoseOverlapsSumToOne) {
    const std::size_t len = 343'980;
    const std::size_t hop = 257'985;
    const auto w = overlap_window(len);
    ASSERT_EQ(w.size(), len);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_EQ(w[85'994], 1.0f);
    EXPECT_EQ(w[85'995], 1.0f);
    EXPECT_EQ(w[len - 1], 0.0f);
    // The middle of the ramp: 42,997 is half of 85,994, so the weight is 0.5.
    EXPECT_FLOAT_EQ(w[42'997], 42'997.0f / 85'994.0f);
    // The tail of one segment lies on the head of the next, so w[hop + k] and w[k] weigh the same
    // output frame. Their sum of 1 is what lets the segments be added without a change in level.
    // The step of 997 samples the range to keep the test quick.
    for (std::size_t k = 0; k < len - hop; k += 997) {
        ASSERT_NEAR(w[hop + k] + w[k], 1.0f, 1e-6f) << k;
    }
    // Below 8 frames a quarter has at most one point, too few for a ramp from 0 to 1, and the
    // window is flat.
    for (std::size_t n : {0u, 1u, 7u}) {
        SCOPED_TRACE(n);
        const auto small = overlap_window(n);
        EXPECT_EQ(small, std::vector<float>(n, 1.0f));
    }
    // With 8 frames a quarter is two points, so the ramp is just 0 and 1.
    EXPECT_EQ(overlap_window(8), (std::vector<float>{0, 1, 1, 1, 1, 1, 1, 0}));
}

// Six stem files of `frames` frames each, in the given kinds.
std::vector<StemEntry> written_set(const ScratchDir& dir, std::vector<StemKind> kinds, std::uint32_t frames = 10) {
    std::vector<StemEntry> entries;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        // File names depend on the position alone, so a second call with the same directory writes
        // over the files of the first. A test that spoils a file gets a good set again by calling
        // this once more.
        const auto path = dir / ("stem" + std::to_string(i) + ".wav");
        testing::write_plain_wav(path, 1, 2, 44'100, 16, frames);
        entries.push_back({path, kinds[i], 0.5f});
    }
    return entries;
}

// The kinds in the order of their model index, drums 0 to piano 5. Tests rely on it when they
// index entries: 1 is bass, 3 is vocals, 5 is piano.
std::vector<StemKind> model_kinds() {
    return {StemKind::drums(), StemKind::bass(), StemKind::other(), StemKind::vocals(), StemKind::guitar(),
            StemKind::piano()};
}

TEST(StemSetCheck, CountsKindsFilesAndConfidences) {
    ScratchDir dir;
    EXPECT_TRUE(check_stem_set(written_set(dir, model_kinds())));

    auto doubled = written_set(dir, {StemKind::drums(), StemKind::bass(), StemKind::other(), StemKind::vocals(),
                                     StemKind::guitar(), StemKind::vocals()});
    // The counts stand in model order: vocals, index 3, came twice and piano, index 5, not at all.
    // The list has six entries, so its length alone would not reveal the fault.
    EXPECT_EQ(to_string(check_stem_set(doubled).error()),
              "inference failed: universal separator must return each of six stems exactly once; counts=[1, 1, 1, 2, 1, 0]");
    EXPECT_EQ(to_string(check_stem_set({}).error()),
              "inference failed: universal separator must return each of six stems exactly once; counts=[0, 0, 0, 0, 0, 0]");

    auto foreign = written_set(dir, model_kinds());
    // Accompaniment has no model index and so no place in the counts; it is reported by name
    // instead.
    foreign[2].kind = StemKind::accompaniment();
    EXPECT_EQ(to_string(check_stem_set(foreign).error()),
              "inference failed: universal separator returned unexpected stem Accompaniment");

    auto missing = written_set(dir, model_kinds());
    missing[5].path = dir / "nowhere/piano.wav";
    EXPECT_EQ(to_string(check_stem_set(missing).error()),
              "inference failed: universal Piano stem file was not written: " + missing[5].path.string());

    // Valid confidences lie in 0..1. NaN needs its own row because it compares false with both
    // limits, so a plain range test can miss it.
    for (float bad : {-0.1f, 1.5f, std::nanf("")}) {
        SCOPED_TRACE(bad);
        auto entries = written_set(dir, model_kinds());
        entries[1].confidence = bad;
        EXPECT_EQ(to_string(check_stem_set(entries).error()),
                  "inference failed: universal Bass stem file has invalid confidence");
    }
}

TEST(StemSetRead, SortsIntoModelOrderAndChecksHeaders) {
    ScratchDir dir;
    auto kinds = model_kinds();
    // The files arrive piano first, which makes the sorting visible: the entries must come back
    // with index i at place i.
    std::reverse(kinds.begin(), kinds.end());
    auto set = read_stem_files(written_set(dir, kinds, 7));
    ASSERT_TRUE(set) << to_string(set.error());
    EXPECT_EQ(set->frames, 7u);
    for (std::size_t i = 0; i < set->entries.size(); ++i) {
        EXPECT_EQ(set->entries[i].kind.model_index(), i);
    }

    // Six ways to differ from a good file of 7 frames. "shorter" is a valid stem by itself and
    // fails because the other five files hold 7 frames; "empty" has a correct format but no
    // frames.
    const struct {
        const char* name;
        std::uint16_t tag, channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::uint32_t frames;
    } bad[] = {{"float", 3, 2, 44'100, 32, 7}, {"mono", 1, 1, 44'100, 16, 7}, {"48k", 1, 2, 48'000, 16, 7},
               {"24-bit", 1, 2, 44'100, 24, 7}, {"empty", 1, 2, 44'100, 16, 0},  {"shorter", 1, 2, 44'100, 16, 6}};
    for (const auto& row : bad) {
        SCOPED_TRACE(row.name);
        auto entries = written_set(dir, model_kinds(), 7);
        // Replaces the vocals file once the entries exist, so the paths, kinds and confidences
        // stay good and the header is what is wrong.
        testing::write_plain_wav(entries[3].path, row.tag, row.channels, row.rate, row.bits, row.frames);
        auto result = read_stem_files(entries);
        ASSERT_FALSE(result);
        EXPECT_EQ(to_string(result.error()), "decode failed: universal Vocals stem WAV has an invalid or mismatched header: " +
                                                 entries[3].path.string());
    }
    auto entries = written_set(dir, model_kinds(), 7);
    // The text is longer than the 12-byte RIFF/WAVE opening, so it is refused for its content and
    // not for being too short.
    testing::write_text(entries[0].path, "not a wav file at all, but long enough");
    auto broken = read_stem_files(entries);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<SeparationError::Decode>());
}

TEST(StemSetDecode, DecodesTheAskedStemOnly) {
    ScratchDir dir;
    auto entries = written_set(dir, model_kinds(), 5);
    {
        // Writes 10 samples over the piano file. That is 5 stereo frames, the same count as in the
        // other files, which read_stem_files insists on.
        auto writer = StemWavWriter::create(entries[5].path);
        ASSERT_TRUE(writer);
        for (std::int16_t s : {0, 0, 16384, -16384, 32767, -32767, 1, 2, 3, 4}) {
            ASSERT_TRUE(writer->write_sample(s));
        }
        ASSERT_TRUE(writer->close());
    }
    auto set = read_stem_files(entries);
    ASSERT_TRUE(set) << to_string(set.error());
    auto piano = set->decode(StemKind::piano());
    ASSERT_TRUE(piano) << to_string(piano.error());
    EXPECT_EQ(piano->buffer.layout, pcm_core::PcmLayout::stereo());
    EXPECT_EQ(piano->buffer.sample_rate, 44'100u);
    ASSERT_EQ(piano->buffer.samples.size(), 10u);
    // Samples are interleaved, so index 2 is the left channel of frame 1. Decoding divides by
    // 32768, hence 16384 gives exactly 0.5, while the way to 16 bits multiplies by 32767.
    EXPECT_FLOAT_EQ(piano->buffer.samples[2], 0.5f);
    EXPECT_FLOAT_EQ(piano->buffer.samples[3], -0.5f);
    EXPECT_EQ(piano->confidence, 0.5f);

    // Asking for a kind outside the six is the caller's mistake and gives invalid input, not a
    // decode failure.
    auto none = set->decode(StemKind::accompaniment());
    ASSERT_FALSE(none);
    EXPECT_EQ(to_string(none.error()), "invalid input: universal Accompaniment stem file is unavailable");

    // A file changed after the set was read no longer matches its frame count.
    testing::write_plain_wav(entries[0].path, 1, 2, 44'100, 16, 9);
    // The drums file now holds 9 frames while the set remembers 5. decode compares again, because
    // the files can change between the two calls.
    auto changed = set->decode(StemKind::drums());
    ASSERT_FALSE(changed);
    EXPECT_EQ(to_string(changed.error()), "decode failed: universal Drums stem file failed audio-shape/finite validation");
}

TEST(StemWavWriterFile, HeaderSizesModeAndNoFollow) {
    ScratchDir dir;
    const auto path = dir / "bass.wav";
    {
        auto writer = StemWavWriter::create(path);
        ASSERT_TRUE(writer);
        // 10,000 samples are 20,000 bytes: two full buffers of 8,192 and a rest of 3,616 that
        // reaches the file through close().
        for (int i = 0; i < 10'000; ++i) {  // more than one 8 KiB buffer
            ASSERT_TRUE(writer->write_sample(static_cast<std::int16_t>(i)));
        }
        ASSERT_TRUE(writer->close());
    }
    const std::string bytes = testing::read_text(path);
    ASSERT_EQ(bytes.size(), 44u + 20'000u);
    // With 20,000 bytes of samples the RIFF size must be 20,036, the file length less its first 8
    // bytes, and the data size 20,000.
    const unsigned char expected_header[44] = {'R', 'I', 'F', 'F', 0x44, 0x4e, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't',
                                               ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xac, 0, 0, 0x10, 0xb1, 2, 0, 4, 0,
                                               16, 0, 'd', 'a', 't', 'a', 0x20, 0x4e, 0, 0};
    // The length is passed to the string explicitly because the header contains zero bytes, at
    // which a plain C string would end.
    EXPECT_EQ(bytes.substr(0, 44), std::string(reinterpret_cast<const char*>(expected_header), 44));
    // A sample's value equals its position, so the right value at the end shows that nothing was
    // lost or repeated where the buffer was emptied.
    EXPECT_EQ(testing::read_pcm16(path)[9'999], 9'999);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto target = dir / "precious.txt";
    testing::write_text(target, "precious");
    const auto link = dir / "piano.wav";
    std::filesystem::create_symlink(target, link);
    auto refused = StemWavWriter::create(link);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("failed to create stem file " + link.string()), std::string::npos);
    // The unchanged text shows that the target was not truncated either, which opening it for
    // writing could do before any sample is written.
    EXPECT_EQ(testing::read_text(target), "precious");
}

}  // namespace
}  // namespace demix_core
