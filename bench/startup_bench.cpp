// The window's start, from the shell's start to the first frame presented
// (manual time; a few runs, each a fresh process with its own window, as a
// user's start is):
//   StartupEmptyWindow     the shell with an application that draws nothing,
//                          in the product's window options
//   StartupWorkspaceDemo   the product's application with the demo loaded
//                          before its first frame: the whole workspace
//                          (title bar, score, keyboard strip, roll, status bar)
// Goals: the workspace within 1.5x of the empty window and under 0.7 s.
// Needs an X display; without one both are skipped.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "shell/window.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace {

using startup_clock = std::chrono::steady_clock;

// Forwards to the application and closes the window in the frame after
// the first one, noting when the first frame was shown.
class StartupBenchApp final : public tessix_ui_sdl::App {
public:
    StartupBenchApp(std::unique_ptr<tessix_ui_sdl::App> inner, std::optional<startup_clock::time_point>& shown)
        : inner_(std::move(inner)), shown_(shown) {}
    void logic(const tessix_ui::Context& ctx) override {
        if (inner_) inner_->logic(ctx);
    }
    void ui(const tessix_ui::Context& ctx) override {
        if (inner_) inner_->ui(ctx);
        if (shown_) ctx.send_command(tessix_ui::command::Close{});
    }
    std::array<float, 4> clear_color(const tessix_ui::Visuals& visuals) const override {
        return inner_ ? inner_->clear_color(visuals) : std::array<float, 4>{0.05f, 0.05f, 0.05f, 1.0f};
    }
    void on_first_frame(const tessix_ui::Context& ctx) override {
        shown_ = startup_clock::now();
        if (inner_) inner_->on_first_frame(ctx);
        ctx.request_repaint();
    }

private:
    std::unique_ptr<tessix_ui_sdl::App> inner_;
    std::optional<startup_clock::time_point>& shown_;
};

// One start in this process: the seconds to the first frame, or the failure.
std::expected<double, std::string> one_startup(bool workspace) {
    tessix_ui_sdl::RunOptions options;
    options.window = lorvane::native_window_options();
    options.storage_path = std::string();
    std::optional<startup_clock::time_point> shown;
    const auto started = startup_clock::now();
    const auto run = tessix_ui_sdl::run_native(options, [&](const tessix_ui::Context& ctx,
                                                             tessix_ui::KeyValueStorage* storage) {
        std::unique_ptr<tessix_ui_sdl::App> inner;
        if (workspace) {
            inner = lorvane::create_app(ctx, storage, std::nullopt, {},
                                        [](const tessix_ui::Context& c, lorvane::DesktopApp& app) {
                                            app.run_action(c, lorvane::UiAction{lorvane::UiAction::Load{
                                                                  lorvane::PendingAction{lorvane::PendingAction::Demo{}}}});
                                        });
        }
        return std::make_unique<StartupBenchApp>(std::move(inner), shown);
    });
    if (!run) return std::unexpected(run.error());
    if (!shown) return std::unexpected(std::string("no frame was shown"));
    return std::chrono::duration<double>(*shown - started).count();
}

// One start in a child process; its figure comes back through a pipe as
// text ("s <seconds>" or "e <failure>").
std::expected<double, std::string> startup_in_child(bool workspace) {
    int fds[2];
    if (pipe(fds) != 0) return std::unexpected(std::string("no pipe"));
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const auto figure = one_startup(workspace);
        const std::string line = figure ? "s " + std::to_string(*figure) : "e " + figure.error();
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    if (child < 0 || text.size() < 2) return std::unexpected(std::string("the start did not report"));
    if (text[0] == 'e') return std::unexpected(text.substr(2));
    return std::stod(text.substr(2));
}

void run_startup(benchmark::State& state, bool workspace) {
    if (std::getenv("DISPLAY") == nullptr) {
        state.SkipWithError("no X display");
        return;
    }
    for (auto _ : state) {
        const auto seconds = startup_in_child(workspace);
        if (!seconds) {
            state.SkipWithError(seconds.error().c_str());
            return;
        }
        state.SetIterationTime(*seconds);
    }
}

void StartupEmptyWindow(benchmark::State& state) { run_startup(state, false); }
void StartupWorkspaceDemo(benchmark::State& state) { run_startup(state, true); }

}  // namespace

BENCHMARK(StartupEmptyWindow)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(StartupWorkspaceDemo)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
