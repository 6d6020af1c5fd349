/*
 * Pins the separate checks a project bundle has to pass: names, digests, sizes and compression
 * ratios, the limits themselves, and the product and schema version in the document header. Each
 * check returns either success or a BundleError, and the tests compare the error's full text, so a
 * change of wording fails here too. Most are tables of rows with valid and invalid input on both
 * sides of a limit. The checks are called directly, without building an archive.
 */
#include <gtest/gtest.h>

#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_format.hpp"
#include "project_core/bundle_names.hpp"
#include "project_core/bundle_reader.hpp"
#include "zip_fixture.hpp"

namespace project_core::testing {
namespace {

// Folds success and failure into one string, so a single comparison covers both and a failed test
// prints the actual message.
std::string text_of(const std::expected<void, BundleError>& result) {
    return result ? std::string("ok") : to_string(result.error());
}

// The text shows the name as valid UTF-8 with control characters escaped,
// never the raw bytes: `shown` when it differs from the name.
TEST(BundleNames, EntryPathRules) {
    // An empty `shown` means the message quotes the name unchanged, so only rows whose name is
    // altered for display fill it in.
    struct Row {
        std::string name;
        bool ok;
        std::string shown = {};
    };
    // The length limit is inclusive: 255 bytes pass and 256 fail. The NUL row passes an explicit
    // length of 3, because a plain literal would end at the NUL. For display, a broken sequence
    // becomes U+FFFD: the lone \xc3 gives one, while the three bytes of the surrogate give three.
    // U+0085 is two bytes in the name but is escaped as the one code point, `\x85`. The last row
    // shows that valid non-ASCII text is accepted.
    const Row rows[] = {
        {"audio/original.wav", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"/abs", false},
        {"dir/", false},
        {"a//b", false},
        {"a/./b", false},
        {"a/../b", false},
        {"..", false},
        {"a\\b", false},
        {"c:x", false},
        {std::string("a\0b", 3), false, "a\\x00b"},
        {"a\tb", false, "a\\x09b"},
        {"a\x7f", false, "a\\x7f"},
        {"a\xc2\x85", false, "a\\x85"},  // U+0085
        {"red\x1b[31m", false, "red\\x1b[31m"},
        {"audio/\xff.wav", false, "audio/\xef\xbf\xbd.wav"},
        {"audio/\xc3.wav", false, "audio/\xef\xbf\xbd.wav"},
        {"audio/\xed\xa0\x80.wav", false, "audio/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.wav"},  // a surrogate
        {"caf\xc3\xa9", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = validate_entry_path(row.name, 255);
        EXPECT_EQ(result.has_value(), row.ok);
        if (!row.ok) {
            EXPECT_EQ(text_of(result), "unsafe ZIP entry path '" + (row.shown.empty() ? row.name : row.shown) + "'");
        }
    }
}

TEST(BundleNames, AssetNamesMediaTypesAndReservedNames) {
    // An asset name is a single component, so a slash is refused here although an entry path may
    // contain one.
    for (const char* text : {"", ".", "..", "a/b", "a\\b", "a:b"}) {
        const std::string bad = text;
        SCOPED_TRACE(bad);
        EXPECT_EQ(text_of(validate_asset_name(bad, 255)), "unsafe original asset name '" + bad + "'");
    }
    EXPECT_EQ(text_of(validate_asset_name("a\nb", 255)), "unsafe original asset name 'a\\x0ab'");
    EXPECT_EQ(text_of(validate_asset_name("a\xff", 255)), "unsafe original asset name 'a\xef\xbf\xbd'");
    // Only the exact names `.` and `..` are refused; a longer name that starts with dots is fine.
    EXPECT_TRUE(validate_asset_name("..x", 255));
    EXPECT_FALSE(validate_asset_name(std::string(256, 'a'), 255));
    EXPECT_TRUE(validate_media_type("e", std::string(255, 'm')));
    EXPECT_EQ(text_of(validate_media_type("e", "")), "asset 'e' has invalid media type ''");
    EXPECT_FALSE(validate_media_type("e", std::string(256, 'm')));
    EXPECT_FALSE(validate_media_type("e", "audio/\x01"));
    // The comparison ignores case but covers the whole path, so `project.json` below a directory
    // is not reserved.
    EXPECT_TRUE(is_reserved_entry("MANIFEST.json"));
    EXPECT_TRUE(is_reserved_entry("Project.JSON"));
    EXPECT_FALSE(is_reserved_entry("audio/project.json"));
}

TEST(BundleDigest, HexFormAndVerification) {
    const Bytes abc = to_bytes("abc");
    const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // FIPS 180-2 example
    EXPECT_EQ(sha256_hex(abc), digest);
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string upper = digest;
    // Digests are accepted in either case, though sha256_hex writes lower case.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(verify_digest("x", abc, upper));
    EXPECT_EQ(text_of(verify_digest("x", to_bytes("abd"), digest)), "entry 'x' failed SHA-256 verification");
    // The three bad forms are 63 digits, 65 digits, and the right length of 64 with one character
    // that is not hexadecimal.
    for (const std::string& bad : {digest.substr(1), digest + "0", "g" + digest.substr(1)}) {
        EXPECT_EQ(text_of(validate_digest_hex("x", bad)), "entry 'x' has an invalid SHA-256 digest");
    }
    // Feeding the input in pieces must give the same digest as hashing it at once, wherever the
    // split falls.
    Sha256Hasher pieces;
    pieces.update(to_bytes("a"));
    pieces.update(to_bytes("bc"));
    EXPECT_EQ(pieces.finish_hex(), digest);
}

TEST(BundleChecks, SizesAndRatios) {
    // The maximum is inclusive: 33554432 bytes pass and one more fails.
    EXPECT_TRUE(check_entry_size("project.json", 33554432, 33554432));
    EXPECT_EQ(text_of(check_entry_size("project.json", 33554433, 33554432)),
              "entry 'project.json' has 33554433 bytes; maximum is 33554432");
    // 5000 × 200 is exactly 1000000, which is still allowed; one byte more exceeds the ratio.
    EXPECT_TRUE(check_compression_ratio("m", 1000000, 5000, 200));
    EXPECT_EQ(text_of(check_compression_ratio("m", 1000001, 5000, 200)),
              "entry 'm' expands from 5000 to 1000001 bytes, above the 200:1 limit");
    // With zero compressed bytes no ratio can be formed: nothing expanding to nothing passes, but
    // a single byte out of nothing is refused.
    EXPECT_TRUE(check_compression_ratio("m", 0, 0, 200));
    EXPECT_FALSE(check_compression_ratio("m", 1, 0, 200));
    // The true ratio is about 2:1, so this must pass. A product wrapped to 64 bits would be 2^64 -
    // 200, just below the expanded size of 2^64 - 1, and would refuse the entry wrongly.
    EXPECT_TRUE(check_compression_ratio("m", UINT64_MAX, UINT64_MAX / 2, 200));  // product overflows
}

TEST(BundleFormatTest, LimitsAndValidation) {
    const BundleFormat limits = bundle_limits();
    EXPECT_EQ(limits.product, "lorvane");
    // The five entries are the manifest, the project document and up to three assets. The total of
    // 2415919104 bytes is likewise three times the 805306368 allowed for one asset.
    EXPECT_EQ(limits.max_entries, 5u);
    EXPECT_EQ(limits.max_asset_bytes, 805306368u);
    EXPECT_EQ(limits.max_total_bytes, 2415919104u);
    EXPECT_TRUE(limits.validate());
    // `make` fills in general limits such as 64 entries, and one leading dot on the extension is
    // tolerated and dropped by bare_extension. The `..lv` row below shows that a second dot is
    // not.
    const BundleFormat general = BundleFormat::make("a-b", ".x", 3);
    EXPECT_EQ(general.max_entries, 64u);
    EXPECT_EQ(general.bare_extension(), "x");
    EXPECT_TRUE(general.validate());
    struct Row {
        const char* what;
        BundleFormat format;
        const char* text;
    };
    // Each broken format is a copy of the valid limits with one field changed, so the message can
    // only come from that field.
    BundleFormat zero_ratio = limits;
    zero_ratio.max_compression_ratio = 0;
    BundleFormat one_entry = limits;
    one_entry.max_entries = 1;
    BundleFormat unordered = limits;
    unordered.min_schema_version = 2;
    const Row rows[] = {
        {"upper-case product", BundleFormat::make("Lorvane", "lvpack", 1), "product must be a non-empty kebab-case identifier"},
        {"leading hyphen", BundleFormat::make("-x", "lvpack", 1), "product must be a non-empty kebab-case identifier"},
        {"two dots", BundleFormat::make("x", "..lv", 1), "extension must contain only ASCII letters, digits, or hyphens"},
        {"schema 0", BundleFormat::make("x", "lv", 0), "schema range must be non-zero and ordered"},
        {"unordered", unordered, "schema range must be non-zero and ordered"},
        {"ratio 0", zero_ratio, "all limits must be non-zero and max_entries must include two reserved entries"},
        {"one entry", one_entry, "all limits must be non-zero and max_entries must include two reserved entries"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(text_of(row.format.validate()), std::string("invalid bundle specification: ") + row.text);
    }
}

TEST(ProjectHeaderTest, ProductAndSchemaVersion) {
    // A range of 1 through 2 is needed to tell reading from writing: reading accepts any version
    // in the range, writing only the newest, hence `expected 2 through 2` for version 1.
    BundleFormat two = bundle_limits();
    two.max_schema_version = 2;
    struct Row {
        const char* document;
        bool writing;
        const char* text;  // "ok" or the error
    };
    // The first row shows that key order is free and that unrelated nested values are skipped. A
    // field of the wrong type is reported like an absent one: product 7, version -1 and version
    // "1" all give the `missing` text.
    const Row rows[] = {
        {R"({"schemaVersion": 1, "x": [1, {"y": null}], "product": "lorvane"})", false, "ok"},
        {R"({"product": "lorvane", "schemaVersion": 2})", false, "ok"},
        {R"({"product": "lorvane", "schemaVersion": 1})", true,
         "project schema version 1 is unsupported; expected 2 through 2"},
        {R"({"product": "lorvane", "schemaVersion": 3})", false,
         "project schema version 3 is unsupported; expected 1 through 2"},
        {R"([1, 2])", false, "invalid project document: top-level JSON value must be an object"},
        {R"({"schemaVersion": 1})", false, "invalid project document: missing string field 'product'"},
        {R"({"product": 7, "schemaVersion": 1})", false, "invalid project document: missing string field 'product'"},
        {R"({"product": "other", "schemaVersion": 1})", false, "project belongs to 'other', expected 'lorvane'"},
        {R"({"product": "lorvane", "schemaVersion": -1})", false,
         "invalid project document: missing unsigned integer field 'schemaVersion'"},
        {R"({"product": "lorvane", "schemaVersion": "1"})", false,
         "invalid project document: missing unsigned integer field 'schemaVersion'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.document);
        const auto header = read_project_header(two, row.document, row.writing);
        EXPECT_EQ(header ? std::string("ok") : to_string(header.error()), row.text);
    }
    // The object is complete, but the text after it still makes the document invalid. Only the
    // start of the message is compared, leaving the parser's own detail open.
    const auto broken = read_project_header(two, R"({"product": "lorvane", "schemaVersion": 1} x)", false);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is<BundleError::Json>());
    EXPECT_EQ(to_string(broken.error()).rfind("JSON error while reading the project document header: ", 0), 0u);
}

}  // namespace
}  // namespace project_core::testing
