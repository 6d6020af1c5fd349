// Opening a file or folder with the desktop's default application
// ("xdg-open") and showing a file in the file manager (the session bus's
// org.freedesktop.FileManager1 through "gdbus", the folder opened instead
// when that fails). Children are started with posix_spawnp and an argument
// vector: no shell runs. Each request runs on a thread of its own; nothing
// is kept between calls. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform_core/desktop_error.hpp"

namespace platform_core {

struct DesktopPathRequest {
    std::filesystem::path path;
    std::uint8_t action = 0;  // 0 open the path itself; any other value reveals it
};

inline constexpr std::uint8_t desktop_open = 0;
inline constexpr std::uint8_t desktop_reveal = 1;

// Open waits until "xdg-open" has been started (never until it ends) and
// gives the start's error; a relative path is made absolute first, so that
// no path reads as an option. Reveal fails only for a path without a parent
// directory or a thread that cannot start; everything later falls back to
// opening the parent directory, silently.
[[nodiscard]] std::expected<void, DesktopError> open_desktop_path(const DesktopPathRequest& request);

// "file://" and the path's bytes with ASCII letters, digits and "-._~/"
// kept, every other byte as "%XX" (upper-case hex). Never widen the kept
// set: the URI is pasted into gdbus's list literal.
[[nodiscard]] std::string file_uri_of(const std::filesystem::path& path);

}  // namespace platform_core
