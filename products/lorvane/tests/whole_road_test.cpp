// The user's whole road through the window, headless with the real engine
// and the product's own frame layers: a piano take rendered from a MIDI
// file is opened, analysed, edited, undone and redone, saved, exported,
// reopened and closed with a save.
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
#include "road_rig.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
namespace le = lorvane_engine;
using tessix_kit::UiLanguage;
using tessix_ui::Context;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

using road::RoadRig;
using road::RoadTake;
using road::run_road_command;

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
