/*
 * Finds the user's home, config, data and cache directories from the environment, falling back
 * from each XDG variable to a folder under home and from HOME to the password database.
 */
#include "platform_core/xdg_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform_core {

namespace {

// A relative or empty value counts as unset: "relative/dir" gives `below_home` under home. nullopt
// comes back only when home is unknown too.
std::optional<std::filesystem::path> xdg_dir_from(const char* variable, const char* below_home) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / below_home;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return std::filesystem::path(home);
    }
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 512;
    // ERANGE means the entry did not fit, so the buffer doubles; starting from 512, the eighth and
    // last try has 65536 bytes.
    for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        // Copies the text: pw_dir points into `buffer`, which dies with this iteration.
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> user_config_dir() { return xdg_dir_from("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_dir() { return xdg_dir_from("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_cache_dir() { return xdg_dir_from("XDG_CACHE_HOME", ".cache"); }

}  // namespace platform_core
