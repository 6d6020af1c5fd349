// The application record driven headless through the harness: job events,
// frame passes, pending actions, the actions' gates, the real engine on bad
// input and the worker jobs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job_test_support.hpp"
#include "lorvane_engine/infra/bundle/project_bundle.hpp"
#include "lorvane_engine/infra/resources/resource_status.hpp"
#include "lorvane_engine/service/smoke/study_project.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "state/worker_jobs.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace lorvane {
namespace {

namespace le = lorvane_engine;
using tessix_ui::Context;
using tessix_ui_harness::Harness;

// A changed number of alternatives stops the build here, so an action added to or removed from the
// variant can't go unnoticed while the lists of actions below stay as they were.
static_assert(std::variant_size_v<decltype(UiAction::value)> == 34);

// The default length is a tenth of a second, 4410 frames at 44100 Hz. The samples hold a small
// constant other than zero, and since the layout is mono there is one sample per frame, so the
// vector's size is also the frame count.
le::AudioTrack quiet_track(std::size_t frames = 4410) {
    return le::build_track_buffer(pcm_core::AudioBuffer{
        .layout = pcm_core::PcmLayout::mono(), .samples = std::vector<float>(frames, 0.01f), .sample_rate = 44100,
        .planar = false});
}

// A loaded document: a recording (empty project with its original track),
// a MIDI file (notes, no tracks) or a bundle (a save path).
le::LoadedDocument recording_document() {
    // The path stays empty because a recording is no save target: after it is opened the record
    // has no saved path, and a later save has to ask the chooser for one.
    le::LoadedDocument document{.project = le::Project::create("take"), .path = std::nullopt, .tracks = {}};
    document.tracks.set(le::TrackKind::Original, quiet_track());
    return document;
}
// Built from the study project, so notes with low ids such as 1, 2 and 3 exist and tests can
// select or delete them. Without a path it stands for an opened MIDI file or, as the answer to an
// analysis job, for a finished transcription. Tests that need a bundle set the path themselves.
le::LoadedDocument notes_document(std::string title = "tune") {
    return le::LoadedDocument{.project = le::build_study_project(std::move(title)), .path = std::nullopt, .tracks = {}};
}

// The record with scripted engine, chooser and playback; the dialogs slot
// queues `next` on the first pass of the next frame.
struct AppRig {
    // Passing engine services replaces the scripted engine inside the record, but the member
    // `engine` still holds the scripted one. In such a rig its call list and job lists stay empty,
    // so calls_of and load_jobs tell nothing, and tests wait with finish_jobs instead of answering
    // a job by hand.
    explicit AppRig(std::vector<RecentEntry> recent = {}, std::shared_ptr<EngineServices> engine_services = nullptr) {
        // The list has to be in storage before the record is built at the end of this constructor,
        // because the record picks up its recent files from there. Seeding it afterwards would
        // come too late.
        if (!recent.empty()) {
            harness.storage().set_string(kRecentKey, encode_recent_list(recent));
        }
        AppServices services;
        services.engine = engine_services ? engine_services : engine;
        services.chooser = chooser;
        services.playback = playback;
        services.language_variable = "en";
        // The slot captures this rig's address and lives inside the record, so a rig must stay
        // where it was built and can't be copied or moved.
        services.slots.dialogs = [this](const Context& ctx, const PageModel& page, WorkspaceViewState& scratch,
                                        std::vector<UiAction>& actions) {
            seen_job = page.job;
            // The test's own layer runs first, so what it queues comes before the actions of
            // `next` in the same pass. It runs in each pass of a frame, which is why layers that
            // must act once check the pass index themselves.
            if (layer) {
                layer(ctx, page, scratch, actions);
            }
            if (ctx.pass_index() == 0) {
                actions.insert(actions.end(), std::make_move_iterator(next.begin()),
                               std::make_move_iterator(next.end()));
                // The moved-from actions are still elements of the vector, so without clearing it
                // the next frame would queue them again as empty shells.
                next.clear();
            }
        };
        app = std::make_unique<DesktopApp>(harness.ctx(), &harness.storage(), std::nullopt, std::move(services));
    }
    void frame() {
        harness.step_ctx([&](const Context& ctx) { app->frame(ctx); });
    }
    // One action takes one frame. If it starts a scripted job, the job is still open when this
    // returns: the test then answers it through load_jobs or write_jobs and calls frame() again,
    // since the record takes in a result during a frame and not when it is answered.
    void run(UiAction action) {
        next.push_back(std::move(action));
        frame();
    }
    // Frames until the job slot is idle (real jobs), at most ten seconds.
    void finish_jobs() {
        // The bound is 5000 rounds of 2 ms. The loop also ends when that time runs out, without
        // reporting it, so the caller's checks after this call are what shows that the job really
        // finished.
        for (int i = 0; i < 5000 && !app->job().idle(); ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        frame();
    }
    // An instrument change marks the document as changed without adding notes or a step to the
    // undo history. Tests get an unsaved document this way that is still empty and still called
    // "Untitled".
    void make_dirty() { run(UiAction{UiAction::SetInstrument{1}}); }
    std::size_t calls_of(ScriptedEngineServices::CallKind kind) const {
        return static_cast<std::size_t>(std::ranges::count(engine->calls, kind, &ScriptedEngineServices::Call::kind));
    }
    // An empty string means that there is no status line at all, so a table row that expects ""
    // asks for silence and not for a status with an empty key.
    std::string status_key() const { return app->status() ? std::string(app->status()->key()) : ""; }

    Harness harness;
    std::shared_ptr<ScriptedEngineServices> engine = std::make_shared<ScriptedEngineServices>();
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::shared_ptr<PlaybackRecorder> playback = std::make_shared<PlaybackRecorder>();
    std::vector<UiAction> next;
    FrameLayer layer;
    // Holds the page model's job from the latest pass drawn, copied in the dialogs slot. It shows
    // what the user would see in that frame, which can differ from the job slot the record holds
    // after the frame's actions have run.
    std::optional<JobState> seen_job;
    // Declared last so that it is destroyed first. The record holds the harness's context and
    // storage and a slot that reads `layer`, `next` and `seen_job`, so those must outlive it.
    std::unique_ptr<DesktopApp> app;
};

UiAction load(PendingAction action) { return UiAction{UiAction::Load{std::move(action)}}; }
// With the mode left Unset the record decides for itself whether to separate a recording: a mode
// remembered in the recent list is taken first, and a recording it has not seen is separated. An
// explicit On or Off is the user's choice for this opening.
UiAction open_file(std::filesystem::path path, SeparationMode mode = SeparationMode::Unset) {
    return load(PendingAction{PendingAction::Open{std::move(path), mode}});
}

// Opening takes two steps here. The Load action starts a load job, and the frame after its answer
// installs the document and may start the analysis as a second job. That second job is left
// unanswered, so the checks see the state between the two: document installed, analysis running,
// nothing marked as changed yet.
TEST(JobEvents, OpenedDocumentsStartTheAnalysisAsResolved) {
    using Kind = ScriptedEngineServices::CallKind;
    struct Row {
        const char* name;
        // A plain function pointer, so that a row can be compared with +bundle further down. The
        // unary plus turns a lambda without captures into such a pointer.
        le::LoadedDocument (*document)();
        SeparationMode requested;
        std::vector<RecentEntry> recent;
        std::optional<SeparationMode> analysed;  // none: no analysis
    };
    const auto bundle = [] {
        le::LoadedDocument d = recording_document();
        d.path = "/p/song.lvpack";
        return d;
    };
    const auto midi = [] { return notes_document(); };
    // The remembered path in the last row is written with a double slash and the opened one with a
    // single slash. They name the same file, so the stored Off must be found, and the list must
    // end with one entry and not two.
    const Row rows[] = {
        {"a bundle with audio starts no analysis", +bundle, SeparationMode::On, {}, std::nullopt},
        {"a MIDI file starts no analysis", +midi, SeparationMode::Unset, {}, std::nullopt},
        {"a WAV never seen is separated", &recording_document, SeparationMode::Unset, {}, SeparationMode::On},
        {"a WAV opened as a stem is not", &recording_document, SeparationMode::Off, {}, SeparationMode::Off},
        {"a WAV remembered as a stem is not",
         &recording_document,
         SeparationMode::Unset,
         {{"/in//take.wav", SeparationMode::Off}},
         SeparationMode::Off},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppRig rig(row.recent);
        rig.run(open_file("/in/take.wav", row.requested));
        ASSERT_EQ(rig.engine->load_jobs.size(), 1u);
        rig.engine->load_jobs[0]->answer(row.document());
        rig.frame();
        EXPECT_EQ(rig.calls_of(Kind::Analysis), row.analysed ? 1u : 0u);
        ASSERT_FALSE(rig.app->recent().empty());
        EXPECT_EQ(rig.app->recent().front().path, "/in/take.wav");
        EXPECT_EQ(rig.app->recent().size(), 1u);  // the remembered entry was replaced
        // The mode that was used is remembered, not the one asked for. The bundle row asks for On,
        // but no analysis starts for it, so its entry must stay Unset.
        EXPECT_EQ(rig.app->recent().front().mode, row.analysed.value_or(SeparationMode::Unset));
        if (row.analysed) {
            EXPECT_EQ(rig.engine->calls.back().analysis.separation, *row.analysed);
            EXPECT_EQ(rig.app->view().separation, *row.analysed);
            EXPECT_TRUE(rig.app->job().is_analysis());
        } else {
            EXPECT_TRUE(rig.app->job().idle());
        }
        EXPECT_FALSE(rig.app->dirty());
        // Of the three kinds of document, just the bundle becomes the save target. An opened MIDI
        // or WAV file must not, or a plain save would write a bundle over the user's source file.
        EXPECT_EQ(rig.app->saved_path().has_value(), row.document == +bundle);
    }
}

// The first half checks how a failed save is told from a cancelled one, which the record can judge
// from the error's text alone. The second half checks which notice wins after an analysis when
// several could be shown.
TEST(JobEvents, FailuresCancellationsAndAnalysisNotices) {
    struct Failure {
        const char* text;
        bool cancellation;
    };
    // The word "cancelled" is looked for anywhere in the text and without regard to case, so
    // "Download CANCELLED by user" counts. The spelling with one l does not, and "canceled" is
    // reported as a write error.
    const Failure failures[] = {{"Operation cancelled.", true},
                                {"Download CANCELLED by user", true},
                                {"x cancelled y", true},
                                {"canceled", false},
                                {"disk full", false}};
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.text);
        AppRig rig;
        rig.make_dirty();
        rig.run(load(PendingAction{PendingAction::New{}}));
        ASSERT_TRUE(rig.app->pending());
        // The document has no saved path, so SaveProject asks the chooser. The answer has to be
        // queued before the action runs, because an empty queue counts as a cancelled dialog and
        // no write job would start.
        rig.chooser->answers.push_back(std::filesystem::path("/out/a.lvpack"));
        rig.run(UiAction{UiAction::SaveProject{}});
        ASSERT_EQ(rig.engine->write_jobs.size(), 1u);
        rig.engine->write_jobs[0]->answer(std::unexpected(std::string(failure.text)));
        rig.frame();
        // After a cancellation the New request keeps waiting, so the user can still decide. After
        // a real failure it is dropped. Neither may go on to replace the document, which is still
        // unsaved in both cases.
        EXPECT_EQ(rig.app->pending().has_value(), failure.cancellation);
        EXPECT_EQ(rig.status_key(), failure.cancellation ? "status.cancelled" : "error.write");
        EXPECT_EQ(rig.app->status()->is_error(), !failure.cancellation);
        EXPECT_TRUE(rig.app->dirty());
    }
    struct Analysis {
        const char* name;
        bool weak;
        bool notes;
        bool cut_short;  // the recording ends before its header says
        const char* status;
    };
    // The weak stem and the missing notes are known when the analysis ends, the cut-short
    // recording already when the file is loaded. That early notice survives a result with notes
    // but gives way to "no notes", as the last two rows show.
    const Analysis analyses[] = {
        {"a weak stem beats no notes", true, false, false, "status.weak_keyboard_stem"},
        {"no notes", false, false, false, "status.no_notes"},
        {"notes leave the status", false, true, false, ""},
        {"a recording cut short says so, and notes leave that", false, true, true, "status.recording_cut_short"},
        {"no notes in a recording cut short", false, false, true, "status.no_notes"}};
    for (const Analysis& analysis : analyses) {
        SCOPED_TRACE(analysis.name);
        AppRig rig;
        rig.run(open_file("/in/take.wav", SeparationMode::Off));
        le::LoadedDocument opened = recording_document();
        opened.recording_cut_short = analysis.cut_short;
        rig.engine->load_jobs[0]->answer(std::move(opened));
        rig.frame();
        ASSERT_TRUE(rig.app->job().is_analysis());
        EXPECT_EQ(rig.status_key(), analysis.cut_short ? "status.recording_cut_short" : "");
        le::LoadedDocument result = analysis.notes ? notes_document("take") : recording_document();
        result.weak_keyboard_stem = analysis.weak;
        // The scripted engine keeps load and analysis jobs in the same list in the order they were
        // started: index 0 was the load answered above, index 1 is the analysis that followed from
        // it.
        rig.engine->load_jobs[1]->answer(std::move(result));
        rig.frame();
        EXPECT_EQ(rig.status_key(), analysis.status);
        EXPECT_TRUE(rig.app->dirty());  // a fresh transcription is unsaved
    }
}

// The stale answer and the close request arrive in the same frame. The answer must free the job
// slot without touching the document or the recent list, and the close must still see the unsaved
// document. If the dropped result also ended the frame's work, the close request would be lost.
TEST(JobEvents, AnOlderGenerationsResultIsDroppedAndACloseInThatFrameStillPrompts) {
    AppRig rig;
    rig.run(open_file("/in/a.mid"));
    ASSERT_FALSE(rig.app->job().idle());
    // A document installed while the job runs makes its result stale.
    rig.app->install_session(le::Session(le::Project::create("mine"), {}), 0, std::nullopt, true);
    rig.engine->load_jobs[0]->answer(notes_document("theirs"));
    rig.harness.request_close();
    rig.frame();
    EXPECT_EQ(rig.app->session().project().title, "mine");
    EXPECT_TRUE(rig.app->job().idle());
    EXPECT_TRUE(rig.app->recent().empty());
    ASSERT_TRUE(rig.app->pending());
    // The document was installed with its last argument true, which marks it as changed. That is
    // why the close turns into a waiting Quit and the window stays open.
    EXPECT_TRUE(std::holds_alternative<PendingAction::Quit>(rig.app->pending()->value));
    EXPECT_FALSE(rig.harness.window().closed);
}

TEST(Settings, AFreshProfileFollowsTheDesktopsAppearance) {
    using tessix_kit::ThemeMode;
    struct Row {
        const char* name;
        std::optional<std::string> stored;
        bool reported;
        ThemeMode appearance;
    };
    // A stored choice is taken whatever the desktop reports. Without one, a desktop that reports a
    // preference gives System, and a silent desktop gives Dark, because following it would have
    // nothing to follow.
    const Row rows[] = {{"fresh, the desktop has a preference", std::nullopt, true, ThemeMode::System},
                        {"fresh, the desktop says nothing", std::nullopt, false, ThemeMode::Dark},
                        {"a stored choice wins", "dark", true, ThemeMode::Dark},
                        {"a stored light choice", "light", false, ThemeMode::Light}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness harness;
        if (row.stored) harness.storage().set_string(kAppearanceKey, *row.stored);
        AppServices services;
        services.engine = std::make_shared<ScriptedEngineServices>();
        services.playback = std::make_shared<PlaybackRecorder>();
        services.language_variable = "en";
        services.desktop_reports_appearance = row.reported;
        // No frame is run: the appearance must already be settled when the constructor returns, so
        // that the first frame is drawn with the right theme.
        const DesktopApp app(harness.ctx(), &harness.storage(), std::nullopt, std::move(services));
        EXPECT_EQ(app.view().appearance, row.appearance);
    }
}

// The CJK fallback looked up on its own thread: the first frame waits for
// it only when it would show CJK text; otherwise a later frame's logic
// registers it.
TEST(Settings, TheCjkFallbackIsWaitedForOnlyWhenTheFirstFrameShowsCjkText) {
    if (tessix_kit::cjk_font_instance().bytes.empty()) GTEST_SKIP() << "no CJK font on this machine";
    struct Row {
        const char* name;
        const char* language;
        std::vector<RecentEntry> recent;
        std::optional<std::filesystem::path> path;
        bool waited;
        bool begun_before_the_fonts;  // known from the language and the names
    };
    // Accented letters, a name that is not valid UTF-8 and the ligature U+FB01 all lie outside
    // ASCII but must not hold up the start. A check for any character beyond ASCII would wait in
    // these rows. Hangul counts as CJK here, and a recent file's name matters as much as the
    // opened one because both appear in the first frame.
    const Row rows[] = {
        {"English, Latin file names", "en", {{"/music/take.wav", SeparationMode::Unset}}, "/music/song.mid", false,
         false},
        {"English, accented Latin names", "en", {{"/music/Caf\u00e9.wav", SeparationMode::Unset}},
         "/music/\u00c9tude.mid", false, false},
        {"a name that is not UTF-8, one with a ligature", "en", {{"/music/Caf\xe9.wav", SeparationMode::Unset}},
         "/music/\ufb01nale.mid", false, false},
        {"a Hangul name", "en", {}, "/music/\ud55c.mid", true, true},
        {"Chinese", "zh-CN", {}, std::nullopt, true, true},
        {"Japanese", "ja", {}, std::nullopt, true, true},
        {"a recent file with a CJK name", "en", {{"/music/\u4e50\u8c31.mid", SeparationMode::Unset}}, std::nullopt,
         true, true},
        {"the opened file has a CJK name", "en", {}, "/music/\u66f2.mid", true, true},
    };
    // Asks which registered font has the character U+4E2D. An empty answer means that no font
    // covers it, so the fallback has not been registered with this context yet.
    const auto has_cjk = [](const Context& ctx) {
        return !ctx.fonts()->font_for_char(U'\u4e2d', tessix_ui::FontFamily::proportional()).empty();
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness harness(tessix_ui_harness::HarnessOptions{.text = tessix_ui_harness::TextMode::RealFonts});
        if (!row.recent.empty()) harness.storage().set_string(kRecentKey, encode_recent_list(row.recent));
        // The lookup ends when the test lets it.
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        AppServices services;
        services.engine = std::make_shared<ScriptedEngineServices>();
        services.playback = std::make_shared<PlaybackRecorder>();
        services.language_variable = row.language;
        // Deferred, as the window's is: only a first frame that likely shows
        // CJK text starts it before the window is shown.
        const std::shared_ptr<tessix_kit::CjkFontLoad> load = tessix_kit::CjkFontLoad::deferred([opened] {
            opened.wait();
            return tessix_kit::cjk_font_instance();
        });
        services.cjk_font = load;
        bool begun_by_the_fonts = false;
        // This hook runs while the record registers its fonts and notes whether the lookup had
        // begun by then. The raw pointer stays valid because `load` is declared before the record
        // and outlives it.
        services.register_fonts = [&begun_by_the_fonts, raw = load.get()](const Context& c) {
            begun_by_the_fonts = raw->begun();
            (void)register_application_fonts(c, tessix_ui::FontData{});
        };
        if (row.waited) {
            // Opened only after the record started waiting.
            std::thread([gate] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                gate->set_value();
            }).detach();
            // The gate opens about 100 ms after the thread starts, and no frame is run before the
            // check. The font can be registered at this point just because the constructor itself
            // waited for the lookup.
            const DesktopApp app(harness.ctx(), &harness.storage(), row.path, std::move(services));
            EXPECT_TRUE(has_cjk(harness.ctx()));
            EXPECT_EQ(begun_by_the_fonts, row.begun_before_the_fonts);
            continue;
        }
        DesktopApp app(harness.ctx(), &harness.storage(), row.path, std::move(services));
        // The gate is still shut, so this frame has to get by without the lookup's result. That
        // also shows that building the record did not wait.
        harness.step_ctx([&](const Context& ctx) { app.frame(ctx); });
        EXPECT_FALSE(has_cjk(harness.ctx())) << "a frame waited for the lookup";
        EXPECT_FALSE(load->begun()) << "the lookup started before the window was shown";
        EXPECT_FALSE(begun_by_the_fonts);
        // Showing the window is what starts the deferred lookup in these rows. Opening the gate
        // afterwards lets it end, and the poll below gives it up to 1000 rounds of 10 ms.
        app.window_shown();
        gate->set_value();
        // The lookup the window started ends on its own (ready never starts one).
        for (int i = 0; i < 1000 && !load->ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(load->ready()) << "showing the window did not start the lookup";
        // A finished lookup alone changes nothing for the context. The font is registered by the
        // logic of the next frame, so one more frame has to run before CJK text can be shown.
        harness.step_ctx([&](const Context& ctx) { app.frame(ctx); });
        EXPECT_TRUE(has_cjk(harness.ctx()));
    }
}

// A frame may be drawn twice when its first pass asks to be discarded. View edits then have to
// wait in the scratch and actions in the queue until the last pass is done, or the work of one
// frame would be applied twice or in part.
TEST(FramePasses, ADiscardedPassAppliesNothingAndEveryPassesActionsRunOnce) {
    struct Row {
        const char* name;
        std::vector<double> second_pass_seeks;
        std::vector<double> run;
    };
    // The first pass queues a seek to 1.0 in each row. In the second row the redrawn pass queues
    // 1.0 and 2.0, and the repeated 1.0 is recognised as the same action, so the run is 1.0, 2.0
    // and not 1.0, 1.0, 2.0.
    const Row rows[] = {{"the next pass's actions follow the first pass's", {2.0, 3.0}, {1.0, 2.0, 3.0}},
                        {"an action queued again from unchanged state runs once", {1.0, 2.0}, {1.0, 2.0}},
                        {"an empty next pass keeps the queue", {}, {1.0}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppRig rig;
        rig.app->install_session(le::Session(le::build_study_project("s"), {}), 0, std::nullopt, false);
        // Calls recorded while the session was installed are dropped, so that the list holds
        // nothing but what the frame under test sends.
        rig.playback->calls.clear();
        bool checked = false;
        rig.layer = [&](const Context& ctx, const PageModel&, WorkspaceViewState& scratch,
                        std::vector<UiAction>& actions) {
            if (ctx.pass_index() == 0) {
                scratch.show_about = true;
                actions.push_back(UiAction{UiAction::Seek{1.0}});
                ctx.request_discard("measure a dialog");
                return;
            }
            // The discarded pass's edits are in the scratch, not committed.
            EXPECT_TRUE(scratch.show_about);
            EXPECT_FALSE(rig.app->view().show_about);
            EXPECT_TRUE(rig.playback->calls.empty());
            // Shows that the second pass really ran. Without this flag the expectations in the
            // layer would be skipped unnoticed if the discard request had no effect.
            checked = true;
            for (double s : row.second_pass_seeks) {
                actions.push_back(UiAction{UiAction::Seek{s}});
            }
        };
        rig.frame();
        EXPECT_EQ(rig.harness.passes(), 2);
        EXPECT_TRUE(checked);
        EXPECT_TRUE(rig.app->view().show_about);
        std::vector<double> seeks;
        for (const PlaybackRecorder::Call& call : rig.playback->calls) {
            // Throws if a recorded call carries something other than a seek, so an unexpected
            // playback call fails the test instead of being passed over.
            seeks.push_back(std::get<UiAction::Seek>(call.action->value).seconds);
        }
        EXPECT_EQ(seeks, row.run);
        EXPECT_FALSE(rig.app->has_scratch());
        EXPECT_TRUE(rig.app->action_queue().empty());
        EXPECT_EQ(rig.harness.repaint_delay(), 0.0);  // actions ran: another frame at once
    }
}

TEST(FramePasses, ALanguageChangeReachesTheKitNextFrame) {
    AppRig rig;
    std::vector<tessix_kit::UiLanguage> seen;
    rig.layer = [&](const Context& ctx, const PageModel&, WorkspaceViewState& scratch, std::vector<UiAction>&) {
        seen.push_back(tessix_kit::active_language(ctx));
        // Written to the scratch, so it is committed after the passes of this frame. The kit gets
        // its language at the start of a frame, which is why the first frame still reports En and
        // the second is the first to report De.
        scratch.language = tessix_kit::UiLanguage::De;
    };
    rig.frame();
    rig.frame();
    EXPECT_EQ(seen, (std::vector{tessix_kit::UiLanguage::En, tessix_kit::UiLanguage::De}));
    EXPECT_EQ(rig.app->view().language, tessix_kit::UiLanguage::De);
    // New documents are named in the new language.
    rig.run(load(PendingAction{PendingAction::New{}}));
    EXPECT_EQ(rig.app->session().project().title, catalog_text(tessix_kit::UiLanguage::De, "file.untitled"));
}

// There is room for a single waiting request. The document is unsaved, so New waits, Demo then
// takes its place, and continuing runs Demo alone. The generation going up by exactly one proves
// that New was not run first.
TEST(PendingActions, ALaterRequestReplacesTheWaitingOne) {
    AppRig rig;
    rig.make_dirty();
    rig.run(load(PendingAction{PendingAction::New{}}));
    ASSERT_TRUE(rig.app->pending());
    EXPECT_TRUE(std::holds_alternative<PendingAction::New>(rig.app->pending()->value));
    EXPECT_EQ(rig.app->session().project().title, "Untitled");
    rig.run(load(PendingAction{PendingAction::Demo{}}));
    EXPECT_TRUE(std::holds_alternative<PendingAction::Demo>(rig.app->pending()->value));
    const std::uint64_t generation = rig.app->document_generation();
    rig.run(UiAction{UiAction::ContinuePending{}});
    EXPECT_EQ(rig.app->session().project().title, "First Light");
    EXPECT_EQ(rig.app->session().project().notes.size(), 72u);
    EXPECT_EQ(rig.app->document_generation(), generation + 1);  // only the Demo ran
    EXPECT_FALSE(rig.app->pending());
    EXPECT_FALSE(rig.app->dirty());
    EXPECT_FALSE(rig.app->view().show_start);
}

TEST(PendingActions, SaveThenQuitClosesTheWindow) {
    AppRig rig;
    rig.make_dirty();
    // The window asks the record before it closes. With unsaved changes the request becomes a
    // waiting Quit and the window stays open until the save below has succeeded.
    rig.harness.request_close();
    rig.frame();
    EXPECT_FALSE(rig.harness.window().closed);
    ASSERT_TRUE(rig.app->pending());
    rig.chooser->answers.push_back(std::filesystem::path("/out/song.lvpack"));
    rig.run(UiAction{UiAction::SaveProject{}});
    ASSERT_EQ(rig.engine->write_jobs.size(), 1u);
    EXPECT_EQ(rig.chooser->save_requests.at(0).default_name, "Untitled.lvpack");
    rig.engine->write_jobs[0]->answer(std::filesystem::path("/out/song.lvpack"));
    rig.frame();
    EXPECT_TRUE(rig.app->quit_confirmed());
    EXPECT_FALSE(rig.app->dirty());
    EXPECT_EQ(rig.app->saved_path(), std::filesystem::path("/out/song.lvpack"));
    // The record closes the window by sending it a Close command. Setting its own quit flag would
    // not be enough, so both are checked.
    EXPECT_TRUE(std::ranges::any_of(rig.harness.window().commands, [](const tessix_ui::WindowCommand& c) {
        return std::holds_alternative<tessix_ui::command::Close>(c);
    }));
    EXPECT_TRUE(rig.harness.window().closed);
}

TEST(PendingActions, ClosingWhileAJobRuns) {
    {
        SCOPED_TRACE("during an analysis the window closes");
        AppRig rig;
        rig.run(open_file("/in/take.wav", SeparationMode::Off));
        rig.engine->load_jobs[0]->answer(recording_document());
        rig.frame();
        ASSERT_TRUE(rig.app->job().is_analysis());
        // The recording is loaded but its analysis has no answer yet, so the document is not
        // marked as changed. There is nothing to lose, and the close goes through without a prompt
        // although a job is running.
        rig.harness.request_close();
        rig.frame();
        EXPECT_TRUE(rig.harness.window().closed);
        EXPECT_FALSE(rig.app->pending());
    }
    {
        SCOPED_TRACE("during a save it stays open; after the save a close closes");
        AppRig rig;
        rig.chooser->answers.push_back(std::filesystem::path("/out/a.lvpack"));
        rig.run(UiAction{UiAction::Save{true}});
        ASSERT_EQ(rig.engine->write_jobs.size(), 1u);
        rig.harness.request_close();
        rig.frame();
        EXPECT_FALSE(rig.harness.window().closed);
        EXPECT_FALSE(rig.app->pending());  // the Quit is dropped while the job runs
        rig.engine->write_jobs[0]->answer(std::filesystem::path("/out/a.lvpack"));
        rig.frame();
        // The first request is not remembered, so the save's end alone must not close the window.
        // The user has to ask again, and now the slot is idle and the document saved.
        rig.harness.request_close();
        rig.frame();
        EXPECT_TRUE(rig.harness.window().closed);
    }
}

TEST(PendingActions, DroppedFilesAndAnEmptyExport) {
    AppRig rig;
    // The empty path is passed over, the first real one is opened, and the rest of the drop is
    // ignored: one load job for /x/a.mid and none for /y/b.wav.
    rig.harness.drop_files({"", "/x/a.mid", "/y/b.wav"});
    rig.frame();
    ASSERT_EQ(rig.engine->calls.size(), 1u);
    EXPECT_EQ(rig.engine->calls[0].path, "/x/a.mid");
    const auto* open = std::get_if<JobSlot::Open>(&rig.app->job().job);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->mode, SeparationMode::Unset);
    // The drop overlay is drawn only while files hover over the window.
    int overlays = 0;
    FrameSlots slots;
    slots.drop_overlay = [&](const Context&, const PageModel&, WorkspaceViewState&, std::vector<UiAction>&) {
        ++overlays;
    };
    WorkspaceViewState scratch;
    // The page model is built once, and draw_frame is called directly with slots of its own. The
    // record's frame logic does not run, so the count depends on the hover state and nothing else.
    const PageModel page = rig.app->build_page_model();
    rig.harness.step_ctx([&](const Context& ctx) { (void)draw_frame(ctx, slots, page, scratch); });
    EXPECT_EQ(overlays, 0);
    rig.harness.hover_files({"/h.wav"});
    rig.harness.step_ctx([&](const Context& ctx) { (void)draw_frame(ctx, slots, page, scratch); });
    EXPECT_EQ(overlays, 1);
    // A file dropped while a job runs does nothing.
    rig.harness.drop_files({"/z.mid"});
    rig.frame();
    EXPECT_EQ(rig.engine->calls.size(), 1u);

    // A new document has no notes to export. The action has to stop before the chooser: asking for
    // a file name first and refusing afterwards would bother the user for nothing.
    AppRig empty;
    empty.run(UiAction{UiAction::Export{ExportFormat::Pdf}});
    EXPECT_TRUE(empty.chooser->save_requests.empty());
    EXPECT_TRUE(empty.engine->calls.empty());
    EXPECT_TRUE(empty.app->job().idle());
}

TEST(Actions, DocumentActionsAreIgnoredWhileAJobRuns) {
    const std::vector<UiAction> ignored = {
        UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::AddNote{.pitch = 60, .start = 0, .end = 480}}}},
        UiAction{UiAction::Undo{}},
        UiAction{UiAction::Redo{}},
        UiAction{UiAction::SetInstrument{2}},
        UiAction{UiAction::Open{OpenKind::Midi}},
        UiAction{UiAction::Save{false}},
        UiAction{UiAction::SaveProject{}},
        UiAction{UiAction::Export{ExportFormat::Midi}},
    };
    for (std::size_t i = 0; i < ignored.size(); ++i) {
        SCOPED_TRACE(ignored[i].value.index());
        // A new rig for each action, so that one that slips through can't hide or cause a failure
        // in the next round.
        AppRig rig;
        rig.run(load(PendingAction{PendingAction::Demo{}}));
        rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{1}}}});
        rig.run(UiAction{UiAction::Undo{}});
        // Gives the checks below a known start: instrument 0, not changed, and a save path, so
        // that a plain Save would have somewhere to write if it were not ignored.
        rig.app->install_session(le::Session(le::build_study_project("s"), {}), 0, "/p/s.lvpack", false);
        rig.run(open_file("/in/a.mid"));  // a job now runs
        const std::uint64_t revision = rig.app->session().revision();
        const std::uint64_t generation = rig.app->job_generation();
        // An answer lies ready on purpose. If an ignored action did reach the chooser, it would
        // get a path at once and could go on to start a job, which the generation check would then
        // show.
        rig.chooser->answers.push_back(std::filesystem::path("/never"));
        rig.run(ignored[i]);
        EXPECT_EQ(rig.app->session().revision(), revision);
        EXPECT_EQ(rig.app->instrument(), 0);
        EXPECT_FALSE(rig.app->dirty());
        EXPECT_EQ(rig.app->job_generation(), generation);
        EXPECT_TRUE(rig.chooser->open_requests.empty());
        EXPECT_TRUE(rig.chooser->save_requests.empty());
        // Transport, selection, audition and status actions still run.
        rig.playback->calls.clear();
        rig.run(UiAction{UiAction::Seek{1.5}});
        rig.run(UiAction{UiAction::AuditionNote{64, 92}});
        rig.run(UiAction{UiAction::SelectNotes{{1, 2}, false}});
        // The seek and the audition go to playback, which makes two calls. The selection is kept
        // by the record and shows up in its own length instead.
        EXPECT_EQ(rig.playback->calls.size(), 2u);
        EXPECT_EQ(rig.app->selection().len(), 2u);
    }
}

TEST(Actions, OrderWithinAFrameFailingAndNoOpEdits) {
    {
        SCOPED_TRACE("a ContinuePending that starts a job leaves a later Edit of the frame ignored");
        AppRig rig;
        rig.make_dirty();
        rig.run(open_file("/in/a.mid"));
        ASSERT_TRUE(rig.app->pending());
        const std::uint64_t revision = rig.app->session().revision();
        // Both actions are queued for the same frame and run in order. Whether a job is running
        // must be checked before each action and not once per frame, or the edit would still
        // change the document that the started load is about to replace.
        rig.next.push_back(UiAction{UiAction::ContinuePending{}});
        rig.next.push_back(
            UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::AddNote{.pitch = 60, .start = 0, .end = 480}}}});
        rig.frame();
        EXPECT_FALSE(rig.app->job().idle());
        EXPECT_EQ(rig.app->session().revision(), revision);
        EXPECT_TRUE(rig.app->session().project().notes.empty());
    }
    {
        SCOPED_TRACE("a failing edit shows error.edit; a no-op edit keeps revision and dirty");
        AppRig rig;
        rig.run(load(PendingAction{PendingAction::Demo{}}));
        const std::uint64_t revision = rig.app->session().revision();
        // The text can't be read as a chord, so the engine refuses the edit. The refusal has to
        // leave the revision alone and carry the engine's own message as the error's detail.
        rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::SetChordAt{0, "not a chord!"}}}});
        EXPECT_EQ(rig.status_key(), "error.edit");
        EXPECT_FALSE(std::get<StatusLine::Error>(rig.app->status()->value).detail.empty());
        EXPECT_EQ(rig.app->session().revision(), revision);
        // The demo has 72 notes and none with this id. Deleting nothing is not an error, but it
        // must not mark the document as changed either, or closing would ask about changes that
        // don't exist.
        rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{999}}}});
        EXPECT_EQ(rig.app->session().revision(), revision);
        EXPECT_FALSE(rig.app->dirty());
        rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::AddNote{.pitch = 90, .start = 0, .end = 9}}}});
        EXPECT_TRUE(rig.app->dirty());
        ASSERT_EQ(rig.app->selection().len(), 1u);  // the new note is selected
        EXPECT_EQ(rig.playback->calls.back().kind, PlaybackRecorder::CallKind::Rerender);
    }
    {
        SCOPED_TRACE("a chooser that cannot be shown is an error, a cancel is silent");
        AppRig rig;
        rig.chooser->answers.push_back(ChooserFailed{"no portal"});
        rig.run(UiAction{UiAction::Open{OpenKind::Any}});
        EXPECT_EQ(rig.status_key(), "error.open");
        rig.run(UiAction{UiAction::ClearStatus{}});
        rig.run(UiAction{UiAction::Save{true}});  // the queue is empty: a cancel
        EXPECT_FALSE(rig.app->status());
        rig.chooser->answers.push_back(ChooserFailed{"no portal"});
        rig.run(UiAction{UiAction::Save{true}});
        EXPECT_EQ(rig.status_key(), "error.write");
    }
}

// Points into the project held by the session, so an edit may leave an earlier pointer stale. The
// test below copies the notes before its edit and looks them up again afterwards.
const le::Note* project_note(const AppRig& rig, std::uint64_t id) { return rig.app->session().project().note(id); }

TEST(Documents, InstallResetsTheViewAndEditsRefreshTheRoll) {
    AppRig rig;
    rig.layer = [](const Context& ctx, const PageModel&, WorkspaceViewState& scratch, std::vector<UiAction>&) {
        // The tempo doubles as a marker that the layer has done its work: it starts at 120 and is
        // set to 90 here. Installing a document keeps the tempo, so the layer stays quiet from
        // then on and can't overwrite the reset values that are checked later.
        if (ctx.pass_index() == 0 && scratch.roll_view.tempo == 120.0) {
            scratch.roll_view.zoom = 8.0f;
            scratch.roll_view.scroll = 0.5f;
            scratch.roll_view.tempo = 90.0;
            scratch.roll_view.draw_anchor = tessix_studio_kit::DrawAnchor{};
            scratch.staff_state = tessix_notation_kit::StaffFollowState{3, 640.0f};
        }
    };
    rig.frame();
    ASSERT_TRUE(rig.app->view().roll_view.is_interacting());
    rig.run(load(PendingAction{PendingAction::Demo{}}));
    const WorkspaceViewState& view = rig.app->view();
    EXPECT_FALSE(view.roll_view.is_interacting());
    EXPECT_FALSE(view.staff_state);
    EXPECT_EQ(view.roll_view.zoom, 1.0f);
    EXPECT_EQ(view.roll_view.scroll, 0.0f);
    EXPECT_EQ(view.roll_view.tempo, 90.0);  // kept
    EXPECT_EQ(view.roll_view.row_height, 10.0f);
    const le::Project& project = rig.app->session().project();
    ASSERT_EQ(rig.app->roll_content().len(), project.notes.size());
    const tessix_studio_kit::RollNote last = rig.app->roll_content().entry(project.notes.size() - 1);
    EXPECT_EQ(last.id, project.notes.back().id);
    EXPECT_DOUBLE_EQ(last.end, project.clock.tick_to_seconds(project.notes.back().end));
    // The last note ends after 32 quarters, about 18.46 s. The clock stores 576923 microseconds a
    // quarter where the exact value is 576923.08, which adds up to about 2.5 microseconds over 32
    // quarters. The tolerance of 10 microseconds covers that but not a wrong tempo.
    EXPECT_NEAR(last.end, 32 * 60.0 / 104.0, 1e-5);  // 104 BPM in whole microseconds a quarter

    rig.run(UiAction{UiAction::SelectNotes{{1, 2}, false}});
    rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{1}}}});
    // A deleted note has to leave the selection as well, or later edits of the selection would
    // refer to an id that no longer exists.
    EXPECT_EQ(rig.app->selection(), (tessix_studio_kit::NoteIdSet{2}));
    EXPECT_EQ(rig.app->roll_content().len(), 71u);
    EXPECT_FALSE(rig.app->roll_content().note(1));
    rig.run(UiAction{UiAction::Undo{}});
    EXPECT_EQ(rig.app->roll_content().len(), 72u);
    EXPECT_FALSE(rig.app->dirty());  // back at the demo as it was installed

    {
        SCOPED_TRACE("selecting a note while stopped clears the staff view's state, an unknown id does not");
        rig.app->view().staff_state = tessix_notation_kit::StaffFollowState{2, 640.0f};
        rig.run(UiAction{UiAction::SelectNote{999999}});
        EXPECT_TRUE(rig.app->view().staff_state);
        rig.run(UiAction{UiAction::SelectNote{2}});
        EXPECT_FALSE(rig.app->view().staff_state);
    }

    {
        SCOPED_TRACE("an edit of the whole selection");
        rig.run(UiAction{UiAction::SelectNotes{{2, 3}, false}});
        const le::Note one = *project_note(rig, 1);
        const le::Note two = *project_note(rig, 2);
        const le::Note three = *project_note(rig, 3);
        bool queued = false;
        rig.layer = [&](const Context& ctx, const PageModel& page, WorkspaceViewState&,
                        std::vector<UiAction>& actions) {
            if (ctx.pass_index() == 0 && !queued) {
                queued = true;
                // The helper takes the selection from the page model and queues the edit for the
                // whole of it. It changes nothing itself: the notes move when the record runs the
                // queue after the passes.
                queue_edit_selected_notes(actions, page, le::NoteEdit{le::NoteEdit::Move{.pitch_delta = 1}});
            }
        };
        rig.frame();
        // The layer refers to the local `queued`, so it has to be removed before this block ends.
        // The frames further down would otherwise call it with a dangling reference.
        rig.layer = nullptr;
        ASSERT_TRUE(queued);
        EXPECT_EQ(project_note(rig, 1)->pitch, one.pitch);
        EXPECT_EQ(project_note(rig, 2)->pitch, two.pitch + 1);
        EXPECT_EQ(project_note(rig, 3)->pitch, three.pitch + 1);
        EXPECT_EQ(rig.app->roll_content().note(2)->pitch, two.pitch + 1);
    }

    rig.run(load(PendingAction{PendingAction::New{}}));  // dirty: waits
    rig.run(UiAction{UiAction::ContinuePending{}});
    EXPECT_EQ(rig.app->view().roll_view.row_height, 16.0f);
    EXPECT_TRUE(rig.app->roll_content().empty());
    EXPECT_TRUE(rig.app->selection().empty());
}

// Sequences of edits, undos, redos, saves (a failing one among them) and
// instrument changes, each step with the changed state it must leave: the
// title's mark (the page model's flag), the close request's prompt and the
// replace prompt of a new document all follow it.
TEST(Documents, TheChangedMarkFollowsTheUndoPositionOfTheLastSave) {
    enum class Start : std::uint8_t { OpenedBundle, Untitled, Transcription };
    enum class Step : std::uint8_t { Edit, Undo, Redo, Save, FailedSave, Instrument };
    struct Move {
        Step step;
        // The flag is checked after each repetition, not just after the last one. A move of many
        // undos must therefore stay in the same state all the way, which is why the undo that
        // reaches the saved point is a move of its own.
        bool dirty;  // after each time the step is taken
        std::size_t times = 1;
    };
    constexpr bool changed = true;
    constexpr bool clean = false;
    // The snapshots the undo history keeps; an edit past them drops the
    // oldest.
    constexpr std::size_t kept = le::UndoHistory::default_max_snapshots;
    using enum Step;
    struct Row {
        const char* name;
        Start start;
        std::vector<Move> moves;
    };
    // Counting edits is not enough to follow the saved point. After an edit, a save, an undo and a
    // different edit, the count is back where it was saved but the content differs, so it must
    // read as changed. In the last row, if three snapshots were kept, four edits would push out
    // the opened state: three undos end after the first edit, and a fourth has nothing left to
    // undo.
    const Row rows[] = {
        {"undo back to the opened file is clean, redo past it is not",
         Start::OpenedBundle,
         {{Edit, changed}, {Undo, clean}, {Redo, changed}, {Undo, clean}, {Undo, clean}}},
        {"two edits undone and redone",
         Start::OpenedBundle,
         {{Edit, changed}, {Edit, changed}, {Undo, changed}, {Undo, clean}, {Redo, changed}, {Redo, changed},
          {Undo, changed}, {Undo, clean}}},
        {"a save moves the saved point",
         Start::OpenedBundle,
         {{Edit, changed}, {Edit, changed}, {Save, clean}, {Undo, changed}, {Undo, changed}, {Redo, changed},
          {Redo, clean}, {Redo, clean}}},
        {"a new edit after undoing to before the save leaves the saved point out of reach",
         Start::OpenedBundle,
         {{Edit, changed}, {Save, clean}, {Undo, changed}, {Edit, changed}, {Undo, changed}, {Redo, changed}}},
        {"a new edit after undoing to the opened file",
         Start::OpenedBundle,
         {{Edit, changed}, {Undo, clean}, {Edit, changed}, {Redo, changed}, {Undo, clean}}},
        {"an instrument change is outside the history until saved",
         Start::OpenedBundle,
         {{Edit, changed}, {Undo, clean}, {Instrument, changed}, {Redo, changed}, {Undo, changed}, {Save, clean},
          {Redo, changed}, {Undo, clean}}},
        {"the untitled document counts as saved",
         Start::Untitled,
         {{Edit, changed}, {Undo, clean}, {Redo, changed}, {Save, clean}, {Undo, changed}, {Redo, clean}}},
        {"a fresh transcription has no saved state until it is saved",
         Start::Transcription,
         {{Edit, changed}, {Undo, changed}, {Redo, changed}, {Save, clean}, {Undo, changed}, {Redo, clean}}},
        {"a failed save leaves the saved point where it was",
         Start::OpenedBundle,
         {{Edit, changed}, {FailedSave, changed}, {Undo, clean}, {Redo, changed}, {FailedSave, changed},
          {Undo, clean}}},
        {"as many edits as the history keeps can all be undone back to the opened file",
         Start::OpenedBundle,
         {{Edit, changed, kept}, {Undo, changed, kept - 1}, {Undo, clean}, {Redo, changed}}},
        {"one edit more drops the opened file's snapshot: no undo reaches it again",
         Start::OpenedBundle,
         {{Edit, changed, kept + 1}, {Undo, changed, kept}, {Undo, changed}, {Redo, changed}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AppRig rig;
        if (row.start == Start::OpenedBundle) {
            rig.run(open_file("/in/song.lvpack"));
            le::LoadedDocument bundle = notes_document();
            bundle.path = "/in/song.lvpack";
            rig.engine->load_jobs.at(0)->answer(std::move(bundle));
            rig.frame();
        } else if (row.start == Start::Transcription) {
            rig.run(open_file("/in/take.wav", SeparationMode::Off));
            rig.engine->load_jobs.at(0)->answer(recording_document());
            rig.frame();
            ASSERT_TRUE(rig.app->job().is_analysis());
            // The transcription arrives as the second job and is unsaved from the start. This is
            // the one kind of start that begins with the mark set.
            rig.engine->load_jobs.at(1)->answer(notes_document("take"));
            rig.frame();
        }
        ASSERT_TRUE(rig.app->job().idle());
        EXPECT_EQ(rig.app->dirty(), row.start == Start::Transcription);
        std::uint64_t edits = 0;
        for (std::size_t i = 0; i < row.moves.size(); ++i) {
            const Move& move = row.moves[i];
            for (std::size_t time = 0; time < move.times; ++time) {
                SCOPED_TRACE(testing::Message() << "step " << i << " time " << time);
                const std::uint64_t revision = rig.app->session().revision();
                switch (move.step) {
                case Edit: {
                    // A new note each time, above the study's notes, up to
                    // the highest valid pitch (108).
                    const std::uint64_t start = 480 * (edits / 9);
                    // The edit counter makes each note different. With edits at 10, for example,
                    // the pitch is 100 + 1 = 101 and the note runs from tick 480 to 960. After
                    // nine pitches, 100 to 108, the start moves on by 480 ticks, so the long rows
                    // never add the same note twice.
                    rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::AddNote{
                        .pitch = static_cast<std::uint8_t>(100 + edits % 9), .start = start, .end = start + 480}}}});
                    ++edits;
                    ASSERT_EQ(rig.app->session().revision(), revision + 1);
                    break;
                }
                case Undo:
                case Redo:
                    // The revision is not checked here, because some rows undo or redo past the
                    // end of the history, where nothing changes.
                    rig.run(move.step == Undo ? UiAction{UiAction::Undo{}} : UiAction{UiAction::Redo{}});
                    break;
                case Save:
                case FailedSave: {
                    const bool fails = move.step == FailedSave;
                    // The list of write jobs grows over the row's saves, so the count before the
                    // action proves that this step started a job of its own and that back() is
                    // that job.
                    const std::size_t jobs = rig.engine->write_jobs.size();
                    rig.chooser->answers.push_back(std::filesystem::path("/out/song.lvpack"));
                    rig.run(UiAction{UiAction::Save{true}});
                    ASSERT_EQ(rig.engine->write_jobs.size(), jobs + 1);
                    rig.engine->write_jobs.back()->answer(
                        fails ? WriteOutcome(std::unexpected(std::string("disk full")))
                              : WriteOutcome(std::filesystem::path("/out/song.lvpack")));
                    rig.frame();
                    ASSERT_EQ(rig.status_key(), fails ? "error.write" : "status.saved");
                    break;
                }
                case Instrument:
                    rig.run(UiAction{UiAction::SetInstrument{static_cast<std::uint8_t>(rig.app->instrument() + 1)}});
                    break;
                }
                EXPECT_EQ(rig.app->dirty(), move.dirty);
                EXPECT_EQ(rig.app->build_page_model().dirty, move.dirty);
            }
        }
        // The questions on close and on replacing the document ask exactly
        // when the mark shows.
        const bool dirty = rig.app->dirty();
        rig.harness.request_close();
        rig.frame();
        EXPECT_EQ(rig.harness.window().closed, !dirty);
        EXPECT_EQ(rig.app->pending().has_value(), dirty);
        if (dirty) {
            // Takes back the waiting Quit first, so that a pending request seen below can come
            // from New alone. A clean document skips this part because its window has already
            // closed.
            rig.run(UiAction{UiAction::CancelPending{}});
            const std::uint64_t generation = rig.app->document_generation();
            rig.run(load(PendingAction{PendingAction::New{}}));
            EXPECT_TRUE(rig.app->pending());
            EXPECT_EQ(rig.app->document_generation(), generation);
        }
    }
}

TEST(RealEngine, BadInputKeepsTheDocument) {
    le::test::ScratchDir dir;
    {
        SCOPED_TRACE("a WAV without samples");
        // The real engine reads and writes files on its own threads, so this test waits with
        // finish_jobs and checks the outcome through the record.
        AppRig rig({}, std::make_shared<RealEngineServices>());
        rig.run(load(PendingAction{PendingAction::Demo{}}));
        le::test::write_pcm16_wav(dir.path() / "empty.wav", 44100, 1, 0);
        rig.run(open_file(dir.path() / "empty.wav"));
        rig.finish_jobs();
        EXPECT_EQ(rig.status_key(), "error.open");
        EXPECT_EQ(std::get<StatusLine::Error>(rig.app->status()->value).detail, "The file contains no audio samples.");
        // The load failed before anything was installed, so the demo must still be the open
        // document.
        EXPECT_EQ(rig.app->session().project().title, "First Light");
    }
    {
        SCOPED_TRACE("a save over a bundle without write bits");
        const std::filesystem::path bundle = dir.path() / "kept.lvpack";
        ASSERT_TRUE(le::save_bundle(bundle, le::build_study_project("Kept"), {}, le::PianoPatch::Acoustic));
        AppRig rig({}, std::make_shared<RealEngineServices>());
        rig.run(open_file(bundle));
        rig.finish_jobs();
        ASSERT_EQ(rig.app->saved_path(), bundle);
        std::filesystem::permissions(bundle, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
        const std::string before = le::test::read_all(bundle);
        rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{1}}}});
        ASSERT_TRUE(rig.app->dirty());
        rig.harness.request_close();
        rig.frame();
        ASSERT_TRUE(rig.app->pending());
        // The opened bundle is the save target, so no chooser answer is queued. The write fails,
        // and the failure drops the waiting Quit: the window stays open with the changes still
        // marked, and the file must hold the same bytes as before.
        rig.run(UiAction{UiAction::SaveProject{}});
        rig.finish_jobs();
        EXPECT_EQ(rig.status_key(), "error.write");
        EXPECT_TRUE(rig.app->dirty());
        EXPECT_FALSE(rig.app->pending());
        EXPECT_FALSE(rig.harness.window().closed);
        EXPECT_FALSE(rig.app->quit_confirmed());
        EXPECT_EQ(le::test::read_all(bundle), before);
        std::filesystem::permissions(bundle, std::filesystem::perms::owner_all);
    }
}

TEST(RealEngine, TheProgramsBuildAcceptsNoFileAsTheSeparationModel) {
    // The program carries no separation model identity: a file in the
    // model's place is found but refused, so every recording is transcribed
    // whole instead of failing in the separation.
    le::test::ScratchDir dir;
    const std::filesystem::path model = dir.path() / "models/htdemucs-6s/htdemucs_6s_fp16weights.onnx";
    std::filesystem::create_directories(model.parent_path());
    le::test::write_pcm16_wav(model, 8000, 1, 8);
    const char* before = std::getenv("LORVANE_RESOURCES");
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. An unset variable is kept apart from an empty one, so it can be
    // removed again at the end.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("LORVANE_RESOURCES", dir.path().c_str(), 1);
    ASSERT_EQ(le::check_stem_model(), model);
    EXPECT_FALSE(le::separation_models_accepted(model));
    EXPECT_FALSE(RealEngineServices().separation_model_available());
    if (saved) setenv("LORVANE_RESOURCES", saved->c_str(), 1);
    else unsetenv("LORVANE_RESOURCES");
}

TEST(WorkerJobs, DroppedHandlesThreadFailuresAndTheFirstFrame) {
    {
        SCOPED_TRACE("a dropped handle's job runs on; its result is dropped");
        // The flags are shared with the worker by value. It goes on after its handle is gone, so
        // references to locals could end up pointing at a scope that has ended.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
        {
            auto handle = le::spawn_job<WriteOutcome>(
                le::ProgressStage::Writing, [=](const le::CancelToken& cancel, le::JobProgress&) -> WriteOutcome {
                    // The worker holds still until the handle has been destroyed and does not look
                    // at the token before then. Without this wait it might read the token too
                    // early and miss the cancellation that dropping the handle causes.
                    while (!release->load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    // Stored before `finished`, so that the test, once it sees `finished` set, can
                    // rely on this value too.
                    saw_cancel->store(cancel.is_cancelled());
                    finished->store(true);
                    return std::filesystem::path("/x");
                });
        }
        release->store(true);
        for (int i = 0; i < 10000 && !finished->load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(finished->load());
        EXPECT_TRUE(saw_cancel->load());
    }
    {
        SCOPED_TRACE("a thread that cannot start fails the job with the system's text next frame");
        AppRig rig({}, std::make_shared<RealEngineServices>());
        // Applies to the next thread start, so it has to come right before the action that opens
        // the file. The failure must then arrive like any other job result in a frame, with the
        // slot free again, and not as an exception out of the action.
        le::fail_next_thread_start(std::errc::resource_unavailable_try_again);
        rig.run(open_file("/in/a.mid"));
        rig.frame();
        EXPECT_EQ(rig.status_key(), "error.open");
        EXPECT_EQ(std::get<StatusLine::Error>(rig.app->status()->value).detail,
                  std::make_error_code(std::errc::resource_unavailable_try_again).message());
        EXPECT_TRUE(rig.app->job().idle());
    }
    {
        SCOPED_TRACE("a job's first frame shows its stage");
        AppRig rig;
        // A file named on the command line starts its job before any frame:
        // the repaint callback asks for the first one at once.
        AppServices services;
        services.engine = rig.engine;
        services.chooser = rig.chooser;
        services.language_variable = "en";
        services.slots.dialogs = [&](const Context&, const PageModel& page, WorkspaceViewState&,
                                     std::vector<UiAction>&) { rig.seen_job = page.job; };
        // Counts the repaint requests made while a record is built. Building one may ask for
        // repaints for other reasons, so the count without a file serves as the baseline, and a
        // file on the command line has to add exactly one. The services are copied into each
        // record because they are used twice.
        const auto repaints_of = [&](std::optional<std::filesystem::path> path) {
            const std::size_t before = rig.harness.repaint_requests().size();
            rig.app = std::make_unique<DesktopApp>(rig.harness.ctx(), nullptr, std::move(path), services);
            return rig.harness.repaint_requests().size() - before;
        };
        const std::size_t without_file = repaints_of(std::nullopt);
        EXPECT_EQ(repaints_of("/in/a.mid"), without_file + 1);
        rig.frame();
        ASSERT_TRUE(rig.seen_job);
        // The job has reported nothing so far, so the stage comes from the start of the job
        // itself. The user sees what is going on from the first frame and not just after the first
        // progress report.
        EXPECT_EQ(rig.seen_job->stage, le::ProgressStage::Opening);
        EXPECT_FALSE(rig.seen_job->analysis);
        // The record built without a file started no job, so index 0 is the job of the second
        // record. Its reported progress reaches the page model in the following frame.
        rig.engine->load_jobs[0]->report(le::ProgressStage::Opening, 0.5f);
        rig.frame();
        EXPECT_FLOAT_EQ(rig.seen_job->fraction, 0.5f);
    }
}

}  // namespace
}  // namespace lorvane
