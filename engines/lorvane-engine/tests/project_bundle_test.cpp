/*
 * Round-trips a project and its audio tracks through a bundle on disk, and checks the saves and
 * opens that must be refused. Seeded noise goes in through save_bundle, and what open_bundle
 * returns is compared with it bit for bit, while a separate zip reader lists the entries. Bundles
 * with unfit contents are written by write_raw_bundle, which goes round save_bundle. The fixture
 * gives each test a fresh root holding "tmp" and "out". TMPDIR is state of the whole process, so
 * SetUp redirects it and TearDown has to put it back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/infra/document/document.hpp"
#include "pcm_core/zeroed_samples.hpp"
#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_writer.hpp"

namespace lorvane_engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The same seed gives the same samples again within one build, so a test can compare against the
// buffer it made without storing anything. The sample vector holds channels * frames values: 2
// channels and 3000 frames make 6000 floats.
pcm_core::AudioBuffer noise(std::size_t channels, std::uint32_t rate, std::size_t frames, unsigned seed) {
    pcm_core::AudioBuffer buffer;
    buffer.layout = pcm_core::PcmLayout::from_channel_count(channels);
    buffer.sample_rate = rate;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    buffer.samples.resize(channels * frames);
    for (float& s : buffer.samples) s = level(rng);
    return buffer;
}

// The notes get their ids in the order of these calls, not in time order, so the project is
// deliberately not normalised when it is returned. A test that compares it with an opened project
// has to normalise its own copy first.
Project sample_project() {
    Project p = Project::create("Bundle take");
    p.add_note_with(1920, 2400, 64, NoteHand::Right, 90);
    p.add_note_with(0, 960, 48, NoteHand::Left, 70);  // out of order: open normalises
    p.add_note_with(0, 480, 67, NoteHand::Right, 100);
    p.detect_harmony();
    return p;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to let tests compare
    // against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty vector, with no error raised here.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Lists the archive through Python's zipfile module, so the check does not depend on the engine's
// own reader. The names come back separated by blanks in the order of the archive's directory,
// which makes entry order part of what the tests compare.
std::string entry_names(const std::filesystem::path& bundle) {
    std::string out;
    FILE* pipe = ::popen(("/usr/bin/python3 -c \"import zipfile,sys; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))\" " +
                          bundle.string()).c_str(), "r");
    char buffer[1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    // Python's print ends the list with a newline, which would otherwise break the exact
    // comparison.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The save's temporary directory goes under TMPDIR, which each test points
// at a directory of its own, so that it can see that nothing is left there.
class ProjectBundle : public ::testing::Test {
protected:
    // The order matters: temp_directory_path itself consults TMPDIR, so the root is made under the
    // caller's directory before the variable is pointed into that root.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-bundle-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so it needs a writable string and
        // not a literal.
        root_ = ::mkdtemp(pattern.data());
        std::filesystem::create_directory(root_ / "tmp");
        std::filesystem::create_directory(root_ / "out");
        const char* old = std::getenv("TMPDIR");
        // The value is copied because the pointer from getenv may no longer hold it once setenv
        // has run.
        if (old != nullptr) old_tmpdir_ = old;
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    }
    // An unset variable and one set to an empty text are different states, so the first is
    // restored with unsetenv. The environment is put back before the root goes, so TMPDIR does not
    // name a removed directory.
    void TearDown() override {
        if (old_tmpdir_) {
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        std::filesystem::remove_all(root_);
    }
    // Builds a path only; nothing is created, so a test can use it for a bundle that must not
    // exist.
    std::filesystem::path out(std::string_view name) const { return root_ / "out" / name; }
    std::vector<std::string> temporary_leftovers() const { return list_dir(root_ / "tmp"); }

    std::filesystem::path root_;
    // Holds no value when TMPDIR was unset before the test.
    std::optional<std::string> old_tmpdir_;
};

// The target is asked for as take.wav and the bundle lands at take.lvpack, so the extension is
// replaced and not appended. The tracks are stored as backing, keyboard, original, whatever order
// they were set in. Three different rates and two channel counts make a mix-up between tracks
// visible.
TEST_F(ProjectBundle, SavesThreeTracksAndReopensThemExactly) {
    const Project project = sample_project();
    AudioTracks tracks;
    tracks.set(TrackKind::Original, build_track_buffer(noise(2, 44100, 3000, 1)));
    tracks.set(TrackKind::Keyboard, build_track_buffer(noise(1, 22050, 2000, 2)));
    tracks.set(TrackKind::Backing, build_track_buffer(noise(2, 48000, 1000, 3)));
    auto saved = save_bundle(out("take.wav"), project, tracks, PianoPatch::Electric);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, out("take.lvpack"));
    EXPECT_EQ(list_dir(root_ / "out"), std::vector<std::string>{"take.lvpack"});
    EXPECT_TRUE(temporary_leftovers().empty());
    EXPECT_EQ(entry_names(*saved),
              "manifest.json project.json audio/backing.wav audio/keyboard.wav audio/original.wav");

    auto opened = open_bundle(*saved);
    ASSERT_TRUE(opened) << opened.error();
    // Opening normalises the notes, so the expected project is a normalised copy; the saved one
    // still has them in insertion order.
    Project expected = project;
    expected.normalize();
    EXPECT_EQ(opened->project, expected);
    EXPECT_EQ(opened->patch, PianoPatch::Electric);
    for (TrackKind kind : {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const AudioTrack* before = tracks.get(kind);
        const AudioTrack* after = opened->tracks.get(kind);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->buffer().channels(), before->buffer().channels());
        EXPECT_EQ(after->buffer().sample_rate, before->buffer().sample_rate);
        EXPECT_FALSE(after->buffer().planar);
        ASSERT_EQ(after->buffer().samples.size(), before->buffer().samples.size());
        // Comparing bytes asks for identical bits, which is stricter than comparing floats: 0.0
        // and -0.0 are equal as floats but differ here.
        EXPECT_EQ(std::memcmp(after->buffer().samples.data(), before->buffer().samples.data(),
                              before->buffer().samples.size() * sizeof(float)),
                  0);
        EXPECT_FALSE(after->waveform().empty());
    }
}

// A track whose samples live in zeroed storage beside its buffer (the
// buffer then holds only the layout and rate) is saved with those samples,
// as the same samples in a buffer are, and the save's progress counts
// them: it reaches the whole.
TEST_F(ProjectBundle, SavesTheSamplesWhereverTheTrackHoldsThem) {
    const pcm_core::AudioBuffer held = noise(2, 44100, 3000, 5);
    auto made = pcm_core::ZeroedSamples::allocate(held.samples.size());
    ASSERT_TRUE(made.has_value());
    auto zeroed = std::make_shared<pcm_core::ZeroedSamples>(std::move(*made));
    std::copy(held.samples.begin(), held.samples.end(), zeroed->span().begin());
    // Layout and rate with an empty sample list: this is the form in which the buffer does not own
    // the audio.
    const auto shape = std::make_shared<const pcm_core::AudioBuffer>(
        pcm_core::AudioBuffer{held.layout, {}, held.sample_rate, false});
    struct Case {
        const char* name;
        AudioTrack track;
    };
    // Both cases hold the same 6000 samples, so one set of checks serves for both. The second gets
    // a one-value waveform, since the constructor takes one and this test does not look at it.
    const Case cases[] = {
        {"in its buffer", build_track_buffer(held)},
        {"in zeroed storage", AudioTrack(shape, zeroed, std::make_shared<const std::vector<float>>(1, 0.0f))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioTracks tracks;
        tracks.set(TrackKind::Original, c.track);
        // Starts at 0 so that a save which does not report progress fails the check below. The
        // callback overwrites it, so it ends as the last fraction reported.
        float reached = 0.0F;
        auto saved = save_bundle(out(std::string(c.name) + ".lvpack"), sample_project(), tracks, PianoPatch::Acoustic,
                                 [&](float fraction) { reached = fraction; });
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ(reached, 1.0F);
        auto opened = open_bundle(*saved);
        ASSERT_TRUE(opened) << opened.error();
        const AudioTrack* after = opened->tracks.get(TrackKind::Original);
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(after->buffer().channels(), 2u);
        EXPECT_EQ(after->sample_rate(), 44100u);
        ASSERT_EQ(after->buffer().samples.size(), held.samples.size());
        EXPECT_EQ(std::memcmp(after->buffer().samples.data(), held.samples.data(), held.samples.size() * sizeof(float)),
                  0);
    }
}

// A track that is not set gets no entry in the archive and comes back as a null pointer, not as an
// empty track. The target has no extension here, so the checks use the path that save_bundle
// returned.
TEST_F(ProjectBundle, OnlyTheOriginalTrack) {
    AudioTracks tracks;
    tracks.set(TrackKind::Original, build_track_buffer(noise(1, 8000, 800, 4)));
    auto saved = save_bundle(out("solo"), sample_project(), tracks, PianoPatch::Acoustic);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(entry_names(*saved), "manifest.json project.json audio/original.wav");
    auto opened = open_bundle(*saved);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(opened->tracks.get(TrackKind::Original), nullptr);
    EXPECT_EQ(opened->tracks.get(TrackKind::Keyboard), nullptr);
    EXPECT_EQ(opened->tracks.get(TrackKind::Backing), nullptr);
}

// A good bundle is saved first and its bytes are kept. The refused saves then follow one another,
// several of them aimed at that same target, and at the end the file must still hold the same
// bytes.
TEST_F(ProjectBundle, FailedSavesLeaveNothingBehind) {
    const std::filesystem::path target = out("keep.lvpack");
    AudioTracks good;
    good.set(TrackKind::Original, build_track_buffer(noise(1, 8000, 100, 5)));
    ASSERT_TRUE(save_bundle(target, sample_project(), good, PianoPatch::Acoustic));
    const Bytes before = read_file(target);

    Project invalid = sample_project();
    invalid.split = 5;
    auto refused = save_bundle(target, invalid, good, PianoPatch::Acoustic);
    ASSERT_FALSE(refused);
    // The validator is asked for its own text, so the test follows its wording instead of
    // repeating it.
    EXPECT_EQ(refused.error(), std::string(to_string(invalid.validate().error())));

    // The backing track cannot be written as WAV: the save fails after the
    // first asset file has been written.
    AudioTracks broken = good;
    broken.set(TrackKind::Backing, build_track_buffer(noise(3, 8000, 100, 6)));
    Bytes scratch;
    // Writing the same three-channel buffer directly yields the error that the save is expected to
    // pass on unchanged.
    auto writer_error = codec_core::write_wav_asset(codec_core::memory_sink(scratch), broken.get(TrackKind::Backing)->buffer(),
                                                    codec_core::WavSampleFormat::Float32, std::nullopt);
    ASSERT_FALSE(writer_error);
    auto failed = save_bundle(target, sample_project(), broken, PianoPatch::Acoustic);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), codec_core::to_string(writer_error.error()));

    auto missing = save_bundle(root_ / "absent" / "x.lvpack", sample_project(), good, PianoPatch::Acoustic);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "I/O error while locating the bundle directory at " + (root_ / "absent").string() +
                                   ": bundle directory does not exist");
    // A directory already sits at the target's name, so it cannot be replaced by a file.
    std::filesystem::create_directory(out("dir.lvpack"));
    auto directory = save_bundle(out("dir.lvpack"), sample_project(), good, PianoPatch::Acoustic);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(),
              "I/O error while preparing a project bundle at " + out("dir.lvpack").string() + ": Is a directory");

    // The private directory of the tracks cannot be made: the text names the
    // bundle asked for and the step, not the scratch directory.
    ::setenv("TMPDIR", (root_ / "no-such-directory").c_str(), 1);
    auto no_scratch = save_bundle(target, sample_project(), good, PianoPatch::Acoustic);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ASSERT_FALSE(no_scratch);
    // Only the start is compared, because the text after it depends on the reason the system
    // gives.
    EXPECT_TRUE(no_scratch.error().starts_with("I/O error while writing the tracks for " + target.string() + ": "))
        << no_scratch.error();

    EXPECT_EQ(read_file(target), before);
    // dir.lvpack is the directory made above by the test itself; no refused save has added a name.
    EXPECT_EQ(list_dir(root_ / "out"), (std::vector<std::string>{"dir.lvpack", "keep.lvpack"}));
    EXPECT_TRUE(temporary_leftovers().empty());
}

// A bundle written directly with the given document and byte assets.
std::filesystem::path write_raw_bundle(const std::filesystem::path& target, const Document& document,
                                       std::vector<std::pair<std::string, Bytes>> assets) {
    // The file name is what follows the last slash: "audio/keyboard.wav" gives "keyboard.wav". For
    // a name without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
    // Each asset is declared as audio/wav, even one that is not audio.
    std::vector<project_core::LocalAsset> local;
    for (auto& [entry, bytes] : assets) {
        local.push_back({std::move(bytes), entry, entry.substr(entry.rfind('/') + 1), "audio/wav"});
    }
    auto written = project_core::write_bundle(project_core::bundle_limits(), target, write_document(document),
                                              std::move(local));
    EXPECT_TRUE(written) << project_core::to_string(written.error());
    // On failure the expectation above has already marked the test as failed, and the caller still
    // gets a path to go on with.
    return written.value_or(target);
}

Bytes wav_bytes(const pcm_core::AudioBuffer& buffer) {
    Bytes bytes;
    EXPECT_TRUE(codec_core::write_wav_asset(codec_core::memory_sink(bytes), buffer, codec_core::WavSampleFormat::Float32,
                                            std::nullopt));
    return bytes;
}

// A 16-bit PCM WAV file with the 44-byte header and any channel count.
Bytes pcm16_wav(std::uint16_t channels, std::uint32_t rate, std::uint32_t frames) {
    // Built by hand because write_wav_asset refuses three channels, so it cannot supply that case.
    Bytes b;
    // Appends the low n bytes of v, least significant first, as RIFF requires: put(44100, 4)
    // writes 44 AC 00 00 in hexadecimal.
    const auto put = [&b](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // Two bytes per sample: 100 frames of 3 channels give 600 bytes. The RIFF size is then 636,
    // the 44-byte header less its first 8 bytes plus the data.
    const std::uint32_t data = frames * channels * 2;
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put(36 + data, 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(channels, 2);
    put(rate, 4);
    put(rate * channels * 2, 4);
    put(channels * 2, 2);
    put(16, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(data, 4);
    // The samples are all zero; the tests that use this need a valid header, not sound.
    b.resize(b.size() + data, 0);
    return b;
}

TEST_F(ProjectBundle, OpenRefusesBadTracksAndInvalidProjects) {
    const Document document{std::string(document_product), document_schema_version, sample_project(),
                            PianoPatch::Synth};
    struct Row {
        const char* what;
        Bytes wav;
    };
    const Row rows[] = {{"three channels", pcm16_wav(3, 44100, 100)},
                        {"4000 Hz", wav_bytes(noise(1, 4000, 100, 7))}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The decoder is run directly with the bundle's own limits to get the expected error, and
        // open_bundle must report exactly that text. The assertion also proves that the row really
        // is undecodable.
        auto expected = codec_core::decode_audio_bytes(row.wav, bundle_decode_limits());
        ASSERT_FALSE(expected);
        const auto path = write_raw_bundle(out("bad"), document, {{"audio/keyboard.wav", row.wav}});
        auto opened = open_bundle(path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), codec_core::to_string(expected.error()));
    }

    Document invalid = document;
    // The split is changed after the valid document was built, and the raw writer stores it as it
    // is, so the refusal has to come from opening.
    invalid.project.split = 200;
    auto opened = open_bundle(write_raw_bundle(out("invalid"), invalid, {}));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::string(to_string(invalid.project.validate().error())));

    // An extra verified asset under another entry name is ignored.
    const auto extra = write_raw_bundle(out("extra"), document,
                                        {{"audio/original.wav", wav_bytes(noise(2, 44100, 50, 8))},
                                         {"notes/extra.bin", Bytes{1, 2, 3}}});
    auto with_extra = open_bundle(extra);
    ASSERT_TRUE(with_extra) << with_extra.error();
    EXPECT_EQ(with_extra->patch, PianoPatch::Synth);
    EXPECT_NE(with_extra->tracks.get(TrackKind::Original), nullptr);

    auto absent = open_bundle(out("absent.lvpack"));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), "I/O error while opening the project bundle at " + out("absent.lvpack").string() +
                                  ": No such file or directory");
}

}  // namespace
}  // namespace lorvane_engine
