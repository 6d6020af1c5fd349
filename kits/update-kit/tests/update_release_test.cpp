// The update service's back end: the preferences file under its lock, the
// version order, the reply check, the feed and the download against a
// loopback HTTPS server, and the AppImage replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "update_kit/appimage.hpp"
#include "update_kit/release.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_kit;
using update_kit_test::read_bytes;
using update_kit_test::sha256_text;
using update_kit_test::TestPublisher;
using update_kit_test::UpdateScratch;
using update_kit_test::write_bytes;

// Lists the names in a directory, sorted because directory_iterator gives no fixed order. Every
// entry counts, hidden ones included, so comparing the whole list also shows a temporary file left
// behind. It throws if the directory does not exist.
std::vector<std::string> update_dir_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- preferences ----

TEST(UpdatePrefs, FirstAutomaticCheckWritesTheCompactFileAndAPrivateLock) {
    UpdateScratch scratch;
    // None of these directories exists yet, so the call has to create them along with the file.
    const auto path = scratch.path() / "quillfen-software" / "lorvane" / "updates.json";
    auto decided = decide_update_check_at(path, CheckTrigger::Automatic, 1'700'000'000);
    ASSERT_TRUE(decided) << decided.error();
    // A missing file counts as automatic on with last_check 0, so the first check is due at any
    // ordinary clock time.
    EXPECT_TRUE(decided->due);
    EXPECT_EQ(read_bytes(path), R"({"automatic":true,"last_check":1700000000,"pending":null})");
    struct stat st {};
    ASSERT_EQ(::stat((path.parent_path() / "updates.lock").c_str(), &st), 0);
    // The mask 0077 keeps the group and other bits; the file's owner is the only one who may have
    // rights.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the lock file is open to other users";
    // The exact list also shows that no temporary file stays beside the preferences after the
    // write.
    EXPECT_EQ(update_dir_entries(path.parent_path()), (std::vector<std::string>{"updates.json", "updates.lock"}));
}

TEST(UpdatePrefs, AutomaticCheckFallsDueOnceADay) {
    // Each row gives the file before the call, the trigger and the clock, then whether a check is
    // due and the file's exact bytes afterwards.
    struct Row {
        const char* name;
        const char* file;
        CheckTrigger trigger;
        std::uint64_t now;
        bool due;
        const char* after;
    };
    // A day is 86,400 seconds, so from 1,000 the check falls due at 87,400 and not at 87,399. A
    // last check in the future is due at once and is set back to the present; otherwise a clock
    // once set ahead would hold checks back until that time came. A manual check ignores both the
    // switch and the interval, yet still stores its time.
    const Row rows[] = {
        {"a second short of a day", R"({"automatic":true,"last_check":1000})", CheckTrigger::Automatic, 87'399, false,
         R"({"automatic":true,"last_check":1000,"pending":null})"},
        {"exactly a day", R"({"automatic":true,"last_check":1000})", CheckTrigger::Automatic, 87'400, true,
         R"({"automatic":true,"last_check":87400,"pending":null})"},
        {"last check in the future", R"({"automatic":true,"last_check":5000,"pending":"0.2.0"})",
         CheckTrigger::Automatic, 4000, true, R"({"automatic":true,"last_check":4000,"pending":"0.2.0"})"},
        {"automatic off still rewrites", R"({ "automatic" : false , "last_check" : 0 , "x" : [1] })",
         CheckTrigger::Automatic, 900'000, false, R"({"automatic":false,"last_check":0,"pending":null})"},
        {"manual while off", R"({"automatic":false,"last_check":10})", CheckTrigger::Manual, 20, true,
         R"({"automatic":false,"last_check":20,"pending":null})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateScratch scratch;
        const auto path = scratch / "updates.json";
        write_bytes(path, row.file);
        auto decided = decide_update_check_at(path, row.trigger, row.now);
        ASSERT_TRUE(decided) << decided.error();
        EXPECT_EQ(decided->due, row.due);
        EXPECT_EQ(read_bytes(path), row.after);
    }
}

TEST(UpdatePrefs, UnreadableFilesFailEveryChangeAndKeepTheirBytes) {
    // Valid JSON that only its size rules out: 70,000 padding bytes against the limit of 65,536.
    // An unknown key alone would be ignored.
    const std::string big = R"({"automatic":true,"last_check":1,"pad":")" + std::string(70'000, 'x') + "\"}";
    struct Row {
        const char* name;
        std::string file;
        const char* message;
    };
    // The messages are matched as parts of the error text, so the reader may add details such as a
    // position. The array row shows that the fields must be named and cannot be given by order.
    const Row rows[] = {
        {"missing last_check", R"({"automatic":true})", "missing field `last_check`"},
        {"duplicate key", R"({"automatic":true,"last_check":1,"automatic":false})", "duplicate field `automatic`"},
        {"array form", R"([true,1,null])", "invalid type"},
        {"trailing text", R"({"automatic":true,"last_check":1} x)", "trailing"},
        {"wrong type", R"({"automatic":"yes","last_check":1})", "invalid type"},
        {"negative time", R"({"automatic":true,"last_check":-1})", "invalid"},
        {"larger than 64 KiB", big, "65536"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateScratch scratch;
        const auto path = scratch / "updates.json";
        write_bytes(path, row.file);
        auto read = read_update_prefs(path);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().find(row.message), std::string::npos) << read.error();
        // Every operation that changes the file has to read it first and must give up when that
        // fails. Falling back to defaults here would overwrite settings that might still be
        // repaired by hand.
        EXPECT_FALSE(set_update_automatic_at(path, false));
        EXPECT_FALSE(set_pending_update_at(path, "0.2.0"));
        EXPECT_FALSE(decide_update_check_at(path, CheckTrigger::Manual, 5));
        EXPECT_FALSE(load_update_prefs_at(path, "0.1.0"));
        EXPECT_EQ(read_bytes(path), row.file);
        // The lock file appears even though the changes failed, because the lock is taken before
        // the file is read. No half-written replacement may remain.
        EXPECT_EQ(update_dir_entries(scratch.path()), (std::vector<std::string>{"updates.json", "updates.lock"}));
    }
}

TEST(UpdatePrefs, APendingReleaseIsClearedOnceItRuns) {
    struct Row {
        const char* running;
        const char* pending;
        std::optional<std::string> reached;
        bool kept;
    };
    // A pending release is reached once the running version is equal or higher, so 0.3.0 also
    // settles a pending 0.2.0. Text that is no version, such as "soon", can't be compared and is
    // left alone instead of being reported as reached.
    const Row rows[] = {
        {"0.1.0", "0.2.0", std::nullopt, true},
        {"0.2.0", "0.2.0", "0.2.0", false},
        {"0.3.0", "0.2.0", "0.2.0", false},
        {"0.3.0", "soon", std::nullopt, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.running) + " with pending " + row.pending);
        UpdateScratch scratch;
        const auto path = scratch / "updates.json";
        // Doubled braces are how fmt writes a literal brace; only the inner pair takes the pending
        // version.
        const std::string file = fmt::format(R"({{"automatic":true,"last_check":7,"pending":"{}"}})", row.pending);
        write_bytes(path, file);
        auto loaded = load_update_prefs_at(path, row.running);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->reached, row.reached);
        EXPECT_EQ(loaded->prefs.pending.has_value(), row.kept);
        EXPECT_EQ(read_bytes(path), row.kept ? file : R"({"automatic":true,"last_check":7,"pending":null})");
    }
}

TEST(UpdatePrefs, ClearingAnotherVersionKeepsThePendingOne) {
    UpdateScratch scratch;
    const auto path = scratch / "updates.json";
    // Works without an existing file: the defaults are filled in and the pending version is stored
    // with them.
    ASSERT_TRUE(set_pending_update_at(path, "0.2.0"));
    // Asking to clear a version that is not the pending one succeeds without change and returns
    // the stored preferences. A late clear for 0.2.1 thus cannot wipe the record of 0.2.0.
    auto cleared = clear_pending_update_at(path, "0.2.1");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->pending, "0.2.0");
    ASSERT_TRUE(clear_pending_update_at(path, "0.2.0"));
    EXPECT_EQ(read_bytes(path), R"({"automatic":true,"last_check":0,"pending":null})");
}

TEST(UpdatePrefs, TwoProcessesChangingAtOnceBothLand) {
    UpdateScratch scratch;
    const auto path = scratch / "updates.json";
    constexpr int kRounds = 40;
    // Two processes change different fields of the same file. Each change reads, edits and
    // rewrites the whole file, so without a lock held across all three steps one process would put
    // back an old value of the other's field. The children leave through _exit, which skips
    // destructors; a normal exit path would remove the scratch directory while it is in use.
    pid_t toggler = ::fork();
    if (toggler == 0) {
        bool ok = true;
        // The && stops calling after the first failure, and that failure becomes the child's exit
        // status.
        for (int i = 0; i < kRounds; ++i) ok = ok && set_update_automatic_at(path, i % 2 == 0).has_value();
        ::_exit(ok ? 0 : 1);
    }
    pid_t pender = ::fork();
    if (pender == 0) {
        bool ok = true;
        for (int i = 0; i < kRounds; ++i) ok = ok && set_pending_update_at(path, fmt::format("0.2.{}", i)).has_value();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Both children must have ended before the file is read, as the final values are fixed only
    // then.
    ASSERT_EQ(::waitpid(toggler, &status, 0), toggler);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(::waitpid(pender, &status, 0), pender);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto prefs = read_update_prefs(path);
    ASSERT_TRUE(prefs) << prefs.error();
    // The last round is number 39. It is odd, so the switch ends off, and the other process ends
    // with 0.2.39. Both must be present whatever the order in which the two processes ran.
    EXPECT_FALSE(prefs->automatic);
    EXPECT_EQ(prefs->pending, fmt::format("0.2.{}", kRounds - 1));
}

// ---- versions ----

TEST(ReleaseVersions, OrderAndSyntax) {
    // The expected order of a against b: -1 for lower, 0 for equal, 1 for higher.
    struct Row {
        const char* a;
        const char* b;
        int order;
    };
    // Numbers compare by value, so beta.2 is below beta.11 and 0.9.9 below 0.10.0. A numeric part
    // ranks below a text part, and a pre-release below its release. Build text counts here, unlike
    // in the Semantic Versioning precedence rules: 1.0.0 is below 1.0.0+b, which gives every two
    // different versions a definite order.
    const Row rows[] = {
        {"1.0.0", "1.0.0+b", -1},       {"1.0.0+a", "1.0.0+b", -1},   {"1.0.0-alpha", "1.0.0", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"0.9.9", "0.10.0", -1},
        {"2.0.0", "2.0.0", 0},           {"10.0.0", "9.99.99", 1},     {"1.0.0-rc.1+x", "1.0.0-rc.1", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        auto a = parse_release_version(row.a);
        auto b = parse_release_version(row.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(compare_release_versions(*a, *b), row.order);
        // Swapping the arguments must flip the sign, so that sorting and the "at most" test agree
        // whichever side a version stands on.
        EXPECT_EQ(compare_release_versions(*b, *a), -row.order);
        EXPECT_EQ(version_at_most(*a, *b), row.order <= 0);
        // Writing a parsed version back must give the same text, build and pre-release parts
        // included.
        EXPECT_EQ(release_version_text(*a), row.a);
    }
    // Parsing is strict and trims nothing. Leading zeros, empty parts, a "v" prefix, surrounding
    // spaces and underscores are all refused, and so is a number of twenty nines, which does not
    // fit in 64 bits and must not wrap round to a small version.
    for (const char* bad : {"v1.0.0", "01.0.0", "1.00.0", "1.0.01", "1.0", "1.0.0.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                            "1.0.0-a..b", "1..0", "", " 1.0.0", "1.0.0 ", "1.0.0-a_b", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_release_version(bad));
    }
}

// ---- the reply check ----

constexpr std::string_view kDownloadBase = "https://downloads.example.test";

// The pieces of a feed reply, which each row of the test alters before the text is built. The
// defaults announce 1.4.0 as available but hold no download, so an unaltered reply is itself
// inconsistent. available is a string because it goes into the JSON as a bare literal.
struct ReplyParts {
    std::string product = "lorvane", current = "0.1.0", latest = "1.4.0", channel = "stable";
    std::string available = "true";
    std::optional<Download> download;
    // Chooses what reply_json puts in the signature field: a valid one, none, one over a changed
    // record, or one made with another key.
    enum class Signature { Good, Missing, Wrong, OtherKey } signature = Signature::Good;
    std::string extra;           // members added to the reply
    std::string download_extra;  // members added to the download object
    bool null_download = false;
};

// A record that fits the linux-x64 request in every field. The url is built from the file name at
// this point, so a row that later changes only file_name leaves the url naming the old one. The
// signature stays unset; reply_json adds it.
Download release_download(std::string version = "1.4.0") {
    Download d;
    d.version = version;
    d.file_name = "lorvane-" + version + "-linux-x64.AppImage";
    d.size = 1234;
    d.sha256 = std::string(64, 'a');
    d.url = std::string(kDownloadBase) + "/downloads/lorvane/" + d.file_name;
    d.platform = "linux-x64";
    d.arch = "x86_64";
    d.kind = "appimage";
    return d;
}

// Builds the reply text. It signs after the row has made its changes, so a row that alters the
// size or hash still carries a matching signature and is judged by the rule for that field. Values
// are inserted without JSON escaping, so they must contain no quotes or backslashes.
std::string reply_json(const ReplyParts& parts, const TestPublisher& publisher, const TestPublisher& other) {
    std::string download = "null";
    if (parts.download) {
        const Download& d = *parts.download;
        std::string signature;
        switch (parts.signature) {
            case ReplyParts::Signature::Good: signature = publisher.sign(parts.product, d); break;
            case ReplyParts::Signature::OtherKey: signature = other.sign(parts.product, d); break;
            // The signature covers a size of 1,235 while the reply states 1,234. It is well formed
            // and from the right key, but for a different record.
            case ReplyParts::Signature::Wrong: {
                Download changed = d;
                changed.size += 1;
                signature = publisher.sign(parts.product, changed);
                break;
            }
            // Leaves the signature empty, and an empty one drops the whole field from the JSON
            // below.
            case ReplyParts::Signature::Missing: break;
        }
        // The extra text goes directly before the closing brace, so it has to start with its own
        // comma.
        download = fmt::format(
            R"({{"version":"{}","fileName":"{}","size":{},"sha256":"{}","url":"{}","platform":"{}","arch":"{}","kind":"{}"{}{}}})",
            d.version, d.file_name, d.size, d.sha256, d.url, d.platform, d.arch, d.kind,
            signature.empty() ? "" : ",\"signature\":\"" + signature + "\"", parts.download_extra);
    }
    std::string text = fmt::format(
        R"({{"product":"{}","currentVersion":"{}","latestVersion":"{}","channel":"{}","updateAvailable":{})",
        parts.product, parts.current, parts.latest, parts.channel, parts.available);
    // Tells a missing download field from one that is present but null; the check must treat both
    // as no download.
    if (parts.download || parts.null_download) text += ",\"download\":" + download;
    return text + parts.extra + "}";
}

// A change to make to the default reply and the outcome expected: nothing newer, a release to
// offer, or the one error for inconsistent replies. Rows that name no platform ask as linux-x64.
struct ReplyRow {
    const char* name;
    std::function<void(ReplyParts&)> change;
    enum { UpToDate, Newer, Inconsistent } outcome;
    UpdatePlatform platform = UpdatePlatform::LinuxX64;
};

TEST(ReleaseReply, ChecksTheReplyAgainstTheRequestAndTheSignature) {
    // Two separate key pairs. The endpoints trust only the first one's public key; the second
    // signs the row that must fail for its key.
    TestPublisher publisher, other;
    UpdateEndpoints endpoints{"https://feed.example.test", std::string(kDownloadBase), publisher.public_hex(), ""};
    auto newer = [](ReplyParts& p) { p.download = release_download(); };
    // Makes the feed report the version already running, with nothing available. Further rows
    // start from this and break one part of it.
    auto equal = [](ReplyParts& p) {
        p.latest = "0.1.0";
        p.available = "false";
    };
    // Latest version, availability flag and download must tell the same story: newer, available
    // and with a download, or not newer, not available and without one. The size may run from 1 to
    // 4,294,967,296 bytes, both included, and the hash needs exactly 64 lower-case hex digits.
    // Unknown fields are skipped, but a repeated known field is refused, since it would be unclear
    // which value counts.
    const ReplyRow rows[] = {
        {"newer release", newer, ReplyRow::Newer},
        {"same version, nothing offered", equal, ReplyRow::UpToDate},
        {"older latest version", [](ReplyParts& p) { p.latest = "0.0.9"; p.available = "false"; }, ReplyRow::UpToDate},
        {"null download counts as none", [&](ReplyParts& p) { equal(p); p.null_download = true; }, ReplyRow::UpToDate},
        {"same version but available", [&](ReplyParts& p) { equal(p); p.available = "true"; }, ReplyRow::Inconsistent},
        {"same version with a download",
         [&](ReplyParts& p) { equal(p); p.download = release_download("0.1.0"); }, ReplyRow::Inconsistent},
        {"newer but not available", [&](ReplyParts& p) { newer(p); p.available = "false"; }, ReplyRow::Inconsistent},
        {"newer without download", [](ReplyParts&) {}, ReplyRow::Inconsistent},
        {"pre-release latest", [](ReplyParts& p) { p.latest = "1.4.0-beta"; p.download = release_download("1.4.0-beta"); },
         ReplyRow::Inconsistent},
        {"build latest", [](ReplyParts& p) { p.latest = "1.4.0+build7"; p.download = release_download("1.4.0+build7"); },
         ReplyRow::Inconsistent},
        {"v prefix", [&](ReplyParts& p) { newer(p); p.latest = "v1.4.0"; }, ReplyRow::Inconsistent},
        {"current version with a space", [&](ReplyParts& p) { newer(p); p.current = "0.1.0 "; }, ReplyRow::Inconsistent},
        {"current version with build", [&](ReplyParts& p) { newer(p); p.current = "0.1.0+x"; }, ReplyRow::Inconsistent},
        {"other product", [&](ReplyParts& p) { newer(p); p.product = "lorvane-pro"; }, ReplyRow::Inconsistent},
        {"beta channel", [&](ReplyParts& p) { newer(p); p.channel = "beta"; }, ReplyRow::Inconsistent},
        {"upper-case sha256", [&](ReplyParts& p) { newer(p); p.download->sha256 = std::string(64, 'A'); },
         ReplyRow::Inconsistent},
        {"63 hex digits", [&](ReplyParts& p) { newer(p); p.download->sha256 = std::string(63, 'a'); },
         ReplyRow::Inconsistent},
        {"65 hex digits", [&](ReplyParts& p) { newer(p); p.download->sha256 = std::string(65, 'a'); },
         ReplyRow::Inconsistent},
        {"size 0", [&](ReplyParts& p) { newer(p); p.download->size = 0; }, ReplyRow::Inconsistent},
        {"size 2^32", [&](ReplyParts& p) { newer(p); p.download->size = 4'294'967'296; }, ReplyRow::Newer},
        {"size 2^32 + 1", [&](ReplyParts& p) { newer(p); p.download->size = 4'294'967'297; }, ReplyRow::Inconsistent},
        {"repairs url on Linux",
         [&](ReplyParts& p) {
             // newer() has to run first, because it creates the download whose fields are changed
             // next.
             newer(p);
             // The repairs path carries the version and the hash as well as the file name. It is
             // accepted for Linux, while the same form is refused for Windows two rows on.
             p.download->url = fmt::format("{}/repairs/lorvane/1.4.0/{}/{}", kDownloadBase, p.download->sha256,
                                           p.download->file_name);
         },
         ReplyRow::Newer},
        {"repairs url on Windows",
         [](ReplyParts& p) {
             // Every other field is made right for Windows, so the form of the url is the one
             // thing left to refuse.
             Download d = release_download();
             d.file_name = "lorvane-1.4.0-windows-x64-setup.exe";
             d.platform = "windows-x64";
             d.kind = "nsis";
             d.url = fmt::format("{}/repairs/lorvane/1.4.0/{}/{}", kDownloadBase, d.sha256, d.file_name);
             p.download = d;
         },
         ReplyRow::Inconsistent, UpdatePlatform::WindowsX64},
        {"downloads url on Windows",
         [](ReplyParts& p) {
             // The counterpart of the row before: with the downloads path the Windows record is
             // accepted, which shows that its name, platform and kind were not the cause of the
             // refusal.
             Download d = release_download();
             d.file_name = "lorvane-1.4.0-windows-x64-setup.exe";
             d.platform = "windows-x64";
             d.kind = "nsis";
             d.url = fmt::format("{}/downloads/lorvane/{}", kDownloadBase, d.file_name);
             p.download = d;
         },
         ReplyRow::Newer, UpdatePlatform::WindowsX64},
        {"url on another site",
         [&](ReplyParts& p) { newer(p); p.download->url = "https://elsewhere.test/downloads/lorvane/" + p.download->file_name; },
         ReplyRow::Inconsistent},
        {"wrong file name", [&](ReplyParts& p) { newer(p); p.download->file_name = "lorvane.AppImage"; },
         ReplyRow::Inconsistent},
        {"wrong kind", [&](ReplyParts& p) { newer(p); p.download->kind = "deb"; }, ReplyRow::Inconsistent},
        {"unknown fields ignored",
         [&](ReplyParts& p) { newer(p); p.extra = R"(,"notes":{"a":[1,2]})"; p.download_extra = R"(,"mirror":"x")"; },
         ReplyRow::Newer},
        {"duplicate field", [&](ReplyParts& p) { newer(p); p.extra = R"(,"channel":"stable")"; }, ReplyRow::Inconsistent},
        {"signature missing", [&](ReplyParts& p) { newer(p); p.signature = ReplyParts::Signature::Missing; },
         ReplyRow::Inconsistent},
        {"signature over another record", [&](ReplyParts& p) { newer(p); p.signature = ReplyParts::Signature::Wrong; },
         ReplyRow::Inconsistent},
        {"signature by another key", [&](ReplyParts& p) { newer(p); p.signature = ReplyParts::Signature::OtherKey; },
         ReplyRow::Inconsistent},
    };
    for (const ReplyRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from fresh defaults, so its changes do not carry over to the next.
        ReplyParts parts;
        row.change(parts);
        const std::string body = reply_json(parts, publisher, other);
        // The request stays at product lorvane and version 0.1.0. Rows that alter the product or
        // current version in the reply therefore test that the reply is held against what was
        // asked.
        auto outcome = validate_release_reply(endpoints, "lorvane", "0.1.0", row.platform,
                                              {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        switch (row.outcome) {
            case ReplyRow::UpToDate:
                ASSERT_TRUE(outcome) << outcome.error();
                // Success with an empty optional means "up to date"; an unexpected value is kept
                // for replies that can't be relied on.
                EXPECT_FALSE(*outcome);
                break;
            case ReplyRow::Newer:
                ASSERT_TRUE(outcome) << outcome.error();
                ASSERT_TRUE(*outcome);
                // The accepted record must come back whole, signature included. The comparison
                // signs the record a second time, so it relies on sign() giving the same text for
                // the same record.
                EXPECT_EQ(**outcome, [&] { Download d = *parts.download; d.signature = publisher.sign("lorvane", d); return d; }());
                break;
            case ReplyRow::Inconsistent:
                ASSERT_FALSE(outcome);
                // Every refusal has the same text, so a failing row does not tell which rule
                // caught it.
                EXPECT_EQ(outcome.error(), kInconsistentReply);
                break;
        }
    }
    // Bodies that are not one JSON object end in the same error as a reply with wrong contents.
    for (const char* body : {"", "not json", "[1]", R"({"product":"lorvane"} trailing)"}) {
        SCOPED_TRACE(body);
        auto outcome = validate_release_reply(endpoints, "lorvane", "0.1.0", UpdatePlatform::LinuxX64,
                                              {reinterpret_cast<const std::uint8_t*>(body), std::strlen(body)});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), kInconsistentReply);
    }
}

// ---- the loopback server ----

// The server of the CTest fixture: its port, CA, routes and request log.
class LoopbackHttps : public ::testing::Test {
protected:
    void SetUp() override {
        const char* state = std::getenv("UPDATE_KIT_HTTPS_STATE");
        // scripts/test runs every test that needs a server with one: there
        // a missing server fails the case.
        if (!state && std::getenv("LORVANE_TEST_SERVERS_REQUIRED")) FAIL() << "the loopback HTTPS server did not start";
        // Without a server the case is skipped, not failed, so the test program can still be
        // started by hand.
        if (!state) GTEST_SKIP() << "no loopback HTTPS server (run through ctest)";
        state_ = state;
        port_ = read_bytes(state_ / "port");
        ASSERT_FALSE(port_.empty());
        endpoints_.feed_base = "https://127.0.0.1:" + port_;
        endpoints_.download_base = endpoints_.feed_base;
        endpoints_.publisher_key = publisher_.public_hex();
        // The client is told to accept the fixture's own CA. Without this file the server's
        // certificate is unknown to it.
        endpoints_.ca_file = (state_ / "ca.pem").string();
        endpoints_.connect_timeout_ms = 3000;
        // Short limits keep the stall cases quick. The read limit of 1 second is far below the 8
        // seconds for the whole feed request, so the time taken shows which of the two ended it.
        endpoints_.read_timeout_ms = 1000;
        endpoints_.feed_timeout_ms = 8000;
        auto runtime = update_worker_runtime();
        ASSERT_TRUE(runtime) << runtime.error();
        // Filled here and not in the constructor, because creating the runtime can fail and has to
        // be checked first.
        runtime_.emplace(std::move(*runtime));
    }

    // Sets the server's answer for a path. Slashes become underscores, so
    // /api/products/lorvane/updates/latest is stored as _api_products_lorvane_updates_latest.json.
    // The text is written under a .part name and then renamed, so the server finds either the old
    // answer or the complete new one.
    void route(const std::string& path, const std::string& json) {
        std::string name = path;
        std::replace(name.begin(), name.end(), '/', '_');
        write_bytes(state_ / "routes" / (name + ".json.part"), json);
        std::filesystem::rename(state_ / "routes" / (name + ".json.part"), state_ / "routes" / (name + ".json"));
    }
    // Answers with a body kept in a file, so that it may hold arbitrary bytes which JSON text
    // could not. length is inserted as raw JSON, hence the quotes inside its default, and more has
    // to begin with a comma.
    void route_body(const std::string& path, int status, std::string_view body, const std::string& length = "\"auto\"",
                    const std::string& more = "") {
        // Each body gets a file of its own, so setting up a new answer never rewrites one that an
        // earlier route still names.
        const auto file = scratch_ / ("body-" + std::to_string(bodies_++));
        write_bytes(file, body);
        route(path, fmt::format(R"({{"status":{},"body_file":"{}","length":{}{}}})", status, file.string(), length, more));
    }
    // Requests logged so far whose path (before "?") is `path`.
    int requests_for(const std::string& path) {
        // The log keeps growing while the server runs, so callers compare with a count taken
        // beforehand, or use a path that no other case requests.
        std::ifstream log(state_ / "requests.log");
        int count = 0;
        for (std::string line; std::getline(log, line);) {
            // For a line without "?" find gives npos, and substr then takes the whole line.
            if (line.substr(0, line.find('?')) == path) ++count;
        }
        return count;
    }
    std::string feed_path(const std::string& product = "lorvane") {
        return "/api/products/" + product + "/updates/latest";
    }

    std::filesystem::path state_;
    std::string port_;
    TestPublisher publisher_;
    UpdateEndpoints endpoints_;
    std::optional<UpdateRuntime> runtime_;
    UpdateScratch scratch_;
    int bodies_ = 0;
};

TEST_F(LoopbackHttps, FeedAsksWithTheQueryAndReadsUpToTheLimit) {
    const std::string up_to_date =
        R"({"product":"lorvane","currentVersion":"0.1.0","latestVersion":"0.1.0","channel":"stable","updateAvailable":false})";
    const std::string path = feed_path();
    {
        SCOPED_TRACE("131072 bytes");
        // Padded with spaces, which JSON allows after the value, to exactly the limit of 131,072
        // bytes. The contents stay valid, so size is the only thing under test.
        route_body(path, 200, up_to_date + std::string(kReplyLimit - up_to_date.size(), ' '));
        auto outcome = fetch_release_feed(*runtime_, endpoints_, "lorvane", "0.1.0", UpdatePlatform::LinuxX64);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_FALSE(*outcome);
        std::ifstream log(state_ / "requests.log");
        std::string line, last;
        while (std::getline(log, line)) last = line;
        // The last log line is this request. Comparing the whole line fixes the order and the
        // spelling of the query fields too.
        EXPECT_EQ(last, path + "?currentVersion=0.1.0&platform=linux-x64&arch=x86_64&channel=stable");
    }
    {
        SCOPED_TRACE("131073 bytes");
        // One byte more is refused with a message of its own, before the contents are judged.
        route_body(path, 200, up_to_date + std::string(kReplyLimit + 1 - up_to_date.size(), ' '));
        auto outcome = fetch_release_feed(*runtime_, endpoints_, "lorvane", "0.1.0", UpdatePlatform::LinuxX64);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), "Update information exceeds the size limit.");
    }
    {
        SCOPED_TRACE("a status above 599 is not an error status");
        // The body is a good reply, so success shows that status 600 went on to the reply check
        // like a 200.
        route_body(path, 600, up_to_date);
        auto outcome = fetch_release_feed(*runtime_, endpoints_, "lorvane", "0.1.0", UpdatePlatform::LinuxX64);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_FALSE(*outcome);
    }
    {
        SCOPED_TRACE("a version with a space is form-encoded");
        (void)fetch_release_feed(*runtime_, endpoints_, "lorvane", "0.1.0 +x/y", UpdatePlatform::LinuxX64);
        std::ifstream log(state_ / "requests.log");
        std::string line, last;
        while (std::getline(log, line)) last = line;
        // In form encoding a space becomes "+", so a real plus sign has to become %2B and the
        // slash %2F. Otherwise the build part of a version would reach the server as a space.
        EXPECT_EQ(last, path + "?currentVersion=0.1.0+%2Bx%2Fy&platform=linux-x64&arch=x86_64&channel=stable");
    }
}

TEST_F(LoopbackHttps, FeedFailuresEndTheCheck) {
    const std::string path = feed_path();
    struct Row {
        const char* name;
        std::function<void()> serve;
        std::string expected;  // exact, or a part of the client's text after "~"
    };
    // Statuses 404, 503 and 599 end the check with the client's own message. 301 and 600 do not
    // count as errors, so their bodies reach the reply check and fail there; for the 301 this also
    // shows that no redirect was followed.
    const Row rows[] = {
        {"301 with HTML is not followed", [&] { route(path, R"({"status":301,"body":"<html>moved</html>","type":"text/html"})"); },
         std::string(kInconsistentReply)},
        {"404 gives the client's text", [&] { route(path, R"({"status":404,"body":"gone"})"); },
         "The requested URL returned error: 404"},
        {"503 gives the client's text", [&] { route(path, R"({"status":503,"body":"busy"})"); }, "~503"},
        {"599 without a body", [&] { route(path, R"({"status":599})"); }, "The requested URL returned error: 599"},
        {"600 goes on to the reply check", [&] { route(path, R"({"status":600,"body":"busy"})"); },
         std::string(kInconsistentReply)},
        {"a stalled body times out", [&] { route_body(path, 200, std::string(4000, ' '), "\"auto\"", R"(,"stall_after":10)"); },
         "~"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.serve();
        const auto started = std::chrono::steady_clock::now();
        auto outcome = fetch_release_feed(*runtime_, endpoints_, "lorvane", "0.1.0", UpdatePlatform::LinuxX64);
        // Four seconds lie between the read limit of 1 second and the feed limit of 8, so a
        // stalled body must have been ended by the read limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        ASSERT_FALSE(outcome);
        if (row.expected.starts_with("~")) {
            // For a bare "~" the part to find is empty and matches any text, so that row asks only
            // for an error that is not empty.
            EXPECT_NE(outcome.error().find(row.expected.substr(1)), std::string::npos) << outcome.error();
            EXPECT_FALSE(outcome.error().empty());
        } else {
            EXPECT_EQ(outcome.error(), row.expected);
        }
    }
}

TEST_F(LoopbackHttps, NothingIsSentWithoutVerifiedHttps) {
    // A product name that no other case uses, so the request count can be compared with zero
    // although the log is shared.
    const std::string path = feed_path("lorvane-refused");
    // The path does have an answer, and "{}" would fail as an inconsistent reply. Any other error
    // therefore means that the exchange ended before a reply was read.
    route(path, R"({"status":200,"body":"{}"})");
    struct Row {
        const char* name;
        std::string base;
        std::string product = "lorvane-refused";
    };
    // The first two rows fail for the connection: plain http, and a certificate that does not
    // cover the host name. The last two fail for the product id, which becomes part of the url
    // path and so may hold neither slashes nor capital letters.
    const Row rows[] = {
        {"http base", "http://127.0.0.1:" + port_},
        {"certificate for another name", "https://localhost:" + port_},
        {"product id with a path", "https://127.0.0.1:" + port_, "lorvane/../x"},
        {"upper-case product id", "https://127.0.0.1:" + port_, "Lorvane"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateEndpoints endpoints = endpoints_;
        endpoints.feed_base = row.base;
        auto outcome = fetch_release_feed(*runtime_, endpoints, row.product, "0.1.0", UpdatePlatform::LinuxX64);
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error(), kInconsistentReply);
    }
    {
        SCOPED_TRACE("a root the client does not know");
        UpdateEndpoints endpoints = endpoints_;
        // The server's CA is now unknown to the client, so the connection must fail although
        // address and port are right.
        endpoints.ca_file.clear();
        EXPECT_FALSE(fetch_release_feed(*runtime_, endpoints, "lorvane-refused", "0.1.0", UpdatePlatform::LinuxX64));
    }
    // The errors alone would not prove that nothing was sent; the server's log does.
    EXPECT_EQ(requests_for(path), 0);
    EXPECT_EQ(requests_for("/api/products/lorvane/../x/updates/latest"), 0);
}

class LoopbackDownload : public LoopbackHttps {
protected:
    void SetUp() override {
        LoopbackHttps::SetUp();
        // A skip in the base class only ends that SetUp, so it has to be asked for here before the
        // endpoints are used.
        if (IsSkipped()) return;
        // A fixed seed gives the same 300,000 bytes on every run, so a failure can be repeated.
        std::mt19937 random(57);
        payload_.resize(300'000);
        for (char& c : payload_) c = static_cast<char>(random());
        download_ = release_download();
        // Size and hash are taken from the payload, so the default record accepts exactly these
        // bytes.
        download_.size = payload_.size();
        download_.sha256 = sha256_text(payload_);
        url_path_ = "/downloads/lorvane/" + download_.file_name;
        download_.url = endpoints_.download_base + url_path_;
        // Only a path so far: the directory is not created here, so the download has to make it.
        cache_ = scratch_ / "cache";
    }
    // Runs one download with the current record and, if asked, collects each progress report as a
    // pair of bytes received and total. seen may be null.
    UpdateResult<std::filesystem::path> fetch(std::vector<std::pair<std::uint64_t, std::uint64_t>>* seen = nullptr) {
        DownloadProgress progress = [seen](std::uint64_t received, std::uint64_t total) {
            if (seen) seen->emplace_back(received, total);
        };
        return download_update_into(*runtime_, endpoints_, cache_, download_, progress, std::chrono::steady_clock::now());
    }

    std::string payload_;
    Download download_;
    std::string url_path_;
    std::filesystem::path cache_;
};

TEST_F(LoopbackDownload, AVerifiedInstallerIsKeptAndReused) {
    route_body(url_path_, 200, payload_);
    const int before = requests_for(url_path_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    // With an empty cache this goes to the server. The last report must give the full size for
    // both numbers.
    auto path = fetch(&seen);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, cache_ / download_.file_name);
    EXPECT_EQ(read_bytes(*path), payload_);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(download_.size, download_.size));
    // Only the lock and the finished installer remain, so the file used during the transfer is
    // gone.
    EXPECT_EQ(update_dir_entries(cache_), (std::vector<std::string>{"download.lock", download_.file_name}));
    EXPECT_EQ(requests_for(url_path_), before + 1);

    // The second call finds a cached file that matches the record and must return it without a
    // request.
    ASSERT_TRUE(fetch());
    EXPECT_EQ(requests_for(url_path_), before + 1) << "a verified cache asks the server";

    std::string changed = payload_;
    // Flips one bit and keeps the length, so a check of size alone would accept the file. Only
    // hashing it again shows the change, and the download must then replace it.
    changed[1000] ^= 0x01;
    write_bytes(*path, changed);
    ASSERT_TRUE(fetch());
    EXPECT_EQ(requests_for(url_path_), before + 2);
    EXPECT_EQ(read_bytes(*path), payload_);

    {
        SCOPED_TRACE("200 without a length is counted");
        std::filesystem::remove(*path);
        // Sends the body without a declared length, so the client has to count the bytes itself to
        // know whether they fit the record.
        route_body(url_path_, 200, payload_, "\"none\"");
        ASSERT_TRUE(fetch());
        EXPECT_EQ(read_bytes(*path), payload_);
    }
}

TEST_F(LoopbackDownload, ABadAnswerLeavesNothingBehind) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::string length;
        std::string expected;
    };
    // One byte more and one byte fewer than the record's 300,000, to test both sides of the limit.
    const std::string longer = payload_ + "x";
    const std::string shorter = payload_.substr(0, payload_.size() - 1);
    std::string flipped = payload_;
    flipped.back() ^= 0x40;
    // Without a declared length the wrong size shows only while reading: too many bytes stop the
    // transfer, and too few are caught by the hash. With "auto" the server declares 299,999 for
    // the short body, and the answer is refused for that length. 206 and 203 carry the right
    // bytes, but only 200 is accepted.
    const Row rows[] = {
        {"one byte long", 200, longer, "\"none\"", "The update is larger than its release record."},
        {"one byte short", 200, shorter, "\"none\"", "The update does not match the published SHA-256."},
        {"one byte changed", 200, flipped, "\"auto\"", "The update does not match the published SHA-256."},
        {"declared length one short", 200, shorter, "\"auto\"", "The download server returned an unexpected response."},
        {"206", 206, payload_, "\"auto\"", "The download server returned an unexpected response."},
        {"203", 203, payload_, "\"auto\"", "The download server returned an unexpected response."},
        {"404", 404, "gone", "\"auto\"", "The download server returned an unexpected response."},
        {"empty 200", 200, "", "\"auto\"", "The download server returned an unexpected response."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        route_body(url_path_, row.status, row.body, row.length);
        auto path = fetch();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error(), row.expected);
        // After each failure the directory holds nothing but the lock file, so no partial
        // installer can be mistaken for a cached one later.
        EXPECT_EQ(update_dir_entries(cache_), (std::vector<std::string>{"download.lock"}));
    }
    {
        SCOPED_TRACE("a stalled body times out");
        route_body(url_path_, 200, payload_, "\"auto\"", R"(,"stall_after":1000)");
        const auto started = std::chrono::steady_clock::now();
        auto path = fetch();
        // The body stops after part of the data. The read limit of 1 second has to end the wait,
        // and the partial file must be removed here as well.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        ASSERT_FALSE(path);
        EXPECT_EQ(update_dir_entries(cache_), (std::vector<std::string>{"download.lock"}));
    }
    {
        SCOPED_TRACE("an http url sends nothing");
        const int before = requests_for(url_path_);
        // Changes the fixture's record for good, so this block has to stay the last one in the
        // case.
        download_.url = "http://127.0.0.1:" + port_ + url_path_;
        EXPECT_FALSE(fetch());
        EXPECT_EQ(requests_for(url_path_), before);
        EXPECT_EQ(update_dir_entries(cache_), (std::vector<std::string>{"download.lock"}));
    }
}

TEST_F(LoopbackDownload, ASecondDownloadAtOnceFailsAtOnce) {
    route_body(url_path_, 200, payload_);
    const int before = requests_for(url_path_);
    // The child opens the lock file before any download has run, so the directory must exist
    // already.
    ASSERT_TRUE(std::filesystem::create_directories(cache_));
    // Another holder of the lock: a process that keeps it until told to end.
    int to_child[2], from_child[2];
    // Two pipes order the processes: through from_child the holder reports that it has the lock,
    // and through to_child the test tells it to end.
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        // Only the parent keeps the writing end: its exit ends the wait.
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Opens the same lock file that the download uses. flock ties the lock to this open file,
        // so it is given up when the child exits.
        int fd = ::open((cache_ / "download.lock").c_str(), O_RDWR | O_CREAT, 0600);
        char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(from_child[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has answered, so the download below cannot run before the lock is
    // taken.
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The child is released only after this call returns. A download that waited for the lock
    // instead of failing would hang here.
    auto path = fetch();
    (void)!::write(to_child[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Another instance is downloading this update.");
    // The lock is tried before the server is asked, so the refused download causes no request.
    EXPECT_EQ(requests_for(url_path_), before);
    // The child has been waited for, so its lock is gone. The lock file still exists, which must
    // not stop a new download: the lock counts, not the file.
    EXPECT_TRUE(fetch());
}

TEST(UpdateCache, RemovingAndShowingCachedInstallers) {
    UpdateScratch scratch;
    const char* old_cache = std::getenv("XDG_CACHE_HOME");
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv
    // changes the variable.
    const std::string saved = old_cache ? old_cache : "";
    ::setenv("XDG_CACHE_HOME", scratch.path().c_str(), 1);
    auto dir = update_cache_dir("lorvane");
    ASSERT_TRUE(dir);
    // The cache follows XDG_CACHE_HOME, so the rest of the test works inside the scratch directory
    // and leaves the user's real cache alone.
    EXPECT_EQ(*dir, scratch.path() / "quillfen-software" / "lorvane" / "updates");
    std::filesystem::create_directories(*dir);
    write_bytes(*dir / "lorvane-0.2.0-linux-x64.AppImage", "old");
    write_bytes(*dir / "lorvane-0.3.0-linux-x64.AppImage", "newer");
    remove_cached_installer("lorvane", "0.2.0", UpdatePlatform::LinuxX64);
    // The version would become part of a file name. Text that is no version must remove nothing,
    // here or in a directory further up.
    remove_cached_installer("lorvane", "../../x", UpdatePlatform::LinuxX64);
    EXPECT_EQ(update_dir_entries(*dir), (std::vector<std::string>{"lorvane-0.3.0-linux-x64.AppImage"}));
    // Puts the variable back as it was, telling unset from set, since later tests run in the same
    // process.
    if (old_cache) {
        ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CACHE_HOME");
    }

    std::vector<std::pair<std::filesystem::path, bool>> asked;
    std::optional<std::string> refusal;
    // Stands in for the desktop: it notes each request and, when refusal is set, fails with that
    // text.
    DesktopOpener opener = [&](const std::filesystem::path& p, bool reveal) -> UpdateResult<void> {
        asked.emplace_back(p, reveal);
        if (refusal) return std::unexpected(*refusal);
        return {};
    };
    const auto file = *dir / "lorvane-0.3.0-linux-x64.AppImage";
    const auto link = scratch.path() / "link";
    std::filesystem::create_symlink(file, link);
    ASSERT_TRUE(deliver_desktop_path(opener, true, link));
    ASSERT_EQ(asked.size(), 1u);
    // The opener receives the real file and not the link, because the path is resolved before it
    // is handed over.
    EXPECT_EQ(asked[0].first, std::filesystem::canonical(file));
    EXPECT_TRUE(asked[0].second);
    // A directory exists but is not a file, and a missing path gets a message of its own, so the
    // two mistakes can be told apart.
    auto refused = deliver_desktop_path(opener, true, *dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "desktop delivery path is not a file: " + dir->string());
    refused = deliver_desktop_path(opener, false, scratch.path() / "gone");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "desktop delivery path does not exist: " + (scratch.path() / "gone").string());
    refusal = "no file manager";
    refused = deliver_desktop_path(opener, true, file);
    ASSERT_FALSE(refused);
    // The opener's reason is added after the path, so the message names both the file and the
    // cause.
    EXPECT_EQ(refused.error(), "could not reveal desktop delivery " + file.string() + ": no file manager");
}

// ---- the AppImage ----

std::string fake_appimage(std::string_view payload, bool marker = true) {
    // The length is given because the bytes end in a zero, which would otherwise cut the string
    // short. The literal is split after \x7f since the E that follows is a hex digit and would be
    // read as part of the escape.
    std::string bytes("\x7f" "ELF\x02\x01\x01\x00", 8);
    // The AppImage marker takes the three bytes from offset 8, inside the ELF header. With zeros
    // there the file still begins like an ELF program but is no AppImage.
    bytes += marker ? std::string("AI\x02", 3) : std::string("\0\0\0", 3);
    bytes += payload;
    return bytes;
}

// Makes a record whose size and hash match these bytes, so an installer with this content passes
// verification. Passing other bytes gives a record that it must fail.
Download download_of(std::string_view bytes) {
    Download d = release_download();
    d.size = bytes.size();
    d.sha256 = sha256_text(bytes);
    return d;
}

// An AppDir with the program in usr/bin and the installed AppImage (0750).
struct AppImageLayout {
    // Has to stay the first member, because the initializers of the paths below use it in the
    // order of declaration.
    UpdateScratch scratch;
    std::filesystem::path appdir = scratch / "squashfs-root";
    std::filesystem::path program = appdir / "usr" / "bin" / "lorvane";
    std::filesystem::path installed = scratch / "apps" / "Lorvane.AppImage";
    std::string old_bytes = fake_appimage("old release");
    // base is handed to the scratch directory, which lets a test choose where the layout is
    // placed, such as beside the test program.
    explicit AppImageLayout(const std::filesystem::path& base = {}) : scratch(base) {
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::create_directories(installed.parent_path());
        write_bytes(program, "#!");
        write_bytes(installed, old_bytes);
        ::chmod(installed.c_str(), 0750);
    }
    // Writes a downloaded installer with mode 0644. It differs from the installed file's 0750, so
    // a test can tell from which of the two the final mode was taken.
    std::filesystem::path installer(std::string_view bytes, const char* name = "installer") {
        auto path = scratch / name;
        write_bytes(path, bytes);
        ::chmod(path.c_str(), 0644);
        return path;
    }
};

TEST(AppImageInstall, ReplacesTheRunningFileOnceWithItsMode) {
    AppImageLayout layout;
    // Detection also records the state of the installed file. The installation later compares
    // against that record, so it has to happen before the file changes.
    auto install = detect_appimage_install_from(layout.installed, layout.appdir, layout.program);
    ASSERT_TRUE(install);
    const std::string new_bytes = fake_appimage(std::string(100'000, 'n'));
    const auto installer = layout.installer(new_bytes);
    const Download d = download_of(new_bytes);
    auto done = install_appimage_in_place(install, installer, d);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_bytes(layout.installed), new_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(layout.installed.c_str(), &st), 0);
    // The new file keeps 0750 from the old one. With the installer's 0644 the AppImage could no
    // longer be started.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(update_dir_entries(layout.installed.parent_path()), (std::vector<std::string>{"Lorvane.AppImage"}));

    // The same detection result cannot be used twice: the file at that path is now the new release
    // and no longer the one found at startup. A further update needs a restart.
    auto again = install_appimage_in_place(install, installer, d);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The installed AppImage changed after startup. Reopen it and check for updates.");
}

TEST(AppImageInstall, RefusalsLeaveTheInstalledFile) {
    const std::string new_bytes = fake_appimage("new release");
    struct Row {
        const char* name;
        std::function<void(AppImageLayout&)> before;
        std::string installer_bytes;
        std::string expected;
    };
    // The installer's marker ends at byte 11, so the 10-byte file runs out while its header is
    // read. Apart from the last row, each record matches its installer, so the refusal comes from
    // the check the row is about and not from the hash.
    const Row rows[] = {
        {"touched after detection",
         [](AppImageLayout& l) {
             // Leaves the access time alone and sets the modification time to 1,000,000 seconds.
             // The contents stay the same, so the change is noticed without comparing bytes.
             struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
             ::utimensat(AT_FDCWD, l.installed.c_str(), times, 0);
         },
         new_bytes, "The installed AppImage changed after startup. Reopen it and check for updates."},
        {"ELF without the marker", [](AppImageLayout&) {}, fake_appimage("new release", false),
         "The file is not a supported AppImage."},
        {"a 10-byte installer", [](AppImageLayout&) {}, std::string("\x7f" "ELF123456", 10), "unexpected end of file"},
        {"an installer of another record", [](AppImageLayout&) {}, "", "The saved installer failed verification."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppImageLayout layout;
        auto install = detect_appimage_install_from(layout.installed, layout.appdir, layout.program);
        ASSERT_TRUE(install);
        row.before(layout);
        // Empty bytes mark the row about verification: the installer is then a good AppImage, but
        // the record describes other contents.
        const auto installer = layout.installer(row.installer_bytes.empty() ? new_bytes : row.installer_bytes);
        const Download d = row.installer_bytes.empty() ? download_of("other") : download_of(row.installer_bytes);
        auto done = install_appimage_in_place(install, installer, d);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), row.expected);
        // A refusal must leave both the old program and its directory as they were, with no
        // temporary file beside it.
        EXPECT_EQ(read_bytes(layout.installed), layout.old_bytes);
        EXPECT_EQ(update_dir_entries(layout.installed.parent_path()), (std::vector<std::string>{"Lorvane.AppImage"}));
    }
}

TEST(AppImageInstall, DetectsOnlyARegularAppImageBesideTheProgram) {
    AppImageLayout layout;
    const auto link = layout.scratch / "link.AppImage";
    std::filesystem::create_symlink(layout.installed, link);
    const auto outside = layout.scratch / "bin" / "lorvane";
    // "squashfs-root-2" begins with the text of the AppDir's name but is a different directory, so
    // the paths have to be compared part by part.
    const auto prefix_lookalike = layout.scratch / "squashfs-root-2" / "usr" / "bin" / "lorvane";
    const auto not_appimage = layout.installer(fake_appimage("x", false), "plain");
    struct Row {
        const char* name;
        std::optional<std::filesystem::path> appimage, appdir;
        std::filesystem::path program;
    };
    // Each row spoils one condition: both variables set, absolute paths, an AppDir other than the
    // root, a program inside its usr/bin, and a regular file that carries the marker. If one is
    // missing there is no AppImage to replace, and detection gives an empty result instead of an
    // error.
    const Row rows[] = {
        {"APPIMAGE a symbolic link", link, layout.appdir, layout.program},
        {"APPDIR missing", layout.installed, std::nullopt, layout.program},
        {"APPIMAGE missing", std::nullopt, layout.appdir, layout.program},
        {"program outside usr/bin", layout.installed, layout.appdir, outside},
        {"a text prefix is not a parent", layout.installed, layout.appdir, prefix_lookalike},
        {"relative APPIMAGE", std::filesystem::path("apps/Lorvane.AppImage"), layout.appdir, layout.program},
        {"APPDIR the root", layout.installed, std::filesystem::path("/"), "/usr/bin/lorvane"},
        {"no AppImage marker", not_appimage, layout.appdir, layout.program},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(detect_appimage_install_from(row.appimage, row.appdir, row.program));
    }
    const std::string new_bytes = fake_appimage("new");
    // With nothing detected the installation stops with advice to the user, although the installer
    // itself matches its record.
    auto refused = install_appimage_in_place(std::nullopt, layout.installer(new_bytes), download_of(new_bytes));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Run the installed AppImage to update it in place.");
}

TEST(AppImageInstall, AnotherProcessHoldingTheLockWins) {
    AppImageLayout layout;
    auto install = detect_appimage_install_from(layout.installed, layout.appdir, layout.program);
    ASSERT_TRUE(install);
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    // The child holds the lock until it is told to end, so the attempt below is sure to meet it.
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        // The lock is on the installed AppImage itself and not on a file beside it. flock works on
        // a descriptor opened for reading, so no write access is needed.
        int fd = ::open(layout.installed.c_str(), O_RDONLY);
        char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(from_child[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    const std::string new_bytes = fake_appimage("new");
    // Has to fail at once, because the child lets go only after this call has returned.
    auto done = install_appimage_in_place(install, layout.installer(new_bytes), download_of(new_bytes));
    (void)!::write(to_child[1], "x", 1);
    int status = 0;
    ::waitpid(holder, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Another instance is replacing the AppImage.");
    EXPECT_EQ(read_bytes(layout.installed), layout.old_bytes);
}

// The test program itself, put into APPDIR/usr/bin and started there with
// APPIMAGE and APPDIR set, finds and replaces the fake AppImage. The layout
// sits beside the test program, which is linked into it rather than copied:
// a sanitizer build of it is hundreds of megabytes.
TEST(AppImageInstall, ACopiedProgramReplacesItsAppImage) {
    // The test plays two parts. With this variable set it is the copy started from the AppDir: it
    // installs and leaves with a code, 3 if no AppImage was detected and 4 if the replacement
    // failed.
    if (const char* installer = std::getenv("UPDATE_KIT_CHILD_INSTALLER")) {
        const std::string bytes = read_bytes(installer);
        auto install = detect_appimage_install();
        if (!install) ::_exit(3);
        auto done = install_appimage_in_place(install, installer, download_of(bytes));
        ::_exit(done ? 0 : 4);
    }
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    AppImageLayout layout(self.parent_path());
    // The layout has put a stub here, and a hard link can't be made over an existing name.
    std::filesystem::remove(layout.program);
    std::error_code linked;
    // A hard link needs both names on one file system, which is why the layout sits beside the
    // program. If linking is not possible all the same, the error code is set and a copy is made.
    std::filesystem::create_hard_link(self, layout.program, linked);
    if (linked) std::filesystem::copy_file(self, layout.program);
    const std::string new_bytes = fake_appimage("copied program's release");
    const auto installer = layout.installer(new_bytes);
    // The variables are set in the child only, so the parent does not take the child's branch and
    // other tests see no change. The filter makes the new process run just this test. If execl
    // returns it has failed, and the child leaves with 127.
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("APPIMAGE", layout.installed.c_str(), 1);
        ::setenv("APPDIR", layout.appdir.c_str(), 1);
        ::setenv("UPDATE_KIT_CHILD_INSTALLER", installer.c_str(), 1);
        ::execl(layout.program.c_str(), layout.program.c_str(),
                "--gtest_filter=AppImageInstall.ACopiedProgramReplacesItsAppImage", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent compares the file itself, so a child that reports success without replacing
    // anything still fails the test.
    EXPECT_EQ(read_bytes(layout.installed), new_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(layout.installed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
