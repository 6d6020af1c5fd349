/*
 * Builds the function that shows the update dialog, starting from the endpoints. These come from
 * the build's macros, or in a test build from the environment with the macros as fallback, and an
 * incomplete set ends the chain with an empty function. A complete set goes with a desktop opener
 * into a live back end, which the returned closure then holds. Calling an empty std::function
 * throws, so whoever receives the result has to test it first.
 */
#include "shell/update_service.hpp"

#include <cstdlib>
#include <memory>
#include <string>

#include "platform_core/desktop_services.hpp"
#include "update_kit/update_dialog.hpp"
#include "views/app_menus.hpp"

#ifndef LORVANE_UPDATE_FEED_BASE
#define LORVANE_UPDATE_FEED_BASE ""
#endif
#ifndef LORVANE_UPDATE_DOWNLOAD_BASE
#define LORVANE_UPDATE_DOWNLOAD_BASE ""
#endif
#ifndef LORVANE_UPDATE_PUBLISHER_KEY
#define LORVANE_UPDATE_PUBLISHER_KEY ""
#endif

namespace lorvane {

namespace {

constexpr const char* kProductId = "lorvane";
constexpr const char* kProductVersion = "0.1.0";

#ifdef LORVANE_TEST_UPDATE_ENDPOINTS
std::string environment_or(const char* name, const char* fallback) {
    // A variable that is set but empty counts as set: getenv returns a pointer to an empty text,
    // and the fallback is not used.
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string(fallback);
}
#endif

}  // namespace

std::optional<update_kit::UpdateEndpoints> configured_update_endpoints() {
    update_kit::UpdateEndpoints endpoints;
#ifdef LORVANE_TEST_UPDATE_ENDPOINTS
    endpoints.feed_base = environment_or("LORVANE_TEST_UPDATE_FEED", LORVANE_UPDATE_FEED_BASE);
    endpoints.download_base = environment_or("LORVANE_TEST_UPDATE_DOWNLOAD", LORVANE_UPDATE_DOWNLOAD_BASE);
    endpoints.publisher_key = environment_or("LORVANE_TEST_UPDATE_KEY", LORVANE_UPDATE_PUBLISHER_KEY);
    endpoints.ca_file = environment_or("LORVANE_TEST_UPDATE_CA", "");
#else
    endpoints.feed_base = LORVANE_UPDATE_FEED_BASE;
    endpoints.download_base = LORVANE_UPDATE_DOWNLOAD_BASE;
    endpoints.publisher_key = LORVANE_UPDATE_PUBLISHER_KEY;
#endif
    if (!endpoints.complete()) return std::nullopt;
    return endpoints;
}

std::function<void(const tessix_ui::Context&)> product_update_dialog() {
    auto endpoints = configured_update_endpoints();
    if (!endpoints) return {};
    // Joins two error types: a failure of the platform call reaches the back end as its display
    // text.
    update_kit::DesktopOpener opener = [](const std::filesystem::path& path,
                                          bool reveal) -> update_kit::UpdateResult<void> {
        auto shown = platform_core::open_desktop_path(
            {path, reveal ? platform_core::desktop_reveal : platform_core::desktop_open});
        if (!shown) return std::unexpected(shown.error().display_text());
        return {};
    };
    return product_update_dialog_over(update_kit::live_update_backend(std::move(*endpoints), std::move(opener)));
}

std::function<void(const tessix_ui::Context&)> product_update_dialog_over(update_kit::UpdateBackend backend) {
    // std::function needs a copyable target; through the shared pointer, copies of the closure use
    // one back end.
    auto shared = std::make_shared<const update_kit::UpdateBackend>(std::move(backend));
    return [shared](const tessix_ui::Context& ctx) {
        update_kit::update_dialog(ctx, kProductId, kProductVersion, *shared);
        // The Help menu's first row opens the dialog; it exists only while
        // the service does.
        if (!ctx.plugin<HelpMenuEntry>()) {
            ctx.add_plugin(std::make_shared<HelpMenuEntry>(
                HelpMenuEntry{[](tessix_ui::Ui& ui) { (void)update_kit::update_menu_entry(ui); }}));
        }
    };
}

}  // namespace lorvane
