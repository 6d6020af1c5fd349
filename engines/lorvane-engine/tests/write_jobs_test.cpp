#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "job_test_support.hpp"
#include "lorvane_engine/service/jobs/write_jobs.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "midi_core/midi_import.hpp"

namespace lorvane_engine {
namespace {

namespace fs = std::filesystem;

using test::read_all;

TEST(WriteJobs, ProgramsAndExtensionsFollowPatchAndFormat) {
    EXPECT_EQ(general_midi_program(PianoPatch::Acoustic), 0);
    EXPECT_EQ(general_midi_program(PianoPatch::Electric), 4);
    EXPECT_EQ(general_midi_program(PianoPatch::Synth), 80);
    EXPECT_EQ(general_midi_program(static_cast<PianoPatch>(9)), 0);
    EXPECT_EQ(export_extension(ExportFormat::Midi), "mid");
    EXPECT_EQ(export_extension(ExportFormat::MusicXml), "musicxml");
    EXPECT_EQ(export_extension(static_cast<ExportFormat>(7)), "pdf");
}

TEST(WriteJobs, ExportsWriteWithTheFormatsExtension) {
    test::ScratchDir dir;
    auto project = std::make_shared<const Project>(build_study_project("First Light"));
    struct Row {
        const char* name;
        ExportOptions options;
        const char* chosen;
        const char* written;
        std::string starts;
    };
    const Row rows[] = {
        {"MusicXML replaces xml", {true, ExportFormat::MusicXml, PianoPatch::Electric}, "score.xml", "score.musicxml",
         "<?xml"},
        {"MIDI added to a bare name", {true, ExportFormat::Midi, PianoPatch::Synth}, "score", "score.mid", "MThd"},
        {"PDF", {false, ExportFormat::Pdf, PianoPatch::Acoustic}, "score.pdf", "score.pdf", "%PDF-1.7"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto handle = start_export_job(dir.path() / row.chosen, project, row.options);
        EXPECT_EQ(handle.progress().read().stage, ProgressStage::Writing);
        auto outcome = test::wait_for(handle);
        ASSERT_TRUE(outcome && *outcome) << (outcome ? outcome->error() : "no outcome");
        EXPECT_EQ(**outcome, dir.path() / row.written);
        EXPECT_TRUE(read_all(**outcome).starts_with(row.starts));
    }
    // The MIDI file names the patch's program on both staff tracks.
    const std::string midi = read_all(dir.path() / "score.mid");
    EXPECT_NE(midi.find("\xC0\x50"), std::string::npos);
    EXPECT_NE(midi.find("\xC1\x50"), std::string::npos);
    EXPECT_NE(read_all(dir.path() / "score.musicxml").find("<midi-program>5</midi-program>"), std::string::npos);
}

// The export reads its token between measures and pages and before it
// writes: a cancelled export of any format writes nothing.
TEST(WriteJobs, ACancelledExportEndsWithoutWriting) {
    test::ScratchDir dir;
    const Project project = build_study_project("First Light");
    CancelToken cancelled;
    cancelled.cancel();
    for (const ExportFormat format : {ExportFormat::Midi, ExportFormat::MusicXml, ExportFormat::Pdf}) {
        SCOPED_TRACE(static_cast<int>(format));
        const auto outcome = export_project(dir.path() / "score", project, {true, format, PianoPatch::Acoustic}, cancelled);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Operation cancelled.");
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WriteJobs, ExportFileFailuresLeaveTheTargetAndNoTemporaryFile) {
    test::ScratchDir dir;
    const fs::path target = dir.path() / "keep.pdf";
    std::ofstream(target) << "old";
    fs::create_directory(dir.path() / "blocked.mid");
    fs::create_directory(dir.path() / "blocked.mid" / "inner");
    auto project = build_study_project("First Light");
    auto blocked = export_project(dir.path() / "blocked.mid", project, {true, ExportFormat::Midi, PianoPatch::Acoustic});
    ASSERT_FALSE(blocked);
    // The text names the target and the step, never the removed temporary file.
    EXPECT_EQ(blocked.error(),
              "I/O error while replacing " + (dir.path() / "blocked.mid").string() + ": Is a directory");
    EXPECT_EQ(read_all(target), "old");
    // A directory that is a regular file says so.
    auto in_file = export_project(target / "score.pdf", project, {true, ExportFormat::Pdf, PianoPatch::Acoustic});
    ASSERT_FALSE(in_file);
    EXPECT_EQ(in_file.error(), "I/O error while writing " + (target / "score.pdf").string() + ": " + target.string() +
                                   " is not a directory");
    EXPECT_EQ(read_all(target), "old");
    // A file the user keeps from being written is left as it is.
    const fs::path kept = dir.path() / "kept.mid";
    std::ofstream(kept) << "mine";
    fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read);
    auto read_only = export_project(kept, project, {true, ExportFormat::Midi, PianoPatch::Acoustic});
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "I/O error while replacing " + kept.string() + ": Permission denied");
    EXPECT_EQ(read_all(kept), "mine");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
        ++entries;
    }
    EXPECT_EQ(entries, 3u);

    // A bare file name is written in the current directory.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const std::string bytes = "abc";
    // An export is the user's to share: the umask decides who may read it.
    const mode_t mask = ::umask(027);
    auto bare = write_export_file("bare.txt", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 3));
    ::umask(mask);
    fs::current_path(before);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(read_all(dir.path() / "bare.txt"), "abc");
    EXPECT_EQ(fs::status(dir.path() / "bare.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// What an export killed while it wrote leaves beside its target (its
// temporary file, unlocked and left unchanged) is removed by the next
// export into that folder, of any format; a temporary file still being
// written (locked, or changed within the minute) and files of other
// naming, the user's own hidden files included, stay.
TEST(WriteJobs, AKilledExportsTemporaryFileIsSweptByTheNext) {
    test::ScratchDir dir;
    const auto make = [&](const char* name, std::chrono::seconds age) {
        std::ofstream(dir.path() / name) << "%PDF-1.7 partial";
        fs::last_write_time(dir.path() / name, fs::file_time_type::clock::now() - age);
    };
    make(".output-Kill3d.part", std::chrono::hours(1));
    make(".output-Young1.part", std::chrono::seconds(0));
    make(".tmpAbC123", std::chrono::hours(1));
    make(".output-long-name.part", std::chrono::hours(1));
    make("draft.part", std::chrono::hours(1));
    const Project project = build_study_project("First Light");
    for (const ExportFormat format : {ExportFormat::Pdf, ExportFormat::Midi, ExportFormat::MusicXml}) {
        SCOPED_TRACE(static_cast<int>(format));
        auto written = export_project(dir.path() / "score", project, {true, format, PianoPatch::Acoustic});
        ASSERT_TRUE(written) << written.error();
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path())) names.insert(entry.path().filename().string());
        EXPECT_FALSE(names.contains(".output-Kill3d.part"));
        for (const char* stays : {".output-Young1.part", ".tmpAbC123", ".output-long-name.part", "draft.part"}) {
            EXPECT_TRUE(names.contains(stays)) << stays;
        }
        make(".output-Kill3d.part", std::chrono::hours(1));
    }
}

}  // namespace
}  // namespace lorvane_engine
