// The update dialog in a headless harness: the real preferences file, a
// fake clock and fake network and install back ends; its texts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "update_kit/update_dialog.hpp"
#include "update_test_support.hpp"

namespace {

using namespace update_kit;
using update_kit_test::read_bytes;
using update_kit_test::UpdateScratch;
using update_kit_test::write_bytes;

// The release record that the fake feed offers. Its version is above the 0.1.0 that the rig runs
// as, and its size of 2,500,000 bytes is what the dialog draws as "2.5 MB". The hash only has the
// right length, since the fake download checks nothing.
Download dialog_download() {
    Download d;
    d.version = "0.2.0";
    d.file_name = "lorvane-0.2.0-linux-x64.AppImage";
    d.size = 2'500'000;
    d.sha256 = std::string(64, 'b');
    d.url = "https://downloads.example.test/downloads/lorvane/" + d.file_name;
    d.platform = "linux-x64";
    d.arch = "x86_64";
    d.kind = "appimage";
    return d;
}

// The dialog over a harness, its preferences in a scratch file.
class UpdateDialogRig {
public:
    // Wires the fakes. The preference calls go to the real file functions on the scratch path, so
    // tests can compare the file's bytes, while network and install are simulated. The lambdas
    // capture this, so the rig must stay at one address while its back end is in use.
    UpdateDialogRig() {
        // click() and the menu tests find widgets by label in the access tree, so the tree has to
        // be asked for before the first frame.
        harness.ctx().set_access_tree_wanted(true);
        backend.load_prefs = [this](std::string_view, std::string_view v) { return load_update_prefs_at(prefs, v); };
        // A refused switch returns before the file is touched, so the stored setting keeps its old
        // value.
        backend.set_automatic = [this](std::string_view, bool on) -> UpdateResult<Prefs> {
            if (fail_switch) return std::unexpected(std::string("settings are read-only"));
            return set_update_automatic_at(prefs, on);
        };
        // Reads the fake clock at the time of the call, so a test can move time between two
        // frames. With no file yet, last_check counts as 0 and the first automatic check is due.
        backend.decide_check = [this](std::string_view, CheckTrigger t) {
            return decide_update_check_at(prefs, t, now.load());
        };
        backend.set_pending = [this](std::string_view, std::string_view v) { return set_pending_update_at(prefs, v); };
        backend.clear_pending = [this](std::string_view, std::string_view v) {
            return clear_pending_update_at(prefs, v);
        };
        backend.now = [this] { return now.load(); };
        // Each call is counted. An empty optional is the answer for "nothing newer", which is a
        // success and not a failure of the feed.
        backend.check = [this](std::string_view, std::string_view, UpdatePlatform) -> FeedOutcome {
            ++checks;
            if (offer) return std::optional<Download>(dialog_download());
            return std::optional<Download>();
        };
        // Reports the whole size in one step and returns a path without creating a file. Nothing
        // in the rig opens that path, because install and reveal are fakes too.
        backend.download = [](std::string_view, const Download& d, const DownloadProgress& progress)
            -> UpdateResult<std::filesystem::path> {
            progress(d.size, d.size);
            return std::filesystem::path("/cache/lorvane-0.2.0-linux-x64.AppImage");
        };
        backend.remove_cached = [this](std::string_view, std::string_view v, UpdatePlatform) { removed.push_back(std::string(v)); };
        backend.reveal = [](const std::filesystem::path&) -> UpdateResult<void> { return {}; };
        backend.detect_appimage = [] { return std::optional<AppImageInstall>(); };
        // Reads the preferences file while the installation is in progress, to show that the
        // pending version is on disk before the installer starts. install_error is a plain
        // optional, so tests change it only after settle() has seen the previous worker end.
        backend.install = [this](const std::optional<AppImageInstall>&, const std::filesystem::path&,
                                 const Download&) -> UpdateResult<void> {
            pending_during_install = read_bytes(prefs);
            if (install_error) return std::unexpected(*install_error);
            return {};
        };
    }

    void frame() {
        harness.step_ctx([&](const tessix_ui::Context& ctx) { update_dialog(ctx, "lorvane", "0.1.0", backend); });
    }
    // May be null: a secondary viewport creates no service. state() uses the result without a
    // check, so it may be called only after a frame in the main viewport.
    std::shared_ptr<UpdateService> service() const { return find_update_service(harness.ctx()); }
    // Copies the state under the service's mutex, since worker threads write to it. Keep the copy
    // in a named variable before taking a std::get_if pointer, as the pointer refers into that
    // copy.
    UpdateDialogState state() const {
        auto s = service();
        std::lock_guard lock(s->mutex);
        return s->state;
    }
    // Frames until no worker is running (bounded).
    void settle() {
        // The pauses add up to at most 400 times 5 ms, or 2 seconds, plus the time of the frames,
        // so a stuck worker fails the test instead of hanging it.
        for (int i = 0; i < 400; ++i) {
            // The frame comes before the look at the phase, so that a check falling due in this
            // very frame is already counted as running.
            frame();
            const UpdatePhase p = state().phase;
            if (!std::holds_alternative<phase::Checking>(p) && !std::holds_alternative<phase::Downloading>(p) &&
                !std::holds_alternative<phase::Installing>(p)) {
                // Draws once more, because the worker may have finished after this frame's dialog
                // was drawn.
                frame();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "the worker did not finish";
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& g : harness.shapes_of<tessix_ui::GalleyShape>()) out.push_back(g.galley->text);
        return out;
    }
    // Whether the text is drawn within a few frames (a frame that measures
    // a grown dialog may paint nothing).
    bool shows(std::string_view text) {
        // Looks at what is already drawn before it runs a frame, and compares whole strings: "1.0
        // / 2.5 MB" must be one galley with exactly that text.
        for (int i = 0; i < 5; ++i) {
            for (const std::string& t : texts()) {
                if (t == text) return true;
            }
            frame();
        }
        return false;
    }
    // Clicks the widget labelled `label`, then runs the frame that sees it.
    // A dialog that changed size is centred again one frame later, so two
    // frames run first.
    void click(std::string_view label) {
        frame();
        frame();
        const auto& tree = harness.output().access_tree;
        // A fatal assertion leaves only this function. The calling test goes on and fails at its
        // next check.
        ASSERT_TRUE(tree);
        for (const tessix_ui::AccessNode& n : tree->nodes) {
            if (n.info.label == label) {
                harness.click(n.bounds.center());
                frame();
                // Parks the pointer near the corner, so that it does not rest on whatever widget
                // the next phase draws at the same place.
                harness.pointer_move({1.0f, 1.0f});
                return;
            }
        }
        FAIL() << "no widget labelled " << label;
    }

    // Must stay ahead of prefs, whose initializer uses it. Being first, it is also destroyed last,
    // after the harness and the back end.
    UpdateScratch scratch;
    std::filesystem::path prefs = scratch / "updates.json";
    tessix_ui_harness::Harness harness;
    UpdateBackend backend;
    // Atomic, as are the check counts, because back end calls run on worker threads while the test
    // thread reads and sets these values.
    std::atomic<std::uint64_t> now{1'000'000};
    std::atomic<int> checks{0};
    bool offer = true;
    bool fail_switch = false;
    std::optional<std::string> install_error;
    std::string pending_during_install;
    std::vector<std::string> removed;
};

// The pending 0.2.0 is above the running 0.1.0, so that installation never took effect. Closing
// the dialog acknowledges it: the phase returns to Idle and pending becomes null on disk. The
// automatic switch is off so that no check starts and changes the phase.
TEST(UpdateDialog, AnUnfinishedInstallationOpensTheDialogAndClosingClearsIt) {
    UpdateDialogRig rig;
    write_bytes(rig.prefs, R"({"automatic":false,"last_check":5,"pending":"0.2.0"})");
    rig.frame();
    rig.frame();
    UpdateDialogState s = rig.state();
    EXPECT_TRUE(s.open);
    EXPECT_TRUE(std::holds_alternative<phase::Incomplete>(s.phase));
    EXPECT_TRUE(rig.shows("Update did not complete"));
    EXPECT_TRUE(rig.shows("Check for updates"));
    rig.harness.key(tessix_ui::Key::Escape);
    rig.frame();
    rig.frame();
    s = rig.state();
    EXPECT_FALSE(s.open);
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(s.phase));
    EXPECT_EQ(read_bytes(rig.prefs), R"({"automatic":false,"last_check":5,"pending":null})");
    // The cached installer is kept, since the release was not reached.
    EXPECT_TRUE(rig.removed.empty());
}

// Here the pending version equals the running one, so the installation worked. Its cached
// installer has no further use and is removed in the first frame, without showing the dialog.
TEST(UpdateDialog, AReachedReleaseRemovesItsInstallerAndStaysClosed) {
    UpdateDialogRig rig;
    write_bytes(rig.prefs, R"({"automatic":false,"last_check":5,"pending":"0.1.0"})");
    rig.frame();
    EXPECT_FALSE(rig.state().open);
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(rig.state().phase));
    EXPECT_EQ(rig.removed, (std::vector<std::string>{"0.1.0"}));
}

TEST(UpdateDialog, OnlyAnAutomaticCheckThatFindsAReleaseOpensTheDialog) {
    {
        SCOPED_TRACE("automatic, a release");
        UpdateDialogRig rig;
        rig.frame();  // last_check 0: due at once
        rig.settle();
        EXPECT_TRUE(rig.state().open);
        EXPECT_TRUE(std::holds_alternative<phase::Available>(rig.state().phase));
        EXPECT_TRUE(rig.shows("Download update"));
        // Starting the check stores the clock's 1,000,000 as last_check and creates the file with
        // its defaults.
        EXPECT_EQ(read_bytes(rig.prefs), R"({"automatic":true,"last_check":1000000,"pending":null})");
    }
    {
        SCOPED_TRACE("automatic, nothing new");
        UpdateDialogRig rig;
        rig.offer = false;
        rig.frame();
        rig.settle();
        EXPECT_FALSE(rig.state().open);
        EXPECT_TRUE(std::holds_alternative<phase::UpToDate>(rig.state().phase));
    }
    {
        SCOPED_TRACE("manual, a release");
        UpdateDialogRig rig;
        // The last check lies one second before the clock's 1,000,000, so no automatic check is
        // due and the manual one below is the only one.
        write_bytes(rig.prefs, R"({"automatic":true,"last_check":999999})");
        rig.frame();
        start_update_check(rig.service(), rig.harness.ctx(), false);
        rig.settle();
        EXPECT_FALSE(rig.state().open);
        EXPECT_TRUE(std::holds_alternative<phase::Available>(rig.state().phase));
    }
}

TEST(UpdateDialog, TheDailyTimerStartsAtTheDueSecond) {
    UpdateDialogRig rig;
    write_bytes(rig.prefs, R"({"automatic":true,"last_check":1000})");
    rig.now = 1000 + kCheckIntervalSeconds - 1;
    rig.frame();
    EXPECT_TRUE(std::holds_alternative<phase::Idle>(rig.state().phase));
    ASSERT_TRUE(rig.harness.repaint_delay());
    EXPECT_DOUBLE_EQ(*rig.harness.repaint_delay(), 1.0);
    EXPECT_EQ(rig.checks, 0);
    rig.now = 1000 + kCheckIntervalSeconds;
    rig.frame();
    // The check runs on its own thread and may already have finished by
    // the time the phase is read: what must hold is that it has left Idle.
    EXPECT_FALSE(std::holds_alternative<phase::Idle>(rig.state().phase));
    rig.settle();
    // The frames run by settle() must not start a second check: deciding on the first one has
    // already moved last_check to the present.
    EXPECT_EQ(rig.checks, 1);
}

// Follows the path from Available through Ready to a failed installation and then a second try.
// The failure must lead back to Ready with its text as the note, so that the user can install
// again without another download.
TEST(UpdateDialog, DownloadThenAFailedInstallKeepsTheDownload) {
    UpdateDialogRig rig;
    rig.frame();
    rig.settle();
    ASSERT_TRUE(rig.state().open);
    rig.click("Download update");
    rig.settle();
    {
        const UpdateDialogState s = rig.state();
        const auto* ready = std::get_if<phase::Ready>(&s.phase);
        ASSERT_TRUE(ready);
        EXPECT_FALSE(ready->note);
    }
    rig.install_error = "No space left on device";
    rig.click("Install update");
    rig.settle();
    UpdateDialogState s = rig.state();
    const auto* ready = std::get_if<phase::Ready>(&s.phase);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->note, "No space left on device");
    // The pending version is written before the installer runs and cleared when it reports
    // failure. If the process died in between, the entry would remain and the next start would
    // show the Incomplete phase.
    EXPECT_EQ(rig.pending_during_install, R"({"automatic":true,"last_check":1000000,"pending":"0.2.0"})");
    EXPECT_EQ(read_bytes(rig.prefs), R"({"automatic":true,"last_check":1000000,"pending":null})");
    EXPECT_TRUE(rig.shows("No space left on device"));
    EXPECT_TRUE(rig.shows("Install update"));
    EXPECT_TRUE(rig.shows("Show downloaded installer"));

    // The second installation starts from the same Ready phase, with no download in between.
    rig.install_error.reset();
    rig.click("Install update");
    rig.settle();
    EXPECT_TRUE(std::holds_alternative<phase::Installed>(rig.state().phase));
    EXPECT_TRUE(rig.shows("Update ready. Save your work, quit the app normally, then reopen it."))
        << ::testing::PrintToString(rig.texts()) << " open " << rig.state().open;
}

// The download thread publishes progress while the UI thread draws; closing
// the dialog does not stop it, and the dialog opened again from its Help
// row shows the progress reached, then the finished download.
TEST(UpdateDialog, ADownloadGoesOnWhileClosedAndShowsWhenReopened) {
    UpdateDialogRig rig;
    // Lets the test stop the download at a known point. The download thread sets halfway and the
    // test sets released; both flags are read and written under the mutex.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool halfway = false;
        bool released = false;
        // Sets whichever flag is passed, then notifies after the lock is dropped, so a woken
        // waiter does not at once block on the mutex again.
        void set(bool Gate::*flag) {
            {
                std::lock_guard lock(mutex);
                this->*flag = true;
            }
            changed.notify_all();
        }
    };
    // Shared with the detached download thread, which may outlive a failing test.
    auto gate = std::make_shared<Gate>();
    // Opens the gate on every way out of the test, a failed ASSERT included, as otherwise the
    // download thread would wait forever. It is declared after the rig and so runs before the rig
    // is destroyed.
    struct Release {
        std::shared_ptr<Gate> gate;
        ~Release() { gate->set(&Gate::released); }
    } release_at_end{gate};
    // Holds the gate by value and nothing of the rig, so the thread's own share keeps the gate
    // alive.
    rig.backend.download = [gate](std::string_view, const Download& d, const DownloadProgress& progress)
        -> UpdateResult<std::filesystem::path> {
        // Reports 250,000, 500,000, 750,000 and then 1,000,000 of 2,500,000 bytes; the last is
        // what appears as "1.0 / 2.5 MB".
        for (std::uint64_t tenth = 1; tenth <= 4; ++tenth) progress(d.size * tenth / 10, d.size);
        gate->set(&Gate::halfway);
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->released; });
        // The gate's mutex is released before progress calls into the service, so the two locks
        // are not held together.
        lock.unlock();
        progress(d.size, d.size);
        return std::filesystem::path("/cache/lorvane-0.2.0-linux-x64.AppImage");
    };
    std::optional<tessix_ui::Rect> row;
    // Draws the dialog and the menu row in one frame. The click is queued before the step so that
    // this frame sees it; row is empty until its bounds have been found.
    const auto frame_with_menu = [&](bool click_row) {
        if (click_row && row) rig.harness.click(row->center());
        rig.harness.step_ctx([&](const tessix_ui::Context& ctx) {
            update_dialog(ctx, "lorvane", "0.1.0", rig.backend);
            tessix_ui::Ui root = ctx.background_ui();
            tessix_ui::Ui area = root.child_ui(tessix_ui::Rect{{20, 20}, {300, 60}}, tessix_ui::Layout::vertical());
            (void)update_menu_entry(area);
        });
    };
    rig.frame();
    rig.settle();
    ASSERT_TRUE(std::holds_alternative<phase::Available>(rig.state().phase));
    rig.click("Download update");
    {
        std::unique_lock lock(gate->mutex);
        // Waits until the fourth report has been made, with a limit of 20 seconds so that a
        // download that never starts fails the test.
        ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->halfway; }));
    }
    EXPECT_TRUE(rig.shows("1.0 / 2.5 MB"));
    rig.harness.key(tessix_ui::Key::Escape);
    rig.frame();
    rig.frame();
    const UpdateDialogState closed = rig.state();
    ASSERT_FALSE(closed.open);
    const auto* downloading = std::get_if<phase::Downloading>(&closed.phase);
    ASSERT_TRUE(downloading);
    EXPECT_EQ(downloading->received, 1'000'000u);

    frame_with_menu(false);
    frame_with_menu(false);
    // The menu row carries the same label as the dialog's title. The dialog is closed here, so the
    // match is the row.
    for (const tessix_ui::AccessNode& n : rig.harness.output().access_tree->nodes) {
        if (n.info.label == "Software Update") row = n.bounds;
    }
    ASSERT_TRUE(row);
    frame_with_menu(true);
    EXPECT_TRUE(rig.state().open);
    EXPECT_TRUE(rig.shows("1.0 / 2.5 MB"));
    gate->set(&Gate::released);
    rig.settle();
    EXPECT_TRUE(std::holds_alternative<phase::Ready>(rig.state().phase));
    EXPECT_TRUE(rig.shows("Install update"));
}

TEST(UpdateDialog, AFailingSwitchShowsFailed) {
    UpdateDialogRig rig;
    write_bytes(rig.prefs, R"({"automatic":false,"last_check":5})");
    rig.frame();
    // Opens the dialog without the menu. The automatic switch is off, so no check is running in
    // this test.
    rig.service()->state.open = true;
    rig.frame();
    rig.frame();
    rig.fail_switch = true;
    rig.click("Automatically check for updates");
    rig.frame();
    const UpdateDialogState s = rig.state();
    const auto* failed = std::get_if<phase::Failed>(&s.phase);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error, "settings are read-only");
    // The switch must fall back to the stored value, because the change was never saved.
    EXPECT_FALSE(rig.state().prefs.automatic);
    EXPECT_TRUE(rig.shows("settings are read-only"));
}

// The viewport is changed before the first frame, so the test covers creation itself: no service,
// no preferences file, no check and no menu row.
TEST(UpdateDialog, ASecondaryViewportCreatesNothing) {
    UpdateDialogRig rig;
    rig.harness.ctx().write([](tessix_ui::ContextState& s) { s.viewport_id = tessix_ui::Id::from_str("other"); });
    rig.frame();
    EXPECT_FALSE(rig.service());
    EXPECT_FALSE(std::filesystem::exists(rig.prefs));
    EXPECT_EQ(rig.checks, 0);
    // Starts as true, so that the false below proves the call ran and returned it.
    bool chosen = true;
    rig.harness.step([&](tessix_ui::Ui& ui) { chosen = update_menu_entry(ui); });
    EXPECT_FALSE(chosen);
    EXPECT_TRUE(rig.texts().empty());
}

// Space or Enter that chose the row from the keyboard is used up by it: the
// application's Space shortcut drawn later in the frame must not also act.
TEST(UpdateDialog, TheKeyThatChoosesTheMenuRowReachesNothingAfterIt) {
    for (const tessix_ui::Key key : {tessix_ui::Key::Space, tessix_ui::Key::Enter}) {
        SCOPED_TRACE(key == tessix_ui::Key::Space ? "Space" : "Enter");
        UpdateDialogRig rig;
        write_bytes(rig.prefs, R"({"automatic":false,"last_check":5})");
        std::optional<tessix_ui::Id> row;
        bool focus = false;
        bool chosen = false;
        bool key_left = false;
        const auto menu_frame = [&] {
            rig.harness.step_ctx([&](const tessix_ui::Context& ctx) {
                // A frame may take several passes, so focus is requested in the first pass only.
                if (ctx.pass_index() == 0 && focus && row) tessix_kit::request_focus(ctx, *row);
                update_dialog(ctx, "lorvane", "0.1.0", rig.backend);
                tessix_ui::Ui root = ctx.background_ui();
                tessix_ui::Ui area = root.child_ui(tessix_ui::Rect{{20, 20}, {300, 60}}, tessix_ui::Layout::vertical());
                // The call stands left of the ||, so the row is drawn in every pass even after an
                // earlier one reported the choice.
                chosen = update_menu_entry(area) || chosen;
                // Read after the menu entry, in the place of an application shortcut drawn later.
                // If the row did not consume the key, it would still be seen here.
                key_left = tessix_kit::input_key_pressed(ctx, key);
            });
        };
        menu_frame();
        menu_frame();
        const auto& tree = rig.harness.output().access_tree;
        ASSERT_TRUE(tree);
        for (const tessix_ui::AccessNode& n : tree->nodes) {
            if (n.info.label == "Software Update") row = n.id;
        }
        ASSERT_TRUE(row);
        focus = true;
        // One frame gives the row the focus and the next lets it settle. Focus alone must neither
        // choose the row nor open the dialog.
        menu_frame();
        focus = false;
        menu_frame();
        ASSERT_FALSE(chosen);
        ASSERT_FALSE(rig.state().open);
        rig.harness.key(key);
        menu_frame();
        EXPECT_TRUE(chosen);
        EXPECT_TRUE(rig.state().open);
        EXPECT_FALSE(key_left) << "the choosing key is still unconsumed";
    }
}

TEST(UpdateTexts, TitleAndFailureInEveryLanguage) {
    const char* titles[] = {"Software Update", "软件更新", "軟體更新", "ソフトウェア更新", "소프트웨어 업데이트",
                            "Softwareupdate", "Mises à jour", "Actualizaciones", "Atualizações",
                            "Обновление программы"};
    const char* failures[] = {"Update did not complete", "更新未完成", "更新未完成", "更新できませんでした",
                              "업데이트를 완료할 수 없습니다", "Update fehlgeschlagen", "Échec de la mise à jour",
                              "No se pudo actualizar", "Falha na atualização", "Не удалось обновить"};
    // Compares the first and last text of each row, which would reveal a row in the wrong place or
    // one with its texts shifted.
    for (std::uint8_t language = 0; language < 10; ++language) {
        SCOPED_TRACE(int(language));
        const UpdateTexts& t = update_texts_for(language);
        EXPECT_EQ(t.title, titles[language]);
        EXPECT_EQ(t.failed, failures[language]);
        EXPECT_TRUE(t.checking.ends_with("\u2026"));
        EXPECT_TRUE(t.preparing_install.ends_with("\u2026"));
    }
    // 10 is the first number past the table and must give English instead of reading beyond it.
    EXPECT_EQ(update_texts_for(10).title, "Software Update");
    tessix_ui_harness::Harness harness;
    EXPECT_EQ(update_texts(harness.ctx()).title, "Software Update");
}

}  // namespace
