#include "shell/window.hpp"

#include <iostream>

#include <stb_image.h>

#include "shell/portal_chooser.hpp"
#include "shell/settings_file.hpp"
#include "shell/update_service.hpp"
#include "state/desktop_app.hpp"
#include "state/settings_store.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_kit/window/window.hpp"
#include "views/product_theme.hpp"
#include "views/workspace_panel.hpp"

namespace lorvane {

namespace {

class LorvaneShellApp final : public tessix_ui_sdl::App {
public:
    LorvaneShellApp(const tessix_ui::Context& ctx, const tessix_ui::KeyValueStorage* storage,
                    std::optional<std::filesystem::path> path, AppServices services, FirstFrameHook hook)
        : app_(ctx, storage, std::move(path), std::move(services)), hook_(std::move(hook)) {}

    // The record's logic runs inside the frame's first pass, where the
    // frame's input (close request, dropped files) is visible.
    void logic(const tessix_ui::Context&) override {}
    void ui(const tessix_ui::Context& ctx) override { app_.frame(ctx); }
    std::array<float, 4> clear_color(const tessix_ui::Visuals&) const override {
        return {12.0f / 255.0f, 12.0f / 255.0f, 12.0f / 255.0f, 180.0f / 255.0f};
    }
    void save(tessix_ui::KeyValueStorage& storage) override { app_.save(storage); }
    void on_first_frame(const tessix_ui::Context&) override {
        if (hook_) hook_();
    }

private:
    DesktopApp app_;
    FirstFrameHook hook_;
};

FrameSlots product_frame_slots() {
    FrameSlots slots;
    slots.apply_theme = [](const tessix_ui::Context& ctx, tessix_kit::ThemeMode appearance) {
        apply_product_theme(ctx, appearance);
    };
    slots.workspace_panel = [](const tessix_ui::Context& ctx, const PageModel& page, WorkspaceViewState& view,
                               std::vector<UiAction>& actions) { show_workspace_panel(ctx, page, view, actions); };
    slots.window_edges = [](const tessix_ui::Context& ctx, const PageModel&, WorkspaceViewState&,
                            std::vector<UiAction>&) { tessix_kit::window_edge_resize(ctx); };
    slots.update_dialog = product_update_dialog();
    return slots;
}

}  // namespace

std::optional<tessix_ui::IconData> decode_window_icon(std::span<const std::uint8_t> png) {
    if (png.empty() || png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc* pixels =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, STBI_rgb_alpha);
    if (pixels == nullptr) return std::nullopt;
    tessix_ui::IconData icon;
    icon.width = width;
    icon.height = height;
    icon.rgba.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 4);
    stbi_image_free(pixels);
    return icon;
}

tessix_ui::WindowOptions native_window_options() {
    tessix_ui::WindowOptions options = tessix_kit::window_builder("Lorvane");
    options.inner_size = tessix_ui::Vec2{1440.0f, 900.0f};
    options.min_inner_size = tessix_ui::Vec2{990.0f, 690.0f};
    options.app_id = std::string(application_id);
    options.icon = decode_window_icon(window_icon_png);
    return options;
}

std::unique_ptr<tessix_ui_sdl::App> create_app(const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage* storage,
                                               std::optional<std::filesystem::path> path, FirstFrameHook hook) {
    AppServices services;
    services.chooser = make_portal_file_chooser();
    services.register_fonts = [](const tessix_ui::Context& c) { (void)register_application_fonts(c); };
    services.language_variable = read_language_variable();
    services.slots = product_frame_slots();
    return std::make_unique<LorvaneShellApp>(ctx, storage, std::move(path), std::move(services), std::move(hook));
}

std::expected<void, std::string> launch_window(std::optional<std::string> path, FirstFrameHook hook) {
    tessix_ui_sdl::RunOptions options;
    options.window = native_window_options();
    if (auto settings = default_settings_path()) {
        options.storage = std::make_shared<SettingsFile>(*settings, std::cerr);
    } else {
        options.storage_path = std::string();
    }
    std::optional<std::filesystem::path> file;
    if (path) file = std::filesystem::path(std::move(*path));
    return tessix_ui_sdl::run_native(options, [file = std::move(file), hook = std::move(hook)](
                                                  const tessix_ui::Context& ctx, tessix_ui::KeyValueStorage* storage) mutable {
        return create_app(ctx, storage, std::move(file), std::move(hook));
    });
}

}  // namespace lorvane
