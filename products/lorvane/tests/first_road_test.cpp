// A new user's first road in the window, headless with the product's own
// frame layers: a recording opened every way a user opens one is
// transcribed with or without separation as the installed model allows.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "road_rig.hpp"
#include "shell/window.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace lorvane {
namespace {

namespace fs = std::filesystem;
namespace le = lorvane_engine;
using road::RoadRig;
using road::RoadTake;
using tessix_kit::UiLanguage;
using tessix_ui::Context;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

std::string en(std::string_view key) { return std::string(catalog_text(UiLanguage::En, key)); }

// The resources the engine looks in: an empty directory of its own (and no
// user data directory), with or without a stem model file in it; the
// environment is restored at the end.
class ResourcesPlace {
public:
    explicit ResourcesPlace(bool stem_model) : dir_(fs::temp_directory_path() / ("lorvane-res-" + std::to_string(getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        if (stem_model) {
            fs::create_directories(dir_ / "models/htdemucs-6s");
            fs::copy_file(LORVANE_STEM_TEST_MODEL, dir_ / "models/htdemucs-6s/htdemucs_6s_fp16weights.onnx");
        }
        for (const char* name : {"LORVANE_RESOURCES", "XDG_DATA_HOME"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            else saved_.emplace_back(name, std::nullopt);
        }
        setenv("LORVANE_RESOURCES", dir_.c_str(), 1);
        setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    }
    ~ResourcesPlace() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        fs::remove_all(dir_);
    }
    ResourcesPlace(const ResourcesPlace&) = delete;
    ResourcesPlace& operator=(const ResourcesPlace&) = delete;

private:
    fs::path dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The real engine, with each analysis request recorded; an analysis asked
// to separate is not run (the program's build refuses the tiny stem model)
// and stays pending.
class RecordingEngine final : public EngineServices {
public:
    JobHandle<LoadOutcome> start_open_job(fs::path path) override { return real.start_open_job(std::move(path)); }
    std::optional<JobHandle<LoadOutcome>> start_analysis_job(const le::AudioTracks& tracks, ProjectSnapshot project,
                                                             std::uint8_t instrument, AnalysisOptions options) override {
        analyses.push_back(options);
        if (options.separation == SeparationMode::On) {
            pending.push_back(std::make_shared<ScriptedJob<LoadOutcome>>());
            pending.back()->report(le::ProgressStage::Isolating, 0.05f);
            return pending.back()->take_handle();
        }
        return real.start_analysis_job(tracks, std::move(project), instrument, options);
    }
    JobHandle<WriteOutcome> start_save_job(fs::path path, ProjectSnapshot project, le::AudioTracks tracks,
                                           std::uint8_t instrument) override {
        return real.start_save_job(std::move(path), std::move(project), std::move(tracks), instrument);
    }
    JobHandle<WriteOutcome> start_export_job(fs::path path, ProjectSnapshot project, std::uint8_t instrument,
                                             ExportFormat format, bool chord_symbols) override {
        return real.start_export_job(std::move(path), std::move(project), instrument, format, chord_symbols);
    }
    JobHandle<RenderOutcome> start_render_job(ProjectSnapshot project, le::AudioTracks tracks,
                                              std::uint8_t instrument) override {
        return real.start_render_job(std::move(project), std::move(tracks), instrument);
    }
    bool separation_model_available() override { return real.separation_model_available(); }

    RealEngineServices real;
    std::vector<AnalysisOptions> analyses;
    std::vector<std::shared_ptr<ScriptedJob<LoadOutcome>>> pending;
};

enum class Road { StartCard, Drop, CommandLine };

// Opens the take the way a user does: the start card's "Open song audio"
// with the chooser answering the take, a drop on the window, or the
// command line.
std::unique_ptr<RoadRig> open_take(Road road, const RoadTake& take, const std::shared_ptr<RecordingEngine>& engine) {
    auto rig = std::make_unique<RoadRig>(road == Road::CommandLine ? std::optional<fs::path>(take.wav()) : std::nullopt,
                                         tessix_ui_harness::TextMode::FixedAdvance, engine);
    rig->frames(3);
    if (road == Road::StartCard) {
        rig->chooser->answers.push_back(take.wav());
        EXPECT_TRUE(rig->click(en("file.open_song")));
    } else if (road == Road::Drop) {
        rig->harness.drop_files({take.wav().string()});
        rig->frame();
    }
    return rig;
}

// The separation switch of the analysis toolbar as a reader sees it.
const tessix_ui::AccessNode* separation_switch(const RoadRig& rig) { return rig.node(en("analysis.separate")); }

TEST(FirstRoad, WithoutTheStemModelEveryRoadTranscribesTheWholeRecording) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    const ResourcesPlace resources(false);
    for (const auto& [road, name] : {std::pair{Road::StartCard, "start card"}, std::pair{Road::Drop, "drop"},
                                     std::pair{Road::CommandLine, "command line"}}) {
        SCOPED_TRACE(name);
        auto engine = std::make_shared<RecordingEngine>();
        std::unique_ptr<RoadRig> rig = open_take(road, take, engine);
        rig->finish_jobs();
        ASSERT_EQ(engine->analyses.size(), 1u);
        EXPECT_EQ(engine->analyses[0].separation, SeparationMode::Off);
        ASSERT_EQ(rig->status_key(), "status.transcribed_whole") << rig->status_detail();
        EXPECT_GE(rig->app->session().project().notes.size(), 40u);
        // The user asked for a song: the list remembers it so, for the day
        // the model is installed.
        ASSERT_FALSE(rig->app->recent().empty());
        EXPECT_EQ(rig->app->recent().front().mode, SeparationMode::On);
        rig->frames(3);
        EXPECT_TRUE(rig->shows(en("status.transcribed_whole")));
        const tessix_ui::AccessNode* toggle = separation_switch(*rig);
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->info.enabled);
        EXPECT_EQ(toggle->info.selected, std::optional<bool>(false));
        // A click on it changes nothing; resting on it tells why.
        const tessix_ui::Vec2 at = toggle->bounds.center();
        rig->harness.pointer_move(at);
        rig->frame();
        rig->harness.click(at);
        rig->frame();
        EXPECT_EQ(rig->app->view().separation, SeparationMode::Off);
        rig->harness.advance(1.0);
        rig->frames(2);
        EXPECT_TRUE(rig->shows(en("analysis.separation_missing")));
        if (road != Road::CommandLine) continue;
        // Transcribing again is whole too, and says nothing more.
        rig->run(UiAction{UiAction::Load{PendingAction{PendingAction::Analyse{}}}});
        if (rig->app->pending()) rig->run(UiAction{UiAction::ContinuePending{}});
        rig->finish_jobs();
        ASSERT_EQ(engine->analyses.size(), 2u);
        EXPECT_EQ(engine->analyses[1].separation, SeparationMode::Off);
        EXPECT_EQ(rig->status_key(), "");
    }
}

TEST(FirstRoad, WithTheStemModelInPlaceTheSongIsSeparated) {
    RoadTake take;
    ASSERT_TRUE(take.rendered);
    const ResourcesPlace resources(true);
    for (const auto& [road, name] : {std::pair{Road::StartCard, "start card"}, std::pair{Road::Drop, "drop"},
                                     std::pair{Road::CommandLine, "command line"}}) {
        SCOPED_TRACE(name);
        auto engine = std::make_shared<RecordingEngine>();
        std::unique_ptr<RoadRig> rig = open_take(road, take, engine);
        for (int i = 0; i < 2000 && engine->analyses.empty(); ++i) {
            rig->frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(engine->analyses.size(), 1u);
        EXPECT_EQ(engine->analyses[0].separation, SeparationMode::On);
        EXPECT_TRUE(rig->app->job().is_analysis());
        rig->frames(3);
        EXPECT_TRUE(rig->shows(en("status.isolate")));
        const tessix_ui::AccessNode* toggle = separation_switch(*rig);
        ASSERT_NE(toggle, nullptr);
        EXPECT_TRUE(toggle->info.enabled);
        EXPECT_EQ(toggle->info.selected, std::optional<bool>(true));
    }
}

}  // namespace
}  // namespace lorvane
