#include "shell/portal_chooser.hpp"

#include "platform_core/portal_file_chooser.hpp"
#include "tessix_ui_sdl/native.hpp"

namespace lorvane {

namespace {

platform_core::PortalFilter portal_filter_of(const FileFilter& filter) {
    platform_core::PortalFilter out{filter.name, {}};
    for (const std::string& extension : filter.extensions) out.patterns.push_back("*." + extension);
    return out;
}

ChooserAnswer answer_of(std::expected<std::optional<std::filesystem::path>, std::string> result) {
    if (!result) return ChooserFailed{std::move(result.error())};
    if (!*result) return ChooserCancelled{};
    return std::move(**result);
}

class PortalFileChooser final : public FileChooser {
public:
    ChooserAnswer pick_open(const OpenFileRequest& request) override {
        return answer_of(platform_core::run_portal_file_chooser({.save = false,
                                                                 .title = request.title,
                                                                 .filter = portal_filter_of(request.filter),
                                                                 .current_name = {},
                                                                 .x11_parent = tessix_ui_sdl::current_x11_window()}));
    }
    ChooserAnswer pick_save(const SaveFileRequest& request) override {
        return answer_of(platform_core::run_portal_file_chooser({.save = true,
                                                                 .title = request.title,
                                                                 .filter = portal_filter_of(request.filter),
                                                                 .current_name = request.default_name,
                                                                 .x11_parent = tessix_ui_sdl::current_x11_window()}));
    }
};

}  // namespace

std::shared_ptr<FileChooser> make_portal_file_chooser() { return std::make_shared<PortalFileChooser>(); }

}  // namespace lorvane
