/*
 * Checks how documents are opened: recordings, MIDI files and bundles are written into a scratch
 * directory and then opened, either through start_open_job, whose handle is passed to
 * test::wait_for, or by calling open_document directly with a cancel token and a hook that counts
 * its checks. Both ways end in a loaded document or an error text. The failure rows compare that
 * text word for word, so a change of wording in a reader, the save, the export or the acceptance
 * run shows up here. Special files such as FIFOs and /dev/zero stand in for input that would block
 * or never end, which ties the tests to a POSIX system.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"
#include "lorvane_engine/service/midi/import_midi.hpp"
#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "smf_bytes.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {
namespace {

namespace fs = std::filesystem;
using midi_core::test::Bytes;
using midi_core::test::TrackBody;

// The stream is a temporary, so it is flushed and closed when the statement ends and the file is
// complete before the caller opens it. A failed write is not reported here; it would surface as a
// wrong outcome in the test that opens the file.
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// The result has no dot and is in lower case, the form in which the tests below pass it to
// open_document. Only the last suffix counts, so "x.tar.LvPack" gives "lvpack". A name that merely
// starts with a dot has no extension, as in std::filesystem, and a suffix that is not text also
// gives an empty string.
TEST(OpenJob, ExtensionsAreLoweredAndOnlyRealExtensionsCount) {
    EXPECT_EQ(open_extension("a/tone.WAV"), "wav");
    EXPECT_EQ(open_extension("song.MiD"), "mid");
    EXPECT_EQ(open_extension("x"), "");
    EXPECT_EQ(open_extension(".wav"), "");
    EXPECT_EQ(open_extension("x.tar.LvPack"), "lvpack");
    EXPECT_EQ(open_extension("x.\xff"), "");
}

TEST(OpenJob, OpensRecordingsMidiAndBundlesAndNamesEachFailure) {
    test::ScratchDir dir;
    const fs::path tone = dir.path() / "tone.WAV";
    test::write_pcm16_wav(tone, 44100, 1, 88200);
    // This file and the next two hold proper audio, so when they are refused below it can only be
    // for their names: an unlisted extension, none at all, and a leading dot that does not begin
    // an extension.
    test::write_pcm16_wav(dir.path() / "x.wave", 44100, 1, 100);
    test::write_pcm16_wav(dir.path() / "x", 44100, 1, 100);
    test::write_pcm16_wav(dir.path() / ".wav", 44100, 1, 100);
    test::write_pcm16_wav(dir.path() / "empty.wav", 44100, 1, 0);
    test::write_pcm16_wav(dir.path() / "six.wav", 44100, 6, 100);
    write_bytes(dir.path() / "drums.midi",
                midi_core::test::smf_file(1, 480, {TrackBody().on(0, 9, 36, 90).off(480, 9, 36).end(0)}));
    {
        Bytes big = midi_core::test::smf_file(0, 480, {TrackBody().on(0, 0, 60, 80).off(480, 0, 60).end(0)});
        // The song in front is complete and playable; the padding chunk alone carries as many
        // bytes as the limit allows, so the chunk header and the song push the file over it. Size
        // is thus the one reason left to refuse it.
        const Bytes pad = midi_core::test::chunk("XPAD", Bytes(max_midi_file_bytes, 0));
        big.insert(big.end(), pad.begin(), pad.end());
        write_bytes(dir.path() / "big.mid", big);
    }

    {
        SCOPED_TRACE("two seconds at 44.1 kHz");
        auto handle = start_open_job(tone);
        // Read without waiting for the worker, so the stage must already be set when
        // start_open_job returns.
        EXPECT_EQ(handle.progress().read().stage, ProgressStage::Opening);
        auto outcome = test::wait_for(handle);
        ASSERT_TRUE(outcome);
        // There are two layers to unwrap: the outer value is empty when the job did not end, the
        // inner one holds either the document or the error text. Hence the double dereference
        // below.
        ASSERT_TRUE(*outcome) << outcome->error();
        const LoadedDocument& document = **outcome;
        EXPECT_EQ(document.project.title, "tone");
        // 88200 frames at 44100 Hz last 2 seconds, and 3840 ticks over 2 seconds make 1920 ticks
        // per second.
        EXPECT_EQ(document.project.end_tick, 3840u);
        EXPECT_EQ(document.patch, PianoPatch::Acoustic);
        // A recording leaves the path unset, while the bundle reopened at the end of this test
        // reports the file it came from.
        EXPECT_FALSE(document.path);
        ASSERT_TRUE(document.tracks.get(TrackKind::Original));
        EXPECT_DOUBLE_EQ(document.tracks.get(TrackKind::Original)->duration(), 2.0);
        EXPECT_FALSE(document.tracks.get(TrackKind::Keyboard));
    }

    struct Row {
        const char* file;
        std::string text;
    };
    // A broken limit yields two parts, as for six.wav: a sentence for the user, then the decoder's
    // own text in parentheses. The other rows have the sentence alone.
    const Row rows[] = {
        {"x.wave", "Open an audio recording, a MIDI file or a .lvpack project."},
        {"x", "Open an audio recording, a MIDI file or a .lvpack project."},
        {".wav", "Open an audio recording, a MIDI file or a .lvpack project."},
        {"empty.wav", "The file contains no audio samples."},
        {"six.wav", "The recording has 6 channels; mono and stereo recordings can be opened. (audio decoded "
                    "channel count exceeds its limit (6 > 2))"},
        {"big.mid", "The MIDI file is larger than 32 MiB."},
        {"drums.midi", "The MIDI file has no playable keyboard notes."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        auto handle = start_open_job(dir.path() / row.file);
        auto outcome = test::wait_for(handle);
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error(), row.text);
    }

    {
        SCOPED_TRACE("a bundle written by the save job reopens equal");
        auto project = std::make_shared<const Project>(build_study_project("First Light"));
        // Saved with the Synth patch because the plain recording above came up as Acoustic; a
        // patch lost on the way through the bundle would then be noticed.
        auto save = start_save_job(dir.path() / "saved.lvpack", project, TrackSet{}, PianoPatch::Synth);
        save.cancel().cancel();  // the save never reads its token
        auto saved = test::wait_for(save);
        ASSERT_TRUE(saved && *saved) << (saved ? saved->error() : "no outcome");
        // The save's outcome is the path it wrote, and that value rather than the name given to
        // the save is what gets opened.
        auto open = start_open_job(**saved);
        auto opened = test::wait_for(open);
        ASSERT_TRUE(opened && *opened) << (opened ? opened->error() : "no outcome");
        EXPECT_TRUE(project_equals((*opened)->project, *project));
        EXPECT_EQ((*opened)->patch, PianoPatch::Synth);
        EXPECT_EQ((*opened)->path, **saved);
    }
}

// The limits of a recording said in the user's terms, the decoder's text
// kept after them.
TEST(OpenJob, RecordingLimitsAreSaidInTheUsersTerms) {
    struct Row {
        codec_core::AudioError error;
        std::string text;
    };
    // Worked figures: 14,400,000 frames over 30 minutes are 8000 per second. 1,270,080,044 bytes
    // are 1211.24 units of 1,048,576 bytes and are shown rounded up as 1212, while the limit of
    // 805,306,368 is exactly 768. 180,000,000 samples of stereo at 48 kHz last 1875 seconds, shown
    // as 31 minutes. The last row is no limit, so its text passes through unchanged.
    const Row rows[] = {
        {codec_core::limit_exceeded("decoded duration frame count", 14'408'000, 14'400'000),
         "The recording is longer than 30 minutes; recordings of up to 30 minutes can be opened. (audio decoded "
         "duration frame count exceeds its limit (14408000 > 14400000))"},
        {codec_core::limit_exceeded("encoded byte count", 1'270'080'044, 805'306'368),
         "The file is 1212 MB; files of up to 768 MB can be opened. (audio encoded byte count exceeds its limit "
         "(1270080044 > 805306368))"},
        {codec_core::limit_exceeded("decoded sample count", 180'002'304, 180'000'000),
         "The recording holds more samples than can be opened: at most 180 million (31 minutes of stereo at 48 kHz, "
         "fewer at higher sample rates). (audio decoded sample count exceeds its limit (180002304 > 180000000))"},
        {codec_core::decode_error("bad packet"), "decode failed: bad packet"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(recording_refusal(row.error), row.text);
    }
}

// Special files named like documents are refused by their type, before a
// byte is read: a FIFO without a writer would otherwise hold the open for
// good and /dev/zero would be read without end.
TEST(OpenJob, SpecialFilesFailAtOnce) {
    test::ScratchDir dir;
    struct Kind {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing. An ASSERT
        // inside one leaves only that lambda, so after a failed mkfifo the test carries on and the
        // later checks fail too.
        void (*make)(const fs::path&);
    };
    const Kind kinds[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }},
        {"link-to-dev-zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const Kind& kind : kinds) {
        // The loop variable is a std::string, not a const char*, so that "x." + extension below
        // joins text instead of adding pointers.
        for (const std::string extension : {"lvpack", "mid", "wav"}) {
            fs::create_directories(dir.path() / kind.name);
            const fs::path path = dir.path() / kind.name / ("x." + extension);
            SCOPED_TRACE(path.string());
            kind.make(path);
            auto handle = start_open_job(path);
            auto outcome = test::wait_for(handle);
            // Releases a reader that still waits for a writer.
            if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
            // Checked only after the writer end was opened and closed, so a reader stuck on the
            // FIFO is let go before a failure here leaves the test.
            ASSERT_TRUE(outcome) << "the open did not end";
            ASSERT_FALSE(*outcome);
            // The bundle and MIDI readers share one form of message and differ in what they were
            // doing; the audio source words its refusal in its own way.
            const std::string expected =
                extension == "lvpack" ? "I/O error while opening the project bundle at " + path.string() +
                                            ": not a regular file"
                : extension == "mid"  ? "I/O error while reading the MIDI file at " + path.string() +
                                           ": not a regular file"
                                      : "invalid input: audio source '" + path.string() + "' is not a regular file";
            EXPECT_EQ(outcome->error(), expected);
        }
    }
}

// The token is read before each step: an open cancelled before it starts
// reads nothing (a FIFO here would hold any read) and says so.
TEST(OpenJob, ACancelledOpenEndsWithoutReading) {
    test::ScratchDir dir;
    CancelToken cancelled;
    cancelled.cancel();
    for (const std::string extension : {"lvpack", "mid", "wav"}) {
        SCOPED_TRACE(extension);
        const fs::path path = dir.path() / ("pipe." + extension);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Called directly and not as a job, so no wait_for stands between a blocked read and the
        // test: if the token were not honoured first, the test itself would hang on the FIFO.
        const auto outcome = open_document(extension, path, cancelled);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Operation cancelled.");
    }
}

// Cancelled at any of its checks, the open stops there: the hook is called
// at each check before the token is read, and the test cancels from it at
// the k-th. A reader makes a fixed number of checks: one before reading,
// one after the read or decode, and in a bundle with two tracks one before
// each track is read and one after each is decoded.
TEST(OpenJob, ACancelledOpenStopsAtEachCheck) {
    test::ScratchDir dir;
    const fs::path tone = dir.path() / "tone.wav";
    test::write_pcm16_wav(tone, 44100, 1, 4410);
    const fs::path song = dir.path() / "song.mid";
    write_bytes(song, midi_core::test::smf_file(0, 480, {TrackBody().on(0, 0, 60, 80).off(480, 0, 60).end(0)}));
    const fs::path bundle = dir.path() / "two tracks.lvpack";
    {
        // The same recording is imported twice because each track is moved into the set. It lasts
        // 4410 / 44100 = 0.1 second, which keeps the repeated decoding below short.
        auto original = import_audio(tone);
        auto keyboard = import_audio(tone);
        ASSERT_TRUE(original && keyboard);
        TrackSet tracks;
        tracks.set(TrackKind::Original, std::move(*original));
        tracks.set(TrackKind::Keyboard, std::move(*keyboard));
        ASSERT_TRUE(save_bundle(bundle, build_study_project("First Light"), tracks, PianoPatch::Acoustic));
    }
    struct Row {
        const char* extension;
        fs::path path;
        int checks;
    };
    const Row rows[] = {{"wav", tone, 2}, {"mid", song, 2}, {"lvpack", bundle, 5}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.extension);
        int checks = 0;
        // The run without cancelling comes first: it proves that the document opens and pins the
        // number of checks, so the loop below reaches each of them. When a reader gains or loses a
        // check, the count in its row has to follow.
        const auto whole = open_document(row.extension, row.path, CancelToken(), [&] { ++checks; });
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_EQ(checks, row.checks);
        for (int k = 1; k <= row.checks; ++k) {
            SCOPED_TRACE("cancelled at check " + std::to_string(k));
            CancelToken token;
            int seen = 0;
            const auto outcome = open_document(row.extension, row.path, token, [&] {
                // The hook runs before the token is read, so cancelling in the k-th call takes
                // effect at that same check and not at the next.
                if (++seen == k) token.cancel();
            });
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), "Operation cancelled.");
            // A count above k would mean that the open went on to another check after it was
            // cancelled.
            EXPECT_EQ(seen, k);
        }
    }
}

// Error texts that quote a path the user gave show it as text wherever they
// are made: the escape sequence as "\x1b", the byte that is not UTF-8 as
// U+FFFD. The rows call each source directly (the open readers, the export
// write, the staging of a save's tracks, the acceptance run) and through
// the jobs, and a job whose work gives raw bytes is cleaned by the runner.
TEST(HostileNames, ErrorTextsShowThePathAsText) {
    test::ScratchDir dir;
    // Holds a terminal colour sequence and the byte 0xff, which cannot occur in valid UTF-8. The
    // second string is the expected display form: a literal backslash followed by x1b, and the
    // three bytes that encode U+FFFD.
    const std::string stem = "x\x1b[31m\xff";
    const std::string shown = "x\\x1b[31m\xEF\xBF\xBD";
    // at() gives the real path used on disk and shown_at() the same path as an error should print
    // it. Both start from the scratch directory, whose own path is taken over unchanged.
    const auto at = [&](const std::string& name) { return dir.path() / (stem + name); };
    const auto shown_at = [&](const std::string& name) { return (dir.path() / (shown + name)).string(); };
    fs::create_directory(at(".wav"));
    ASSERT_EQ(::mkfifo(at(".mid").c_str(), 0600), 0);
    fs::create_directory(at(".lvpack"));
    fs::create_directory(at(".musicxml"));
    // A regular file that the export and acceptance rows below use where a directory is needed.
    std::ofstream(at(" file")) << "x";
    auto project = std::make_shared<const Project>(build_study_project("First Light"));
    // Both helpers turn success into the word "succeeded", and this one a job that did not end
    // into "no outcome", so an unexpected result shows as a text mismatch instead of a read of an
    // error that is not there.
    const auto from_job = [](auto handle) {
        auto outcome = test::wait_for(handle);
        return !outcome ? std::string("no outcome") : *outcome ? std::string("succeeded") : outcome->error();
    };
    const auto error_of = [](const auto& outcome) { return outcome ? std::string("succeeded") : outcome.error(); };

    // The text is a function and not a finished string, so each action runs inside its own trace
    // in the loop below. It is a std::function because the lambdas capture the paths and the
    // project.
    struct Row {
        const char* name;
        std::function<std::string()> text;
        std::string expected;
    };
    const std::string recording = "invalid input: audio source '" + shown_at(".wav") + "' is not a regular file";
    const std::string midi = "I/O error while reading the MIDI file at " + shown_at(".mid") + ": not a regular file";
    const std::string bundle =
        "I/O error while opening the project bundle at " + shown_at(".lvpack") + ": not a regular file";
    const Row rows[] = {
        {"recording that is a directory", [&] { return error_of(open_document("wav", at(".wav"))); }, recording},
        {"recording, open job", [&] { return from_job(start_open_job(at(".wav"))); }, recording},
        {"MIDI file that is a FIFO", [&] { return error_of(open_document("mid", at(".mid"))); }, midi},
        {"MIDI file, open job", [&] { return from_job(start_open_job(at(".mid"))); }, midi},
        {"bundle that is a directory", [&] { return error_of(open_document("lvpack", at(".lvpack"))); }, bundle},
        {"bundle, open job", [&] { return from_job(start_open_job(at(".lvpack"))); }, bundle},
        {"export into a regular file",
         [&] {
             return error_of(
                 export_project(at(" file") / "score.pdf", *project, {true, ExportFormat::Pdf, PianoPatch::Acoustic}));
         },
         "I/O error while writing " + shown_at(" file") + "/score.pdf: " + shown_at(" file") + " is not a directory"},
        {"export onto a directory, export job",
         [&] {
             return from_job(
                 start_export_job(at(".musicxml"), project, {true, ExportFormat::MusicXml, PianoPatch::Acoustic}));
         },
         "I/O error while replacing " + shown_at(".musicxml") + ": Is a directory"},
        {"save whose tracks cannot be staged",
         [&] {
             // Copied into a string because the pointer from getenv may no longer be valid once
             // setenv has changed the variable. A TMPDIR that was set but empty is treated like
             // one that was unset.
             const std::string kept = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
             ::setenv("TMPDIR", (dir.path() / "no-such-directory").c_str(), 1);
             auto saved = save_bundle(at(" new.lvpack"), *project, TrackSet{}, PianoPatch::Acoustic);
             // The environment belongs to the whole process, so TMPDIR is put back before the
             // outcome is looked at; otherwise the rows and tests that follow would also stage in
             // a missing directory.
             kept.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", kept.c_str(), 1);
             return error_of(saved);
         },
         "I/O error while writing the tracks for " + shown_at(" new.lvpack") + ": No such file or directory"},
        {"acceptance run into a regular file", [&] { return error_of(acceptance_smoke(at(" file"))); },
         "Output directory does not exist: " + shown_at(" file")},
        {"job whose work gives raw bytes",
         [&] {
             // The work returns the path with its raw bytes, unlike the readers, which already
             // give clean text. The expected text can therefore only come from the cleaning done
             // around the job.
             return from_job(spawn_job<LoadOutcome>(ProgressStage::Opening, [&](const CancelToken&, JobProgress&) {
                 return LoadOutcome(std::unexpected("cannot read " + at(".wav").string()));
             }));
         },
         "cannot read " + shown_at(".wav")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text = row.text();
        EXPECT_EQ(text, row.expected);
        // Checked apart from the exact comparison, so a mistake copied into an expected text is
        // still caught.
        EXPECT_TRUE(text_core::is_valid_utf8(text));
        for (const char c : text) {
            // The cast matters where char is signed: the byte 0xEF of U+FFFD would be -17 there,
            // and so count as a control byte below 0x20.
            EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "control byte in " << text;
        }
    }
}

// A WAV file cut short of the length its header gives opens with every
// whole frame it holds and says that it is shorter; a whole file says
// nothing. Two seconds at 44.1 kHz, 16 bits, cut after the header.
TEST(OpenJob, ARecordingCutShortOpensWithWhatItHoldsAndSaysSo) {
    test::ScratchDir dir;
    struct Row {
        const char* name;
        std::uint16_t channels;
        std::size_t data_bytes_kept;  // none: the whole file
        double seconds;
        bool cut_short;
    };
    // Mono frames take 2 bytes: 88200 bytes are 44100 frames, or 1 second. Stereo frames take 4:
    // 88202 bytes are 22050 whole frames, or 0.5 second, and the 2 bytes left over are half a
    // frame that must not count.
    const Row rows[] = {
        {"whole mono file", 1, 0, 2.0, false},
        {"mono, half of it", 1, 88200, 1.0, true},
        {"stereo, a quarter and half a frame", 2, 88200 + 2, 0.5, true},
        {"mono, one frame", 1, 2, 1.0 / 44100, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir.path() / "take.wav";
        test::write_pcm16_wav(path, 44100, row.channels, 88200);
        if (row.data_bytes_kept != 0) {
            // Cuts behind the 44-byte header and leaves the header as it was, so it still
            // announces the full 88200 frames. That mismatch is what the open has to notice.
            fs::resize_file(path, 44 + row.data_bytes_kept);
        }
        auto outcome = open_document("wav", path);
        ASSERT_TRUE(outcome) << outcome.error();
        const AudioTrack* original = outcome->tracks.get(TrackKind::Original);
        ASSERT_TRUE(original);
        EXPECT_DOUBLE_EQ(original->duration(), row.seconds);
        EXPECT_EQ(outcome->recording_cut_short, row.cut_short);
    }
}

// One frame at 192 kHz lasts 1/192000 second, which at 1920 ticks per second is 0.01 tick. Plain
// rounding would give 0, so the expected 1 shows that a project made from a recording has a length
// of at least one tick.
TEST(OpenJob, AnInstantRecordingEndsAtTickOne) {
    test::ScratchDir dir;
    test::write_pcm16_wav(dir.path() / "blip.wav", 192000, 1, 1);
    auto outcome = open_document("wav", dir.path() / "blip.wav");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->project.end_tick, 1u);
}

}  // namespace
}  // namespace lorvane_engine
