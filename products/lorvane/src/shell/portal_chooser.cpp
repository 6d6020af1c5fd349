/*
 * Gets a file path from the user through the desktop's portal, and falls back to a dialog drawn in
 * the window when the portal fails. A pick that the portal settles is returned at once. One handed
 * to the dialog returns `ChooserPending`, and its answer comes later through `poll`. Both choosers
 * reach the portal through a `DesktopChooserCall` and turn its result into a `ChooserAnswer` in
 * `answer_of`.
 */
#include "shell/portal_chooser.hpp"

#include <array>
#include <iostream>

#include "platform_core/portal_file_chooser.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace lorvane {

namespace {

platform_core::PortalFilter portal_filter_of(const FileFilter& filter) {
    // Extensions are stored without a dot, so "txt" becomes the pattern "*.txt".
    platform_core::PortalFilter out{filter.name, {}};
    for (const std::string& extension : filter.extensions) out.patterns.push_back("*." + extension);
    return out;
}

// The error is tested before the optional is looked into: a failed call holds no optional, and an
// empty optional is a cancel, not a failure.
ChooserAnswer answer_of(std::expected<std::optional<std::filesystem::path>, std::string> result) {
    if (!result) return ChooserFailed{std::move(result.error())};
    if (!*result) return ChooserCancelled{};
    return std::move(**result);
}

// Has no fallback: a portal failure reaches the caller as `ChooserFailed`.
class PortalFileChooser final : public FileChooser {
public:
    ChooserAnswer pick_open(const OpenFileRequest& request) override {
        return answer_of(call_(false, request.title, request.filter, {}));
    }
    ChooserAnswer pick_save(const SaveFileRequest& request) override {
        return answer_of(call_(true, request.title, request.filter, request.default_name));
    }

private:
    DesktopChooserCall call_ = portal_chooser_call();
};

class DesktopFileChooser final : public FileChooser {
public:
    DesktopFileChooser(std::shared_ptr<FileChooserDialog> dialog, DesktopChooserCall portal)
        : dialog_(std::move(dialog)), portal_(std::move(portal)) {}

    ChooserAnswer pick_open(const OpenFileRequest& request) override {
        // A cancel in the portal is an answer too, so it ends the pick here; only a failed portal
        // leads to the dialog.
        if (std::optional<ChooserAnswer> answer = ask_portal(false, request.title, request.filter, {})) {
            return std::move(*answer);
        }
        dialog_->open(request);
        return ChooserPending{};
    }
    ChooserAnswer pick_save(const SaveFileRequest& request) override {
        if (std::optional<ChooserAnswer> answer =
                ask_portal(true, request.title, request.filter, request.default_name)) {
            // The portal asked about the name as typed; with the target's
            // extension added it may name another file that exists, which
            // the window asks about before anything replaces it.
            if (const auto* chosen = std::get_if<std::filesystem::path>(&*answer)) {
                std::filesystem::path target = with_filter_extension(*chosen, request.filter);
                std::error_code error;
                // `symlink_status` does not follow links, so a link that leads nowhere also counts
                // as an existing file. An unchanged path skips the question.
                if (target != *chosen && std::filesystem::exists(std::filesystem::symlink_status(target, error))) {
                    dialog_->ask_replace(request, std::move(target));
                    return ChooserPending{};
                }
                return target;
            }
            return std::move(*answer);
        }
        dialog_->save(request);
        return ChooserPending{};
    }
    // Only the dialog is polled, since the portal's answers were already returned by the pick
    // itself.
    std::optional<ChooserAnswer> poll() override { return dialog_->take_answer(); }

private:
    // The portal's answer, or nothing when it failed (the dialog then asks).
    std::optional<ChooserAnswer> ask_portal(bool save, const std::string& title, const FileFilter& filter,
                                            const std::string& name) {
        // An empty `portal_` goes straight to the dialog, without a message.
        if (!portal_ || portal_gone_) return std::nullopt;
        auto result = portal_(save, title, filter, name);
        if (result) return answer_of(std::move(result));
        // Other failures leave this false, so the next pick tries the portal again. `told_` is
        // kept apart from it so that repeated failures still write one message.
        portal_gone_ = portal_unreachable(result.error());
        if (!told_) {
            std::cerr << "lorvane: the desktop's file chooser cannot be used (" << result.error()
                      << "); the window shows its own\n";
            told_ = true;
        }
        return std::nullopt;
    }

    std::shared_ptr<FileChooserDialog> dialog_;
    DesktopChooserCall portal_;
    bool portal_gone_ = false;
    bool told_ = false;
};

}  // namespace

DesktopChooserCall portal_chooser_call() {
    return [](bool save, const std::string& title, const FileFilter& filter, const std::string& name) {
        // The parent window is looked up at each call, not when the function object is made.
        return platform_core::run_portal_file_chooser({.save = save,
                                                       .title = title,
                                                       .filter = portal_filter_of(filter),
                                                       .current_name = save ? name : std::string(),
                                                       .x11_parent = tessix_ui_sdl::current_x11_window()});
    };
}

bool portal_unreachable(std::string_view failure) {
    constexpr std::array<std::string_view, 6> signs = {
        "the session bus is not available", "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.UnknownMethod",
        "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownObject"};
    // Matches anywhere in the text, so an error name is found with other words around it.
    for (const std::string_view sign : signs) {
        if (failure.find(sign) != std::string_view::npos) return true;
    }
    return false;
}

std::shared_ptr<FileChooser> make_portal_file_chooser() { return std::make_shared<PortalFileChooser>(); }

std::shared_ptr<FileChooser> make_desktop_file_chooser(std::shared_ptr<FileChooserDialog> dialog,
                                                       DesktopChooserCall portal) {
    // The dialog is shared: the caller's copy must be the one that is drawn, or a pending pick
    // gets no answer. It must not be null, as picks and `poll` use it unchecked.
    return std::make_shared<DesktopFileChooser>(std::move(dialog), std::move(portal));
}

}  // namespace lorvane
