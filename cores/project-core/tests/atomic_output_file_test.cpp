#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "project_core/atomic_output_file.hpp"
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
        EXPECT_TRUE(name.starts_with(".output-") && name.ends_with(".part") && name.size() == 19) << name;
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        ASSERT_EQ(::write(file->fd(), "x", 1), 1);
    }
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
    const Row rows[] = {{"private", FileAccess::Private, 022, 0600},
                        {"document", FileAccess::Document, 022, 0644},
                        {"document, strict umask", FileAccess::Document, 077, 0600},
                        {"document, group umask", FileAccess::Document, 007, 0660}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const mode_t before = ::umask(row.umask);
        EXPECT_EQ(document_file_mode(), 0666u & ~static_cast<unsigned>(row.umask));
        auto file = AtomicOutputFile::prepare(dir / row.name, true, row.access);
        ASSERT_TRUE(file);
        struct stat status {};
        ASSERT_EQ(::fstat(file->fd(), &status), 0);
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
    auto no_replace = AtomicOutputFile::prepare(dir / "exists", false);
    ASSERT_FALSE(no_replace);
    EXPECT_EQ(no_replace.error(), std::errc::file_exists);
    std::filesystem::create_directory(dir / "sub");
    auto directory = AtomicOutputFile::prepare(dir / "sub", true);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), std::errc::is_a_directory);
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
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"exists", "late", "sub"}));
}

}  // namespace
}  // namespace project_core::testing
