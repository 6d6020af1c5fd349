#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"
#include "project_core/atomic_output_file.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

// "I/O error while OPERATION TARGET: REASON", the target shown as text.
std::string io_failure(std::string_view operation, const std::filesystem::path& target, std::string_view reason) {
    return fmt::format("I/O error while {} {}: {}", operation, text_core::printable_text(target.native()), reason);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    if (struct stat status {}; ::stat(directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        return std::unexpected(io_failure(
            "writing", target, fmt::format("{} is not a directory", text_core::printable_text(directory.native()))));
    }
    // What stands under the name and may not be replaced: a directory, or
    // a file without any write permission (the user's way of keeping it).
    if (struct stat status {}; ::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return std::unexpected(io_failure("replacing", target, os_error_text(EISDIR)));
        if ((status.st_mode & 0222) == 0) return std::unexpected(io_failure("replacing", target, os_error_text(EACCES)));
    }
    // The temporary file is the atomic output's: locked while it is
    // written, removed on an interrupt, and swept by a later write into the
    // same directory when a killed run left it.
    auto file = project_core::AtomicOutputFile::prepare(target, true, project_core::FileAccess::Document);
    if (!file) {
        return std::unexpected(io_failure("creating a temporary file for", target, file.error().message()));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(file->fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_failure("writing", target, os_error_text(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed here so that a full or failing device is told as such; the
    // commit's own flush then has nothing left to write.
    int synced = 0;
    do {
        synced = ::fsync(file->fd());
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) {
        return std::unexpected(io_failure("flushing", target, os_error_text(errno)));
    }
    if (auto committed = file->commit(); !committed) {
        return std::unexpected(io_failure("replacing", target, committed.error().message()));
    }
    return {};
}

}  // namespace lorvane_engine
