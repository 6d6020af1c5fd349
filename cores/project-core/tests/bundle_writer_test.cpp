/*
 * Checks write_bundle from the outside: what lands on disk, what it reports on the way, which
 * error text comes back and what a failed write leaves behind. The fixture gives each test a fresh
 * temporary directory and a set of patterned audio files; the tests hand these to the writer and
 * inspect the result with zipinfo, unzip, python and read_bundle_archive. Faults in the middle of
 * a write come from two shared hooks, before_asset_copy and archive_write, which a test sets ahead
 * of the call and which must be null again before another test runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "bundle/write_hook.hpp"
#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_reader.hpp"
#include "project_core/bundle_writer.hpp"
#include "zip/zip_reader.hpp"
#include "zip_fixture.hpp"

namespace project_core::testing {
namespace {

const std::string document = R"({"product": "lorvane", "schemaVersion": 1, "project": {"title": "t"}})";

// The entry is built from name before name is moved away. A braced list is evaluated left to
// right, so swapping the two would build the entry from a moved-from string.
LocalAsset file_asset(const std::filesystem::path& path, std::string name) {
    return {path, "audio/" + name, std::move(name), "audio/wav"};
}

struct WriterTest : ::testing::Test {
    TempDir dir;
    // The sizes follow from the name lengths: original.wav and keyboard.wav have 12 letters and
    // get 82000 bytes, backing.wav has 11 and gets 81000. All exceed 64 KiB, so each file takes
    // two chunks. The list runs against the alphabetical order of the entries, which lets a test
    // see that the writer sorts them. Calling this again rewrites the files with their first
    // contents.
    std::vector<LocalAsset> three_assets() {
        std::vector<LocalAsset> assets;
        for (const char* name : {"original.wav", "keyboard.wav", "backing.wav"}) {
            Bytes bytes(70000 + std::strlen(name) * 1000);
            // The first letter shifts the pattern, so no two files share contents and a mixed-up
            // entry is noticed. The pattern repeats every 256 bytes and would deflate well, so a
            // stored entry is the writer's choice and not a result of the data.
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + name[0]);
            write_file(dir / name, bytes);
            assets.push_back(file_asset(dir / name, name));
        }
        return assets;
    }
    // The hooks outlive a test, and a lambda in before_asset_copy refers to that test's locals.
    // Clearing them here also covers a test that ends early on a failed ASSERT.
    void TearDown() override {
        detail::before_asset_copy = nullptr;
        detail::archive_write = nullptr;
    }
};

TEST_F(WriterTest, WritesTheLayoutThatToolsAndTheReaderAccept) {
    std::filesystem::create_directory(dir / "out");
    // A bundle is the user's document: it may be shared as the umask allows.
    const mode_t mask = ::umask(027);
    // The target is given as take.wav to show that the extension is replaced. The umask belongs to
    // the whole process, so it is put back before the first ASSERT, which could leave the test.
    auto published = write_bundle(bundle_limits(), dir / "out" / "take.wav", document, three_assets());
    ::umask(mask);
    ASSERT_TRUE(published) << to_string(published.error());
    EXPECT_EQ(*published, dir / "out" / "take.lvpack");
    EXPECT_EQ(list_dir(dir / "out"), std::vector<std::string>{"take.lvpack"});
    struct stat status {};
    ASSERT_EQ(::stat(published->c_str(), &status), 0);
    // A new file's 0666 without the mask's 027 is 0640. A temporary file's private 0600 mode would
    // fail here.
    EXPECT_EQ(status.st_mode & 0777, 0640u);

    int rc = 0;
    const std::string listing = run_command("zipinfo " + published->string(), &rc);
    ASSERT_EQ(rc, 0) << listing;
    // The two texts come first, then the assets sorted by entry name, although three_assets()
    // lists them the other way round.
    const std::vector<std::string> order = {"manifest.json", "project.json", "audio/backing.wav", "audio/keyboard.wav",
                                            "audio/original.wav"};
    std::size_t at = 0;
    for (const std::string& name : order) {
        SCOPED_TRACE(name);
        // Each search starts at the previous match, so a name that stands earlier in the listing
        // is not found and the order is checked too. The leading space and the newline make the
        // whole name match, not a part of one.
        const std::size_t found = listing.find(" " + name + "\n", at);
        ASSERT_NE(found, std::string::npos) << listing;
        const std::size_t line = listing.rfind('\n', found) + 1;
        const std::string row = listing.substr(line, found - line);
        // rfind with position 0 tests for a prefix. The mode recorded for an entry is 0600, apart
        // from the 0640 of the bundle file itself.
        EXPECT_EQ(row.rfind("-rw-------  4.6 unx", 0), 0u) << row;
        if (name.starts_with("audio/")) {
            EXPECT_NE(row.find(" stor "), std::string::npos) << row;
        }
        at = found;
    }
    EXPECT_NE(listing.find("5 files"), std::string::npos) << listing;
    // A second ZIP implementation reads each entry and checks its CRC, so the archive does not
    // depend on one tool's leniency.
    run_command("/usr/bin/python3 -m zipfile -t " + published->string() + " >/dev/null 2>&1", &rc);
    EXPECT_EQ(rc, 0);

    auto opened = read_bundle_archive(bundle_limits(), *published);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(opened->document, document);
    ASSERT_EQ(opened->manifest.assets.size(), 3u);
    for (const AssetManifest& asset : opened->manifest.assets) {
        SCOPED_TRACE(asset.entry);
        // sha256sum prints 64 hex digits and then a name, hence the cut. The digest in the
        // manifest is compared with bytes extracted by unzip, so an error shared by the project's
        // writer and reader would still show.
        const std::string piped = run_command("unzip -p " + published->string() + " " + asset.entry + " | sha256sum");
        EXPECT_EQ(piped.substr(0, 64), asset.sha256);
        auto bytes = read_declared_asset(*opened, asset.entry);
        ASSERT_TRUE(bytes);
        // The original name is also the file's name in the test directory, which leads back to the
        // source bytes.
        EXPECT_EQ(*bytes, read_file(dir / asset.original_name));
    }
}

// The assets' bytes are counted as they are hashed and as they are copied:
// the count rises in chunks to twice their total, which every report states.
TEST_F(WriterTest, ReportsTheAssetsBytesAsTheyGoBy) {
    std::vector<LocalAsset> assets = three_assets();
    assets.pop_back();
    std::uint64_t asset_bytes = 0;
    // std::get throws when the source holds bytes instead of a path, so the files are summed
    // before the in-memory asset joins the list.
    for (const LocalAsset& asset : assets) {
        asset_bytes += std::filesystem::file_size(std::get<std::filesystem::path>(asset.source));
    }
    // Without backing.wav the two files make 164000 bytes. These 5000 bring the sum to 169000, so
    // every report must state a total of 338000.
    assets.push_back({Bytes(5000, 7), "audio/bytes.wav", "bytes.wav", "audio/wav"});
    asset_bytes += 5000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    auto published = write_bundle(bundle_limits(), dir / "p.lvpack", document, std::move(assets),
                                  [&](std::uint64_t done, std::uint64_t total) { reports.emplace_back(done, total); });
    ASSERT_TRUE(published) << to_string(published.error());
    // Two files of two chunks each, counted in two passes, make 8 reports; those for the in-memory
    // asset come on top.
    ASSERT_GE(reports.size(), 8u);  // each file's 64 KiB chunks, twice
    for (std::size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].second, 2 * asset_bytes);
        if (i > 0) {
            // Strictly greater: a report that repeats the last count would fail.
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_EQ(reports.back().first, 2 * asset_bytes);
}

TEST_F(WriterTest, ResolvesTheTargetName) {
    struct Row {
        const char* given;
        const char* published;
    };
    // A last extension is replaced, whatever it is, so My.Song loses its second half. The bundle's
    // own extension is recognised in any case and kept as typed. A leading dot starts a name and
    // not an extension, so .profile gets one appended.
    const Row rows[] = {{"song", "song.lvpack"}, {"song.wav", "song.lvpack"}, {"My.Song", "My.lvpack"},
                        {"X.LVPACK", "X.LVPACK"}, {".profile", ".profile.lvpack"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given);
        auto resolved = resolve_bundle_target(bundle_limits(), dir / row.given);
        ASSERT_TRUE(resolved);
        EXPECT_EQ(*resolved, dir / row.published);
    }
    // The first path ends in an empty file name and the second in "..", and neither can name a
    // bundle. The directory sub does not exist, yet the name is what gets reported.
    for (const char* nameless : {"sub/", "sub/.."}) {
        SCOPED_TRACE(nameless);
        auto refused = resolve_bundle_target(bundle_limits(), dir / nameless);
        ASSERT_FALSE(refused);
        EXPECT_EQ(to_string(refused.error()), "invalid bundle specification: bundle target must have a file name");
    }
    // The error names the parent directory, since that is what is missing, and not the target.
    auto missing = write_bundle(bundle_limits(), dir / "nowhere" / "a.lvpack", document, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()), "I/O error while locating the bundle directory at " +
                                              (dir / "nowhere").string() + ": bundle directory does not exist");
    // A directory that is a regular file says so.
    write_file(dir / "plain", to_bytes("not a directory"));
    auto plain = write_bundle(bundle_limits(), dir / "plain" / "a.lvpack", document, {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(to_string(plain.error()),
              "I/O error while locating the bundle directory at " + (dir / "plain").string() + ": not a directory");
    std::filesystem::create_directory(dir / "d.lvpack");
    auto directory = write_bundle(bundle_limits(), dir / "d.lvpack", document, {});
    ASSERT_FALSE(directory);
    EXPECT_EQ(to_string(directory.error()),
              "I/O error while preparing a project bundle at " + (dir / "d.lvpack").string() + ": Is a directory");
    write_file(dir / "ro.lvpack", to_bytes("old"));
    // Renaming a file over this one would need rights on the directory only, so the refusal has to
    // come from a look at the old file's own mode.
    std::filesystem::permissions(dir / "ro.lvpack", std::filesystem::perms::owner_read);
    auto read_only = write_bundle(bundle_limits(), dir / "ro.lvpack", document, {});
    ASSERT_FALSE(read_only);
    EXPECT_EQ(to_string(read_only.error()),
              "I/O error while preparing a project bundle at " + (dir / "ro.lvpack").string() + ": Permission denied");
}

TEST_F(WriterTest, FailureWhileCopyingLeavesTheOldBundleAndNoTemporaryFile) {
    const std::filesystem::path target = dir / "keep.lvpack";
    // The old content need not be a valid bundle; it only has to be recognisable afterwards.
    write_file(target, to_bytes("the bundle that was there before"));
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        std::string expected;
    };
    // Both changes happen after the asset was hashed and before it is copied. The extra byte turns
    // 82000 into 82001 and is caught by the count; the flipped bit keeps the size, so only the
    // digest can tell.
    const Row rows[] = {
        {"grows by one byte",
         [](const std::filesystem::path& p) {
             Bytes b = read_file(p);
             b.push_back(0);
             write_file(p, b);
         },
         "entry 'audio/original.wav' has 82001 bytes; expected 82000"},
        {"same size, other bytes",
         [](const std::filesystem::path& p) {
             Bytes b = read_file(p);
             b[5] ^= 1;
             write_file(p, b);
         },
         "entry 'audio/original.wav' failed SHA-256 verification"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Written anew for each row, because the row before has altered original.wav.
        auto assets = three_assets();
        // The third asset in entry order is audio/original.wav.
        detail::before_asset_copy = [&](std::size_t index) {
            if (index == 2) row.change(dir / "original.wav");
        };
        auto written = write_bundle(bundle_limits(), target, document, std::move(assets));
        // The lambda refers to the current row, so it is removed before the row goes out of scope.
        detail::before_asset_copy = nullptr;
        ASSERT_FALSE(written);
        EXPECT_EQ(to_string(written.error()), row.expected);
        EXPECT_EQ(read_file(target), to_bytes("the bundle that was there before"));
        // The audio files and the old bundle stay in the directory, so leftovers are recognised by
        // the prefix of the temporary names.
        for (const std::string& name : list_dir(dir.path())) EXPECT_FALSE(name.starts_with(".output-")) << name;
    }
}

// A disk that fills up: the writes succeed until `room` bytes are taken,
// then fail with `error`.
struct FillingDisk {
    // Static, so that the static write function can reach them without an object; each test row
    // sets both before it installs the hook.
    static inline std::uint64_t room = 0;
    static inline int error = ENOSPC;
    static ssize_t write(int fd, const void* bytes, std::size_t count, off_t offset) {
        const std::uint64_t end = static_cast<std::uint64_t>(offset) + count;
        // A write that would cross the limit fails as a whole, without a short write: with room
        // for 100000, 65536 bytes at offset 60000 would end at 125536 and none are written. One
        // that ends exactly at the limit still succeeds.
        if (end > room) {
            errno = error;
            return -1;
        }
        return ::pwrite(fd, bytes, count, offset);
    }
};

// Space that runs out names the bundle being saved and says the disk is
// full, wherever in the archive it happens; another write fault keeps its
// own text. The older bundle stays and no temporary file is left.
TEST_F(WriterTest, AFullDiskNamesTheBundleAndKeepsTheOlderOne) {
    // The whole bundle's size, from a write with room enough.
    auto probe = write_bundle(bundle_limits(), dir / "probe.lvpack", document, three_assets());
    ASSERT_TRUE(probe) << to_string(probe.error());
    const std::uint64_t size = std::filesystem::file_size(*probe);
    std::filesystem::remove(*probe);
    const std::filesystem::path target = dir / "keep.lvpack";
    write_file(target, to_bytes("the bundle that was there before"));
    const std::string full = "I/O error while writing the project bundle at " + target.string() + ": the disk is full";
    struct Row {
        const char* what;
        std::uint64_t room;
        int error;
        std::string expected;
    };
    // Room for 100000 bytes holds the two texts and the 81000 of backing.wav, then ends within
    // keyboard.wav. A ZIP end record without a comment has 22 bytes, so 30 bytes before the end
    // lies in the last central directory header. ENOSPC and EDQUOT name the target, while EIO
    // names the entry being copied.
    const Row rows[] = {
        {"in the first header", 0, ENOSPC, full},
        {"inside an asset", 100000, ENOSPC, full},
        {"in the central directory", size - 30, ENOSPC, full},
        {"over the quota", 100000, EDQUOT,
         "I/O error while writing the project bundle at " + target.string() + ": the disk quota is full"},
        {"a failing device", 100000, EIO,
         "I/O error while writing a declared asset at audio/keyboard.wav: Input/output error"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FillingDisk::room = row.room;
        FillingDisk::error = row.error;
        detail::archive_write = FillingDisk::write;
        auto written = write_bundle(bundle_limits(), target, document, three_assets());
        detail::archive_write = nullptr;
        ASSERT_FALSE(written);
        EXPECT_EQ(to_string(written.error()), row.expected);
        EXPECT_EQ(read_file(target), to_bytes("the bundle that was there before"));
        for (const std::string& name : list_dir(dir.path())) EXPECT_FALSE(name.starts_with(".output-")) << name;
    }
    // With just room enough the same bundle is written.
    FillingDisk::room = size;
    // The limit equals the size measured by the probe, so a single byte more would fail. The hook
    // stays set until TearDown.
    detail::archive_write = FillingDisk::write;
    auto written = write_bundle(bundle_limits(), target, document, three_assets());
    ASSERT_TRUE(written) << to_string(written.error());
    // The size also shows that the old text at the target has been replaced.
    EXPECT_EQ(std::filesystem::file_size(target), size);
}

TEST_F(WriterTest, RefusesBeforeWritingAnything) {
    const std::filesystem::path target = dir / "x.lvpack";
    std::vector<LocalAsset> four;
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) four.push_back({Bytes{1, 2}, std::string("audio/") + name, name, "audio/wav"});
    // One byte more than 32 MiB. Copying the document over the first spaces keeps the length and
    // leaves valid JSON with trailing blanks, so nothing but the size is wrong.
    std::string too_long(33554433, ' ');
    too_long.replace(0, document.size(), document);
    struct Row {
        const char* what;
        std::string document;
        std::vector<LocalAsset> assets;
        std::string expected;
    };
    std::vector<Row> rows;
    // Four assets, the manifest and the project text make 6 entries.
    rows.push_back({"four assets", document, std::move(four), "bundle has 6 entries; maximum is 5"});
    // The asset does not exist either, so this row also shows that the document's size is checked
    // before an asset is opened.
    rows.push_back({"document one byte too long", too_long, {file_asset(dir / "absent.wav", "absent.wav")},
                    "entry 'project.json' has 33554433 bytes; maximum is 33554432"});
    rows.push_back({"schema 2", R"({"product": "lorvane", "schemaVersion": 2})", {},
                    "project schema version 2 is unsupported; expected 1 through 1"});
    rows.push_back({"absent file", document, {file_asset(dir / "absent.wav", "absent.wav")},
                    "I/O error while opening a local asset at " + (dir / "absent.wav").string() +
                        ": No such file or directory"});
    rows.push_back({"directory asset", document, {file_asset(dir.path(), "dir.wav")},
                    "ZIP entry 'audio/dir.wav' is not a regular file"});
    // The two names differ only in case. The later one in entry order is reported, as "A" sorts
    // before "a".
    rows.push_back({"duplicate in case", document,
                    {{Bytes{1}, "audio/A.wav", "a", "audio/wav"}, {Bytes{1}, "audio/a.wav", "a", "audio/wav"}},
                    "duplicate ZIP entry 'audio/a.wav'"});
    rows.push_back({"reserved", document, {{Bytes{1}, "MANIFEST.JSON", "a", "audio/wav"}},
                    "ZIP entry 'MANIFEST.JSON' is reserved by the project bundle format"});
    // Not const, because the assets are moved out of the row.
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto written = write_bundle(bundle_limits(), target, row.document, std::move(row.assets));
        ASSERT_FALSE(written);
        EXPECT_EQ(to_string(written.error()), row.expected);
        // No row creates a file of its own, so an empty directory proves that neither a target nor
        // a temporary file was made.
        EXPECT_TRUE(list_dir(dir.path()).empty());
    }
}

TEST_F(WriterTest, ChoosesStoredForTextsThatWouldTripTheRatioGuard) {
    EXPECT_EQ(choose_entry_compression("manifest.json", to_bytes(std::string(200, 'a')), 200), zip_method_deflate);
    EXPECT_EQ(choose_entry_compression("manifest.json", to_bytes(std::string(500, 'a')), 200), zip_method_deflate);
    // Deflate shrinks a long run about 1000 to 1, so this megabyte comes down to roughly a
    // kilobyte, far beyond 200 to 1. The 500 letters above would have to fit in less than 3 bytes
    // to get there.
    const std::string padded = R"({"product": "lorvane", "schemaVersion": 1, "pad": ")" + std::string(1 << 20, 'a') + "\"}";
    EXPECT_EQ(choose_entry_compression("project.json", to_bytes(padded), 200), zip_method_stored);
    auto published = write_bundle(bundle_limits(), dir / "p", padded, {{Bytes{}, "audio/empty.wav", "e", "audio/wav"}});
    ASSERT_TRUE(published) << to_string(published.error());
    // Reading back under the same limits shows that the stored text passes the reader's own check.
    auto opened = read_bundle_archive(bundle_limits(), *published);
    ASSERT_TRUE(opened) << to_string(opened.error());
    EXPECT_EQ(opened->document, padded);
    EXPECT_EQ(opened->manifest.assets[0].sha256, sha256_hex({}));
    const std::string listing = run_command("zipinfo " + published->string());
    const auto method_of = [&](const std::string& name) {
        const std::size_t end = listing.find(" " + name + "\n");
        const std::size_t line = listing.rfind('\n', end) + 1;
        // A zipinfo row has 10 characters of mode, the version, the system, a size padded to 8
        // places and a two-letter type, which puts the four-letter method at column 32.
        return listing.substr(line, end - line).substr(32, 4);
    };
    EXPECT_EQ(method_of("manifest.json"), "defN") << listing;
    EXPECT_EQ(method_of("project.json"), "stor") << listing;
}

}  // namespace
}  // namespace project_core::testing
