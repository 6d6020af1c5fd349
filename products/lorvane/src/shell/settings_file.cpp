#include "shell/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform_core/xdg_dirs.hpp"
#include "project_core/atomic_output_file.hpp"
#include "project_core/json_reader.hpp"
#include "project_core/json_writer.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane {

namespace {

// The file's bytes, at most the cap; the reason when it cannot be read.
// Opened without waiting, so that a FIFO or a device is refused by its type
// (before the window opens) instead of holding the start.
std::expected<std::optional<std::string>, std::string> read_settings_bytes(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string("not a regular file"));
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return std::unexpected(std::string(std::strerror(e)));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > settings_file_max_bytes) {
            ::close(fd);
            return std::unexpected(std::string("larger than 1 MiB"));
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(bytes));
}

struct ParsedSettings {
    std::map<std::string, std::string, std::less<>> values;
    // One line for each value that was skipped or does not hold UTF-8.
    std::vector<std::string> notes;
};

// The object's members; a value that is not a string is skipped (its
// syntax checked) and the others are kept, so that one hand edit does not
// cost every setting. A string keeps its bytes even where they are not
// UTF-8: a recent path is bytes, and its reader takes or skips each entry.
// The whole file is refused only when it is not a JSON object of members.
std::expected<ParsedSettings, std::string> parse_settings(std::string_view text) {
    ParsedSettings parsed;
    project_core::JsonReader reader(text);
    auto read = reader.read_map([&](std::string&& key) -> project_core::JsonResult<void> {
        project_core::JsonReader probe = reader;
        auto value = probe.read_byte_string();
        if (!value) {
            if (auto skipped = reader.skip_value(); !skipped) return skipped;
            parsed.notes.push_back(fmt::format("the value of \"{}\" was skipped ({})", text_core::printable_text(key),
                                               value.error().display()));
            return {};
        }
        reader = probe;
        if (!text_core::is_valid_utf8(*value)) {
            parsed.notes.push_back(fmt::format("the value of \"{}\" holds bytes that are not UTF-8; what does not read "
                                               "in it is skipped",
                                               text_core::printable_text(key)));
        }
        parsed.values.insert_or_assign(std::move(key), std::move(*value));
        return {};
    });
    if (read) read = reader.finish();
    if (!read) return std::unexpected(read.error().display());
    return parsed;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Moves the unreadable file to `bad` without losing an earlier copy: the
// copy already there moves on to "<bad>.1" (replacing an older one), so the
// newest two stay.
std::error_code move_aside(const std::filesystem::path& file, const std::filesystem::path& bad) {
    const auto no_replace = [&] {
        return ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    };
    int error = no_replace();
    if (error == EEXIST) {
        std::filesystem::path older = bad;
        older += ".1";
        if (::rename(bad.c_str(), older.c_str()) != 0) return {errno, std::generic_category()};
        error = no_replace();
    }
    return error == 0 ? std::error_code() : std::error_code(error, std::generic_category());
}

// The file a symbolic link at `path` leads to, every link on the way
// followed; `path` itself when it is no link or a link that leads nowhere
// (or into a loop).
std::filesystem::path linked_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    std::filesystem::path target = std::filesystem::canonical(path, ec);
    return ec ? path : target;
}

}  // namespace

std::optional<std::filesystem::path> default_settings_path() {
    auto dir = platform_core::user_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "lorvane" / "settings.json";
}

SettingsFile::SettingsFile(std::filesystem::path path, std::ostream& log) : path_(std::move(path)), log_(log) {
    auto bytes = read_settings_bytes(path_);
    std::string why;
    if (bytes && !*bytes) return;
    if (bytes) {
        auto parsed = parse_settings(**bytes);
        if (parsed) {
            values_ = std::move(parsed->values);
            for (const std::string& note : parsed->notes) {
                log_ << "lorvane: the settings file " << path_.string() << ": " << note << "\n";
            }
            return;
        }
        why = parsed.error();
    } else {
        why = bytes.error();
    }
    std::filesystem::path bad = path_;
    bad += ".bad";
    const std::error_code ec = move_aside(path_, bad);
    if (ec) {
        // Left where it is, and never written over.
        writable_ = false;
        log_ << "lorvane: the settings file " << path_.string() << " could not be read (" << why
             << ") nor moved to " << bad.string() << " (" << ec.message() << "); settings will not be saved\n";
        return;
    }
    log_ << "lorvane: the settings file " << path_.string() << " could not be read (" << why << "); it was moved to "
         << bad.string() << "\n";
}

std::optional<std::string> SettingsFile::get_string(std::string_view key) const {
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void SettingsFile::set_string(std::string_view key, std::string value) {
    const auto it = values_.find(key);
    if (it != values_.end() && it->second == value) return;
    values_.insert_or_assign(std::string(key), std::move(value));
    dirty_ = true;
}

void SettingsFile::flush() {
    if (!dirty_ || !writable_) return;
    project_core::JsonWriter writer;
    writer.begin_object();
    for (const auto& [key, value] : values_) {
        writer.key(key);
        writer.write_string(value);
    }
    writer.end_object();
    std::string text = writer.take();
    text += '\n';

    // A symbolic link that leads to a file (as dotfile managers keep them)
    // stays a link: the file it leads to is replaced, beside itself.
    const std::filesystem::path target = linked_file(path_);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    auto result = [&]() -> std::expected<void, std::error_code> {
        if (ec) return std::unexpected(ec);
        // Whatever else stands under the name is replaced, a symbolic link
        // that leads nowhere too (it reads as no settings, so a new file
        // must be able to take its place).
        const bool present = std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
        ec.clear();
        auto file = project_core::AtomicOutputFile::prepare(target, present);
        if (!file) return std::unexpected(file.error());
        if (!write_all(file->fd(), text)) return std::unexpected(std::error_code(errno, std::generic_category()));
        return file->commit();
    }();
    if (!result) {
        if (!failure_reported_) {
            log_ << "lorvane: the settings could not be saved to " << path_.string();
            if (target != path_) log_ << " (a link to " << target.string() << ")";
            log_ << ": " << result.error().message() << "\n";
            failure_reported_ = true;
        }
        return;
    }
    failure_reported_ = false;
    dirty_ = false;
}

}  // namespace lorvane
