/*
 * These tests drive the shell around the workspace: the settings file on disk, the window options
 * and icon, the product palette, banners, progress bars and callouts, and the desktop portal's
 * open dialog. The settings tests plant files in a scratch directory, let a SettingsFile load and
 * flush there, then judge the bytes on disk, the names left behind and the lines in the log stream
 * passed in. The visual tests paint into a headless harness and inspect the resulting shapes or
 * access tree. Settings are written at a flush, so a test that checks stored values reads them
 * back through a second SettingsFile.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "session_bus_fixture.hpp"
#include "shell/portal_chooser.hpp"
#include "shell/settings_file.hpp"
#include "shell/window.hpp"
#include "state/catalog.hpp"
#include "state/settings_store.hpp"
#include "tessix_kit/components/callout.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "test_support/bounded_run.hpp"
#include "views/product_theme.hpp"
#include "views/workspace_panel.hpp"

namespace fs = std::filesystem;
using namespace lorvane;
using tessix_ui::Color32;
using tessix_ui::Rect;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;

namespace {

// The process id keeps test processes that run at once apart; within one process the name alone
// tells directories apart, so two tests must not share one. Leftovers under the same name are
// wiped first. The caller removes the directory at its end.
fs::path make_shell_scratch(const char* name) {
    const fs::path dir = fs::temp_directory_path() / ("lorvane-shell-" + std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison rather than an exception.
std::string read_shell_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content and does not create parent directories. The temporary stream closes
// at the end of the statement, so the bytes can be read back by the next one.
void write_shell_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Counts line ends, so a last line without a newline does not count; "a\nb" gives 1.
int count_lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(SettingsFile, ValuesRoundTripAndOnlyChangesAreWritten) {
    const fs::path dir = make_shell_scratch("roundtrip");
    // The folder "lorvane" does not exist yet, so the first save has to create it as well as the
    // file.
    const fs::path path = dir / "lorvane" / "settings.json";
    std::ostringstream log;
    {
        // The inner scope ends this object before the file is read again, so the values below can
        // come from the disk alone.
        SettingsFile file(path, log);
        EXPECT_FALSE(file.get_string("lorvi.appearance"));
        file.set_string("lorvi.appearance", "dark");
        // A quote, a backslash, a line break and a two-byte UTF-8 letter: the first three need
        // escapes in JSON, and all must come back byte for byte.
        file.set_string("tessix-ui.memory", "a\"b\\c\n\xC3\xBC");
        file.flush();
    }
    ASSERT_TRUE(fs::exists(path));
    // The mask leaves the nine read, write and execute bits, which must be exactly 0600: the
    // settings are readable by their owner alone.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    SettingsFile again(path, log);
    EXPECT_EQ(again.get_string("lorvi.appearance"), "dark");
    EXPECT_EQ(again.get_string("tessix-ui.memory"), "a\"b\\c\n\xC3\xBC");
    // The same value again is no change: the file is not rewritten.
    write_shell_file(path, R"({"lorvi.appearance": "dark", "tessix-ui.memory": "x"})");
    // The object still remembers the long text for "tessix-ui.memory" while the disk now holds
    // "x". Any rewrite would put the old text back, so the "x" found below proves that nothing was
    // written.
    again.set_string("lorvi.appearance", "dark");
    again.flush();
    EXPECT_EQ(read_shell_file(path), R"({"lorvi.appearance": "dark", "tessix-ui.memory": "x"})");
    EXPECT_EQ(log.str(), "");
    fs::remove_all(dir);
}

TEST(SettingsFile, AnUnreadableFileIsMovedAsideAndTheProgramStartsWithDefaults) {
    struct Row {
        const char* name;
        std::string bytes;
    };
    // Each row breaks the file in a different way. The last one is well-formed JSON and fails by
    // size alone: the 9 bytes around the run of x push it past settings_file_max_bytes.
    const Row rows[] = {
        {"truncated", R"({"lorvi.appearance": "li)"},
        {"not an object", R"(["lorvi.appearance"])"},
        {"a value that is not well formed", R"({"lorvi.appearance": [1,})"},
        {"bytes after the object", R"({"lorvi.appearance": "light"} x)"},
        {"larger than 1 MiB", "{\"k\": \"" + std::string(settings_file_max_bytes, 'x') + "\"}"},
    };
    const fs::path dir = make_shell_scratch("bad");
    const fs::path path = dir / "settings.json";
    const fs::path bad = dir / "settings.json.bad";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Planted again for each row, because the previous pass left its own bad bytes under this
        // name.
        write_shell_file(bad, "an older bad file");
        write_shell_file(path, row.bytes);
        std::ostringstream log;
        SettingsFile file(path, log);
        // Even in rows where an appearance can be made out in the text, such as the one with bytes
        // after the object, nothing is taken from a file that fails as a whole.
        EXPECT_FALSE(file.get_string("lorvi.appearance"));
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(read_shell_file(bad), row.bytes);
        // The earlier copy is kept beside the newest.
        EXPECT_EQ(read_shell_file(dir / "settings.json.bad.1"), "an older bad file");
        // One line has to tell the whole story, naming both where the file was and where it went.
        EXPECT_EQ(count_lines(log.str()), 1) << log.str();
        EXPECT_NE(log.str().find(path.string()), std::string::npos);
        EXPECT_NE(log.str().find(bad.string()), std::string::npos);
        // The next save writes a fresh file.
        file.set_string("lorvi.appearance", "dark");
        file.flush();
        EXPECT_EQ(SettingsFile(path, log).get_string("lorvi.appearance"), "dark");
    }
    fs::remove_all(dir);
}

// One value that does not read costs that value alone: a value of the wrong
// kind is skipped and named in the log, a recent path with a raw byte that
// is not UTF-8 costs its entry, and the file stays where it is.
TEST(SettingsFile, AValueThatDoesNotReadIsSkippedAndTheOthersKept) {
    // The list is text inside a JSON string, so its quotes are escaped twice: the source's three
    // backslashes and quote become \" in the file and a plain quote once the JSON is read. The hex
    // escape ends at the dot, so exactly one stray byte lands in the path.
    const std::string recent = "[(\\\"/music/ok.wav\\\",Some(true)),(\\\"/music/bad-\xff.wav\\\",None),"
                               "(\\\"/music/last.mid\\\",None)]";
    struct Row {
        const char* name;
        std::string bytes;
        // Empty when the appearance itself is the value that does not read.
        std::optional<std::string> appearance;
        std::vector<RecentEntry> recent;
        // A part of the expected log line, enough to tell which key was affected and why.
        std::string logged;
    };
    // Some(true) decodes to On and None to Unset. The order of the list counts too, since the
    // vectors are compared element by element.
    const std::vector<RecentEntry> both = {{"/music/ok.wav", SeparationMode::On}, {"/music/last.mid", SeparationMode::Unset}};
    const Row rows[] = {
        {"a number where the appearance belongs",
         "{\"lorvi.appearance\": 7, \"lorvi.recent_with_mode\": \"[(\\\"/music/ok.wav\\\",Some(true)),"
         "(\\\"/music/last.mid\\\",None)]\"}",
         std::nullopt, both, "the value of \"lorvi.appearance\" was skipped (invalid type: integer `7`"},
        {"an object where the recent list belongs",
         "{\"lorvi.recent_with_mode\": {\"a\": [1, null]}, \"lorvi.appearance\": \"light\"}", "light", {},
         "the value of \"lorvi.recent_with_mode\" was skipped (invalid type: map"},
        {"a raw byte in one recent path", "{\"lorvi.appearance\": \"light\", \"lorvi.recent_with_mode\": \"" + recent + "\"}",
         "light", both, "the value of \"lorvi.recent_with_mode\" holds bytes that are not UTF-8"},
    };
    const fs::path dir = make_shell_scratch("skip");
    const fs::path path = dir / "settings.json";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write_shell_file(path, row.bytes);
        std::ostringstream log;
        SettingsFile file(path, log);
        EXPECT_EQ(file.get_string("lorvi.appearance"), row.appearance);
        const std::optional<std::string> stored = file.get_string("lorvi.recent_with_mode");
        // A missing value and one that does not decode both become an empty list here, which is
        // what the row with an object in the list's place expects.
        EXPECT_EQ(stored ? decode_recent_list(*stored).value_or(std::vector<RecentEntry>{}) : std::vector<RecentEntry>{},
                  row.recent);
        EXPECT_EQ(count_lines(log.str()), 1) << log.str();
        EXPECT_NE(log.str().find(row.logged), std::string::npos) << log.str();
        EXPECT_NE(log.str().find(path.string()), std::string::npos) << log.str();
        // Loading with a skipped value must not touch the disk; the file changes at the next save.
        EXPECT_EQ(read_shell_file(path), row.bytes);
        EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
        // The next save keeps what was read and writes a file that reads
        // without a word.
        save_settings(file, tessix_kit::ThemeMode::Light, row.recent);
        file.flush();
        std::ostringstream reread;
        const SettingsFile again(path, reread);
        // Light in all rows, also in the one whose number was skipped, because the save above
        // wrote it.
        EXPECT_EQ(again.get_string("lorvi.appearance"), "light");
        EXPECT_EQ(decode_recent_list(again.get_string("lorvi.recent_with_mode").value_or("")).value_or(
                      std::vector<RecentEntry>{}),
                  row.recent);
        EXPECT_EQ(reread.str(), "");
    }
    fs::remove_all(dir);
}

TEST(SettingsFile, AFileThatCannotBeMovedIsNeverOverwrittenAndSaveFailuresAreReportedOnce) {
    const fs::path dir = make_shell_scratch("unwritable");
    // The bad file cannot be moved aside: both copies' names are non-empty
    // directories, and the newer one cannot move over the older.
    write_shell_file(dir / "settings.json", "{truncated");
    fs::create_directories(dir / "settings.json.bad" / "keep");
    fs::create_directories(dir / "settings.json.bad.1" / "keep");
    std::ostringstream log;
    {
        SettingsFile file(dir / "settings.json", log);
        // With the bad file stuck in place the object refuses to save at all, so the user's
        // damaged but perhaps repairable text survives the set and flush below.
        EXPECT_FALSE(file.writable());
        file.set_string("lorvi.appearance", "dark");
        file.flush();
        EXPECT_EQ(read_shell_file(dir / "settings.json"), "{truncated");
        // The line comes from the failed move; the refused flush adds none.
        EXPECT_EQ(count_lines(log.str()), 1) << log.str();
    }
    // Its directory is a regular file: every save fails, one line is
    // printed until a save succeeds, then a later failure prints again.
    write_shell_file(dir / "blocker", "");
    std::ostringstream save_log;
    SettingsFile file(dir / "blocker" / "settings.json", save_log);
    for (int i = 0; i < 3; ++i) {
        // The value alternates light, dark, light, so each flush has a change to write and really
        // tries. With an unchanged value the later rounds could stay silent for lack of work.
        file.set_string("lorvi.appearance", i % 2 ? "dark" : "light");
        file.flush();
    }
    EXPECT_EQ(count_lines(save_log.str()), 1) << save_log.str();
    fs::remove(dir / "blocker");
    // No value is set before this flush: the change from the failed saves must still be pending,
    // and is written now that the directory can be made.
    file.flush();
    EXPECT_TRUE(fs::exists(dir / "blocker" / "settings.json"));
    fs::remove_all(dir / "blocker");
    write_shell_file(dir / "blocker", "");
    // A new value is needed here, as the successful save left nothing to write and a flush without
    // a change would not fail.
    file.set_string("lorvi.appearance", "system");
    file.flush();
    // The success in between armed the report again, so the count goes from 1 to 2.
    EXPECT_EQ(count_lines(save_log.str()), 2) << save_log.str();
    fs::remove_all(dir);
}

// What stands under the settings file's name need not be a file: a FIFO
// (which a plain open would wait on for ever, before the window shows), a
// directory or a device is moved aside like a bad file and the program
// starts with defaults, in bounded time; a link that leads nowhere reads as
// no settings and the first save puts a file in its place.
TEST(SettingsFile, SpecialFilesAreMovedAsideAndDanglingLinksReplaced) {
    struct Row {
        const char* name;
        // A plain function pointer suffices because the lambdas capture nothing. They return void,
        // which ASSERT_EQ requires; a failure there leaves the lambda, not the test.
        void (*make)(const fs::path&);
    };
    const Row rows[] = {
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    const fs::path dir = make_shell_scratch("special");
    const fs::path path = dir / "settings.json";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.make(path);
        // The load runs under limits of 30 seconds and 512 MiB, since a wait on the FIFO or an
        // endless read of /dev/zero would otherwise stall the whole test program. The findings
        // come back as one text, joined by bars.
        const test_support::BoundedRun run = test_support::run_bounded(
            [&] {
                std::ostringstream log;
                SettingsFile file(path, log);
                file.set_string("lorvi.appearance", "light");
                file.flush();
                return fmt::format("{}|{}|{}", file.get_string("lorvi.appearance").value_or("none"),
                                   count_lines(log.str()), log.str().find("not a regular file") != std::string::npos);
            },
            std::chrono::seconds(30), std::uint64_t{512} << 20);
        ASSERT_EQ(run.end, test_support::BoundedRun::End::Returned) << test_support::describe(run);
        // The saved value, one log line, and that line giving "not a regular file" as the reason.
        EXPECT_EQ(run.text, "light|1|true");
        // The status is taken without following links, so a link left at this name would fail even
        // if it led to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        std::ostringstream reread;
        EXPECT_EQ(SettingsFile(path, reread).get_string("lorvi.appearance"), "light");
        // Looks at the moved entry itself: for the link row this is the link, not the device
        // behind it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "settings.json.bad")));
        // Starts the next row without a settings.json.bad, so its check cannot pass on the copy of
        // an earlier row.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    {
        SCOPED_TRACE("a link that leads nowhere");
        fs::create_symlink(dir / "gone" / "settings.json", path);
        std::ostringstream log;
        {
            SettingsFile file(path, log);
            // A link to nothing counts as a first start: no value, and no log line either, as
            // checked after the scope.
            EXPECT_FALSE(file.get_string("lorvi.appearance"));
            file.set_string("lorvi.appearance", "light");
            file.flush();
        }
        EXPECT_EQ(log.str(), "");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(SettingsFile(path, log).get_string("lorvi.appearance"), "light");
    }
    fs::remove_all(dir);
}

// A settings file kept elsewhere and linked in (as dotfile managers do)
// stays linked: a save replaces the linked file beside itself, through a
// chain of links too, or says why it cannot and leaves link and file alone.
TEST(SettingsFile, ASaveThroughALinkWritesTheLinkedFile) {
    // The link and the file it leads to live in separate folders, so a save that wrote beside the
    // link instead of beside the file would be noticed.
    const fs::path dir = make_shell_scratch("linked");
    const fs::path kept = dir / "dotfiles" / "lorvane.json";
    const fs::path path = dir / "config" / "settings.json";
    struct Row {
        const char* name;
        fs::path link_to;  // what the settings name links to
        bool read_only;    // the linked file has no write permission
    };
    const Row rows[] = {
        {"a relative link", fs::path("..") / "dotfiles" / "lorvane.json", false},
        {"a link to a link", dir / "dotfiles" / "hop.json", false},
        {"a linked file that may not be written", kept, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row rebuilds the tree from nothing, which also clears the read-only file and any
        // changed link.
        fs::remove_all(dir);
        fs::create_directories(kept.parent_path());
        fs::create_directories(path.parent_path());
        write_shell_file(kept, R"({"lorvi.appearance": "light"})");
        fs::create_symlink("lorvane.json", dir / "dotfiles" / "hop.json");
        fs::create_symlink(row.link_to, path);
        // The folder stays writable, so renaming a new file over this one would still be possible.
        // The refusal expected below therefore has to follow the file's own mode.
        if (row.read_only) fs::permissions(kept, fs::perms::owner_read);
        std::ostringstream log;
        {
            SettingsFile file(path, log);
            EXPECT_EQ(file.get_string("lorvi.appearance"), "light");
            file.set_string("lorvi.appearance", "dark");
            file.flush();
        }
        EXPECT_TRUE(fs::is_symlink(path));
        // The link's text must be unchanged, not just its destination: a relative link must stay
        // relative.
        EXPECT_EQ(fs::read_symlink(path), row.link_to);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(kept)));
        if (row.read_only) {
            EXPECT_EQ(read_shell_file(kept), R"({"lorvi.appearance": "light"})");
            EXPECT_EQ(count_lines(log.str()), 1) << log.str();
            EXPECT_NE(log.str().find("(a link to " + kept.string() + "): Permission denied"), std::string::npos)
                << log.str();
        } else {
            EXPECT_EQ(log.str(), "");
            std::ostringstream reread;
            // Read by the file's real name, so the value is shown to be in the linked file and not
            // somewhere near the link.
            EXPECT_EQ(SettingsFile(kept, reread).get_string("lorvi.appearance"), "dark");
        }
        // Nothing is left beside the link or the file.
        for (const fs::path& folder : {path.parent_path(), kept.parent_path()}) {
            // A temporary file left over from a save, failed or not, would appear here under an
            // unexpected name. Both folders are searched, as the save works beside the linked
            // file.
            for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                EXPECT_TRUE(name == "settings.json" || name == "lorvane.json" || name == "hop.json") << name;
            }
        }
    }
    fs::remove_all(dir);
}

TEST(WindowOptions, SizesApplicationIdAndIcon) {
    const tessix_ui::WindowOptions options = native_window_options();
    EXPECT_EQ(options.title, "Lorvane");
    EXPECT_EQ(options.inner_size.x, 1440.0f);
    EXPECT_EQ(options.inner_size.y, 900.0f);
    ASSERT_TRUE(options.min_inner_size);
    EXPECT_EQ(options.min_inner_size->x, 990.0f);
    EXPECT_EQ(options.min_inner_size->y, 690.0f);
    // Pins the length of the id, not its text.
    EXPECT_EQ(options.app_id.size(), 29u);
    EXPECT_TRUE(options.transparent);
    ASSERT_TRUE(options.icon);
    EXPECT_EQ(options.icon->width, 256);
    EXPECT_EQ(options.icon->height, 256);
    // Damaged bytes give no icon, silently.
    std::vector<std::uint8_t> damaged(window_icon_png.begin(), window_icon_png.end());
    // Cut to a third, then every seventh byte from 16 on is flipped. The first 16 bytes, the PNG
    // signature and the head of its first chunk, stay intact, so the decoder has to notice the
    // damage further in.
    damaged.resize(damaged.size() / 3);
    for (std::size_t i = 16; i < damaged.size(); i += 7) damaged[i] ^= 0x5A;
    EXPECT_FALSE(decode_window_icon(damaged));
    EXPECT_FALSE(decode_window_icon({}));
}

TEST(ProductTheme, ThePaletteBothWaysAndOtherRolesKept) {
    struct Row {
        tessix_kit::ThemeMode mode;
        Color32 background, surface, raised, border, accent, accent_strong, on_accent, accent_tint, hover;
    };
    // Splits a 24-bit value into its bytes: 0xCEA248 becomes 0xCE, 0xA2 and 0x48. The top byte is
    // not masked, so values must stay within 24 bits.
    const auto rgb = [](std::uint32_t v) { return Color32::from_rgb(v >> 16, (v >> 8) & 0xFF, v & 0xFF); };
    const Row rows[] = {
        {tessix_kit::ThemeMode::Dark, rgb(0x0F0E11), rgb(0x161519), rgb(0x1F1E23), rgb(0x302E36), rgb(0xCEA248),
         rgb(0xEAC676), rgb(0x141009), rgb(0x2E2719), rgb(0x29272E)},
        {tessix_kit::ThemeMode::Light, rgb(0xFAF9F6), rgb(0xF2F0EB), rgb(0xFFFFFF), rgb(0xE0DCD4), rgb(0x946612),
         rgb(0x7E540A), rgb(0xFFFFFF), rgb(0xF3ECDD), rgb(0xEBE8E0)},
    };
    // Both rows share one harness, so the light row also shows that applying a theme replaces the
    // dark one already in place.
    Harness h;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode == tessix_kit::ThemeMode::Dark ? "dark" : "light");
        tessix_kit::KitTheme applied;
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            apply_product_theme(ctx, row.mode);
            applied = tessix_kit::theme_for_context(ctx);
        });
        EXPECT_EQ(applied.background, row.background);
        EXPECT_EQ(applied.surface, row.surface);
        EXPECT_EQ(applied.raised, row.raised);
        EXPECT_EQ(applied.border, row.border);
        EXPECT_EQ(applied.accent, row.accent);
        EXPECT_EQ(applied.accent_strong, row.accent_strong);
        EXPECT_EQ(applied.on_accent, row.on_accent);
        EXPECT_EQ(applied.accent_tint, row.accent_tint);
        EXPECT_EQ(applied.hover, row.hover);
        // The product changes the roles listed in the rows; text and danger must still equal the
        // kit's own palette for the same mode.
        const tessix_kit::KitTheme kit =
            row.mode == tessix_kit::ThemeMode::Dark ? tessix_kit::KitTheme::dark_palette() : tessix_kit::KitTheme::light_palette();
        EXPECT_EQ(applied.text, kit.text);
        EXPECT_EQ(applied.danger, kit.danger);
        EXPECT_EQ(applied.dark, row.mode == tessix_kit::ThemeMode::Dark);
    }
}

TEST(ProductTheme, GlyphAndToolbarGroupGeometry) {
    Harness h;
    h.step([&](tessix_ui::Ui& ui) {
        apply_product_theme(ui.ctx(), tessix_kit::ThemeMode::Dark);
        paint_page_glyph(ui.painter(), Rect::from_min_size({100, 100}, {10, 10}), tessix_kit::KitTheme::dark_palette());
    });
    const auto rects = h.shapes_of<tessix_ui::RectShape>();
    ASSERT_FALSE(rects.empty());
    // At 10 x 10 the unit is its minimum 0.5: corner radius 3, outline 1.
    EXPECT_EQ(rects.front().corner_radius.nw, 3);
    EXPECT_FLOAT_EQ(rects.front().stroke.width, 1.0f);
    EXPECT_EQ(rects.front().fill, Color32::from_rgb(0x18, 0x14, 0x10));
    EXPECT_EQ(rects.size(), 6u);  // the card, three white and two black keys

    // Row heights and the top line: none when narrower than 2r + 4.
    EXPECT_EQ(toolbar_group_row_height(1, true), 24.0f);
    EXPECT_EQ(toolbar_group_row_height(3, true), 34.0f);
    EXPECT_EQ(toolbar_group_row_height(0, false), 24.0f);
    // With the radius of 5 the limit is 2 * 5 + 4 = 14, so a width of 8 gets no top line and 60
    // gets one.
    for (const float content_width : {8.0f, 60.0f}) {
        SCOPED_TRACE(content_width);
        float row = 0.0f;
        // Margins are zero so that they add nothing to the content width under test.
        ToolbarGroupOptions narrow{.size = 2, .margin_left_top = {0, 0}, .margin_right_bottom = {0, 0}};
        h.step([&](tessix_ui::Ui& ui) {
            apply_product_theme(ui.ctx(), tessix_kit::ThemeMode::Dark);
            (void)toolbar_group_frame(ui, narrow, [&](tessix_ui::Ui& inner, float h_row) {
                row = h_row;
                inner.allocate_space(Vec2{content_width, h_row});
            });
        });
        // Size 2 gives the middle height, 28, between the 24 and 34 checked above.
        EXPECT_EQ(row, 28.0f);
        const auto lines = h.shapes_of<tessix_ui::LineSegmentShape>();
        EXPECT_EQ(lines.size(), content_width > 2.0f * 5.0f + 4.0f ? 1u : 0u);
        const auto outlines = h.shapes_of<tessix_ui::RectShape>();
        // The outline is painted at both widths; the top line alone depends on the room.
        EXPECT_TRUE(std::any_of(outlines.begin(), outlines.end(), [](const auto& r) { return r.stroke.width == 1.0f; }));
    }
}

TEST(Banners, ErrorsShowTheBannerUntilClosedAndAnalysisProgress) {
    Harness h;
    WorkspaceViewState view;
    std::vector<UiAction> actions;
    StatusLine status;
    PageModel page;
    page.status = &status;
    // One pass of the panel. Actions pile up in the vector and are not carried out, so the test
    // sees what the panel asks for while the status stays as it was set.
    const auto frame = [&] {
        h.step_ctx([&](const tessix_ui::Context& ctx) {
            ctx.set_access_tree_wanted(true);
            apply_product_theme(ctx, view.appearance);
            show_workspace_panel(ctx, page, view, actions);
        });
    };
    // The result points into the harness's current output, so what is needed from it should be
    // copied before another frame runs.
    const auto labelled = [&](std::string_view label) -> const tessix_ui::AccessNode* {
        if (!h.output().access_tree) return nullptr;
        for (const auto& n : h.output().access_tree->nodes) {
            if (n.info.label == label) return &n;
        }
        return nullptr;
    };
    // A notice and a success show no banner.
    for (StatusLine shown : {StatusLine{StatusLine::Notice{"status.cancelled"}}, StatusLine{StatusLine::Success{"status.saved", "/x"}}}) {
        // The page holds a pointer to this variable, so assigning to it is enough to change what
        // the next frame shows.
        status = shown;
        frame();
        frame();
        EXPECT_EQ(labelled(catalog_text(view.language, "action.close")), nullptr);
    }
    status = StatusLine{StatusLine::Error{"error.open", "detail"}};
    frame();
    frame();
    const auto* close = labelled(catalog_text(view.language, "action.close"));
    const auto* details = labelled(catalog_text(view.language, "action.details"));
    ASSERT_TRUE(close && details);
    // Both centres are taken as values before anything is clicked, because the frames that follow
    // produce a new tree.
    const Vec2 close_at = close->bounds.center();
    const Vec2 details_at = details->bounds.center();
    EXPECT_TRUE(actions.empty());
    h.click(details_at);
    frame();
    // Opening the details is a matter of the view's own state, so it sets a flag and sends no
    // action.
    EXPECT_TRUE(view.show_error_details);
    EXPECT_TRUE(actions.empty());
    // The position dates from before the details opened, so the close button must not move when
    // the banner grows.
    h.click(close_at);
    frame();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<UiAction::ClearStatus>(actions[0].value));

    // A job whose fraction is still 0 shows a busy bar; a stage's key.
    struct JobRow {
        float fraction;
        float shown;
        bool busy;
    };
    for (const JobRow& row : {JobRow{0.0f, 0.0f, true}, JobRow{std::nanf(""), 0.0f, true}, JobRow{0.4f, 0.4f, false},
                              JobRow{3.0f, 1.0f, false}}) {
        SCOPED_TRACE(row.fraction);
        const tessix_kit::ProgressBar bar =
            analysis_progress_bar(JobState{row.fraction, lorvane_engine::ProgressStage::Notes, true}, view.language);
        EXPECT_EQ(bar.indeterminate, row.busy);
        EXPECT_EQ(bar.fraction, row.shown);
        EXPECT_TRUE(bar.show_percent);
        EXPECT_EQ(bar.height_points, 5.0f);
        EXPECT_EQ(bar.label, catalog_text(view.language, "status.notes"));
    }
    EXPECT_EQ(progress_stage_key(lorvane_engine::ProgressStage::Isolating), "status.isolate");
    EXPECT_EQ(progress_stage_key(lorvane_engine::ProgressStage::Writing), "status.writing");
}

TEST(StatusWidgets, ProgressBarAndCalloutDefaults) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct FractionRow {
        const char* name;
        float given;
        float expected;
    };
    // Values that are not finite are caught before the clamp: +inf gives 0, where clamping alone
    // would give 1. Finite ones are held to 0 to 1, so -0.5 becomes 0 and 1.5 becomes 1.
    for (const FractionRow& row : {FractionRow{"NaN", nan, 0.0f}, FractionRow{"+inf", inf, 0.0f},
                                   FractionRow{"-inf", -inf, 0.0f}, FractionRow{"-0.5", -0.5f, 0.0f},
                                   FractionRow{"1.5", 1.5f, 1.0f}, FractionRow{"0.25", 0.25f, 0.25f}}) {
        SCOPED_TRACE(row.name);
        const tessix_kit::ProgressBar bar("analysis", row.given);
        EXPECT_EQ(bar.fraction, row.expected);
        EXPECT_FALSE(bar.label || bar.value_text || bar.indeterminate || bar.show_percent);
        EXPECT_EQ(bar.height_points, 6.0f);
        EXPECT_EQ(bar.tone, 1);
    }
    struct HeightRow {
        float given;
        float expected;
    };
    // Heights are held to 3 to 14 points, so 2 becomes 3 and 20 becomes 14, while NaN gives the
    // default of 6.
    for (const HeightRow& row : {HeightRow{2.0f, 3.0f}, HeightRow{20.0f, 14.0f}, HeightRow{nan, 6.0f}}) {
        SCOPED_TRACE(row.given);
        tessix_kit::ProgressBar bar("analysis", 0.5f);
        EXPECT_EQ(bar.height(row.given).height_points, row.expected);
    }
    const tessix_kit::Callout callout("lorvi-error", "Message");
    EXPECT_FALSE(callout.action || callout.hint || callout.dismissible);
    EXPECT_EQ(callout.dismiss_label, "Dismiss");
    EXPECT_EQ(callout.tone, 0);
    EXPECT_EQ(callout.detail, "");
    // Shown, it has no buttons at all.
    Harness h;
    // The access tree is requested in a step of its own, before the step that shows the callout
    // and whose labels are examined.
    h.step([](tessix_ui::Ui& ui) { ui.ctx().set_access_tree_wanted(true); });
    h.step([&](tessix_ui::Ui& ui) { (void)callout.show(ui); });
    ASSERT_TRUE(h.output().access_tree);
    for (const auto& n : h.output().access_tree->nodes) {
        EXPECT_NE(n.info.label, "Dismiss");
    }
}

TEST(PortalChooser, EachOpenKindAsksWithItsTitleAndOneFilter) {
    const fs::path dir = make_shell_scratch("portal");
    // One chooser serves all kinds while the session bus is replaced in each round, so it must
    // reach the bus of the moment rather than hold on to the first.
    const std::shared_ptr<FileChooser> chooser = make_portal_file_chooser();
    for (const OpenKind kind : {OpenKind::Any, OpenKind::SongAudio, OpenKind::KeyboardStem, OpenKind::Midi, OpenKind::Project}) {
        const OpenFileRequest request = open_file_request(kind, tessix_kit::UiLanguage::En);
        SCOPED_TRACE(request.title);
        platform_core_tests::SessionBus bus(dir);
        ASSERT_TRUE(bus.start_services({"--portal", "ok"}));
        const ChooserAnswer answer = chooser->pick_open(request);
        ASSERT_TRUE(std::holds_alternative<fs::path>(answer));
        // The path has a space and a two-byte UTF-8 letter, and must arrive as plain bytes with no
        // escapes left in it.
        EXPECT_EQ(std::get<fs::path>(answer).string(), "/tmp/a b/\xC3\xBC.wav");
        std::string patterns;
        // Builds the filter list as the log prints it: extensions wav and mid would give [0,
        // "*.wav"], [0, "*.mid"]. In the portal's filter format 0 marks a glob pattern.
        for (const std::string& e : request.filter.extensions) patterns += (patterns.empty() ? "" : ", ") + ("[0, \"*." + e + "\"]");
        const std::string log = bus.log();
        EXPECT_NE(log.find("\"title\": \"" + request.title + "\""), std::string::npos) << log;
        // The closing brackets are part of the search text, so a second filter after the first
        // would make it fail.
        EXPECT_NE(log.find("\"filters\": [[\"" + request.filter.name + "\", [" + patterns + "]]]"), std::string::npos) << log;
        // The log is removed after each kind, so the next search cannot succeed on an earlier
        // request.
        fs::remove(bus.log_path());
    }
    fs::remove_all(dir);
}
