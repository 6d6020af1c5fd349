/*
 * Pins the JSON form of the bundle manifest: the exact text written, that reading it back gives an
 * equal value, and the message with line and column for input that does not fit. The refusal cases
 * start from one written manifest and replace a piece of it, so their positions depend on the
 * writer's layout; a change in indentation or key order moves them. Reading checks only structure
 * and number ranges here, not whether versions or digests make sense.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "project_core/bundle_manifest.hpp"

namespace project_core {
namespace {

// Two different fillers of digest length, so a document digest and an asset digest swapped by
// mistake would show.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

// The bundle version and the document schema version are left at their defaults, which the
// expected text below shows to be 1.
BundleManifest three_tracks() {
    BundleManifest m;
    m.product = "lorvane";
    m.document = DocumentManifest{"project.json", 1234, digest_a};
    for (const char* name : {"backing.wav", "keyboard.wav", "original.wav"}) {
        m.assets.push_back(AssetManifest{std::string("audio/") + name, name, "audio/wav", 88244, digest_b});
    }
    return m;
}

// Gives `ok` or the error's text, so accepted and refused inputs can share one table.
std::string manifest_error_of(std::string_view text) {
    auto read = read_bundle_manifest(text);
    return read ? "ok" : read.error().display();
}

TEST(BundleManifest, IsWrittenPrettyInKeyOrder) {
    BundleManifest m = three_tracks();
    m.assets.resize(1);
    // The comparison is byte for byte: two-space indentation, keys in this order and no newline
    // after the last brace.
    const std::string expected = "{\n"
                                 "  \"bundleVersion\": 1,\n"
                                 "  \"product\": \"lorvane\",\n"
                                 "  \"documentSchemaVersion\": 1,\n"
                                 "  \"document\": {\n"
                                 "    \"entry\": \"project.json\",\n"
                                 "    \"sizeBytes\": 1234,\n"
                                 "    \"sha256\": \"" + digest_a + "\"\n"
                                 "  },\n"
                                 "  \"assets\": [\n"
                                 "    {\n"
                                 "      \"entry\": \"audio/backing.wav\",\n"
                                 "      \"originalName\": \"backing.wav\",\n"
                                 "      \"mediaType\": \"audio/wav\",\n"
                                 "      \"sizeBytes\": 88244,\n"
                                 "      \"sha256\": \"" + digest_b + "\"\n"
                                 "    }\n"
                                 "  ]\n"
                                 "}";
    EXPECT_EQ(write_bundle_manifest(m), expected);

    m.assets.clear();
    const std::string none = write_bundle_manifest(m);
    // An empty list stays on one line as `[]` rather than opening a block with nothing in it.
    EXPECT_NE(none.find("\n  \"assets\": []\n}"), std::string::npos);
}

TEST(BundleManifest, ReadsBackWhatIsWritten) {
    // The second manifest has bundle version 2, a foreign product, an empty document and no
    // assets. It must still read back equal, because this layer does not judge such values; the
    // bundle reader refuses them later.
    for (BundleManifest m : {three_tracks(), BundleManifest{2, "other", 7, {}, {}}}) {
        SCOPED_TRACE(m.product);
        auto read = read_bundle_manifest(write_bundle_manifest(m));
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(*read, m);
    }
}

TEST(BundleManifest, RefusesWhatItDoesNotKnow) {
    const std::string doc = write_bundle_manifest(three_tracks());
    // Replaces the first occurrence only, so a key that occurs in the document and in the assets
    // is changed in the document. The inner check catches a pattern that no longer matches the
    // written text, which would otherwise leave the case unmodified or throw.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = doc;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The whole document object exactly as written, so that cases can swap it for an array.
    const std::string doc_entry = "{\n    \"entry\": \"project.json\",\n    \"sizeBytes\": 1234,\n    \"sha256\": \"" +
                                  digest_a + "\"\n  }";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"extra top-level key", with("\"bundleVersion\"", "\"comment\": 1, \"bundleVersion\""),
         "unknown field `comment`, expected one of `bundleVersion`, `product`, `documentSchemaVersion`, "
         "`document`, `assets` at line 2 column 11"},
        {"extra document key", with("\"entry\": \"project.json\"", "\"x\": 1"),
         "unknown field `x`, expected one of `entry`, `sizeBytes`, `sha256` at line 6 column 7"},
        {"extra asset key", with("\"mediaType\"", "\"media\""),
         "unknown field `media`, expected one of `entry`, `originalName`, `mediaType`, `sizeBytes`, `sha256` at "
         "line 14 column 13"},
        {"document as a full array", with(doc_entry, "[\"project.json\", 1234, \"" + digest_a + "\"]"), "ok"},
        {"document array of two", with(doc_entry, "[\"project.json\", 1234]"),
         "invalid length 2, expected struct DocumentManifest with 3 elements at line 5 column 36"},
        {"document array of four", with(doc_entry, "[\"project.json\", 1234, \"x\", 5]"),
         "trailing characters at line 5 column 43"},
        {"size of 1.5", with("\"sizeBytes\": 1234", "\"sizeBytes\": 1.5"),
         "invalid type: floating point `1.5`, expected u64 at line 7 column 20"},
        {"size of -1", with("\"sizeBytes\": 1234", "\"sizeBytes\": -1"),
         "invalid value: integer `-1`, expected u64 at line 7 column 19"},
        {"version beyond 32 bits", with("\"bundleVersion\": 1", "\"bundleVersion\": 4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 2 column 29"},
        {"assets as an object", with("\"assets\": [", "\"assets\": {"),
         "invalid type: map, expected a sequence at line 10 column 12"},
        {"product twice", with("\"product\": \"lorvane\",", "\"product\": \"a\", \"product\": \"b\","),
         "duplicate field `product` at line 3 column 27"},
        {"document missing before assets", "{\"bundleVersion\": 1, \"product\": \"p\", \"documentSchemaVersion\": 1}",
         "missing field `document` at line 1 column 64"},
        {"a short digest reads", with(digest_a, "abc"), "ok"},
        {"trailing text", doc + "x", "trailing characters at line 33 column 2"},
        {"manifest as an array", "[1, \"p\", 1]",
         "invalid length 3, expected struct BundleManifest with 5 elements at line 1 column 11"},
        {"asset as a string", with("[\n    {", "[\"a\", {"),
         "invalid type: string \"a\", expected struct AssetManifest at line 10 column 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manifest_error_of(c.text), c.expected);
    }
}

}  // namespace
}  // namespace project_core
