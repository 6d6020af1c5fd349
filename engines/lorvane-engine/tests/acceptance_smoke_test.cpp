/*
 * Tests the smoke run, the study project it exports, the project comparison and the atomic file
 * write, each against real files or values. Tests that touch the disk work in their own TempDir
 * and list it with names_in, so an unexpected leftover shows up as an extra name. The expected
 * counts and ticks follow from the study's eight bars of nine notes, and error texts are compared
 * in full.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "job_test_support.hpp"
#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"

namespace lorvane_engine {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under the system's temporary path and deletes it with its contents at the
// end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to
        // be a mutable string.
        std::string pattern = (fs::temp_directory_path() / "lorvane-smoke-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner rights are added back first, because entries cannot be removed from a directory
        // that lacks write permission. Errors are ignored so that the destructor does not throw.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using test::read_all;

// Lists direct children only, names starting with a dot included. The order of directory_iterator
// is unspecified, so the names are sorted to compare with a fixed list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(StudyProject, HoldsTheEightBarsOfBothHands) {
    const Project project = build_study_project("First Light");
    EXPECT_EQ(project.title, "First Light");
    // Each bar has 2 bass, 3 chord and 4 melody notes: 9 times 8 bars is 72, and the next free id
    // is then 73.
    ASSERT_EQ(project.notes.size(), 72u);
    EXPECT_EQ(project.next_id, 73u);
    EXPECT_EQ(project.clock.ppq(), 960);
    EXPECT_FLOAT_EQ(project.clock.bpm_at(0), 104.0f);
    // A bar is 4 quarters of 960 ticks, so 3840, and the last of the 8 bars ends at tick 30720.
    EXPECT_EQ(project.end_tick, 8u * 3840u);
    EXPECT_EQ(project.measures().size(), 8u);
    std::size_t left = 0;
    for (const Note& note : project.notes) {
        // The comparison adds 1 for a left-hand note and 0 otherwise; two bass notes in each of 8
        // bars make the 16 expected below.
        left += note.hand == NoteHand::Left;
        EXPECT_FALSE(note.confidence);
        EXPECT_TRUE(note.velocity == 69 || note.velocity == 54 || note.velocity == 89);
    }
    EXPECT_EQ(left, 16u);
    // Ids follow the insertion order: bass, bass octave, chord, melody.
    const Note* first_bass = project.note(1);
    const Note* upper_bass = project.note(2);
    // The last melody note is the fourth quarter of the eighth bar: it starts at 26880 + 2880 =
    // 29760 and ends with the piece.
    const Note* last_melody = project.note(72);
    ASSERT_TRUE(first_bass && upper_bass && last_melody);
    EXPECT_EQ(first_bass->pitch, 36);
    EXPECT_EQ(upper_bass->pitch, 48);
    EXPECT_EQ(last_melody->pitch, 72);
    EXPECT_EQ(last_melody->start, 7u * 3840u + 3u * 960u);
    EXPECT_EQ(last_melody->end, 8u * 3840u);
    ASSERT_TRUE(project.key);
    EXPECT_FALSE(project.chords.empty());
    EXPECT_EQ(project.chords.front().label, "C");
}

TEST(ProjectEquals, NoticesEveryField) {
    const Project base = build_study_project("First Light");
    EXPECT_TRUE(project_equals(base, base));
    // One way to alter a project; the name tells which row failed.
    struct Row {
        const char* name;
        void (*change)(Project&);
    };
    // Each change must really differ from the base: halving a chord confidence of 0 or resetting
    // an absent key would leave the project equal and fail the row. The note confidence row goes
    // from absent to 0.5, so it covers presence as well as value.
    const Row rows[] = {
        {"title", [](Project& p) { p.title += "!"; }},
        {"end tick", [](Project& p) { p.end_tick += 1; }},
        {"split", [](Project& p) { p.split = 61; }},
        {"next id", [](Project& p) { p.next_id += 1; }},
        {"grid", [](Project& p) { p.grid = GridResolution::Eighth; }},
        {"tempo", [](Project& p) { p.clock = TempoClock::single_tempo(4, 4, 105.0f); }},
        {"meter", [](Project& p) { p.clock = TempoClock::single_tempo(3, 4, 104.0f); }},
        {"note confidence", [](Project& p) { p.notes[3].confidence = 0.5f; }},
        {"note velocity", [](Project& p) { p.notes[3].velocity += 1; }},
        {"chord label", [](Project& p) { p.chords[0].label = "Cm"; }},
        {"chord confidence", [](Project& p) { p.chords[0].confidence *= 0.5f; }},
        {"key", [](Project& p) { p.key.reset(); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new copy for each row keeps the changes from adding up, so one field group at a time
        // has to break the equality.
        Project changed = base;
        row.change(changed);
        EXPECT_FALSE(project_equals(base, changed));
    }
}

TEST(WriteFileAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path target = dir.path() / "out.bin";
    const std::string first = "first";
    const std::string second = "second, longer";
    auto bytes = [](const std::string& s) {
        return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    ASSERT_TRUE(write_file_atomically(target, bytes(first)));
    ASSERT_TRUE(write_file_atomically(target, bytes(second)));
    EXPECT_EQ(read_all(target), second);
    // The exact list also shows that neither write left a second file behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});

    // A directory in the way of the rename keeps the directory and removes
    // the temporary file.
    fs::create_directory(dir.path() / "taken");
    // With an entry inside, the directory is not empty.
    fs::create_directory(dir.path() / "taken" / "inner");
    auto blocked = write_file_atomically(dir.path() / "taken", bytes(first));
    ASSERT_FALSE(blocked);
    // The text comes from the check of the target, which finds a directory and returns EISDIR's
    // message before a temporary file is prepared.
    EXPECT_EQ(blocked.error(), "I/O error while replacing " + (dir.path() / "taken").string() + ": Is a directory");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.bin", "taken"}));

    // Each failure names the target and the step, never the temporary file.
    auto missing = write_file_atomically(dir.path() / "missing" / "x", bytes(first));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "I/O error while creating a temporary file for " +
                                   (dir.path() / "missing" / "x").string() + ": No such file or directory");
    // Here the parent exists but is a regular file, which the first check catches and names in the
    // reason.
    auto in_file = write_file_atomically(dir.path() / "out.bin" / "x", bytes(first));
    ASSERT_FALSE(in_file);
    EXPECT_EQ(in_file.error(), "I/O error while writing " + (dir.path() / "out.bin" / "x").string() + ": " +
                                   (dir.path() / "out.bin").string() + " is not a directory");
}

TEST(AcceptanceSmoke, WritesTheFourExportsAndTheReport) {
    TempDir dir;
    // The second run meets the files and the bundle of the first, so it covers replacing them as
    // well as creating them.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "second run into the same directory");
        auto report = acceptance_smoke(dir.path());
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"report.json", "study.lvpack", "study.mid",
                                                                  "study.musicxml", "study.pdf"}));
        EXPECT_EQ(read_all(dir.path() / "report.json"), *report);
        // Sizes are taken from the disk, while the report took them from memory, so a short write
        // would show as a mismatch.
        const auto size_text = [&](const char* name) { return std::to_string(fs::file_size(dir.path() / name)); };
        // The line break and two spaces in front tie the match to a top-level key, and the comma
        // and line break behind it rule out a longer number.
        EXPECT_NE(report->find("\n  \"midiBytes\": " + size_text("study.mid") + ",\n"), std::string::npos);
        EXPECT_NE(report->find("\n  \"musicxmlBytes\": " + size_text("study.musicxml") + ",\n"), std::string::npos);
        EXPECT_NE(report->find("\n  \"pdfBytes\": " + size_text("study.pdf") + ",\n"), std::string::npos);
        EXPECT_TRUE(report->starts_with("{\n  \"bundleRoundtrip\": true,\n  \"chords\": "));
        EXPECT_NE(report->find("\n  \"measures\": 8,\n"), std::string::npos);
        EXPECT_NE(report->find("\n  \"notes\": 72,\n"), std::string::npos);
        // The search stops before the flag's value, which depends on the resources present.
        EXPECT_NE(report->find("\n  \"product\": \"lorvane\",\n  \"resources\": {\n    \"basicPitch\": "),
                  std::string::npos);
        // The report ends at the closing brace, with no line break after it.
        EXPECT_TRUE(report->ends_with(
            "\n  },\n  \"schema\": \"lorvane.acceptance-smoke.v1\",\n  \"version\": \"0.1.0\"\n}"));
        EXPECT_TRUE(read_all(dir.path() / "study.pdf").starts_with("%PDF-1.7"));
        const std::string xml = read_all(dir.path() / "study.musicxml");
        EXPECT_NE(xml.find("<staves>2</staves>"), std::string::npos);
        // Stricter than the search in acceptance_smoke: the closing bracket requires a harmony
        // element with placement as its last attribute.
        EXPECT_NE(xml.find("<harmony placement=\"above\">"), std::string::npos);
    }
}

TEST(AcceptanceSmoke, FailsOnAMissingOrNonDirectoryPath) {
    TempDir dir;
    const fs::path file = dir.path() / "plain";
    // The unnamed stream is closed at the end of this statement, so the file is complete before it
    // is used as a path.
    std::ofstream(file) << "x";
    const auto missing = acceptance_smoke(dir.path() / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Output directory does not exist: " + (dir.path() / "missing").string());
    // A regular file is there, but it is no directory: the same text.
    const auto plain = acceptance_smoke(file);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), "Output directory does not exist: " + file.string());
}

TEST(AcceptanceSmoke, ABundleFailureKeepsTheEarlierFilesAndWritesNoReport) {
    TempDir dir;
    // A directory where the bundle goes makes the save fail.
    fs::create_directory(dir.path() / "study.lvpack");
    // An entry inside means that a plain remove cannot clear the directory out of the way.
    fs::create_directory(dir.path() / "study.lvpack" / "inner");
    auto report = acceptance_smoke(dir.path());
    ASSERT_FALSE(report);
    // The three exports are written before the bundle is saved and stay in place when the save
    // fails.
    EXPECT_TRUE(fs::exists(dir.path() / "study.pdf"));
    EXPECT_TRUE(fs::exists(dir.path() / "study.mid"));
    EXPECT_TRUE(fs::exists(dir.path() / "study.musicxml"));
    // The report comes after the bundle check, so its absence marks a run that did not finish.
    EXPECT_FALSE(fs::exists(dir.path() / "report.json"));
}

}  // namespace
}  // namespace lorvane_engine
