/*
 * Checks the ZIP writer and reader against each other, against Python's zipfile module and against
 * damaged input. Archives come from write_archive, from a Python script or, when the fields must
 * be false, from build_zip. They are saved in a TempDir and opened through a file descriptor and a
 * length. A reader then hands out records with next_entry(), and read() takes such a record plus
 * an upper bound on the bytes wanted. Two table tests skip the files and fill in ZipEntryRecord
 * fields directly.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "zip/zip_reader.hpp"
#include "zip/zip_writer.hpp"
#include "zip_fixture.hpp"

namespace project_core::testing {
namespace {

// Owns the descriptor. The tests declare it before the reader, so the descriptor is still open
// when the reader is destroyed.
struct OpenFile {
    explicit OpenFile(const std::filesystem::path& path) : fd(::open(path.c_str(), O_RDONLY)) {}
    ~OpenFile() { ::close(fd); }
    // Seeks to find the length, which leaves the descriptor's position at the end of the file.
    std::uint64_t length() const { return static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END)); }
    int fd;
};

// Each entry is a name with its method (0 stored, 8 Deflate) and its uncompressed bytes. The
// archive is complete only after finish(), which must come after the last entry.
Bytes write_archive(const std::vector<std::pair<std::string, std::pair<std::uint16_t, Bytes>>>& entries) {
    Bytes archive;
    auto output = zip::memory_output(archive);
    zip::ZipWriter writer(*output, zip::dos_date_time(1'700'000'000));
    for (const auto& [name, entry] : entries) {
        EXPECT_TRUE(writer.start_entry(name, entry.first));
        // Written in uneven pieces, so that streaming matters.
        for (std::size_t at = 0; at < entry.second.size(); at += 70001) {
            // 200000 bytes go out as 70001, 70001 and 59998. An empty entry never enters this
            // loop, so it is started without a write.
            const std::size_t n = std::min<std::size_t>(70001, entry.second.size() - at);
            EXPECT_TRUE(writer.write(std::span(entry.second.data() + at, n)));
        }
    }
    EXPECT_TRUE(writer.finish());
    return archive;
}

// The fixed seed gives the same bytes on each run. With only the values 0 to 6 the data
// compresses, yet has no simple repetition.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    std::mt19937 rng(7);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 7);
    return b;
}

TEST(ZipLayer, WrittenArchiveReadsBackInPythonWithItsAttributes) {
    TempDir dir;
    const Bytes big = pattern(200'000);
    write_file(dir / "a.zip", write_archive({{"manifest.json", {8, to_bytes("{\"a\": 1}")}},
                                             {"audio/x.wav", {0, big}},
                                             {"empty", {8, {}}}}));
    // A failed assertion in the script gives a nonzero exit status. testzip() reads each entry and
    // checks its CRC, so the data is verified as well as the directory.
    const std::string script =
        "import zipfile,sys,hashlib\n"
        "z=zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "  print(i.filename,i.compress_type,i.create_system,i.create_version,oct(i.external_attr>>16),"
        "i.file_size,hashlib.sha256(z.read(i)).hexdigest()[:8],i.date_time)\n";
    write_file(dir / "check.py", to_bytes(script));
    int status = 0;
    const std::string out = run_command("/usr/bin/python3 " + (dir / "check.py").string() + " " +
                                            (dir / "a.zip").string(), &status);
    ASSERT_EQ(status, 0) << out;
    // Fields in order: name, method, host system, version, octal mode and size. The closing space
    // stops the size 8 from matching a longer number such as 80.
    EXPECT_NE(out.find("manifest.json 8 3 46 0o100600 8 "), std::string::npos) << out;
    EXPECT_NE(out.find("audio/x.wav 0 3 46 0o100600 200000 "), std::string::npos) << out;
    // e3b0c442 is how the SHA-256 of empty input begins, so the entry really decompresses to
    // nothing.
    EXPECT_NE(out.find("empty 8 3 46 0o100600 0 e3b0c442"), std::string::npos) << out;
    // 1 700 000 000 s is 2023-11-14 22:13:20 UTC.
    EXPECT_NE(out.find("(2023, 11, 14, 22, 13, 20)"), std::string::npos) << out;
}

// Stored ranges run from the local header to the end of the data; ranges
// that only touch are apart.
TEST(ZipLayer, EntriesThatShareStoredBytesAreFound) {
    // An entry occupies the bytes from local up to, but not including, data + stored. {0, 40, 10}
    // ends at 50 and only touches an entry whose header is at 50; with 11 stored bytes it ends at
    // 51 and shares byte 50.
    struct Range {
        std::uint64_t local;
        std::uint64_t data;
        std::uint64_t stored;
    };
    struct Row {
        const char* name;
        std::vector<Range> ranges;
        // Indices refer to the list as given, smaller first, not to file order. In the row with
        // the long entry, index 2 covers 0 to 540, which takes in index 0 at 100 but not index 1
        // at 600.
        std::optional<std::pair<std::size_t, std::size_t>> shared;
    };
    using Pair = std::pair<std::size_t, std::size_t>;
    const std::vector<Row> rows = {
        {"apart", {{0, 40, 10}, {60, 100, 5}}, std::nullopt},
        {"touching", {{0, 40, 10}, {50, 90, 5}}, std::nullopt},
        {"one block named twice", {{0, 40, 10}, {0, 40, 10}}, Pair{0, 1}},
        {"data reaching the next header", {{0, 40, 11}, {50, 90, 5}}, Pair{0, 1}},
        {"a short entry inside a long one, listed first", {{100, 140, 5}, {600, 640, 1}, {0, 40, 500}}, Pair{0, 2}},
        {"empty entries at one header", {{0, 30, 0}, {0, 30, 0}}, Pair{0, 1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<zip::ZipEntryRecord> records;
        for (const Range& r : row.ranges) {
            zip::ZipEntryRecord& record = records.emplace_back();
            record.local_offset = r.local;
            record.data_offset = r.data;
            record.compressed_size = r.stored;
        }
        EXPECT_EQ(zip::overlapping_entries(records), row.shared);
    }

    // Our own archives, an empty entry among them, lie apart.
    TempDir dir;
    write_file(dir / "a.zip", write_archive({{"manifest.json", {8, to_bytes("{\"a\": 1}")}},
                                             {"empty", {0, {}}},
                                             {"audio/x.wav", {0, pattern(5000)}}}));
    OpenFile file(dir / "a.zip");
    auto reader = zip::ZipReader::open(file.fd, file.length());
    ASSERT_TRUE(reader) << reader.error();
    std::vector<zip::ZipEntryRecord> records;
    // The overlap check needs the data offsets, so the records are collected from a real reader
    // here instead of being made up.
    for (std::size_t i = 0; i < reader->entry_count(); ++i) {
        auto record = reader->next_entry();
        ASSERT_TRUE(record) << record.error();
        records.push_back(std::move(*record));
    }
    EXPECT_EQ(zip::overlapping_entries(records), std::nullopt);
}

TEST(ZipLayer, ReadsPythonArchivesAndChecksTheCrcAtTheEnd) {
    TempDir dir;
    const std::string script =
        "import zipfile,sys\n"
        "with zipfile.ZipFile(sys.argv[1],'w') as z:\n"
        "  z.writestr(zipfile.ZipInfo('d.txt'), b'hello deflate '*1000, compress_type=zipfile.ZIP_DEFLATED)\n"
        "  z.writestr(zipfile.ZipInfo('s.bin'), bytes(range(256))*3, compress_type=zipfile.ZIP_STORED)\n";
    write_file(dir / "make.py", to_bytes(script));
    ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "make.py").string() + " " + (dir / "p.zip").string()).c_str()), 0);
    OpenFile file(dir / "p.zip");
    auto reader = zip::ZipReader::open(file.fd, file.length());
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_EQ(reader->entry_count(), 2u);
    auto d = reader->next_entry();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "d.txt");
    EXPECT_EQ(d->method, 8);
    // One byte more than the stated size lets the read go to the end of the data, where the
    // checksum is compared.
    auto bytes = reader->read(*d, d->size + 1);
    ASSERT_TRUE(bytes) << bytes.error();
    std::string expected;
    for (int i = 0; i < 1000; ++i) expected += "hello deflate ";
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
    auto s = reader->next_entry();
    ASSERT_TRUE(s);
    auto stored = reader->read(*s, s->size + 1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 768u);
    // A bound below the size stops the read without a CRC check.
    auto part = reader->read(*d, 10);
    // This entry is read again after s was listed and read, so reads need not follow the order of
    // the directory.
    ASSERT_TRUE(part);
    EXPECT_EQ(part->size(), 10u);
    EXPECT_FALSE(reader->next_entry());

    // Only the copied record changes, by one CRC bit. The file is intact, so the error must come
    // from comparing the data with the record's checksum.
    zip::ZipEntryRecord wrong = *s;
    wrong.crc32 ^= 1;
    auto bad = reader->read(wrong, wrong.size + 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid checksum");
}

TEST(ZipLayer, UnixModesOfEachHost) {
    struct Row {
        const char* what;
        std::uint16_t made_by;
        std::uint32_t external;
        std::optional<std::uint32_t> mode;
    };
    // The high byte of made_by selects the rule. Host 3 takes the mode from the upper 16 bits, so
    // 0100644 << 16 gives 0100644. Host 0 tests the DOS directory bit 0x10 and gets a fixed mode
    // for a directory or a file. Zero attributes, or another host such as 0x0A, yield no mode.
    const Row rows[] = {
        {"unix file", 0x0314, 0100644u << 16, 0100644u},
        {"unix symlink", 0x0314, 0120777u << 16, 0120777u},
        {"dos directory", 0x0014, 0x10, 040775u},
        {"dos file", 0x0014, 0x20, 0100664u},
        {"no attributes", 0x0314, 0, std::nullopt},
        {"other host", 0x0A14, 0x10, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        zip::ZipEntryRecord record;
        record.version_made_by = row.made_by;
        record.external_attributes = row.external;
        EXPECT_EQ(record.unix_mode(), row.mode);
    }
}

TEST(ZipLayer, DamagedArchivesFailCleanly) {
    TempDir dir;
    const Bytes good = write_archive({{"manifest.json", {8, pattern(3000)}}, {"b", {0, pattern(5000)}}});
    std::mt19937 rng(12345);
    // Has no expectations on purpose: damaged bytes may still parse, so the test asks only that
    // each call returns. The read bound is capped at 1 MiB + 1, so a corrupted size field cannot
    // ask for a huge result.
    const auto exercise = [&](const Bytes& bytes) {
        write_file(dir / "x.zip", bytes);
        OpenFile file(dir / "x.zip");
        auto reader = zip::ZipReader::open(file.fd, file.length());
        if (!reader) return;
        for (std::size_t i = 0; i < reader->entry_count(); ++i) {
            auto entry = reader->next_entry();
            if (!entry) return;
            (void)reader->read(*entry, std::min<std::uint64_t>(entry->size, 1u << 20) + 1);
        }
    };
    // Starts with an empty file and grows the prefix by 211 bytes, so cuts fall in headers, data
    // and the directory.
    for (std::size_t cut = 0; cut < good.size(); cut += 211) exercise(Bytes(good.begin(), good.begin() + cut));
    for (int round = 0; round < 150; ++round) {
        Bytes bytes = good;
        // One to eight bytes are overwritten. A position can repeat and a new value can equal the
        // old one, so a round may change fewer bytes. The fixed seed makes a failing round
        // repeatable.
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] = static_cast<std::uint8_t>(rng());
        exercise(bytes);
    }
    for (int round = 0; round < 50; ++round) {
        // Lengths run from 0 to 3999, so an empty file is possible here too.
        Bytes bytes(rng() % 4000);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        exercise(bytes);
    }
    // A directory that claims a 4 GiB - 2 entry over 10 bytes of data.
    RawEntry liar = raw("big", to_bytes("0123456789"));
    // One below 0xFFFFFFFF, the value that marks a ZIP64 size, so it counts as an ordinary 32-bit
    // size. build_zip writes it into both headers but stores just the ten bytes.
    liar.size = 0xFFFFFFFE;
    liar.compressed_size = 0xFFFFFFFE;
    write_file(dir / "liar.zip", build_zip({liar}));
    OpenFile file(dir / "liar.zip");
    auto reader = zip::ZipReader::open(file.fd, file.length());
    // Opening and listing must succeed, as the false size comes to light only when the data is
    // read.
    ASSERT_TRUE(reader);
    auto entry = reader->next_entry();
    ASSERT_TRUE(entry);
    auto read = reader->read(*entry, entry->size + 1);
    ASSERT_FALSE(read);
    // The exact message shows that the range check refused the read, not a decoding or checksum
    // error.
    EXPECT_EQ(read.error(), "invalid Zip archive: entry data lies outside the file");
}

}  // namespace
}  // namespace project_core::testing
