// The user's directories by the XDG base-directory rules: a variable that
// is set and absolute, else a fixed directory below the home directory.
// The home directory is HOME when set and not empty, else the password
// database's entry of the real user. They read the environment each call.
#pragma once

#include <filesystem>
#include <optional>

namespace platform_core {

[[nodiscard]] std::optional<std::filesystem::path> user_config_dir();  // XDG_CONFIG_HOME, ~/.config
[[nodiscard]] std::optional<std::filesystem::path> user_data_dir();    // XDG_DATA_HOME, ~/.local/share
[[nodiscard]] std::optional<std::filesystem::path> user_cache_dir();   // XDG_CACHE_HOME, ~/.cache
[[nodiscard]] std::optional<std::filesystem::path> home_dir();

}  // namespace platform_core
