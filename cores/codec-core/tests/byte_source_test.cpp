/*
 * Checks a byte source that stops at a file length fixed when it is built, a source over bytes in
 * memory, and the adapter that lets FFmpeg read from a source. Test bytes hold their own offset,
 * so the values a read returns also tell where it began. Reads and seeks move one shared cursor,
 * which makes the order of statements within a test part of what it checks. Refused seeks are
 * compared by their error text and must leave the cursor alone.
 */
#include "byte_source.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "avio_source.hpp"

extern "C" {
#include <libavformat/avio.h>
}

namespace codec_core {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// A file holding the bytes 0, 1, ..., count - 1, removed at the end.
class TempFile {
public:
    explicit TempFile(int count) {
        // mkstemp writes the chosen name over the X characters, so this must be a writable array,
        // and path_ can be set only after the call.
        char pattern[] = "/tmp/lorvane-source-XXXXXX";
        const int fd = ::mkstemp(pattern);
        path_ = pattern;
        ::close(fd);
        append(0, count);
    }
    ~TempFile() { fs::remove(path_); }
    // Append mode keeps the bytes already there, so a test can grow the file while a source has it
    // open. Values past 255 wrap in the cast: 256 is written as 0.
    void append(int from, int to) const {
        std::ofstream out(path_, std::ios::binary | std::ios::app);
        for (int i = from; i < to; ++i) {
            out.put(static_cast<char>(i));
        }
    }
    // Gives a new descriptor with its own file offset on each call. This class does not close it;
    // the tests hand it to the source.
    int open() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::vector<std::uint8_t> read_some(ByteSource& source, std::size_t count) {
    std::vector<std::uint8_t> out(count);
    auto n = source.read(out);
    EXPECT_TRUE(n.has_value());
    // A failed read is recorded above and then counts as zero bytes, so the caller still gets a
    // vector to compare.
    out.resize(n.value_or(0));
    return out;
}

// The range is half open: iota(3, 7) is 3, 4, 5, 6.
std::vector<std::uint8_t> iota(std::uint8_t from, std::uint8_t to) {
    std::vector<std::uint8_t> bytes;
    for (int i = from; i < to; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(i));
    }
    return bytes;
}

TEST(FileSnapshotSource, ReadsNothingPastTheSnapshot) {
    TempFile file(20);
    // Ten more bytes exist behind the snapshot, so the short first read comes from the given
    // length and not from the end of the file.
    FileSnapshotSource source(file.open(), 10);
    EXPECT_EQ(source.length(), 10u);
    EXPECT_EQ(read_some(source, 16), iota(0, 10));
    EXPECT_TRUE(read_some(source, 16).empty());
    // The file grows after inspection: still nothing past the snapshot.
    file.append(20, 40);
    EXPECT_TRUE(read_some(source, 16).empty());
    ASSERT_EQ(source.seek(SeekOrigin::Start, 3), 3u);
    // A read of zero bytes must not move the cursor, or the next read would not begin at 3.
    EXPECT_TRUE(read_some(source, 0).empty());
    EXPECT_EQ(read_some(source, 4), iota(3, 7));
}

TEST(FileSnapshotSource, AFileThatShrankEndsEarly) {
    TempFile file(20);
    FileSnapshotSource source(file.open(), 20);
    fs::resize_file(file.path(), 5);
    // Missing bytes make a short but successful read, although the source was promised 20.
    EXPECT_EQ(read_some(source, 16), iota(0, 5));
    EXPECT_TRUE(read_some(source, 16).empty());
}

TEST(FileSnapshotSource, RefusesSeeksOutsideTheSnapshot) {
    TempFile file(20);
    FileSnapshotSource source(file.open(), 10);
    const struct {
        std::string name;
        SeekOrigin origin;
        std::int64_t offset;
        std::optional<std::uint64_t> position;  // nothing: refused
    } rows[] = {
        {"start at the snapshot end", SeekOrigin::Start, 10, 10},
        {"start past the snapshot", SeekOrigin::Start, 11, std::nullopt},
        {"negative start", SeekOrigin::Start, -1, std::nullopt},
        {"rewind", SeekOrigin::Start, 0, 0},
        {"current forward", SeekOrigin::Current, 4, 4},
        {"current backward", SeekOrigin::Current, -3, 1},
        {"current below zero", SeekOrigin::Current, -2, std::nullopt},
        {"current past the snapshot", SeekOrigin::Current, 10, std::nullopt},
        {"current overflowing", SeekOrigin::Current, kInt64Max, std::nullopt},
        {"current most negative", SeekOrigin::Current, kInt64Min, std::nullopt},
        {"end backward", SeekOrigin::End, -5, 5},
        {"end itself", SeekOrigin::End, 0, 10},
        {"end forward", SeekOrigin::End, 1, std::nullopt},
        {"end below zero", SeekOrigin::End, -11, std::nullopt},
    };
    // The rows share one source, so relative offsets build on earlier rows: rewind to 0, +4 gives
    // 4, -3 gives 1, and then -2 would give -1.
    std::uint64_t position = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = source.seek(row.origin, row.offset);
        if (row.position) {
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(*result, *row.position);
            position = *result;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), kRefusedSeekText);
        }
        // A refused seek leaves the position where it was.
        EXPECT_EQ(source.seek(SeekOrigin::Current, 0), position);
    }
}

TEST(MemorySource, HasCursorSemantics) {
    MemorySource source(iota(0, 10));
    EXPECT_EQ(source.length(), 10u);
    EXPECT_EQ(read_some(source, 4), iota(0, 4));
    EXPECT_EQ(source.seek(SeekOrigin::End, -2), 8u);
    EXPECT_EQ(read_some(source, 4), iota(8, 10));
    // Past the end is a valid position that reads nothing.
    EXPECT_EQ(source.seek(SeekOrigin::Start, 100), 100u);
    EXPECT_TRUE(read_some(source, 4).empty());
    // Leaves the cursor at 5, so that -6 from here and -11 from the end, 10 bytes in, both come
    // out at -1.
    EXPECT_EQ(source.seek(SeekOrigin::Current, -95), 5u);
    for (const auto& [origin, offset] : {std::pair{SeekOrigin::Start, std::int64_t{-1}},
                                         std::pair{SeekOrigin::Current, std::int64_t{-6}},
                                         std::pair{SeekOrigin::End, std::int64_t{-11}},
                                         std::pair{SeekOrigin::Current, kInt64Min}}) {
        const auto result = source.seek(origin, offset);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), kInvalidSeekText);
    }
    EXPECT_EQ(source.seek(SeekOrigin::Current, 0), 5u);
    ASSERT_EQ(source.seek(SeekOrigin::Start, kInt64Max), static_cast<std::uint64_t>(kInt64Max));
    const auto overflow = source.seek(SeekOrigin::Current, kInt64Max);
    ASSERT_TRUE(overflow.has_value());  // 2^64 - 2 is still a position
    // Two more would make 2^64, which no longer fits the unsigned position.
    EXPECT_FALSE(source.seek(SeekOrigin::Current, 2).has_value());
}

TEST(AvioSource, KeepsTheTextOfARefusedSeek) {
    // Bytes 0..255 repeated, more than the read-ahead buffer holds.
    constexpr int kSize = 4 * AvioSource::kBufferBytes;
    TempFile file(kSize);
    FileSnapshotSource source(file.open(), kSize);
    auto io = AvioSource::create(source);
    ASSERT_TRUE(io.has_value());
    AVIOContext* context = io->context();
    EXPECT_EQ(avio_size(context), kSize);
    // Reading one byte fills the read-ahead buffer, which is why the later successful seek has to
    // aim beyond it to reach the source.
    EXPECT_EQ(avio_r8(context), 0);
    EXPECT_LT(avio_seek(context, std::int64_t{1} << 30, SEEK_SET), 0);
    ASSERT_TRUE(io->failure().has_value());
    EXPECT_EQ(*io->failure(), kRefusedSeekText);
    // A seek that the source performs afterwards (past the buffered bytes) clears it.
    EXPECT_EQ(avio_seek(context, 3 * AvioSource::kBufferBytes + 7, SEEK_SET), 3 * AvioSource::kBufferBytes + 7);
    EXPECT_FALSE(io->failure().has_value());
    // The file repeats every 256 bytes, so reading 7 here takes three buffer lengths to be a
    // multiple of 256.
    EXPECT_EQ(avio_r8(context), 7);
}

}  // namespace
}  // namespace codec_core
