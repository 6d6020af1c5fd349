/*
 * Tests the CJK font loader from the signature check up to the whole search, using files built in
 * temporary folders. The helpers make short fake fonts, compress them with brotli and write them
 * to disk, and the tag inside a fake font shows from the returned bytes which candidate was used.
 * Modes and files are changed step by step within a test, so an expectation depends on what the
 * earlier steps left on disk. Some results depend on who runs the tests and on what the machine
 * has installed; those steps are made conditional or skipped.
 */
#include <brotli/encode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cjk_search.hpp"
#include "font_core/cjk_font.hpp"

namespace font_core {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// A stand-in font file: a signature and some padding; `tag` tells files apart.
std::vector<std::uint8_t> fake_font(const std::string& signature, const std::string& tag) {
    // The signature's 4 bytes and the 11 of the middle text make 15 before the tag, so a fake font
    // clears the eleven-byte limit of the signature check even with an empty tag.
    return bytes_of(signature + "-fake-font-" + tag);
}

std::vector<std::uint8_t> brotli(const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(input.size()) + 64);
    std::size_t size = out.size();
    // `size` goes in as the room in `out` and comes back as the length of the stream.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(),
                                      &size, out.data()));
    // Without this cut the unused rest of the buffer would be written to the file as trailing
    // zeros after the brotli stream.
    out.resize(size);
    return out;
}

// Makes the folder, gives the direct parent mode 0755 whatever the umask, and replaces a file
// already there. The mode is set again on each call, so a test that wants a folder open to others
// has to chmod it after the last write into it.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);
    // The unnamed stream is closed at the end of this statement, so the bytes are on disk before
    // the caller changes the mode or size or opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A folder of its own for one test, deleted with its contents when the object goes out of scope.
// Paths taken from it are of no use after that.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "font-core-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's writable
        // buffer; the finished name is then copied into `path_`.
        path_ = ::mkdtemp(pattern.data());
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the link made in the
    // search test does no harm here.
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The two OTTO rows fix the length limit from both sides: 4 + 8 = 12 bytes pass, 4 + 7 = 11 bytes
// fail although the signature is right.
TEST(FontSignature, AcceptsTheFourSignaturesAboveElevenBytes) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool expected;
    };
    const std::vector<Row> rows = {
        {"TrueType", {0, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {"OTTO of 12 bytes", bytes_of("OTTO12345678"), true},
        {"OTTO of exactly 11 bytes", bytes_of("OTTO1234567"), false},
        {"true", bytes_of("true12345678"), true},
        {"collection", bytes_of("ttcf12345678"), true},
        {"text", bytes_of("hello, this is text"), false},
        {"empty", {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(has_font_signature(row.bytes), row.expected);
    }
}

TEST(FontFile, ReadsPlainAndBrotliFilesAndSkipsBadOnes) {
    TempDir dir;
    const auto font = fake_font("OTTO", "plain");
    write_file(dir.path() / "a" / "font.otf", font);
    write_file(dir.path() / "a" / "font.otf.br", brotli(font));
    // This stream decodes without error, so its refusal below shows that the signature is looked
    // for in the decoded bytes.
    write_file(dir.path() / "a" / "text.otf.br", brotli(bytes_of("no font in here at all")));
    auto corrupt = brotli(font);
    // Half a stream ends before the decoder has seen its end, which must count as a failure and
    // not as a short font.
    corrupt.resize(corrupt.size() / 2);
    write_file(dir.path() / "a" / "cut.otf.br", corrupt);
    // Not decoded: only the extension "br" means brotli.
    write_file(dir.path() / "a" / "font.brotli", brotli(font));
    write_file(dir.path() / "a" / "text.otf", bytes_of("plain text, no signature"));

    EXPECT_EQ(load_font_file(dir.path() / "a" / "font.otf"), font);
    EXPECT_EQ(load_font_file(dir.path() / "a" / "font.otf.br"), font);
    EXPECT_FALSE(load_font_file(dir.path() / "a" / "text.otf.br").has_value());
    EXPECT_FALSE(load_font_file(dir.path() / "a" / "cut.otf.br").has_value());
    EXPECT_FALSE(load_font_file(dir.path() / "a" / "font.brotli").has_value());
    EXPECT_FALSE(load_font_file(dir.path() / "a" / "text.otf").has_value());
    EXPECT_FALSE(load_font_file(dir.path() / "a" / "missing.otf").has_value());
}

// Read straight from the files, not through the user database the code
// asks: whether anyone but root and this user is in the group.
bool group_file_lists_others(gid_t group) {
    // The effective user, since that is the one the folder check compares with.
    const uid_t self = ::geteuid();
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Cuts the line at its colons and keeps empty fields, so that the indexes hold. In
        // "games:x:5:60:games:/usr/games:/bin/sh" field 2 is the user id 5 and field 3 the primary
        // group 60. The text after the last colon is added below the loop.
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        fields.push_back(line.substr(start));
        // The size is tested first, so a line with fewer than four fields is passed over before
        // its numbers are read.
        if (fields.size() >= 4 && std::stoul(fields[3]) == group && std::stoul(fields[2]) != 0 &&
            std::stoul(fields[2]) != self) {
            return true;
        }
    }
    std::ifstream groups("/etc/group");
    for (std::string line; std::getline(groups, line);) {
        const std::size_t last = line.rfind(':');
        const std::size_t id_end = line.rfind(':', last - 1);
        const std::size_t id_start = line.rfind(':', id_end - 1) + 1;
        if (line.substr(id_start, id_end - id_start) == std::to_string(group) && last + 1 < line.size()) {
            return true;  // members listed by name: not known to be only us
        }
    }
    return false;
}

// The group of a user other than root and this one, when the system has one.
std::optional<gid_t> group_of_another_user() {
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
            fields.push_back(line.substr(start, colon - start));
        }
        // The first fitting line decides, and its primary group is returned. With
        // "daemon:x:1:1:..." after root's line the result is 1, unless the tests run as user 1
        // themselves.
        if (fields.size() >= 4 && std::stoul(fields[2]) != 0 && std::stoul(fields[2]) != ::geteuid()) {
            return static_cast<gid_t>(std::stoul(fields[3]));
        }
    }
    return std::nullopt;
}

// Mapped only when asked, for a plain file only root may change; the
// bytes and the refusals are those of a read either way.
TEST(FontFile, MapsOnlyPlainFilesOnlyRootMayChange) {
    TempDir dir;
    const auto font = fake_font("ttcf", "mapped");
    write_file(dir.path() / "a" / "font.ttc", font);
    ::chmod((dir.path() / "a" / "font.ttc").c_str(), 0644);
    write_file(dir.path() / "a" / "font.ttc.br", brotli(font));
    write_file(dir.path() / "a" / "shared.ttc", font);
    ::chmod((dir.path() / "a" / "shared.ttc").c_str(), 0664);
    write_file(dir.path() / "a" / "text.ttc", bytes_of("plain text, no signature"));
    // Only when the tests run as root do their files belong to root, so an ordinary user expects
    // even the 0644 font to be read and not mapped.
    const bool root = ::geteuid() == 0;  // the test's files are this user's
    struct Row {
        const char* name;
        bool may_map;
        bool mapped;
    };
    // The brotli file is never mapped, as its bytes must be decoded first, and the 0664 file is
    // not mapped because its group may write it, even when root owns it.
    const Row rows[] = {
        {"font.ttc", true, root},      {"font.ttc", false, false},   {"font.ttc.br", true, false},
        {"shared.ttc", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + (row.may_map ? ", may map" : ""));
        const auto opened = open_font_file(dir.path() / "a" / row.name, row.may_map);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->is_mapped(), row.mapped);
        // Holds for all rows: whether mapped, read or decoded, the caller sees the same font.
        EXPECT_EQ(std::vector<std::uint8_t>(opened->bytes().begin(), opened->bytes().end()), font);
    }
    // Permission to map does not get a file past the signature check.
    EXPECT_EQ(open_font_file(dir.path() / "a" / "text.ttc", true).error(), FontRefusal::NotAFont);
    // A mapping moved into another holder stays one mapping.
    auto first = open_font_file(dir.path() / "a" / "font.ttc", true);
    ASSERT_TRUE(first.has_value());
    // Run as root, this moves a mapping. The assignment below then puts decoded bytes over it, so
    // the holder must let go of its mapping and the emptied source must not unmap it again.
    FontFileBytes moved = std::move(*first);
    first = open_font_file(dir.path() / "a" / "font.ttc.br", true);
    moved = std::move(*first);
    EXPECT_EQ(std::move(moved).into_vector(), font);

    // The search maps only the system's own files: a plain font only root
    // may change in a folder near the program is read.
    write_file(dir.path() / "fonts" / "NotoSansCJKsc-Regular.otf", font);
    ::chmod((dir.path() / "fonts" / "NotoSansCJKsc-Regular.otf").c_str(), 0644);
    CjkSearchPlaces places;
    // The font written above is found through the "fonts" folder below this base directory.
    places.base_directories = {dir.path()};
    const auto near = search_cjk_font_file(places, {}, true);
    ASSERT_TRUE(near.has_value());
    EXPECT_FALSE(near->is_mapped());
    CjkSearchPlaces system;
    system.system_files = cjk_search_places().system_files;
    // The system's own list is searched alone, so a font near the test program cannot answer in
    // its place.
    const auto installed = search_cjk_font_file(system, {}, true);
    // The skip leaves the test here; the checks above have already run, and only the mapping of a
    // real system file goes untested.
    if (!installed) GTEST_SKIP() << "no system CJK collection on this machine";
    EXPECT_TRUE(installed->is_mapped());
    const std::span<const std::uint8_t> mapped = installed->bytes();
    // The plain search returns the same file as a vector, which is compared with the mapped bytes.
    EXPECT_EQ(std::vector<std::uint8_t>(mapped.begin(), mapped.end()), search_cjk_font(system));
}

// Takes one folder through several modes and groups, then turns to size. Each refusal is paired
// where possible with a case just inside the rule, so that a check that refused everything would
// fail too.
TEST(FontFile, RefusesFoldersOthersCanWriteAndOversizedFiles) {
    TempDir dir;
    const auto font = fake_font("OTTO", "x");
    const fs::path folder = dir.path() / "open";
    // Written before the chmod, because write_file would set the folder back to 0755.
    write_file(folder / "font.otf", font);
    ::chmod(folder.c_str(), 0777);
    EXPECT_EQ(read_font_file(folder / "font.otf").error(), FontRefusal::OpenFolder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_TRUE(load_font_file(folder / "font.otf").has_value());

    // Group write is harmless in a group of this user alone (a user's own
    // group, as most systems give one), and refused in a group others share.
    ::chmod(folder.c_str(), 0775);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    if (!group_file_lists_others(info.st_gid)) {
        EXPECT_TRUE(load_font_file(folder / "font.otf").has_value()) << "group " << info.st_gid;
    }
    const std::optional<gid_t> shared = group_of_another_user();
    // The owner value -1 leaves the owner as it is and changes only the group. An ordinary user
    // may give a folder only to a group they belong to; when chown fails, the check is left out.
    if (shared && ::chown(folder.c_str(), static_cast<uid_t>(-1), *shared) == 0) {
        EXPECT_EQ(read_font_file(folder / "font.otf").error(), FontRefusal::OpenFolder) << "group " << *shared;
        EXPECT_EQ(font_refusal_text(FontRefusal::OpenFolder, folder / "font.otf"),
                  "its folder " + folder.string() + " can be written by users other than you and root");
    }
    ::chmod(folder.c_str(), 0755);

    // A sparse file one byte over the limit, with a font signature.
    const fs::path big = dir.path() / "open" / "big.otf";
    write_file(big, font);
    fs::resize_file(big, max_font_file_bytes + 1);
    EXPECT_FALSE(load_font_file(big).has_value());
    // A file of exactly the limit is still accepted, so the limit is inclusive.
    fs::resize_file(big, max_font_file_bytes);
    EXPECT_TRUE(load_font_file(big).has_value());

    // Brotli data that decodes to more than the limit.
    std::vector<std::uint8_t> huge(max_font_file_bytes + 1, 0);
    std::copy_n("OTTO", 4, huge.begin());
    write_file(dir.path() / "open" / "huge.otf.br", brotli(huge));
    EXPECT_FALSE(load_font_file(dir.path() / "open" / "huge.otf.br").has_value());
}

// Builds the search order from its end to its start. Each good font added outranks those already
// present: system file, assets folder, shared folder of an ancestor, plain font beside the
// program, its .br form, and last the environment path. Earlier files stay in place, so a change
// of result proves the precedence and not just that the file can be found.
TEST(CjkSearch, FollowsTheSearchOrder) {
    TempDir dir;
    const fs::path program = dir.path() / "app" / "bin";
    fs::create_directories(program);
    const auto env_font = fake_font("OTTO", "env");
    const auto br_font = fake_font("OTTO", "br");
    const auto plain_font = fake_font("OTTO", "plain");
    const auto ancestor_font = fake_font("true", "ancestor");
    const auto collection = fake_font("ttcf", "system");
    write_file(dir.path() / "env.otf", env_font);
    write_file(dir.path() / "notes.txt", bytes_of("just some text"));
    write_file(dir.path() / "system" / "Noto.ttc", collection);

    CjkSearchPlaces places;
    // The first entry does not exist, so the search must go on within the list to reach the
    // second.
    places.system_files = {dir.path() / "system" / "missing.ttc", dir.path() / "system" / "Noto.ttc"};
    places.base_directories = {program};
    places.source_assets = dir.path() / "assets";

    SCOPED_TRACE("nothing near the program: the system collection, unchanged");
    EXPECT_EQ(search_cjk_font(places), collection);

    write_file(dir.path() / "assets" / "NotoSansCJKsc-Regular.otf", fake_font("OTTO", "assets"));
    EXPECT_EQ(search_cjk_font(places), fake_font("OTTO", "assets"));

    write_file(dir.path() / "share" / "quillfen-software" / "fonts" / "NotoSansCJKsc-Regular.otf", ancestor_font);
    EXPECT_EQ(search_cjk_font(places), ancestor_font);  // two levels up from app/bin

    write_file(program / "fonts" / "NotoSansCJKsc-Regular.otf", plain_font);
    write_file(program / "fonts" / "NotoSansCJKsc-Regular.otf.br", brotli(bytes_of("decodes to no font")));
    EXPECT_EQ(search_cjk_font(places), plain_font);  // the bad .br is skipped

    // Replaces the bad stream under the same name. The plain font is still there, so this result
    // shows that the .br form is preferred.
    write_file(program / "fonts" / "NotoSansCJKsc-Regular.otf.br", brotli(br_font));
    EXPECT_EQ(search_cjk_font(places), br_font);

    places.environment_path = dir.path() / "notes.txt";
    EXPECT_EQ(search_cjk_font(places), br_font);  // a text file falls through
    places.environment_path = dir.path() / "env.otf";
    EXPECT_EQ(search_cjk_font(places), env_font);

    // A named font that is refused says which and why, then the search goes on.
    std::vector<std::string> notices;
    // Collects the lines that would otherwise go to the user, so that their number and wording can
    // be checked.
    const auto keep = [&notices](const std::string& line) { notices.push_back(line); };
    // A named font that is accepted gives no line, even with a receiver present.
    EXPECT_EQ(search_cjk_font(places, keep), env_font);
    EXPECT_TRUE(notices.empty());
    places.environment_path = dir.path() / "notes.txt";
    EXPECT_EQ(search_cjk_font(places, keep), br_font);
    write_file(dir.path() / "open" / "env.otf", env_font);
    ::chmod((dir.path() / "open").c_str(), 0777);
    places.environment_path = dir.path() / "open" / "env.otf";
    EXPECT_EQ(search_cjk_font(places, keep), br_font);
    // Named through a link in a folder that would pass: the line names the
    // folder that was judged.
    fs::create_symlink(dir.path() / "open" / "env.otf", dir.path() / "linked.otf");
    places.environment_path = dir.path() / "linked.otf";
    EXPECT_EQ(search_cjk_font(places, keep), br_font);
    // The message gives the font's path as it was named but the folder with links resolved, so the
    // expected folder is made canonical too.
    const std::string open_folder = fs::canonical(dir.path() / "open").string();
    // One line for each of the three refused names: the text file, the font in the open folder and
    // the link to it. The assertion stops the test before the indexes below could run past the
    // end.
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_EQ(notices[0], "font-core: QUILLFEN_CJK_FONT_PATH names " + (dir.path() / "notes.txt").string() +
                              ", which is not used: it does not start like a font file; looking in the usual places "
                              "instead");
    EXPECT_EQ(notices[1], "font-core: QUILLFEN_CJK_FONT_PATH names " + (dir.path() / "open" / "env.otf").string() +
                              ", which is not used: its folder " + open_folder +
                              " can be written by users other than you and root; looking in the usual places instead");
    EXPECT_EQ(notices[2], "font-core: QUILLFEN_CJK_FONT_PATH names " + (dir.path() / "linked.otf").string() +
                              ", which is not used: its folder " + open_folder +
                              " can be written by users other than you and root; looking in the usual places instead");

    TempDir bare;
    CjkSearchPlaces empty;
    empty.base_directories = {bare.path()};
    EXPECT_TRUE(search_cjk_font(empty).empty());
}

TEST(CjkSearch, PlacesOfThisProcess) {
    const CjkSearchPlaces places = cjk_search_places();
    ASSERT_FALSE(places.base_directories.empty());
    // On Linux this link leads to the running program, here the test binary, whose folder must
    // come first.
    EXPECT_EQ(places.base_directories.front(), fs::canonical("/proc/self/exe").parent_path());
    EXPECT_EQ(places.base_directories.size(), 1u);  // module and executable are one file here
    // Both names are listed whether or not the files are installed, so this passes on a machine
    // without them.
    ASSERT_EQ(places.system_files.size(), 2u);
    EXPECT_EQ(places.system_files[0], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
}

TEST(CjkFontData, SearchesOnceAndKeepsTheBytes) {
    const auto first = cjk_font_data();
    const auto second = cjk_font_data();
    // Equal addresses, not just equal contents, show that the second call hands out the stored
    // bytes and does not load them again.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first.size(), second.size());
    // Finding no CJK font on the machine is a valid result, so the signature is checked only when
    // there are bytes.
    if (!first.empty()) {
        EXPECT_TRUE(has_font_signature(first));
    }
}

}  // namespace
}  // namespace font_core
