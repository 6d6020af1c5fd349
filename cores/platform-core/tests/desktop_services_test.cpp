#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_core/accessibility_bridge.hpp"
#include "platform_core/desktop_services.hpp"
#include "platform_core/portal_file_chooser.hpp"
#include "platform_core/xdg_dirs.hpp"
#include "session_bus_fixture.hpp"

namespace fs = std::filesystem;
using namespace platform_core;
using namespace platform_core_tests;

namespace {

// Sets or unsets one variable for a scope.
class ScopedVariable {
public:
    // Keeps the name as a bare pointer, so it must outlive the object; the callers here pass
    // string literals.
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied before the change, because setenv may invalidate the pointer
        // getenv gave.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // Nested scopes of one name unwind from the inside: an inner HOME gives back the outer
    // "/home/someone", and the outer one then gives back the real value.
    ~ScopedVariable() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The process id keeps test programs running side by side apart, and the removal clears what an
// earlier process with the same id left. The canonical form matters because the tests compare
// whole path strings, one of them built from the current directory, which the system reports with
// symlinks resolved.
fs::path make_desktop_scratch(const char* name) {
    const fs::path dir = fs::temp_directory_path() / ("platform-core-" + std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return fs::canonical(dir);
}

// A directory holding an "xdg-open" that appends its arguments to `log`.
fs::path make_logging_opener(const fs::path& dir, const fs::path& log) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // The log path sits in single quotes inside the script, so it must not contain one itself.
    // Each argument gets its own line, which makes a split path visible. The temporary stream
    // closes at the end of this statement, so the script is complete before it can be run.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    // Without the execute bit the search through PATH would not start the script.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return bin;
}

}  // namespace

TEST(XdgDirs, VariablesMustBeAbsoluteAndHomeFallsBackToThePasswordEntry) {
    struct Row {
        const char* name;
        std::optional<std::string> value;
        std::string expected;
    };
    const Row rows[] = {
        {"absolute", "/x/conf", "/x/conf"},
        {"relative", "relative/dir", "/home/someone/.config"},
        {"empty", "", "/home/someone/.config"},
        {"unset", std::nullopt, "/home/someone/.config"},
    };
    // A fixed home makes the fallback paths predictable on every machine.
    ScopedVariable home("HOME", "/home/someone");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScopedVariable config("XDG_CONFIG_HOME", row.value);
        ScopedVariable data("XDG_DATA_HOME", row.value);
        ScopedVariable cache("XDG_CACHE_HOME", row.value);
        ASSERT_TRUE(user_config_dir());
        EXPECT_EQ(user_config_dir()->string(), row.expected);
        // An absolute value is returned as it is by all three functions, so `expected` serves them
        // all. Otherwise each has its own folder under home, and the row's value fits only the
        // config one.
        const bool set = row.value && row.value->starts_with("/");
        EXPECT_EQ(user_data_dir()->string(), set ? row.expected : "/home/someone/.local/share");
        EXPECT_EQ(user_cache_dir()->string(), set ? row.expected : "/home/someone/.cache");
    }
    // HOME empty or unset: the password database's entry of this user.
    passwd* entry = getpwuid(getuid());
    // `entry` lies in getpwuid's static storage. It stays valid through the loop because home_dir
    // uses getpwuid_r with a buffer of its own.
    ASSERT_NE(entry, nullptr);
    for (const std::optional<std::string>& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedVariable empty_home("HOME", value);
        ScopedVariable config("XDG_CONFIG_HOME", std::nullopt);
        ASSERT_TRUE(home_dir());
        EXPECT_EQ(home_dir()->string(), entry->pw_dir);
        EXPECT_EQ(user_config_dir()->string(), (fs::path(entry->pw_dir) / ".config").string());
    }
}

TEST(DesktopServices, FileUrisKeepOnlyUnreservedBytes) {
    // Escaping works on bytes, not characters: the two UTF-8 bytes C3 BC become two escapes, while
    // the slashes stay as separators.
    EXPECT_EQ(file_uri_of("/t/a b/\xC3\xBC.wav"), "file:///t/a%20b/%C3%BC.wav");
    EXPECT_EQ(file_uri_of("/x/A-z_0.9~/'],\"$`"), "file:///x/A-z_0.9~/%27%5D%2C%22%24%60");
}

TEST(DesktopServices, OpenStartsXdgOpenWithAnAbsolutePathOrGivesTheSpawnError) {
    const fs::path dir = make_desktop_scratch("open");
    const fs::path log = dir / "opener.log";
    const fs::path bin = make_logging_opener(dir, log);
    {
        // With only the scratch folder in PATH, a desktop's real xdg-open cannot be started by
        // mistake.
        ScopedVariable path("PATH", bin.string());
        const fs::path cwd = fs::current_path();
        // The relative name must be resolved against this directory. Passed on unchanged, "-n
        // song.wav" would look like an option to the opener; as an absolute path it begins with a
        // slash.
        fs::current_path(dir);
        auto opened = open_desktop_path({"-n song.wav", desktop_open});
        // Restored before the assertion, since a failing ASSERT leaves the test at once and later
        // tests would inherit the scratch directory.
        fs::current_path(cwd);
        ASSERT_TRUE(opened) << opened.error().display_text();
        // The opener runs on its own after the call returns; the final newline shows that its line
        // is fully written.
        ASSERT_TRUE(wait_until([&] { return read_text_file(log).ends_with("\n"); }));
        EXPECT_EQ(read_text_file(log), (dir / "-n song.wav").string() + "\n");
    }
    {
        // A folder that does not exist leaves nothing to find, so the start itself fails with
        // ENOENT and the message must name the program.
        ScopedVariable path("PATH", (dir / "nothing-here").string());
        auto opened = open_desktop_path({"/tmp", desktop_open});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, DesktopErrorKind::System);
        EXPECT_EQ(opened.error().os_error, ENOENT);
        EXPECT_NE(opened.error().display_text().find("xdg-open"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST(DesktopServices, RevealCallsTheFileManagerOrOpensTheParent) {
    const fs::path dir = make_desktop_scratch("reveal");
    const fs::path log = dir / "opener.log";
    const fs::path bin = make_logging_opener(dir, log);
    // The scratch folder comes first so that its xdg-open wins; the system folders stay because
    // gdbus has to be found there.
    ScopedVariable path("PATH", bin.string() + ":/usr/bin:/bin");
    fs::create_directories(dir / "a b");
    const fs::path target = dir / "a b" / "\xC3\xBC.wav";

    // The root has no folder above it to show, so it is refused as bad input, before any bus is
    // running.
    auto root = open_desktop_path({"/", desktop_reveal});
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().kind, DesktopErrorKind::InvalidInput);
    EXPECT_EQ(root.error().display_text(), "file has no parent directory");

    // From here DBUS_SESSION_BUS_ADDRESS names the private bus, so a file manager on the
    // developer's own desktop is not reached.
    SessionBus bus(dir);
    ASSERT_TRUE(bus.running());
    {
        // No file manager on the bus: gdbus fails and the folder opens.
        ASSERT_TRUE(open_desktop_path({target, 7}));
        // The log must hold the parent "a b" and not the file itself, also for an action passed as
        // the plain number 7.
        ASSERT_TRUE(wait_until([&] { return read_text_file(log).ends_with("\n"); }));
        EXPECT_EQ(read_text_file(log), (dir / "a b").string() + "\n");
    }
    ASSERT_TRUE(bus.start_services({"--file-manager"}));
    // Clears the fallback's trace, so that the file's existence further down can only mean a new
    // start of the opener.
    fs::remove(log);
    ASSERT_TRUE(open_desktop_path({target, desktop_reveal}));
    ASSERT_TRUE(wait_until([&] { return bus.log().ends_with("\n"); }));
    // `dir` goes in unescaped, which holds as long as the path of the temporary directory has only
    // unreserved bytes and slashes.
    const std::string expected_uri = "file://" + dir.string() + "/a%20b/%C3%BC.wav";
    EXPECT_EQ(bus.log(), "{\"method\": \"ShowItems\", \"uris\": [\"" + expected_uri + "\"], \"startup_id\": \"\"}\n");
    // That something does not happen cannot be polled for, so a wrongly started opener gets a
    // fixed time to leave its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(log)) << "the folder was opened although the file manager answered";
    fs::remove_all(dir);
}

TEST(PortalFileChooser, FileUrisAreDecodedAndOthersRefused) {
    struct Row {
        const char* uri;
        std::optional<std::string> path;
    };
    // Accepted are an empty host and "localhost", with hex digits in either case; "%2e%2E" decodes
    // to ".." and is not resolved further. Refused are other hosts and schemes, cut or non-hex
    // escapes, an encoded zero byte, which would end a C string early, and a query.
    const Row rows[] = {
        {"file:///tmp/a%20b/%C3%BC.wav", "/tmp/a b/\xC3\xBC.wav"},
        {"file://localhost/x/y", "/x/y"},
        {"file:///x/%2e%2E", "/x/.."},
        {"file://host/x", std::nullopt},
        {"https://example.org/x.wav", std::nullopt},
        {"file:///x/%4", std::nullopt},
        {"file:///x/%zz", std::nullopt},
        {"file:///x/%00y", std::nullopt},
        {"file:///x?y", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uri);
        const auto path = path_of_file_uri(row.uri);
        EXPECT_EQ(path.has_value(), row.path.has_value());
        // Compares the text only when both sides have a path; a mismatch in presence is already
        // reported above, and an empty optional must not be dereferenced.
        if (path && row.path) {
            EXPECT_EQ(path->string(), *row.path);
        }
    }
}

TEST(PortalFileChooser, RequestsOnTheBusAndTheirAnswers) {
    const fs::path dir = make_desktop_scratch("portal");
    // The name "ignored" is set on purpose: the log must show a null current_name for an open
    // request. The parent window travels as lowercase hex without a prefix, so 0x1f00a is expected
    // as "x11:1f00a".
    const PortalChooserRequest open{.save = false, .title = "Open a recording",
                                    .filter = PortalFilter{"Audio", {"*.wav", "*.flac"}}, .current_name = "ignored",
                                    .x11_parent = 0x1f00a};
    const PortalChooserRequest save{.save = true, .title = "Save the project",
                                    .filter = PortalFilter{"Project", {"*.lorvane"}}, .current_name = "song.lorvane",
                                    .x11_parent = 0x2a};
    {
        SessionBus bus(dir);
        ASSERT_TRUE(bus.running());
        auto none = run_portal_file_chooser(open);
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().find("the file chooser portal failed: org.freedesktop.DBus.Error.ServiceUnknown"),
                  std::string::npos) << none.error();
    }
    struct Row {
        const char* mode;
        const PortalChooserRequest* request;
        std::string expected;  // the path, "cancel" or the start of the failure
        std::string logged;
    };
    const Row rows[] = {
        {"ok", &open, "/tmp/a b/\xC3\xBC.wav",
         R"("method": "OpenFile", "parent": "x11:1f00a", "title": "Open a recording")"
         R"(, "handle_token": "lorvane)"},
        {"ok", &save, "/tmp/a b/\xC3\xBC.wav", R"("method": "SaveFile", "parent": "x11:2a", "title": "Save the project")"},
        {"cancel", &open, "cancel", R"("method": "OpenFile")"},
        {"other", &open, "the chosen file is not a local file: https://example.org/x.wav", R"("method": "OpenFile")"},
        {"error", &save, "the file chooser portal failed: org.freedesktop.DBus.Error.Failed: the portal broke",
         R"("method": "SaveFile")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.request->title);
        // Each bus in this loop logs to the same path, so the old file goes first; a call found
        // later then belongs to this row.
        fs::remove(dir / "bus-calls.log");
        SessionBus bus(dir);
        ASSERT_TRUE(bus.running());
        ASSERT_TRUE(bus.start_services({"--portal", row.mode}));
        auto answer = run_portal_file_chooser(*row.request);
        // `expected` also selects the check: "cancel" is a success holding an empty optional, a
        // leading slash means a chosen path, and other text is compared with the whole error.
        if (row.expected == "cancel") {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_FALSE(*answer);
        } else if (row.expected.starts_with("/")) {
            ASSERT_TRUE(answer && *answer) << (answer ? "cancelled" : answer.error());
            EXPECT_EQ((*answer)->string(), row.expected);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), row.expected);
        }
        const std::string log = bus.log();
        EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        EXPECT_NE(log.find(R"("modal": true)"), std::string::npos) << log;
        // Every pattern becomes a pair of its own under the filter's name, in the order of the
        // request: two for "Audio", one for "Project".
        const std::string filter = row.request->save ? R"("filters": [["Project", [[0, "*.lorvane"]]]])"
                                                     : R"("filters": [["Audio", [[0, "*.wav"], [0, "*.flac"]]]])";
        EXPECT_NE(log.find(filter), std::string::npos) << log;
        EXPECT_NE(log.find(row.request->save ? R"("current_name": "song.lorvane")" : R"("current_name": null)"),
                  std::string::npos) << log;
    }
    fs::remove_all(dir);
}

namespace {

// Runs the pyatspi reader with `args` (the application's name first) and
// gives its lines; its warnings go to `log`. `after_first_line` runs once the
// reader's first line is in.
std::string run_accessibility_reader(const std::string& args, const fs::path& log,
                                     const std::function<void()>& after_first_line = {}) {
    // `args` reaches the shell unquoted and is split at spaces, so "Lorvane --click Play" arrives
    // as three arguments. The log is opened for appending, so the messages of several runs collect
    // in it.
    const std::string command = "/usr/bin/python3 " LORVANE_SOURCE_DIR "/cores/platform-core/tests/accessibility_check.py " +
                                args + " 2>>'" + log.string() + "'";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        bool first = true;
        // A line longer than 511 characters arrives in pieces, which the appending joins again. If
        // popen fails, the result stays empty and the caller's comparison reports it.
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            out += buffer;
            // Runs on the calling thread between two reads, while the reader process goes on; what
            // it prints meanwhile waits in the pipe.
            if (first && after_first_line) after_first_line();
            first = false;
        }
        // Waits for the reader to exit. Its exit status is not looked at, so a failed reader shows
        // only through its output.
        pclose(pipe);
    }
    return out;
}

}  // namespace

// Without a session bus address and with a display, libdbus tries to
// launch a bus, which fails here: the request is refused, and the leak
// check at the program's end (the test's environment names the third-party
// suppressions) finds nothing, though libdbus drops a buffer of its own.
TEST(PortalFileChooser, NoSessionBusIsARefusalThatLeavesNoLeak) {
    const fs::path dir = make_desktop_scratch("no-bus");
    const ScopedVariable address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const ScopedVariable display("DISPLAY", ":7391");
    // An empty runtime directory hides the user's real bus socket, which libdbus could otherwise
    // find there.
    const ScopedVariable runtime("XDG_RUNTIME_DIR", dir.string());
    const PortalChooserRequest open{.save = false, .title = "Open a recording", .filter = std::nullopt,
                                    .current_name = "", .x11_parent = std::nullopt};
    // The second attempt checks that a failed first one leaves nothing behind that changes the
    // answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        auto chosen = run_portal_file_chooser(open);
        ASSERT_FALSE(chosen);
        EXPECT_FALSE(chosen.error().empty());
    }
    fs::remove_all(dir);
}

TEST(AccessibilityBridge, AScreenReaderFindsTheApplicationAndItsWidgetsOnlyWithTheAccessibilityBus) {
    const fs::path dir = make_desktop_scratch("a11y");
    {
        SCOPED_TRACE("no accessibility bus: nothing published, the bridge ends quietly");
        // Declared before the bridge, so the bridge is destroyed while its bus still runs; the
        // second block keeps the same order.
        SessionBus bus(dir);
        ASSERT_TRUE(bus.running());
        AccessibilityBridge bridge("Lorvane");
        bridge.publish({{.id = 1, .role = AccessibleRole::PushButton, .name = "Play"}});
        // A bridge that wrongly registers needs time to do so, hence a fixed wait before the
        // check.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(bridge.registered());
    }
    {
        SCOPED_TRACE("a private session bus with the accessibility bus launcher");
        SessionBus bus(dir);
        ASSERT_TRUE(bus.running());
        ASSERT_TRUE(bus.start_accessibility_bus());
        // The mutex and the list stand before the bridge because its click callback holds
        // references to them until the bridge is gone. The lock allows the callback to run on a
        // thread other than the test's.
        std::mutex clicks_mutex;
        std::vector<std::uint64_t> clicks;
        AccessibilityBridge bridge("Lorvane", {.on_registered = nullptr, .on_click = [&](std::uint64_t id) {
                                                  const std::lock_guard lock(clicks_mutex);
                                                  clicks.push_back(id);
                                              }});
        // No two widgets share a position or size, so mixed-up nodes would show in the reader's
        // lines. Fields left out keep their defaults; Play, for one, is expected as enabled.
        const std::vector<AccessibleNode> first = {
            {.id = 11, .role = AccessibleRole::PushButton, .name = "Play", .x = 412, .y = 38, .width = 96, .height = 32},
            {.id = 12, .role = AccessibleRole::PushButton, .name = "Export", .enabled = false, .x = 520, .y = 38, .width = 80, .height = 32},
            {.id = 13, .role = AccessibleRole::CheckBox, .name = "Follow", .checked = true, .x = 10, .y = 600, .width = 120, .height = 24},
            {.id = 14, .role = AccessibleRole::Label, .name = "Ready", .x = 0, .y = 700, .width = 60, .height = 20},
            {.id = 15, .role = AccessibleRole::ListItem, .name = "take.wav", .selected = true, .x = 5, .y = 6, .width = 7, .height = 8},
        };
        bridge.publish(first);
        // The snapshot was published without waiting for registration, so the reader can see it
        // only if the bridge keeps it until then.
        ASSERT_TRUE(wait_until([&] { return bridge.registered(); }));
        const fs::path reader_log = dir / "reader.log";
        // The first line ends with the number of widgets. The label offers no action, whereas the
        // disabled Export still lists "click", and refusing it is left to the click itself.
        EXPECT_EQ(run_accessibility_reader("Lorvane", reader_log),
                  "application|Lorvane|5\n"
                  "push button|Play|enabled|412,38,96,32|click\n"
                  "push button|Export|disabled|520,38,80,32|click\n"
                  "check box|Follow|enabled|10,600,120,24|click\n"
                  "label|Ready|enabled|0,700,60,20|\n"
                  "list item|take.wav|enabled|5,6,7,8|click\n");

        // "click" is handed to the window with the widget's id; a disabled
        // widget refuses it.
        EXPECT_EQ(run_accessibility_reader("Lorvane --click Play", reader_log), "clicked\n");
        EXPECT_EQ(run_accessibility_reader("Lorvane --click Export", reader_log), "refused\n");
        {
            const std::lock_guard lock(clicks_mutex);
            // Only Play's id may be here; a 12 would mean that the refused click on Export was
            // passed on all the same.
            EXPECT_EQ(clicks, std::vector<std::uint64_t>{11});
        }

        // A later frame's snapshot: the focus moves to Play, Export becomes
        // enabled and Follow unchecked; each is announced once.
        std::vector<AccessibleNode> second = first;
        second[0].focused = true;
        second[1].enabled = true;
        second[2].checked = false;
        // The changes are published only after the reader's first line, because an event sent
        // before anyone listens is not repeated.
        const std::string events = run_accessibility_reader("Lorvane --events 1.5", reader_log, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            bridge.publish(second);
            // The same snapshot again must announce nothing, as changes count against the latest
            // snapshot and not against the first.
            bridge.publish(second);
        });
        for (const char* line : {"object:state-changed:focused|Play|1\n", "focus:|Play|0\n",
                                 "object:state-changed:enabled|Export|1\n", "object:state-changed:sensitive|Export|1\n",
                                 "object:state-changed:checked|Follow|0\n"}) {
            SCOPED_TRACE(line);
            std::size_t seen = 0;
            // Counts every occurrence by searching on from one past the last hit. The newline in
            // each pattern ties the match to the end of a line.
            for (std::size_t at = events.find(line); at != std::string::npos; at = events.find(line, at + 1)) ++seen;
            // Zero would be a missed change, and two would mean that the repeated snapshot was
            // announced again. Enabling Export gives two different events, "enabled" and
            // "sensitive", each counted by itself.
            EXPECT_EQ(seen, 1u) << events;
        }

        // A snapshot without the old widgets replaces the tree.
        bridge.publish({{.id = 99, .role = AccessibleRole::Entry, .name = "Chord", .x = 1, .y = 2, .width = 3, .height = 4}});
        // The count falls from 5 to 1, so none of the old widgets may linger; the entry, like the
        // label, offers no action.
        EXPECT_EQ(run_accessibility_reader("Lorvane", reader_log), "application|Lorvane|1\nentry|Chord|enabled|1,2,3,4|\n");
        // The reader's own messages are added only after a failed check, where they may tell why
        // its output differed.
        if (HasFailure()) ADD_FAILURE() << "reader's messages:\n" << read_text_file(reader_log);
    }
    fs::remove_all(dir);
}
