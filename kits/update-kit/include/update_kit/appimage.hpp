// Replacing the running AppImage in place: the file named by APPIMAGE,
// found once at start (`detect_appimage_install`), later replaced by a
// verified installer through a staged copy beside it and one rename, under
// an exclusive lock on the installed file. Any thread; never follows a
// symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "update_kit/release.hpp"

namespace update_kit {

struct AppImageInstall {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    friend bool operator==(const AppImageInstall&, const AppImageInstall&) = default;
};

// From the environment (APPIMAGE, APPDIR) and the running executable.
[[nodiscard]] std::optional<AppImageInstall> detect_appimage_install();
// The same with the inputs given; an absent variable is none.
[[nodiscard]] std::optional<AppImageInstall> detect_appimage_install_from(
    const std::optional<std::filesystem::path>& appimage, const std::optional<std::filesystem::path>& appdir,
    const std::filesystem::path& executable);

// The open AppImage (type 2), positioned at its start; the caller closes it.
[[nodiscard]] UpdateResult<int> open_appimage(const std::filesystem::path& path);

[[nodiscard]] UpdateResult<void> replace_appimage(const AppImageInstall& install,
                                                  const std::filesystem::path& installer, const Download& download);
[[nodiscard]] UpdateResult<void> install_appimage_in_place(const std::optional<AppImageInstall>& install,
                                                           const std::filesystem::path& installer,
                                                           const Download& download);

}  // namespace update_kit
