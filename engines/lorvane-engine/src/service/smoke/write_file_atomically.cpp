#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"
#include "project_core/atomic_output_file.hpp"
#include "project_core/interrupt_cleanup.hpp"
#include "text_core/utf8_text.hpp"

namespace lorvane_engine {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

// "I/O error while OPERATION TARGET: REASON", the target shown as text.
std::string io_failure(std::string_view operation, const std::filesystem::path& target, std::string_view reason) {
    return fmt::format("I/O error while {} {}: {}", operation, text_core::printable_text(target.native()), reason);
}

// Removes the temporary file unless released after a successful rename;
// registered for removal on an interrupt while it exists.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path)
        : fd_(fd), path_(std::move(path)), cleanup_(project_core::register_for_cleanup(absolute_of(path_), false)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        close_fd();
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close_fd() {
        int result = 0;
        if (fd_ >= 0) {
            result = ::close(fd_);
            fd_ = -1;
        }
        return result;
    }
    void release() {
        path_.clear();
        cleanup_.release();
    }

private:
    static std::filesystem::path absolute_of(const std::string& path) {
        std::error_code ignored;
        return std::filesystem::absolute(path, ignored);
    }

    int fd_;
    std::string path_;
    project_core::CleanupRegistration cleanup_;
};

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    if (struct stat status {}; ::stat(directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        return std::unexpected(io_failure(
            "writing", target, fmt::format("{} is not a directory", text_core::printable_text(directory.native()))));
    }
    std::string name = (directory / ".tmpXXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return std::unexpected(io_failure("creating a temporary file for", target, os_error_text(errno)));
    }
    TemporaryFile temporary(fd, name);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(io_failure("writing", target, os_error_text(errno)));
        }
        written += static_cast<std::size_t>(n);
    }
    // The file is the user's to share: it gets the permissions a new file
    // gets from the umask (the temporary file was private while written).
    if (::fchmod(temporary.fd(), project_core::document_file_mode()) != 0) {
        return std::unexpected(io_failure("writing", target, os_error_text(errno)));
    }
    int synced = 0;
    do {
        synced = ::fsync(temporary.fd());
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) {
        return std::unexpected(io_failure("flushing", target, os_error_text(errno)));
    }
    if (temporary.close_fd() != 0) {
        return std::unexpected(io_failure("writing", target, os_error_text(errno)));
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        return std::unexpected(io_failure("replacing", target, os_error_text(errno)));
    }
    temporary.release();
    return {};
}

}  // namespace lorvane_engine
