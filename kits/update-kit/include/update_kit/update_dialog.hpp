// The update dialog ("Software Update"), its Help-menu row and the shared
// state between the UI thread and the check, download and install threads.
// The state lives in the UI context (a plugin) from the first frame of the
// root viewport on; every access goes through its one mutex, never held
// across a file, network or drawing call. The back end is a set of
// functions (`UpdateBackend`) so that the dialog can run against fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"
#include "update_kit/appimage.hpp"
#include "update_kit/release.hpp"

namespace update_kit {

// The thirteen texts of one UI language (static).
struct UpdateTexts {
    std::string_view title, automatic_label, check_button, checking, up_to_date, new_version, download_button,
        downloading, show_installer_button, install_button, preparing_install, restart_notice, failed;
};
// Columns: English, Simplified and Traditional Chinese, Japanese, Korean,
// German, French, Spanish, Portuguese, Russian.
[[nodiscard]] const UpdateTexts& update_texts_for(std::uint8_t ui_language);
[[nodiscard]] const UpdateTexts& update_texts(const tessix_ui::Context& ctx);

namespace phase {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
    Download download;
};
struct Downloading {
    std::uint64_t received = 0, total = 0;
};
struct Ready {
    Download download;
    std::filesystem::path installer;
    std::optional<std::string> note;
};
struct Installing {};
struct Installed {};
struct Failed {
    std::string error;
};
struct Incomplete {};
}  // namespace phase

using UpdatePhase = std::variant<phase::Idle, phase::Checking, phase::UpToDate, phase::Available,
                                 phase::Downloading, phase::Ready, phase::Installing, phase::Installed, phase::Failed,
                                 phase::Incomplete>;

// Either the next phase or an error text (shown as Failed).
using UpdateOutcome = std::variant<UpdatePhase, std::string>;

namespace event {
struct SetAutomatic {
    bool on = false;
    friend bool operator==(const SetAutomatic&, const SetAutomatic&) = default;
};
struct CheckNow {
    friend bool operator==(const CheckNow&, const CheckNow&) = default;
};
struct StartDownload {
    Download download;
    friend bool operator==(const StartDownload&, const StartDownload&) = default;
};
struct StartInstall {
    Download download;
    std::filesystem::path installer;
    friend bool operator==(const StartInstall&, const StartInstall&) = default;
};
struct ShowInstaller {
    std::filesystem::path installer;
    friend bool operator==(const ShowInstaller&, const ShowInstaller&) = default;
};
}  // namespace event
using UpdateDialogEvent =
    std::variant<event::SetAutomatic, event::CheckNow, event::StartDownload, event::StartInstall, event::ShowInstaller>;

// What the dialog calls; `live_update_backend` wires the real operations.
struct UpdateBackend {
    std::function<UpdateResult<LoadedPrefs>(std::string_view product, std::string_view version)> load_prefs;
    std::function<UpdateResult<Prefs>(std::string_view product, bool automatic)> set_automatic;
    std::function<UpdateResult<DecidedCheck>(std::string_view product, CheckTrigger trigger)> decide_check;
    std::function<UpdateResult<Prefs>(std::string_view product, std::string_view version)> set_pending;
    std::function<UpdateResult<Prefs>(std::string_view product, std::string_view version)> clear_pending;
    std::function<std::uint64_t()> now;
    // Runs on the check thread: builds its runtime and asks the feed.
    std::function<FeedOutcome(std::string_view product, std::string_view version, UpdatePlatform platform)> check;
    // Runs on the download thread.
    std::function<UpdateResult<std::filesystem::path>(std::string_view product, const Download& download,
                                                      const DownloadProgress& progress)>
        download;
    std::function<void(std::string_view product, std::string_view version, UpdatePlatform platform)> remove_cached;
    std::function<UpdateResult<void>(const std::filesystem::path& installer)> reveal;
    std::function<std::optional<AppImageInstall>()> detect_appimage;
    std::function<UpdateResult<void>(const std::optional<AppImageInstall>& install,
                                     const std::filesystem::path& installer, const Download& download)>
        install;
};
[[nodiscard]] UpdateBackend live_update_backend(UpdateEndpoints endpoints, DesktopOpener opener);

struct UpdateDialogState {
    std::optional<AppImageInstall> appimage;
    Prefs prefs;
    std::optional<std::filesystem::path> prefs_path;
    UpdatePhase phase;
    std::string product_id;
    std::string version;
    bool open = false;
    UpdatePlatform platform = UpdatePlatform::LinuxX64;
};

// The record behind the plugin: the state under its mutex and the back end.
struct UpdateService {
    std::mutex mutex;
    UpdateDialogState state;
    UpdateBackend backend;
};
// The context's service, or none when the update service is not set up.
[[nodiscard]] std::shared_ptr<UpdateService> find_update_service(const tessix_ui::Context& ctx);

// Once per frame on the UI thread, open or not.
void update_dialog(const tessix_ui::Context& ctx, std::string_view product_id, std::string_view version,
                   const UpdateBackend& backend);
// The Help menu's row; true when chosen (the dialog is then open).
bool update_menu_entry(tessix_ui::Ui& ui);

void start_update_check(const std::shared_ptr<UpdateService>& service, const tessix_ui::Context& ctx, bool automatic);
void apply_update_outcome(UpdateService& service, const tessix_ui::Context& ctx, UpdateOutcome outcome, bool automatic);

struct UpdateWindowResult {
    std::vector<UpdateDialogEvent> events;
    bool closed = false;
    friend bool operator==(const UpdateWindowResult&, const UpdateWindowResult&) = default;
};
[[nodiscard]] UpdateWindowResult show_update_window(const tessix_ui::Context& ctx, tessix_ui::Id modal_id,
                                                    std::string_view version, bool automatic,
                                                    const UpdatePhase& phase, const UpdateTexts& texts);

// Header icon, header tone and menu icon of a phase.
struct PhaseLook {
    std::uint16_t header_icon;
    std::uint8_t header_tone;
    std::uint16_t menu_icon;
};
[[nodiscard]] PhaseLook phase_look(const UpdatePhase& phase);

}  // namespace update_kit
