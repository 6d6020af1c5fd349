/*
 * Runs the bundle reader against real archives built on disk, from a valid one through single
 * broken rules to random damage. Parts holds the content, derives a matching manifest from it and
 * lists the raw ZIP entries; a Case changes one of these stages, and run_case builds the file,
 * opens it and turns the outcome into text. Because everything after the changed stage is derived
 * again, a case breaks only the rule it aims at. Further tests cover unreadable files, unprintable
 * names and the length of messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_manifest.hpp"
#include "project_core/bundle_reader.hpp"
#include "text_core/utf8_text.hpp"
#include "zip_fixture.hpp"

namespace project_core::testing {
namespace {

// The smallest document used here that passes the header check; cases replace it to present
// another product or schema version.
const std::string valid_document = R"({"product": "lorvane", "schemaVersion": 1, "project": {}})";

// The default content gives a valid bundle of four entries: manifest, document and two assets.
struct Parts {
    std::string document = valid_document;
    std::vector<std::pair<std::string, Bytes>> assets = {{"audio/a.wav", to_bytes("RIFF asset a")},
                                                         {"audio/b.wav", to_bytes("RIFF asset b, longer")}};

    // Sizes and digests are computed from the current content, so content changed beforehand still
    // gets a matching manifest.
    BundleManifest manifest() const {
        BundleManifest m;
        m.product = "lorvane";
        m.document = {"project.json", document.size(), sha256_hex(to_bytes(document))};
        for (const auto& [entry, bytes] : assets) {
            // The original name is what follows the first slash: in `audio/a.wav` the slash is at
            // 5, so the name starts at 6, `a.wav`. Without a slash, npos + 1 wraps to 0 and the
            // whole entry is used.
            m.assets.push_back({entry, entry.substr(entry.find('/') + 1), "audio/wav", bytes.size(), sha256_hex(bytes)});
        }
        return m;
    }

    // The order is fixed: manifest at index 0, document at 1, then the assets. Cases rely on it
    // when they erase the second entry or drop the last. Method 8 is deflate, which the reserved
    // entries may use while assets must be stored.
    std::vector<RawEntry> entries(const BundleManifest& m) const {
        std::vector<RawEntry> list{raw("manifest.json", to_bytes(write_bundle_manifest(m)), 8),
                                   raw("project.json", to_bytes(document), 8)};
        for (const auto& [entry, bytes] : assets) list.push_back(raw(entry, bytes));
        return list;
    }
};

// The three hooks act on successive stages and do nothing by default, so a case names only the
// stage it changes.
struct Case {
    const char* what;
    std::function<void(Parts&)> parts = [](Parts&) {};
    std::function<void(BundleManifest&)> manifest = [](BundleManifest&) {};
    std::function<void(std::vector<RawEntry>&)> entries = [](std::vector<RawEntry>&) {};
    std::string expected;        // "ok" or the display text ("{path}" stands for the bundle's path)
    const char* asset = nullptr;  // read this asset after opening
};

// The order of the hooks decides what a change means. Content is changed before the manifest is
// derived, so the two agree; the manifest is changed before it is serialized; the entries are
// changed last, so the archive can contradict its own manifest.
std::string run_case(const Case& c, const std::filesystem::path& path) {
    Parts parts;
    c.parts(parts);
    BundleManifest m = parts.manifest();
    c.manifest(m);
    std::vector<RawEntry> entries = parts.entries(m);
    c.entries(entries);
    write_file(path, build_zip(entries));
    auto opened = read_bundle_archive(bundle_limits(), path);
    if (!opened) return to_string(opened.error());
    // An open that succeeds must also return the right document, so a case expecting `ok` checks
    // content and not just the absence of an error.
    if (opened->document != parts.document) return "document differs";
    if (c.asset != nullptr) {
        auto bytes = read_declared_asset(*opened, c.asset);
        if (!bytes) return to_string(bytes.error());
        // Asset bytes are compared with the content in Parts, not with the raw entry, which a case
        // may have altered.
        for (const auto& [entry, data] : parts.assets) {
            if (entry == c.asset && *bytes != data) return "asset differs";
        }
    }
    return "ok";
}

// Returns a reference into the vector, which a later push_back may invalidate. A name that is not
// found throws, so a misspelled case fails instead of testing an unmodified archive.
RawEntry& named(std::vector<RawEntry>& entries, std::string_view name) {
    for (auto& e : entries) {
        if (e.name == name) return e;
    }
    throw std::runtime_error("no entry");
}

TEST(BundleReader, RefusesEveryBrokenRule) {
    TempDir dir;
    const std::filesystem::path path = dir / "t.lvpack";
    // A million zero bytes deflate to far less than a 200th of their size while staying well below
    // the size limit for a document, so only the ratio rule applies.
    const Bytes zeros(1000001, 0);
    // The compressed size depends on the deflate library, so the expected message takes it from a
    // real run instead of a fixed number.
    const std::size_t zeros_compressed = raw_deflate(zeros).size();
    // Where an input breaks several rules, the expected text also fixes which is reported first.
    // The oversized document overrides only the size in the directory, so it must be refused from
    // there. A flipped byte in `payload` keeps the old CRC and fails the checksum; the same flip
    // in `data` gets a fitting CRC and is caught by SHA-256. Both keep the length, so the size
    // check has nothing to report. The shared block uses equal assets, so every digest matches and
    // only the sharing is wrong.
    const std::vector<Case> cases = {
        {.what = "valid", .expected = "ok", .asset = "audio/b.wav"},
        {.what = "six entries",
         .entries = [](auto& e) {
             // Two reserved entries and two assets make four, so two more give six, one above the
             // limit.
             for (int i = 0; i < 2; ++i) e.push_back(raw("x" + std::to_string(i), {}));
         },
         .expected = "bundle has 6 entries; maximum is 5"},
        {.what = "four assets declared",
         .parts = [](Parts& p) {
             // The manifest now declares four assets, six entries in all, while the archive is cut
             // back to five. The count in the message therefore comes from what the manifest
             // declares, not from the directory.
             p.assets.push_back({"audio/c.wav", to_bytes("c")});
             p.assets.push_back({"audio/d.wav", to_bytes("d")});
         },
         .entries = [](auto& e) { e.resize(5); },
         .expected = "bundle has 6 entries; maximum is 5"},
        {.what = "unreferenced entry",
         .entries = [](auto& e) { e.push_back(raw("extra.txt", to_bytes("x"))); },
         .expected = "bundle contains unreferenced entry 'extra.txt'"},
        {.what = "dot-dot entry",
         .entries = [](auto& e) { e.push_back(raw("a/../b", {})); },
         .expected = "unsafe ZIP entry path 'a/../b'"},
        {.what = "absolute entry",
         .entries = [](auto& e) { e.push_back(raw("/etc/x", {})); },
         .expected = "unsafe ZIP entry path '/etc/x'"},
        {.what = "directory entry",
         .entries = [](auto& e) { e.push_back(raw("audio/", {})); },
         .expected = "unsafe ZIP entry path 'audio/'"},
        {.what = "backslash entry",
         .entries = [](auto& e) { e.push_back(raw("a\\b", {})); },
         .expected = "unsafe ZIP entry path 'a\\b'"},
        {.what = "colon entry",
         .entries = [](auto& e) { e.push_back(raw("c:b", {})); },
         .expected = "unsafe ZIP entry path 'c:b'"},
        {.what = "NUL entry",
         .entries = [](auto& e) { e.push_back(raw(std::string("a\0b", 3), {})); },
         .expected = "unsafe ZIP entry path 'a\\x00b'"},
        {.what = "control character entry",
         .entries = [](auto& e) { e.push_back(raw("a\x1b" "b", {})); },
         .expected = "unsafe ZIP entry path 'a\\x1bb'"},
        {.what = "deflated asset",
         .entries = [](auto& e) { named(e, "audio/a.wav").method = 8; },
         .expected = "asset entry 'audio/a.wav' must be stored without ZIP compression"},
        {.what = "bzip2 document",
         .entries = [](auto& e) { named(e, "project.json").method = 12; },
         .expected = "entry 'project.json' uses unsupported ZIP compression"},
        {.what = "zstd manifest",
         .entries = [](auto& e) { named(e, "manifest.json").method = 93; },
         .expected = "entry 'manifest.json' uses unsupported ZIP compression"},
        {.what = "names differing in case",
         .entries = [](auto& e) { e.push_back(raw("PROJECT.JSON", {})); },
         .expected = "duplicate ZIP entry 'PROJECT.JSON'"},
        {.what = "symbolic link",
         .entries = [](auto& e) { named(e, "audio/a.wav").external = 0120777u << 16; },
         .expected = "ZIP entry 'audio/a.wav' is not a regular file"},
        {.what = "MS-DOS directory",
         .entries = [](auto& e) {
             // The high byte of `made_by` is the host system, and 0 there means MS-DOS. The
             // attributes are then read from the low byte, where 0x10 marks a directory. The
             // symbolic link above uses the Unix form instead, with the mode in the upper 16 bits.
             named(e, "audio/b.wav").made_by = 0x0014;
             named(e, "audio/b.wav").external = 0x10;
         },
         .expected = "ZIP entry 'audio/b.wav' is not a regular file"},
        {.what = "reserved entry above 200:1",
         .entries = [&](auto& e) {
             // The manifest still holds the old size and digest, so the expected text also shows
             // that the ratio is checked before the document is compared with them.
             RawEntry& doc = named(e, "project.json");
             doc.data = zeros;
         },
         .expected = "entry 'project.json' expands from " + std::to_string(zeros_compressed) +
                     " to 1000001 bytes, above the 200:1 limit"},
        {.what = "document too large from the directory alone",
         .entries = [](auto& e) { named(e, "project.json").size = 33554433; },
         .expected = "entry 'project.json' has 33554433 bytes; maximum is 33554432"},
        {.what = "manifest schema version 2",
         .manifest = [](BundleManifest& m) { m.document_schema_version = 2; },
         .expected = "project schema version 2 is unsupported; expected 1 through 1"},
        {.what = "document schema version 2",
         .parts = [](Parts& p) { p.document = R"({"product": "lorvane", "schemaVersion": 2})"; },
         .expected = "project schema version 2 is unsupported; expected 1 through 1"},
        {.what = "another product's manifest",
         .manifest = [](BundleManifest& m) { m.product = "other-app"; },
         .expected = "project belongs to 'other-app', expected 'lorvane'"},
        {.what = "another product's document",
         .parts = [](Parts& p) { p.document = R"({"product": "other-app", "schemaVersion": 1})"; },
         .expected = "project belongs to 'other-app', expected 'lorvane'"},
        {.what = "bundle version 2",
         .manifest = [](BundleManifest& m) { m.bundle_version = 2; },
         .expected = "bundle format version 2 is unsupported; expected 1"},
        {.what = "document declared 10 bytes longer",
         .manifest = [](BundleManifest& m) { m.document.size_bytes += 10; },
         .expected = "entry 'project.json' has " + std::to_string(valid_document.size()) + " bytes; expected " +
                     std::to_string(valid_document.size() + 10)},
        {.what = "no document entry",
         .entries = [](auto& e) { e.erase(e.begin() + 1); },
         .expected = "entry 'project.json' has 0 bytes; expected " + std::to_string(valid_document.size())},
        {.what = "declared asset missing",
         .entries = [](auto& e) { e.pop_back(); },
         .expected = "bundle is missing entry 'audio/b.wav'"},
        {.what = "document digest",
         .manifest = [](BundleManifest& m) { m.document.sha256 = std::string(64, '0'); },
         .expected = "entry 'project.json' failed SHA-256 verification"},
        {.what = "malformed asset digest",
         .manifest = [](BundleManifest& m) { m.assets[0].sha256 = "abc"; },
         .expected = "entry 'audio/a.wav' has an invalid SHA-256 digest"},
        {.what = "manifest asset reserved",
         .manifest = [](BundleManifest& m) { m.assets[0].entry = "Manifest.json"; },
         .expected = "ZIP entry 'Manifest.json' is reserved by the project bundle format"},
        {.what = "flipped asset byte",
         .entries = [](auto& e) { named(e, "audio/b.wav").payload = to_bytes("RIFF asset B, longer"); },
         .expected = "I/O error while reading a project bundle entry at {path}: invalid checksum",
         .asset = "audio/b.wav"},
        {.what = "flipped asset byte with its CRC fixed",
         .entries = [](auto& e) { named(e, "audio/b.wav").data = to_bytes("RIFF asset B, longer"); },
         .expected = "entry 'audio/b.wav' failed SHA-256 verification",
         .asset = "audio/b.wav"},
        {.what = "two entries naming one stored block",
         .parts = [](Parts& p) { p.assets[1].second = p.assets[0].second; },
         .entries = [](auto& e) { named(e, "audio/b.wav").stored_at = "audio/a.wav"; },
         .expected = "ZIP error while reading a ZIP directory entry: invalid Zip archive: entries 'audio/a.wav' and "
                     "'audio/b.wav' share stored bytes"},
        {.what = "undeclared asset read",
         .expected = "bundle has no declared asset 'audio/z.wav'",
         .asset = "audio/z.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string expected = c.expected;
        // The path is known only at run time, so the six characters of `{path}` are replaced here,
        // and only in the cases that contain them.
        if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
        EXPECT_EQ(run_case(c, path), expected);
    }
}

TEST(BundleReader, FileAndArchiveFailuresNameTheirPhase) {
    TempDir dir;
    // A file that cannot be opened is reported as an I/O error with path and system text. The junk
    // file below opens normally and fails one phase later, as a ZIP error.
    auto missing = read_bundle_archive(bundle_limits(), dir / "none.lvpack");
    ASSERT_FALSE(missing);
    EXPECT_EQ(to_string(missing.error()),
              "I/O error while opening the project bundle at " + (dir / "none.lvpack").string() +
                  ": No such file or directory");
    write_file(dir / "junk.lvpack", to_bytes("this is not an archive at all"));
    auto junk = read_bundle_archive(bundle_limits(), dir / "junk.lvpack");
    ASSERT_FALSE(junk);
    EXPECT_EQ(to_string(junk.error()),
              "ZIP error while opening the project bundle: invalid Zip archive: could not find central directory end");
}

// An entry name from the archive reaches the text only as valid UTF-8
// without control characters, whatever bytes the archive holds.
TEST(BundleReader, HostileEntryNamesAreRefusedWithPrintableText) {
    TempDir dir;
    // The first name needs its length of 13, 6 for `audio/` and 7 for the rest, to keep the NUL.
    // The last holds the first two bytes of a three-byte sequence.
    const std::vector<std::pair<const char*, std::string>> names = {
        {"NUL", std::string("audio/a\0b.wav", 13)},
        {"escape sequence", "audio/\x1b]0;owned\x07.wav"},
        {"invalid UTF-8", "audio/\xff\xfe.wav"},
        {"cut UTF-8 sequence", "audio/\xe2\x82.wav"},
    };
    for (const auto& [what, name] : names) {
        SCOPED_TRACE(what);
        Parts parts;
        std::vector<RawEntry> entries = parts.entries(parts.manifest());
        // The entry is not declared in the manifest either, but the error type below shows that
        // the path rule is applied before the check for unreferenced entries.
        entries.push_back(raw(name, to_bytes("extra")));
        write_file(dir / "hostile.lvpack", build_zip(entries));
        auto opened = read_bundle_archive(bundle_limits(), dir / "hostile.lvpack");
        ASSERT_FALSE(opened);
        const std::string text = to_string(opened.error());
        EXPECT_TRUE(opened.error().is<BundleError::UnsafeEntryPath>()) << text;
        EXPECT_TRUE(text.starts_with("unsafe ZIP entry path 'audio/")) << text;
        EXPECT_TRUE(text_core::is_valid_utf8(text)) << text;
        // Making the text printable once more must change nothing, which shows that it was already
        // in that form.
        EXPECT_EQ(text_core::printable_text(text), text);
        EXPECT_FALSE(std::any_of(text.begin(), text.end(), [](char c) {
            // The cast matters where char is signed: bytes of valid UTF-8 above 0x7f would be
            // negative and wrongly count as control characters.
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) << text;
    }
}

// Names and values from a hostile bundle are quoted cut, so that a
// refusal stays a line or two long wherever it is shown.
TEST(BundleReader, RefusalsQuoteNamesAndValuesCut) {
    TempDir dir;
    const std::filesystem::path path = dir / "t.lvpack";
    // 6 + 59994 gives 60000 bytes. The message keeps the first 256, which are `audio/` and 250
    // letters, and then states the full length.
    const std::string long_name = "audio/" + std::string(59'994, 'n');
    // The manifest as written, with the document's size a long string.
    const auto string_size = [](std::vector<RawEntry>& e) {
        RawEntry& manifest = named(e, "manifest.json");
        std::string text(manifest.data.begin(), manifest.data.end());
        // The document comes before the assets in the manifest, so the first `sizeBytes` is the
        // document's. The digits after it are then replaced as one run, from the first digit to
        // the first character that is not one.
        const std::size_t key = text.find("\"sizeBytes\"");
        const std::size_t value = text.find_first_of("0123456789", key);
        const std::size_t end = text.find_first_not_of("0123456789", value);
        text.replace(value, end - value, "\"" + std::string(10'000, '7') + "\"");
        manifest.data = to_bytes(text);
    };
    // Two cut lengths are in play: names and media types are cut after 256 bytes, while a string
    // quoted by the JSON error is cut after 64. In the media type, 6 + 994 gives the 1000 bytes
    // stated.
    const std::vector<Case> cases = {
        {.what = "a 60,000-byte entry name",
         .entries = [&](auto& e) { e.push_back(raw(long_name, {})); },
         .expected = "unsafe ZIP entry path 'audio/" + std::string(250, 'n') + "… (60000 bytes)'"},
        {.what = "a 1,000-byte media type",
         .manifest = [](BundleManifest& m) { m.assets[0].media_type = "audio/" + std::string(994, 'w'); },
         .expected = "asset 'audio/a.wav' has invalid media type 'audio/" + std::string(250, 'w') + "… (1000 bytes)'"},
        {.what = "a 10,000-character string where a number belongs",
         .entries = string_size,
         .expected = "JSON error while deserializing the bundle manifest: invalid type: string \"" +
                     std::string(64, '7') + "\"… (10000 bytes), expected u64 at line "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = run_case(c, path);
        // Only the start is compared, since the JSON message goes on with a line and column. The
        // length bound then covers the rest, so no uncut value can follow.
        EXPECT_TRUE(text.starts_with(c.expected)) << text.substr(0, 400);
        EXPECT_LT(text.size(), 400u);
    }
}

TEST(BundleReader, DamagedBundlesNeverCrash) {
    TempDir dir;
    Parts parts;
    const Bytes good = build_zip(parts.entries(parts.manifest()));
    // The fixed seed makes every run damage the same bytes, so a failing round can be repeated.
    // The unsigned arithmetic wraps at 2^32, which the generator relies on.
    std::uint32_t state = 99;
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = good;
        if (round % 4 == 0) {
            // Every fourth round truncates the archive to anywhere between 0 bytes and one less
            // than its full length, so an empty file is possible.
            bytes.resize(next() % bytes.size());
        } else {
            // Changes one to six bytes; round 5, for example, makes 1 + 5 = 6 changes. The new
            // value comes from the top byte of the generator, whose low bits vary with a short
            // period.
            for (int f = 0; f < 1 + round % 6; ++f) bytes[next() % bytes.size()] = static_cast<std::uint8_t>(next() >> 24);
        }
        write_file(dir / "d.lvpack", bytes);
        auto opened = read_bundle_archive(bundle_limits(), dir / "d.lvpack");
        // Damage may miss anything that is checked, so either outcome is accepted. If the bundle
        // opens, one asset is read too, which takes the damaged data through the second stage.
        if (opened) (void)read_declared_asset(*opened, "audio/a.wav");
    }
}

}  // namespace
}  // namespace project_core::testing
