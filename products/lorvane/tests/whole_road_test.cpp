// The user's whole road through the window, headless with the real engine
// and the product's own frame layers: a piano take rendered from a MIDI
// file is opened, analysed, edited, undone and redone, saved, exported,
// reopened and closed with a save; and a song recording ends in the
// transcription error of the missing separation model.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/window.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "state/settings_store.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
namespace le = lorvane_engine;
using tessix_kit::UiLanguage;
using tessix_ui::Context;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

int run_road_command(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The application record with the product's layers, the real engine and a
// scripted chooser, in a window of the product's size.
struct RoadRig {
    explicit RoadRig(std::optional<fs::path> path = std::nullopt,
                     tessix_ui_harness::TextMode text = tessix_ui_harness::TextMode::FixedAdvance)
        : harness(HarnessOptions{.screen_size = {1440.0f, 900.0f}, .text = text}) {
        AppServices services;
        services.chooser = chooser;
        services.language_variable = "en";
        services.slots = product_frame_slots();
        if (text == tessix_ui_harness::TextMode::RealFonts)
            services.register_fonts = [](const Context& c) { (void)register_application_fonts(c); };
        harness.step_ctx([&](const Context& ctx) {
            app = std::make_unique<DesktopApp>(ctx, &harness.storage(), std::move(path), std::move(services));
        });
    }
    void frame() {
        harness.advance(1.0 / 30.0);
        harness.step_ctx([&](const Context& ctx) {
            ctx.set_access_tree_wanted(true);
            app->frame(ctx);
        });
    }
    void run(UiAction action) {
        harness.step_ctx([&](const Context& ctx) { app->run_action(ctx, std::move(action)); });
    }
    // Whether the last pass painted a text holding `text`.
    bool shows(std::string_view text) const {
        for (const auto& shape : harness.shapes_of<tessix_ui::GalleyShape>()) {
            if (shape.galley && shape.galley->text.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string status_detail() const {
        const auto* error = app->status() ? std::get_if<StatusLine::Error>(&app->status()->value) : nullptr;
        return error != nullptr ? error->detail : std::string();
    }
    const tessix_ui::AccessNode* node(std::string_view label) const {
        if (!harness.output().access_tree) return nullptr;
        for (const auto& n : harness.output().access_tree->nodes) {
            if (n.info.label == label) return &n;
        }
        return nullptr;
    }
    // Frames until the engine job is done (and any job it started), with
    // the stage texts the window showed meanwhile.
    std::vector<std::string> finish_jobs() {
        std::vector<std::string> shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            frame();
            if (const std::optional<JobState> job = app->build_page_model().job) {
                const std::string text(catalog_text(UiLanguage::En, progress_stage_key(job->stage)));
                if (shows(text) && (shown.empty() || shown.back() != text)) shown.push_back(text);
            } else {
                frame();
                if (app->job().idle()) return shown;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the job did not finish";
                return shown;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string status_key() const { return app->status() ? std::string(app->status()->key()) : std::string(); }

    Harness harness;
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::unique_ptr<DesktopApp> app;
};

// A scratch directory with the take rendered by FluidSynth from its MIDI
// file; removed at the end.
struct RoadTake {
    RoadTake() {
        dir = fs::temp_directory_path() / ("lorvane-road-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        rendered = run_road_command("/usr/bin/python3 '" LORVANE_SOURCE_DIR "/tools/basic-pitch/render_piano.py' '" +
                                    dir.string() + "' take") == 0;
    }
    ~RoadTake() { fs::remove_all(dir); }
    fs::path wav() const { return dir / "take.wav"; }

    fs::path dir;
    bool rendered = false;
};

TEST(WholeRoad, AKeyboardTakeFromOpenToSavedExportsReopenAndCloseWithASave) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    RoadRig rig;
    // The start screen first; its Close leaves the empty workspace.
    for (int i = 0; i < 10; ++i) rig.frame();
    ASSERT_TRUE(rig.shows(catalog_text(UiLanguage::En, "file.open_song")));
    const tessix_ui::AccessNode* close = rig.node(catalog_text(UiLanguage::En, "action.close"));
    ASSERT_NE(close, nullptr);
    rig.harness.click(close->bounds.center());
    rig.frame();
    rig.frame();
    EXPECT_FALSE(rig.app->view().show_start);

    // Open the take as a keyboard recording: the open job, then the
    // analysis with the real runtime and Basic Pitch.
    rig.chooser->answers.push_back(take.wav());
    rig.run(UiAction{UiAction::Open{OpenKind::KeyboardStem}});
    const std::vector<std::string> stages = rig.finish_jobs();
    EXPECT_FALSE(stages.empty());
    EXPECT_NE(std::ranges::find(stages, std::string(catalog_text(UiLanguage::En, "status.notes"))), stages.end())
        << ::testing::PrintToString(stages);
    ASSERT_EQ(rig.status_key(), "") << rig.status_detail();
    const le::Project analysed = rig.app->session().project();
    // 57 notes were played: most of them come back.
    EXPECT_GE(analysed.notes.size(), 40u);
    EXPECT_LE(analysed.notes.size(), 90u);
    EXPECT_EQ(rig.app->roll_content().len(), analysed.notes.size());
    EXPECT_TRUE(rig.app->dirty());

    // The notes are drawn in the roll: bars one row (10 points) high less
    // their gap, right of the roll's key labels.
    for (int i = 0; i < 5; ++i) rig.frame();
    std::vector<tessix_ui::Rect> roll_notes;
    for (const auto& shape : rig.harness.shapes_of<tessix_ui::RectShape>()) {
        const tessix_ui::Rect r = shape.rect;
        if (std::abs(r.height() - 8.0f) < 0.25f && r.width() >= 6.0f && r.width() <= 160.0f && r.min.x > 90.0f &&
            r.min.y > 600.0f) {
            roll_notes.push_back(r);
        }
    }
    EXPECT_GE(roll_notes.size(), 10u);

    // One note dragged two rows up in the roll; undo gives back the
    // analysed project, redo the edit.
    ASSERT_FALSE(roll_notes.empty());
    const tessix_ui::Vec2 grab = roll_notes.front().center();
    rig.harness.pointer_press(grab);
    rig.frame();
    for (int i = 1; i <= 6; ++i) {
        rig.harness.pointer_move(grab + tessix_ui::Vec2{0.0f, -4.0f * static_cast<float>(i)});
        rig.frame();
    }
    rig.harness.pointer_release(grab + tessix_ui::Vec2{0.0f, -24.0f});
    for (int i = 0; i < 3; ++i) rig.frame();
    std::uint64_t moved = 0;
    for (const le::Note& note : rig.app->session().project().notes) {
        const le::Note* before = analysed.note(note.id);
        if (before != nullptr && before->pitch != note.pitch) moved = note.id;
    }
    ASSERT_NE(moved, 0u) << "the drag in the roll moved no note";
    const le::Project edited = rig.app->session().project();
    ASSERT_NE(edited.notes, analysed.notes);
    rig.run(UiAction{UiAction::Undo{}});
    EXPECT_EQ(rig.app->session().project().notes, analysed.notes);
    rig.run(UiAction{UiAction::Redo{}});
    EXPECT_EQ(rig.app->session().project().notes, edited.notes);

    // Save a bundle where the chooser says.
    const fs::path bundle = take.dir / "take.lvpack";
    rig.chooser->answers.push_back(bundle);
    rig.run(UiAction{UiAction::Save{}});
    rig.finish_jobs();
    ASSERT_EQ(rig.status_key(), "status.saved");
    EXPECT_EQ(rig.app->saved_path(), bundle);
    EXPECT_FALSE(rig.app->dirty());

    // The three exports, each read by another program.
    struct Export {
        ExportFormat format;
        const char* name;
        std::string check;
    };
    const Export exports[] = {
        {ExportFormat::MusicXml, "take.musicxml", "xmllint --noout '{}'"},
        {ExportFormat::Pdf, "take.pdf", "qpdf --check '{}' > /dev/null"},
        {ExportFormat::Midi, "take.mid",
         "/usr/bin/python3 -c \"import mido, sys; m = mido.MidiFile(sys.argv[1]); "
         "sys.exit(0 if sum(1 for t in m.tracks for e in t if e.type == 'note_on' and e.velocity) > 0 else 1)\" '{}'"},
    };
    for (const Export& out : exports) {
        SCOPED_TRACE(out.name);
        const fs::path path = take.dir / "exports" / out.name;
        fs::create_directories(path.parent_path());
        rig.chooser->answers.push_back(path);
        rig.run(UiAction{UiAction::Export{out.format}});
        rig.finish_jobs();
        ASSERT_EQ(rig.status_key(), "status.exported");
        std::string command = out.check;
        command.replace(command.find("{}"), 2, path.string());
        EXPECT_EQ(run_road_command(command), 0) << command;
    }

    // A new record opening the bundle holds the saved project.
    {
        RoadRig reopened(bundle);
        reopened.finish_jobs();
        EXPECT_EQ(reopened.app->session().project().notes, edited.notes);
        EXPECT_EQ(reopened.app->saved_path(), bundle);
        EXPECT_FALSE(reopened.app->dirty());
    }

    // One more edit; the close asks, Save saves in place and closes.
    rig.run(UiAction{UiAction::Edit{le::EditCommand{le::EditCommand::DeleteNote{moved}}}});
    ASSERT_TRUE(rig.app->dirty());
    const std::size_t asked = rig.chooser->save_requests.size();
    rig.harness.request_close();
    for (int i = 0; i < 10; ++i) rig.frame();
    ASSERT_TRUE(rig.app->pending());
    EXPECT_FALSE(rig.harness.window().closed);
    ASSERT_TRUE(rig.shows(catalog_text(UiLanguage::En, "file.unsaved")));
    const tessix_ui::AccessNode* save = rig.node(catalog_text(UiLanguage::En, "file.save"));
    ASSERT_NE(save, nullptr);
    rig.harness.click(save->bounds.center());
    rig.frame();
    rig.finish_jobs();
    for (int i = 0; i < 3; ++i) rig.frame();
    EXPECT_EQ(rig.chooser->save_requests.size(), asked);
    EXPECT_TRUE(rig.app->quit_confirmed());
    EXPECT_TRUE(rig.harness.window().closed);
    RoadRig last(bundle);
    last.finish_jobs();
    EXPECT_EQ(last.app->session().project().note(moved), nullptr);
    EXPECT_EQ(last.app->session().project().notes.size(), edited.notes.size() - 1);
}

TEST(WholeRoad, ASongRecordingEndsInTheTranscriptionErrorOfTheMissingSeparationModel) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    RoadRig rig;
    rig.frame();
    rig.chooser->answers.push_back(take.wav());
    rig.run(UiAction{UiAction::Open{OpenKind::SongAudio}});
    rig.finish_jobs();
    ASSERT_EQ(rig.status_key(), "error.transcribe");
    const auto& error = std::get<StatusLine::Error>(rig.app->status()->value);
    EXPECT_NE(error.detail.find("separation model"), std::string::npos) << error.detail;
    // Its details open from the banner and show the text.
    for (int i = 0; i < 5; ++i) rig.frame();
    const tessix_ui::AccessNode* details = rig.node(catalog_text(UiLanguage::En, "action.details"));
    ASSERT_NE(details, nullptr);
    rig.harness.click(details->bounds.center());
    for (int i = 0; i < 10; ++i) rig.frame();
    EXPECT_TRUE(rig.app->view().show_error_details);
    EXPECT_TRUE(rig.shows(error.detail));
}

// A reader's click goes through the widget: the score's "Keyboard" toggle
// hides the keyboard strip and shows it again, as a pointer's click does.
TEST(WindowAccessibility, AReadersClickOfTheKeyboardToggleActsAsAClick) {
    RoadRig rig;
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
    for (int i = 0; i < 5; ++i) rig.frame();
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "clicked again" : "clicked");
        const tessix_ui::AccessNode* toggle = rig.node(catalog_text(UiLanguage::En, "view.keyboard"));
        ASSERT_NE(toggle, nullptr);
        EXPECT_EQ(toggle->info.selected.value_or(false), !shown);
        rig.harness.ctx().request_activation(toggle->id);
        rig.frame();
        rig.frame();
        EXPECT_EQ(rig.app->view().show_keyboard, shown);
    }
}

// The button the real window's accessibility check reads, laid out with
// real fonts at 1440 x 900 over a document: its label comes from
// LORVANE_ACCESSIBLE_BUTTON (the title bar's "File" without it), its
// rectangle in points is written to LORVANE_ACCESSIBLE_LAYOUT_OUT.
TEST(WholeRoad, RealFontsButtonForTheWindowCheck) {
    const char* wanted = std::getenv("LORVANE_ACCESSIBLE_BUTTON");
    const std::string label = wanted != nullptr ? wanted : "File";
    RoadRig rig(std::nullopt, tessix_ui_harness::TextMode::RealFonts);
    rig.run(UiAction{UiAction::Load{PendingAction{PendingAction::Demo{}}}});
    for (int i = 0; i < 10; ++i) rig.frame();
    ASSERT_FALSE(rig.app->view().show_start);
    const tessix_ui::AccessNode* button = rig.node(label);
    std::string buttons;
    for (const auto& n : rig.harness.output().access_tree->nodes)
        if (n.info.role == tessix_ui::AccessRole::Button) buttons += " \"" + n.info.label + "\"";
    ASSERT_NE(button, nullptr) << "no " << label << " among the buttons:" << buttons;
    EXPECT_EQ(button->info.role, tessix_ui::AccessRole::Button);
    EXPECT_TRUE(button->info.enabled);
    if (const char* out = std::getenv("LORVANE_ACCESSIBLE_LAYOUT_OUT")) {
        std::ofstream(out) << button->bounds.min.x << ' ' << button->bounds.min.y << ' ' << button->bounds.max.x << ' '
                           << button->bounds.max.y << '\n';
    }
}

}  // namespace
}  // namespace lorvane
