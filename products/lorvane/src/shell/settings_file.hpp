// The shell's key-value storage as one file: a JSON object of strings
// ("settings.json" under the user's configuration directory), read once at
// start and written whole through an atomic replacement (mode 0600) when a
// value changed. A value that is not a string is skipped and logged, the
// others kept; strings keep their bytes (UTF-8 or not, logged when not:
// their readers take what reads). A file that cannot be read (not a regular
// file, bad JSON, not an object, larger than 1 MiB) is moved aside to
// "<file>.bad" (an earlier copy there moves on to "<file>.bad.1") and the
// program starts with defaults; when it cannot be moved aside it is never
// overwritten. A symbolic link to a file stays a link: a save replaces the
// file it leads to, through a temporary file beside that file, or logs why
// it cannot. A symbolic link that leads nowhere reads as no file and is
// replaced by the first save. UI thread.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "tessix_ui/memory.hpp"

namespace lorvane {

inline constexpr std::size_t settings_file_max_bytes = 1 << 20;

// `user_config_dir()/lorvane/settings.json`, none without a configuration
// directory.
[[nodiscard]] std::optional<std::filesystem::path> default_settings_path();

class SettingsFile final : public tessix_ui::KeyValueStorage {
public:
    // Reads `path`; problems are reported on `log`, one line each.
    SettingsFile(std::filesystem::path path, std::ostream& log);

    std::optional<std::string> get_string(std::string_view key) const override;
    void set_string(std::string_view key, std::string value) override;
    // Writes the file when something changed. A failing write prints one
    // line, then nothing more until a write succeeds.
    void flush() override;

    const std::filesystem::path& path() const { return path_; }
    bool writable() const { return writable_; }

private:
    std::filesystem::path path_;
    std::ostream& log_;
    std::map<std::string, std::string, std::less<>> values_;
    bool dirty_ = false;
    bool writable_ = true;
    bool failure_reported_ = false;
};

}  // namespace lorvane
