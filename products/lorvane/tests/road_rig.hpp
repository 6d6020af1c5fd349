// The application record with the product's own frame layers in a headless
// window of the product's size, and a piano take rendered from a MIDI file:
// what the tests of the user's roads through the window share.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/window.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane::road {

inline int run_road_command(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The record with the product's layers, the given engine (the real one
// unless set) and chooser (a scripted one unless set).
struct RoadRig {
    explicit RoadRig(std::optional<std::filesystem::path> path = std::nullopt,
                     tessix_ui_harness::TextMode text = tessix_ui_harness::TextMode::FixedAdvance,
                     std::shared_ptr<EngineServices> engine = nullptr, std::shared_ptr<FileChooser> chooser_in = nullptr,
                     FrameSlots slots = product_frame_slots())
        : harness(tessix_ui_harness::HarnessOptions{.screen_size = {1440.0f, 900.0f}, .text = text}) {
        AppServices services;
        services.chooser = chooser_in ? chooser_in : chooser;
        services.engine = std::move(engine);
        services.language_variable = "en";
        services.slots = std::move(slots);
        if (text == tessix_ui_harness::TextMode::RealFonts)
            services.register_fonts = [](const tessix_ui::Context& c) { (void)register_application_fonts(c); };
        harness.step_ctx([&](const tessix_ui::Context& ctx) {
            app = std::make_unique<DesktopApp>(ctx, &harness.storage(), std::move(path), std::move(services));
        });
    }
    void frame() {
        harness.advance(1.0 / 30.0);
        harness.step_ctx([&](const tessix_ui::Context& ctx) {
            ctx.set_access_tree_wanted(true);
            app->frame(ctx);
        });
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) frame();
    }
    void run(UiAction action) {
        harness.step_ctx([&](const tessix_ui::Context& ctx) { app->run_action(ctx, std::move(action)); });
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
    // A move to the widget, a frame, then a click where the pointer rests,
    // as a user clicks; false when no widget has the label.
    bool click(std::string_view label) {
        const tessix_ui::AccessNode* target = node(label);
        if (target == nullptr) return false;
        const tessix_ui::Vec2 at = target->bounds.center();
        harness.pointer_move(at);
        frame();
        harness.click(at);
        frame();
        return true;
    }
    // Frames until the engine job is done (and any job it started), with
    // the stage texts the window showed meanwhile.
    std::vector<std::string> finish_jobs() {
        std::vector<std::string> shown;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        for (;;) {
            frame();
            if (const std::optional<JobState> job = app->build_page_model().job) {
                const std::string text(catalog_text(tessix_kit::UiLanguage::En, progress_stage_key(job->stage)));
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

    tessix_ui_harness::Harness harness;
    std::shared_ptr<ScriptedFileChooser> chooser = std::make_shared<ScriptedFileChooser>();
    std::unique_ptr<DesktopApp> app;
};

// A scratch directory with the take rendered by FluidSynth from its MIDI
// file; removed at the end.
struct RoadTake {
    RoadTake() {
        static std::atomic<int> count{0};
        dir = std::filesystem::temp_directory_path() /
              ("lorvane-road-" + std::to_string(getpid()) + "-" + std::to_string(count++));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        rendered = run_road_command("/usr/bin/python3 '" LORVANE_SOURCE_DIR "/tools/basic-pitch/render_piano.py' '" +
                                    dir.string() + "' take") == 0;
    }
    ~RoadTake() { std::filesystem::remove_all(dir); }
    RoadTake(const RoadTake&) = delete;
    RoadTake& operator=(const RoadTake&) = delete;
    std::filesystem::path wav() const { return dir / "take.wav"; }

    std::filesystem::path dir;
    bool rendered = false;
};

}  // namespace lorvane::road
