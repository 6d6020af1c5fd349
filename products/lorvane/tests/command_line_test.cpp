/*
 * Runs desktop_main in-process with entry points that do no real work, and checks its exit code,
 * its two output streams and which entry point it chose. Every test hands an argument list to run,
 * which records the calls and returns everything in one Outcome. The expected codes are 0 for
 * success, 1 when an entry point fails and 2 for a malformed acceptance request.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "command_line.hpp"

namespace lorvane {
namespace {

struct Outcome {
    int code;
    std::string out;
    std::string err;
    std::vector<std::string> acceptance_dirs;
    std::vector<std::optional<std::string>> windows;
};

// The entry points capture the local result by reference, so they are valid just for the
// desktop_main call below. The two flags make one of them return an error.
Outcome run(const std::vector<std::string>& args, bool acceptance_ok = true, bool window_ok = true) {
    Outcome r;
    EntryPoints entry{
        .acceptance_smoke = [&](const std::string& dir) -> std::expected<std::string, std::string> {
            // Recorded before the failure check, so a failing call still shows up in the outcome.
            r.acceptance_dirs.push_back(dir);
            if (!acceptance_ok) return std::unexpected(std::string("Output directory does not exist: ") + dir);
            return std::string("{\"ok\": true}");
        },
        .launch_window = [&](std::optional<std::string> path) -> std::expected<void, std::string> {
            r.windows.push_back(path);
            if (!window_ok) return std::unexpected(std::string("no display"));
            return {};
        },
    };
    std::ostringstream out, err;
    r.code = desktop_main(args, entry, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

const char* kAcceptanceUsage = "Usage: lorvane --acceptance-smoke --output-dir <existing-directory>\n";

TEST(CommandLine, VersionAndHelp) {
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "lorvane 0.1.0\n");
    EXPECT_TRUE(version.windows.empty());

    const Outcome help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out,
              "Lorvane\n\nUsage: lorvane [AUDIO | MIDI | PROJECT | --acceptance-smoke --output-dir <directory> | "
              "--version | --help]\n");
    EXPECT_TRUE(help.err.empty());
}

TEST(CommandLine, AcceptanceShapes) {
    const Outcome ok = run({"--acceptance-smoke", "--output-dir", "/tmp/out"});
    EXPECT_EQ(ok.code, 0);
    EXPECT_EQ(ok.out, "{\"ok\": true}\n");
    EXPECT_EQ(ok.acceptance_dirs, std::vector<std::string>{"/tmp/out"});

    const Outcome failed = run({"--acceptance-smoke", "--output-dir", "/nope"}, false);
    EXPECT_EQ(failed.code, 1);
    EXPECT_EQ(failed.err, "Lorvane acceptance smoke failed: Output directory does not exist: /nope\n");
    EXPECT_TRUE(failed.out.empty());

    const std::vector<std::vector<std::string>> malformed = {
        {"--acceptance-smoke"},
        {"--acceptance-smoke", "--output-dir"},
        {"--acceptance-smoke", "--output-dir", "/tmp/out", "extra"},
        {"--acceptance-smoke", "--output_dir", "/tmp/out"},
        {"--acceptance-smoke", "/tmp/out", "--output-dir"},
        {"--acceptance-smoke", "--OUTPUT-DIR", "/tmp/out"},
    };
    // Neither entry point may run for these shapes: an acceptance request that is not exact ends
    // with the usage text, not with a window.
    for (const auto& args : malformed) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : "alone");
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, kAcceptanceUsage);
        EXPECT_TRUE(r.acceptance_dirs.empty());
        EXPECT_TRUE(r.windows.empty());
    }
}

TEST(CommandLine, WindowRequests) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> path;
    };
    // The first argument alone decides the path: "song.flac --verbose" opens song.flac, while
    // "--verbose song.flac" opens an empty window. --version and --help count only when they stand
    // alone and in lower case.
    const Case cases[] = {
        {"no argument", {}, std::nullopt},
        {"file", {"song.flac"}, "song.flac"},
        {"file then option", {"song.flac", "--verbose"}, "song.flac"},
        {"option then file", {"--verbose", "song.flac"}, std::nullopt},
        {"version with more", {"--version", "x"}, std::nullopt},
        {"help with more", {"--help", "--help"}, std::nullopt},
        {"case differs", {"--Version"}, std::nullopt},
        {"invalid utf-8 kept raw", {"caf\xe9\xff.mid"}, "caf\xe9\xff.mid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.code, 0);
        // Fatal on a mismatch, because the next line reads the first element.
        ASSERT_EQ(r.windows.size(), 1u);
        EXPECT_EQ(r.windows[0], c.path);
        EXPECT_TRUE(r.out.empty());
    }
    // The launch is attempted and fails, so its error text ends up behind the prefix on the error
    // stream.
    const Outcome broken = run({"song.wav"}, true, false);
    EXPECT_EQ(broken.code, 1);
    EXPECT_EQ(broken.err, "Lorvane could not start: no display\n");
}

}  // namespace
}  // namespace lorvane
