/*
 * Runs the native window loop once and gives the steady-clock time of its first frame.
 * run_to_first_frame lends an empty optional by reference to a wrapper application that the loop
 * takes over; the first-frame hook fills it, and the next ui call finds it filled and asks the
 * window to close. The result is read after the loop returns.
 */
#include "startup_run.hpp"

#include <memory>
#include <optional>

#include "shell/window.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace lorvane_bench {
namespace {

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
        // Still empty during the first frame's ui call, so the close waits for the frame after it.
        if (shown_) ctx.send_command(tessix_ui::command::Close{});
    }
    std::array<float, 4> clear_color(const tessix_ui::Visuals& visuals) const override {
        return inner_ ? inner_->clear_color(visuals) : std::array<float, 4>{0.05f, 0.05f, 0.05f, 1.0f};
    }
    void on_first_frame(const tessix_ui::Context& ctx) override {
        // Taken before the inner hook runs, which keeps that hook's work out of the figure.
        shown_ = startup_clock::now();
        if (inner_) inner_->on_first_frame(ctx);
        // An idle window may draw no second frame unasked, and the close is sent only from ui.
        ctx.request_repaint();
    }

private:
    std::unique_ptr<tessix_ui_sdl::App> inner_;
    std::optional<startup_clock::time_point>& shown_;
};

}  // namespace

std::expected<startup_clock::time_point, std::string> run_to_first_frame(bool workspace) {
    tessix_ui_sdl::RunOptions options;
    options.window = lorvane::native_window_options();
    options.storage_path = std::string();
    std::optional<startup_clock::time_point> shown;
    const auto run = tessix_ui_sdl::run_native(options, [&](const tessix_ui::Context& ctx,
                                                             tessix_ui::KeyValueStorage* storage) {
        // Stays null for the empty window, so each forwarding call checks it first.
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
    // The loop can end without an error before a first frame, leaving no time to return.
    if (!shown) return std::unexpected(std::string("no frame was shown"));
    return *shown;
}

}  // namespace lorvane_bench
