/*
 * Checks that a file written through a hidden temporary replaces its target only on commit, and
 * that temporaries do not outlive their writers. The normal path is prepare, write to the
 * descriptor, then commit; an object destroyed before commit leaves the target as it was. The
 * later tests cover writers that die: the next prepare in the directory sweeps up stale files, and
 * a termination signal removes whatever is registered. Results are judged from outside, by listing
 * the temporary directory and reading the files back.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "project_core/atomic_output_file.hpp"
#include "project_core/interrupt_cleanup.hpp"
#include "zip_fixture.hpp"

namespace project_core::testing {
namespace {

TEST(AtomicOutputFileTest, CommitReplacesTheTargetAndDropRemovesTheTemporaryFile) {
    TempDir dir;
    const auto target = dir / "t.bin";
    write_file(target, to_bytes("old"));
    {
        auto file = AtomicOutputFile::prepare(target, true);
        ASSERT_TRUE(file) << file.error().message();
        const std::string name = file->temporary_path().filename().string();
        // The 19 characters are 8 for `.output-`, 6 in between and 5 for `.part`. The stale-file
        // test below builds names of the same shape, so a change to the pattern has to be made in
        // both places.
        EXPECT_TRUE(name.starts_with(".output-") && name.ends_with(".part") && name.size() == 19) << name;
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(file->fd(), "x", 1), 1);
    }
    // The block ended without a commit, so the destructor alone removed the temporary file, and
    // the byte written to it never reached the target.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"t.bin"});
    EXPECT_EQ(read_file(target), to_bytes("old"));

    auto file = AtomicOutputFile::prepare(target, true);
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "new", 3), 3);
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(target), to_bytes("new"));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"t.bin"});
}

// A private file stays 0600; a document gets what the umask gives a new
// file, and only once it is committed.
TEST(AtomicOutputFileTest, CommittedPermissionsFollowTheAccess) {
    TempDir dir;
    struct Row {
        const char* name;
        FileAccess access;
        mode_t umask;
        unsigned mode;
    };
    // With umask 022 a document gets 0666 & ~022 = 0644, with 077 it gets 0600 and with 007 it
    // gets 0660. The private row shares umask 022 with the first document row, so only the access
    // explains their different modes.
    const Row rows[] = {{"private", FileAccess::Private, 022, 0600},
                        {"document", FileAccess::Document, 022, 0644},
                        {"document, strict umask", FileAccess::Document, 077, 0600},
                        {"document, group umask", FileAccess::Document, 007, 0660}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The umask belongs to the whole process, so the row's value stays in force across prepare
        // and commit and is put back before the final mode is examined.
        const mode_t before = ::umask(row.umask);
        EXPECT_EQ(document_file_mode(), 0666u & ~static_cast<unsigned>(row.umask));
        auto file = AtomicOutputFile::prepare(dir / row.name, true, row.access);
        ASSERT_TRUE(file);
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        // Even a document is 0600 while it is being written; the wider mode must not show before
        // the commit.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_TRUE(file->commit());
        ::umask(before);
        ASSERT_EQ(::stat((dir / row.name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, row.mode);
    }
}

TEST(AtomicOutputFileTest, TargetChecks) {
    TempDir dir;
    write_file(dir / "exists", to_bytes("x"));
    // Without replacement an existing target is refused at prepare, before anything is written.
    auto no_replace = AtomicOutputFile::prepare(dir / "exists", false);
    ASSERT_FALSE(no_replace);
    EXPECT_EQ(no_replace.error(), std::errc::file_exists);
    std::filesystem::create_directory(dir / "sub");
    auto directory = AtomicOutputFile::prepare(dir / "sub", true);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), std::errc::is_a_directory);
    // Mode 0500 lets the directory be entered and listed but no file be created in it, so prepare
    // fails on making its temporary there. This relies on mode bits being enforced, which they are
    // not for root.
    std::filesystem::permissions(dir / "sub", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    auto locked = AtomicOutputFile::prepare(dir / "sub" / "f", true);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), std::errc::permission_denied);
    // The target appears between prepare and commit: without replacement
    // the commit fails and removes its temporary file.
    auto late = AtomicOutputFile::prepare(dir / "late", false);
    ASSERT_TRUE(late);
    write_file(dir / "late", to_bytes("first"));
    auto committed = late->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(read_file(dir / "late"), to_bytes("first"));
    // One listing covers all the attempts above: neither the refused prepares nor the failed
    // commit left a temporary behind. The comparison needs the names in sorted order.
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"exists", "late", "sub"}));
}

}  // namespace
}  // namespace project_core::testing

namespace project_core::testing {
namespace {

// Sets the file's times `seconds` into the past.
void age(const std::filesystem::path& path, int seconds) {
    // Access and modification time get the same value, so the file looks old by either one.
    const timespec when{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A killed writer leaves its temporary file; the next file prepared in
// that directory removes it, but never one that is locked (a live writer),
// young (not locked yet), of another naming, or not a regular file.
TEST(AtomicOutputFileTest, StaleTemporariesOfKilledWritersAreRemoved) {
    TempDir dir;
    // `Stale1` fills the six-character slot of the real pattern and the file is an hour old and
    // unlocked, so it meets every condition for removal. Each neighbour below misses exactly one
    // of them.
    write_file(dir / ".output-Stale1.part", to_bytes("left by a kill"));
    age(dir / ".output-Stale1.part", 3600);
    write_file(dir / ".output-Young1.part", to_bytes("just made"));
    write_file(dir / ".output-Held01.part", to_bytes("being written"));
    age(dir / ".output-Held01.part", 3600);
    // A flock belongs to the open file description, not to the process. The lock taken here
    // therefore conflicts with one tried through another open in this same process, which lets the
    // test stand in for a live writer without a fork.
    const int held = ::open((dir / ".output-Held01.part").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // Seven characters in the middle instead of six, so the name does not fit the pattern although
    // the file is old and unlocked.
    write_file(dir / ".output-toolong.part", to_bytes("another naming"));
    age(dir / ".output-toolong.part", 3600);
    std::filesystem::create_directory(dir / ".output-Dir001.part");
    age(dir / ".output-Dir001.part", 3600);

    auto file = AtomicOutputFile::prepare(dir / "t.bin", true);
    ASSERT_TRUE(file) << file.error().message();
    std::vector<std::string> names = list_dir(dir.path());
    // The new temporary's name is not known in advance, so it is taken out of the listing before
    // the comparison. What remains is in byte order, with upper case before lower case.
    std::erase(names, file->temporary_path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{".output-Dir001.part", ".output-Held01.part", ".output-Young1.part",
                                               ".output-toolong.part"}));
    // The file being written holds its own lock: another prepare leaves it.
    auto second = AtomicOutputFile::prepare(dir / "u.bin", true);
    ASSERT_TRUE(second);
    // Until now the file was also protected by being young. Once aged, only the lock it holds can
    // keep the third prepare from removing it.
    age(file->temporary_path(), 3600);
    auto third = AtomicOutputFile::prepare(dir / "v.bin", true);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::filesystem::exists(file->temporary_path()));
    ::close(held);
}

// SIGTERM and SIGINT remove the temporary files and scratch directories
// that are registered, then end the process as the signal would.
TEST(InterruptCleanup, ASignalRemovesTheRegisteredPathsAndEndsTheProcess) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempDir dir;
        const std::filesystem::path scratch = dir / "scratch";
        std::filesystem::create_directories(scratch / "nested");
        write_file(scratch / "copy.wav", to_bytes("a recording"));
        write_file(scratch / "nested" / "stem.wav", to_bytes("a stem"));
        write_file(dir / "kept.txt", to_bytes("not registered"));
        // Empties the stdio buffers before the fork, since the child would otherwise inherit a
        // copy of pending output that could be written twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            // Installed in the child only, so the test process keeps its own signal handling. Exit
            // code 3 means the setup failed and 4 that the raised signal did not end the process;
            // the parent tells both apart from death by signal.
            install_interrupt_cleanup();
            auto output = AtomicOutputFile::prepare(dir / "out.bin", true);
            CleanupRegistration directory = register_for_cleanup(scratch, true);
            if (!output || !directory.active()) ::_exit(3);
            // The child's temporary name exists only in its memory, so it is handed to the parent
            // through a file. This has to happen before the signal is raised, and the file itself
            // is not registered, so it survives.
            write_file(dir / "temporary.txt", to_bytes(output->temporary_path().string()));
            ::raise(signal);
            ::_exit(4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), signal);
        const std::vector<std::uint8_t> temporary = read_file(dir / "temporary.txt");
        EXPECT_FALSE(std::filesystem::exists(std::string(temporary.begin(), temporary.end())));
        EXPECT_FALSE(std::filesystem::exists(scratch));
        // `out.bin` is absent as well: the signal came before any commit, so cleanup must not
        // publish a partial target.
        EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"kept.txt", "temporary.txt"}));
    }
}

}  // namespace
}  // namespace project_core::testing
