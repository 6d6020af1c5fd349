// The desktop portal's file chooser (org.freedesktop.portal.FileChooser on
// the session bus): OpenFile or SaveFile with a handle token, modal, one
// filter, the suggested name when saving and the parent window, then a
// wait on this thread for the request's Response signal (subscribed before
// the call). The chosen file:// URI comes back as a path; other URIs are
// refused. Blocks the calling thread while the dialog is open.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform_core {

struct PortalFilter {
    std::string name;
    std::vector<std::string> patterns;  // globs such as "*.wav"
};

struct PortalChooserRequest {
    bool save = false;
    std::string title;
    std::optional<PortalFilter> filter;
    std::string current_name;                    // saving only
    std::optional<std::uint64_t> x11_parent;     // as "x11:<hex id>"
};

// The chosen path, none when the user cancelled, or a failure text.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> run_portal_file_chooser(
    const PortalChooserRequest& request);

// The path of a "file://" URI (empty host or "localhost", percent escapes
// decoded); none for any other URI.
[[nodiscard]] std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri);

}  // namespace platform_core
