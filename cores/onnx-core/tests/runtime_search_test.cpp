// Finding and measuring the runtime library (no library is loaded here).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "display_path.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/runtime_search.hpp"
#include "onnx_core/same_path.hpp"
#include "runtime_steps.hpp"
#include "test_support.hpp"

namespace onnx_core {
namespace {

using testing::ScratchDir;
using testing::write_text;
namespace fs = std::filesystem;

// Checks how a runtime library is picked from a list of directories and how the picked file is
// then identified. Tests lay out small files, links and modes in a scratch directory;
// find_onnx_runtime_library chooses by order, kind of file and write permissions, and
// identify_runtime_library follows the path to the real file and returns its canonical path, size
// and SHA-256. The later tests cover the rules for a valid identity, the comparison of two
// identities, and how odd bytes are shown in messages.
std::string search_error(const RuntimeSearch& search) {
    auto found = find_onnx_runtime_library(search);
    if (found) {
        // The prefix makes an unexpected success fail the text comparison and shows which file was
        // taken.
        return "found " + found->string();
    }
    return to_string(found.error());
}

TEST(RuntimeSearch, FirstExistingCandidateWinsInDirectoryThenNameOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // relative to the scratch dir: "a/libonnxruntime.so", ...
        std::string expected;            // relative path found
    };
    // Directory order outranks name order. Within one directory four names are tried:
    // linux-x64/libonnxruntime.so, the same with .1.26.0, then the plain name and the plain name
    // with .1.26.0. Only after those does the next directory get its turn.
    const std::vector<Case> cases = {
        {"first directory's plain name beats second directory's platform name",
         {"a/libonnxruntime.so", "b/libonnxruntime.so", "b/linux-x64/libonnxruntime.so"}, "a/libonnxruntime.so"},
        {"platform sub-path first within one directory",
         {"a/libonnxruntime.so", "a/linux-x64/libonnxruntime.so"}, "a/linux-x64/libonnxruntime.so"},
        {"versioned platform name before plain name",
         {"a/libonnxruntime.so", "a/linux-x64/libonnxruntime.so.1.26.0"}, "a/linux-x64/libonnxruntime.so.1.26.0"},
        {"versioned plain name last", {"a/libonnxruntime.so.1.26.0", "b/libonnxruntime.so"},
         "a/libonnxruntime.so.1.26.0"},
        {"second directory when the first has none", {"b/libonnxruntime.so.1.26.0"}, "b/libonnxruntime.so.1.26.0"},
        {"a directory with the library's name is no match", {"a/libonnxruntime.so/x", "b/libonnxruntime.so"},
         "b/libonnxruntime.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        for (const auto& file : c.files) {
            // The content is not a real library, so the search must not judge a candidate by its
            // bytes. In the last row the file x turns a/libonnxruntime.so into a directory, which
            // has to be passed over.
            write_text(dir / file, "library bytes");
        }
        // Both directories are always listed, even where a row creates only b, so a missing
        // directory must be skipped without an error.
        const auto found = find_onnx_runtime_library({std::nullopt, {dir / "a", dir / "b"}});
        ASSERT_TRUE(found) << to_string(found.error());
        EXPECT_EQ(*found, dir / c.expected);
    }
}

TEST(RuntimeSearch, ExplicitPathIsUsedAloneAndUnchanged) {
    ScratchDir dir;
    write_text(dir / "lib/libonnxruntime.so", "library");
    write_text(dir / "elsewhere/custom-name.so", "explicit");
    // The base search can find a good library in lib. If an explicit path failed and the search
    // fell back to the directories, the error rows would succeed and fail the test.
    const RuntimeSearch base{std::nullopt, {dir / "lib"}};

    struct Case {
        const char* name;
        fs::path explicit_path;
        std::string expected_error;  // empty: found unchanged
    };
    const std::vector<Case> cases = {
        {"a file of any name", dir / "elsewhere/./custom-name.so", ""},
        {"missing file", "/nonexistent", "model runtime unavailable: explicit ONNX Runtime library is not a file: /nonexistent"},
        {"directory", dir / "elsewhere",
         "model runtime unavailable: explicit ONNX Runtime library is not a file: " + (dir / "elsewhere").string()},
        {"empty value", "", "model runtime unavailable: explicit ONNX Runtime library is not a file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeSearch search = base;
        // Assigning fills the optional whatever the path is, so the directories in base are out of
        // play for each row.
        search.explicit_path = c.explicit_path;
        const auto found = find_onnx_runtime_library(search);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(found) << to_string(found.error());
            // Comparing the native strings is stricter than comparing paths: the "./" must
            // survive, and so must the exact separators.
            EXPECT_EQ(found->native(), c.explicit_path.native());
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(to_string(found.error()), c.expected_error);
        }
    }
}

TEST(RuntimeSearch, NotFoundListsEveryCandidateInOrder) {
    // With no directories there are no candidates, and a fixed phrase stands in for the list.
    EXPECT_EQ(search_error({}),
              "model runtime unavailable: ONNX Runtime binary was not found. Searched: no supported platform candidates");
    // Two directories with four names each give eight entries, in the order in which they are
    // tried. Directories that do not exist are listed too.
    EXPECT_EQ(search_error({std::nullopt, {"/x", "/y/z"}}),
              "model runtime unavailable: ONNX Runtime binary was not found. Searched: "
              "/x/linux-x64/libonnxruntime.so, /x/linux-x64/libonnxruntime.so.1.26.0, /x/libonnxruntime.so, "
              "/x/libonnxruntime.so.1.26.0, /y/z/linux-x64/libonnxruntime.so, /y/z/linux-x64/libonnxruntime.so.1.26.0, "
              "/y/z/libonnxruntime.so, /y/z/libonnxruntime.so.1.26.0");
}

TEST(RuntimeSearch, FilesOrDirectoriesWritableByOthersAreNeverUsed) {
    ScratchDir dir;
    // a: group-writable file; b: world-writable directory; c: a link (mode
    // 0777 itself) into a safe directory, which is fine; d: a safe link to a
    // group-writable target.
    write_text(dir / "a/libonnxruntime.so", "unsafe file", 0664);
    write_text(dir / "b/libonnxruntime.so", "unsafe directory");
    // The library file in b is left as written; the directory alone rules it out, since whoever
    // can write there can replace the file.
    fs::permissions(dir / "b", fs::perms(0777));
    write_text(dir / "real/libonnxruntime.so.1.26.0", "safe target");
    // Mode 0646 gives write access to others but not to the group, while a's 0664 gives it to the
    // group, so both bits are covered.
    write_text(dir / "bad/target.so", "unsafe target", 0646);
    fs::create_directories(dir / "c");
    fs::create_symlink(dir / "real/libonnxruntime.so.1.26.0", dir / "c/libonnxruntime.so");
    fs::create_directories(dir / "d");
    fs::create_symlink(dir / "bad/target.so", dir / "d/libonnxruntime.so");

    // c stands last, so the search must pass over a, b and d to reach it.
    const auto found = find_onnx_runtime_library({std::nullopt, {dir / "a", dir / "b", dir / "d", dir / "c"}});
    ASSERT_TRUE(found) << to_string(found.error());
    // The result is the link's own path, not the target it was checked through.
    EXPECT_EQ(*found, dir / "c/libonnxruntime.so");

    // Without c nothing usable is left, and the error must give the reason for each skipped
    // candidate.
    const std::string none = search_error({std::nullopt, {dir / "a", dir / "b", dir / "d"}});
    EXPECT_NE(none.find("ONNX Runtime binary was not found. Searched: "), std::string::npos) << none;
    EXPECT_NE(none.find(fmt::format("Skipped as not safe to load: {} ({} is writable by group or others)",
                                    (dir / "a/libonnxruntime.so").string(), (dir / "a/libonnxruntime.so").string())),
              std::string::npos)
        << none;
    // The reason names the directory, while the candidate is still shown by its full file path.
    EXPECT_NE(none.find(fmt::format("{} (directory {} is writable by group or others)",
                                    (dir / "b/libonnxruntime.so").string(), (dir / "b").string())),
              std::string::npos)
        << none;
    // The candidate is the link, but the reason names the target, because that is the writable
    // file.
    EXPECT_NE(none.find(fmt::format("{} ({} is writable by group or others)", (dir / "d/libonnxruntime.so").string(),
                                    (dir / "bad/target.so").string())),
              std::string::npos)
        << none;

    // An explicit path goes through the same permission check. The usable library in c is not
    // taken instead.
    EXPECT_EQ(search_error({dir / "a/libonnxruntime.so", {dir / "c"}}),
              fmt::format("model runtime unavailable: explicit ONNX Runtime library {} is not safe to load: "
                          "{} is writable by group or others",
                          (dir / "a/libonnxruntime.so").string(), (dir / "a/libonnxruntime.so").string()));
}

TEST(RuntimeIdentity, ShippedLibraryMeasuresToItsPinnedIdentity) {
    const auto identity = identify_runtime_library(testing::shipped_runtime());
    ASSERT_TRUE(identity) << to_string(identity.error());
    // The pinned digest and size describe one exact file, so replacing the shipped library means
    // updating both.
    EXPECT_EQ(identity->sha256, testing::shipped_runtime_sha256);
    EXPECT_EQ(identity->bytes, testing::shipped_runtime_bytes);
    EXPECT_EQ(identity->path, fs::canonical(testing::shipped_runtime()));
}

TEST(RuntimeIdentity, SymbolicLinkIsFoundByItsNameAndIdentifiedByItsTarget) {
    ScratchDir dir;
    write_text(dir / "lib/libonnxruntime.so.1.26.0", "abc");
    // A relative link target is resolved from the link's own directory, lib, and not from the
    // working directory.
    fs::create_symlink("libonnxruntime.so.1.26.0", dir / "lib/libonnxruntime.so");
    const auto found = find_onnx_runtime_library({std::nullopt, {dir / "lib"}});
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "lib/libonnxruntime.so");
    const auto identity = identify_runtime_library(*found);
    ASSERT_TRUE(identity) << to_string(identity.error());
    // The search keeps the link's name, but the identity holds the resolved file. The scratch
    // directory is made canonical too, as it may itself be reached through a link.
    EXPECT_EQ(identity->path, fs::canonical(dir.path()) / "lib/libonnxruntime.so.1.26.0");
    // SHA-256("abc"), the standard's own test vector.
    EXPECT_EQ(identity->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Three bytes is the size of the target. The link itself would measure 24, the length of the
    // name it holds.
    EXPECT_EQ(identity->bytes, 3u);
}

TEST(RuntimeIdentity, FailuresCarryTheirTexts) {
    ScratchDir dir;
    write_text(dir / "empty.so", "");
    fs::create_directories(dir / "folder");
    const fs::path canonical_dir = fs::canonical(dir.path());
    struct Case {
        const char* name;
        fs::path path;
        std::string expected;
    };
    // The missing file fails while its path is being resolved, so the message quotes the path as
    // given. The directory does resolve, so its message shows the canonical path without the "/.".
    // The empty file is turned down by the rule against zero bytes that the validation test below
    // covers.
    const std::vector<Case> cases = {
        {"missing", dir / "missing.so",
         fmt::format("model runtime unavailable: exact ONNX Runtime library {} cannot be resolved: No such file or directory",
                     (dir / "missing.so").string())},
        {"directory", dir / "folder/.",
         fmt::format("model runtime unavailable: exact ONNX Runtime library is not a file: {}",
                     (canonical_dir / "folder").string())},
        {"empty file", dir / "empty.so",
         "model runtime unavailable: exact ONNX Runtime expectation needs nonzero bytes and lowercase SHA-256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto identity = identify_runtime_library(c.path);
        ASSERT_FALSE(identity);
        EXPECT_EQ(to_string(identity.error()), c.expected);
    }
}

TEST(RuntimeIdentity, PathBytesAreKeptAndShownLossily) {
    ScratchDir dir;
    const fs::path odd = dir.path() / fs::path(std::string("caf\xE9-lib"));  // Latin-1, not UTF-8
    write_text(odd / "libonnxruntime.so", "x");
    const auto identity = identify_runtime_library(odd / "libonnxruntime.so");
    ASSERT_TRUE(identity) << to_string(identity.error());
    // The path in the identity keeps the raw byte E9, so it still names the real file. Only text
    // for display may change it.
    EXPECT_EQ(identity->path.native(), (fs::canonical(dir.path()) / std::string("caf\xE9-lib") / "libonnxruntime.so").native());

    const auto missing = identify_runtime_library(odd / "nothing.so");
    ASSERT_FALSE(missing);
    // E9 followed by "-" is not valid UTF-8, so the message shows the replacement character
    // U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_NE(missing.error().message().find("caf\xEF\xBF\xBD-lib/nothing.so"), std::string::npos)
        << missing.error().message();
}

TEST(RuntimeIdentity, ValidationNeedsNonzeroBytesAndLowerHexDigest) {
    const std::string good(64, 'a');
    struct Case {
        const char* name;
        std::string sha256;
        std::uint64_t bytes;
        bool valid;
    };
    // Each bad row breaks one rule only. The upper case and "not hex" rows are still 64 characters
    // long, so the last character and not the length makes them invalid; g is the first letter
    // past the hex digits.
    const std::vector<Case> cases = {
        {"good", good, 1, true},
        {"zero bytes", good, 0, false},
        {"upper case", std::string(63, 'a') + "A", 1, false},
        {"63 characters", std::string(63, 'a'), 1, false},
        {"65 characters", std::string(65, 'a'), 1, false},
        {"not hex", std::string(63, 'a') + "g", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is the same in each row, so only digest and size can decide.
        EXPECT_EQ(validate_runtime_expectation({"/x", c.sha256, c.bytes}).has_value(), c.valid);
    }
}

TEST(RuntimeIdentity, SameLibraryComparesPathsByComponents) {
    const std::string digest(64, 'b');
    const RuntimeExpectation base{"/opt/ort/lib.so", digest, 10};
    struct Case {
        const char* name;
        RuntimeExpectation other;
        bool same;
    };
    // Repeated separators, an inner "." and a trailing separator do not matter. The == of
    // std::filesystem::path would count the last two as extra elements, so it cannot replace this
    // comparison. ".." stays significant because /opt/x may be a link, and then /opt/x/.. need not
    // be /opt. Digest and size must match as well as the path.
    const std::vector<Case> cases = {
        {"identical", base, true},
        {"repeated separators and dot", {"/opt//ort/./lib.so", digest, 10}, true},
        {"trailing separator", {"/opt/ort/lib.so/", digest, 10}, true},
        {"other directory", {"/opt/ort2/lib.so", digest, 10}, false},
        {"dot-dot is not resolved", {"/opt/x/../ort/lib.so", digest, 10}, false},
        {"other size", {"/opt/ort/lib.so", digest, 11}, false},
        {"other digest", {"/opt/ort/lib.so", std::string(64, 'c'), 10}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(same_library(base, c.other), c.same);
    }
    // A leading "." does count, unlike the one inside the path above.
    EXPECT_FALSE(same_path("./a", "a"));
}

// Messages quote model metadata (output names) and the runtime's own
// texts: they are kept as printable text whatever bytes those hold.
TEST(ModelRuntimeErrorText, MetadataFromTheModelIsShownAsText) {
    // The literal holds a zero byte, at which a string built without a length would end. The 37
    // counts everything: 14 characters up to the "a", 7 from the escape byte to the "b", and 16
    // for the rest.
    const auto error = unavailable(std::string("model output a\x1b[2J\xff\0b is not a tensor", 37));
    // The two kinds of bad byte are treated differently: control characters become a visible \x
    // escape that keeps their value, while the invalid byte FF becomes U+FFFD and its value is
    // lost.
    EXPECT_EQ(to_string(error), "model runtime unavailable: model output a\\x1b[2J\xEF\xBF\xBD\\x00b is not a tensor");
    // An io error has its own prefix but gets the same treatment. The escaped newline keeps the
    // message on one line.
    EXPECT_EQ(to_string(io_error("disk\nfull")), "model runtime io error: disk\\x0afull");
}

TEST(DisplayPath, ShowsInvalidUtf8AndControlCharactersAsText) {
    // 80 is a continuation byte with no lead byte, so it is replaced, and the slash after it is
    // kept. The escape byte is written out, so a path cannot send a control sequence to a
    // terminal.
    EXPECT_EQ(display_path("/opt/a\x80/b\x1b[2Jc.so"), "/opt/a\xEF\xBF\xBD/b\\x1b[2Jc.so");
}

}  // namespace
}  // namespace onnx_core
