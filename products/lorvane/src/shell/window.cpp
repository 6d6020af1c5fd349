/*
 * Assembles the main window and runs it. launch_window prepares the options, the appearance link
 * and the settings storage, then hands the toolkit a factory that calls create_app once a context
 * exists. create_app gathers the services and frame slots and wraps them in LorvaneShellApp, which
 * forwards the toolkit's calls to the application record, the playback state and the accessibility
 * link. Work held back at start, such as score renders, depends on the first-frame call reaching
 * that wrapper. The appearance link is shared by the portal watcher, the theme callback and the
 * factory, so its theme is atomic and its context is guarded by a mutex.
 */
#include "shell/window.hpp"

#include <atomic>
#include <iostream>
#include <mutex>

#include <stb_image.h>

#include "platform_core/desktop_appearance.hpp"
#include "platform_core/xdg_dirs.hpp"
#include "project_core/interrupt_cleanup.hpp"
#include "shell/accessibility_link.hpp"
#include "shell/portal_chooser.hpp"
#include "shell/settings_file.hpp"
#include "shell/update_service.hpp"
#include "state/catalog.hpp"
#include "state/desktop_app.hpp"
#include "state/playback_state.hpp"
#include "state/settings_store.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_kit/window/window.hpp"
#include "tessix_kit/components/status_bar.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "views/application_dialogs.hpp"
#include "views/product_theme.hpp"
#include "views/shortcuts.hpp"
#include "views/title_bar.hpp"
#include "views/status_bar.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {

namespace {

class LorvaneShellApp final : public tessix_ui_sdl::App {
public:
    LorvaneShellApp(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
                    std::optional<std::filesystem::path> path, AppServices services,
                    std::shared_ptr<PlaybackState> playback, FirstFrameHook hook, const StartHook& start)
        : app_(ctx, storage, std::move(path), std::move(services)), playback_(std::move(playback)),
          hook_(std::move(hook)), access_(ctx) {
        // Runs in the constructor's body, when all members are built, so the hook gets a complete
        // record before any frame.
        if (start) start(ctx, app_);
    }

    // The record's logic runs inside the frame's first pass, where the
    // frame's input (close request, dropped files) is visible.
    void logic(const tessix_ui::Context& ctx) override { access_.before_frame(ctx); }
    void ui(const tessix_ui::Context& ctx) override { app_.frame(ctx); }
    std::array<float, 4> clear_color(const tessix_ui::Visuals&) const override {
        // Colour 12/255 is about 0.05 and alpha 180/255 about 0.71, so the cleared background is
        // partly transparent.
        return {12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f};
    }
    void save(tessix_ui::KeyValueStorage& storage) override { app_.save(storage); }
    // Ends the hold that create_app put on renders, then tells the record, and calls the caller's
    // hook last. The hook is optional, hence the test: calling an empty std::function would throw.
    void on_first_frame(const tessix_ui::Context&) override {
        playback_->window_shown();
        app_.window_shown();
        if (hook_) hook_();
    }
    void on_access_tree(const tessix_ui::Context&, const tessix_ui::AccessTree& tree,
                        const tessix_ui_sdl::WindowPlacement& placement) override {
        access_.publish(tree, placement);
    }

private:
    // Members are destroyed in reverse order, so the accessibility link goes first and the record
    // last. The record's services share ownership of the same playback state.
    DesktopApp app_;
    std::shared_ptr<PlaybackState> playback_;
    FirstFrameHook hook_;
    WindowAccessibility access_;
};

// The desktop's appearance as the shell reads it before each frame, and the
// context to wake when the portal announces a change.
struct DesktopAppearanceLink {
    std::atomic<tessix_ui::DesktopTheme> theme{tessix_ui::DesktopTheme::Unknown};
    std::mutex mutex;
    // Empty until the launch factory fills it; both that write and the read in set() hold the
    // mutex.
    std::optional<tessix_ui::Context> ctx;

    // Stores the theme before asking for a repaint, so the frame this wakes already reads the new
    // value. Before a context is there, the value is just kept for the first read.
    void set(std::optional<std::uint32_t> scheme) {
        theme.store(desktop_theme_for_color_scheme(scheme));
        const std::lock_guard lock(mutex);
        if (ctx) ctx->request_repaint();
    }
};

}  // namespace

void paint_drop_layer(const tessix_ui::Context& ctx, tessix_kit::UiLanguage language) {
    const tessix_kit::KitTheme theme = tessix_kit::theme_for_context(ctx);
    const tessix_ui::Rect screen = ctx.screen_rect();
    const tessix_ui::Painter painter(ctx, tessix_ui::LayerId{tessix_ui::Order::Foreground, kDropLayerId}, screen);
    tessix_kit::paint_drop_overlay(painter, screen, tessix_ui::CornerRadius::same(10), theme.dark, theme.accent,
                                   catalog_text(language, "file.drop"));
}

FrameSlots product_frame_slots(std::shared_ptr<FileChooserDialog> chooser) {
    FrameSlots slots;
    // Without a dialog the slot stays an empty function. With one, the closure shares ownership,
    // so the dialog lives at least as long as the slot.
    if (chooser) {
        slots.file_chooser = [chooser](const tessix_ui::Context& ctx, const PageModel&, WorkspaceViewState& view,
                                       std::vector<UiAction>&) { chooser->show(ctx, view.language); };
    }
    slots.apply_theme = [](const tessix_ui::Context& ctx, tessix_kit::ThemeMode appearance) {
        apply_product_theme(ctx, appearance);
    };
    slots.title_bar = window_controls_bar;
    slots.workspace_panel = [](const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                               std::vector<UiAction>& actions) {
        // The heights of the title bar and the status bar are passed along, so the panel can leave
        // room for both.
        show_workspace_panel(ctx, page, view, actions, title_bar_height, tessix_kit::kStatusBarHeight);
    };
    slots.status_bar = [](const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                          std::vector<UiAction>&) { draw_status_bar(ctx, page, view); };
    slots.drop_overlay = [](const tessix_ui::Context& ctx, const PageModel&, WorkspaceViewState& view,
                            std::vector<UiAction>&) { paint_drop_layer(ctx, view.language); };
    slots.window_edges = [](const tessix_ui::Context& ctx, const PageModel&, WorkspaceViewState&,
                            std::vector<UiAction>&) {
        tessix_kit::paint_root_hairline(ctx);
        tessix_kit::window_edge_resize(ctx);
    };
    slots.shortcuts = handle_shortcuts;
    slots.start_screen = start_screen;
    slots.dialogs = show_application_dialogs;
    // Stays empty when the build has no complete set of endpoints.
    slots.update_dialog = product_update_dialog();
    return slots;
}

std::shared_ptr<FileChooserDialog> make_window_chooser_dialog() {
    // Falls back to the root directory when no home folder is known, so the dialog has a starting
    // path either way.
    const std::filesystem::path home = platform_core::home_dir().value_or("/");
    return std::make_shared<FileChooserDialog>(home, home);
}

std::optional<tessix_ui::IconData> decode_window_icon(std::span<const std::uint8_t> png) {
    // The decoder takes its length as an int, so a larger size is refused before the cast could
    // change it.
    if (png.empty() || png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    // STBI_rgb_alpha asks for four channels whatever the PNG holds; the file's own count lands in
    // channels, which is not used further.
    stbi_uc* pixels =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, STBI_rgb_alpha);
    if (pixels == nullptr) return std::nullopt;
    tessix_ui::IconData icon;
    icon.width = width;
    icon.height = height;
    // Width is widened before multiplying, so the product is computed in size_t: 256 x 256 gives
    // 262144 bytes. The pixels are copied out before the decoder's buffer is freed.
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return icon;
}

tessix_ui::WindowOptions native_window_options() {
    tessix_ui::WindowOptions options = tessix_kit::window_builder("Lorvane");
    options.inner_size = tessix_ui::Vec2{1440.0f, 900.0f};
    options.min_inner_size = tessix_ui::Vec2{990.0f, 690.0f};
    options.app_id = std::string(application_id);
    // A PNG that does not decode gives no icon, and the window options are still returned.
    options.icon = decode_window_icon(window_icon_png);
    return options;
}

std::unique_ptr<tessix_ui_sdl::App> create_app(const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage* storage,
                                               std::optional<std::filesystem::path> path, FirstFrameHook hook,
                                               StartHook start, bool desktop_appearance) {
    AppServices services;
    // One dialog serves two places: the chooser service made from it and the slot that draws it.
    // The service takes its copy first, because the pointer is moved into the slots further down.
    std::shared_ptr<FileChooserDialog> dialog = make_window_chooser_dialog();
    services.chooser = make_desktop_file_chooser(dialog);
    // The callback holds its own copy of the context, so it does not depend on this function's
    // parameter after the return.
    auto playback = std::make_shared<PlaybackState>(default_player_environment([ctx] { ctx.request_repaint(); }));
    // A project the window opens with renders its score once the first
    // frame is up: on a machine of one or two cores the render would
    // otherwise share them with the window's start.
    playback->hold_renders_until_shown();
    // Copied here and moved into the app at the end, so the state the services use is the one the
    // first frame releases.
    services.playback = playback;
    // The CJK fallback, a file of many megabytes, is looked up once the
    // first frame is up, for the same reason, unless that frame shows CJK
    // text (then the record waits for it); the record registers it when it
    // is there.
    services.cjk_font = tessix_kit::CjkFontLoad::deferred();
    // A window idle since its last frame is woken to register it.
    services.cjk_font->notify_when_ready([ctx] { ctx.request_repaint(); });
    services.register_fonts = [](const tessix_ui::Context& c) {
        (void)register_application_fonts(c, tessix_ui::FontData{});
    };
    services.language_variable = read_language_variable();
    services.desktop_reports_appearance = desktop_appearance;
    services.slots = product_frame_slots(std::move(dialog));
    return std::make_unique<LorvaneShellApp>(ctx, storage, std::move(path), std::move(services), std::move(playback),
                                             std::move(hook), start);
}

tessix_ui::DesktopTheme desktop_theme_for_color_scheme(std::optional<std::uint32_t> scheme) {
    return platform_core::color_scheme_is_dark(scheme) ? tessix_ui::DesktopTheme::Dark : tessix_ui::DesktopTheme::Light;
}

std::expected<void, std::string> launch_window(std::optional<std::string> path, FirstFrameHook hook) {
    tessix_ui_sdl::RunOptions options;
    options.window = native_window_options();
    auto appearance = std::make_shared<DesktopAppearanceLink>();
    const std::optional<std::uint32_t> scheme = platform_core::read_portal_color_scheme();
    // 1 prefers dark, 2 light; 0 and no answer say nothing.
    const bool reported = scheme && (*scheme == 1 || *scheme == 2);
    // No context is set yet, so this just stores the starting theme. With scheme 0 the theme is
    // Light while `reported` is false; with 1 it is Dark and `reported` is true.
    appearance->set(scheme);
    // A local of this function, so it stays alive until run_native has returned.
    const platform_core::ColorSchemeWatcher watcher([appearance](std::uint32_t scheme) { appearance->set(scheme); });
    options.desktop_theme = [appearance] { return appearance->theme.load(); };
    if (auto settings = default_settings_path()) {
        options.storage = std::make_shared<SettingsFile>(*settings, std::cerr);
    } else {
        options.storage_path = std::string();
    }
    std::optional<std::filesystem::path> file;
    if (path) file = std::filesystem::path(std::move(*path));
    // The lambda is mutable because it moves the file and the hook out of its captures, which
    // makes it good for one call.
    return tessix_ui_sdl::run_native(options, [file = std::move(file), hook = std::move(hook), appearance, reported](
                                                  const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage* storage) mutable {
        {
            const std::lock_guard lock(appearance->mutex);
            // From here on a portal change can wake the window; the lock keeps this write apart
            // from a set() running at the same moment.
            appearance->ctx = ctx;
        }
        // Once the window is up: SIGINT and SIGTERM stay the window's close
        // request (which asks about unsaved work first); a SIGHUP removes
        // the scratch and temporary files as it ends the program, and a
        // file-size limit fails the write that meets it.
        project_core::install_interrupt_cleanup();
        return create_app(ctx, storage, std::move(file), std::move(hook), {}, reported);
    });
}

}  // namespace lorvane
