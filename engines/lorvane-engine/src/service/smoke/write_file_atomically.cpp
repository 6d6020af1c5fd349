#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "lorvane_engine/service/smoke/acceptance_smoke.hpp"

namespace lorvane_engine {

namespace {

std::string os_error_text(int code) { return std::system_category().message(code); }

// Between double quotation marks, with '"', '\\' and control bytes escaped.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u{";
            out += hex[(c >> 4) & 0xF];
            out += hex[c & 0xF];
            out += '}';
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Removes the temporary file unless released after a successful rename.
class TemporaryFile {
public:
    TemporaryFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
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
    void release() { path_.clear(); }

private:
    int fd_;
    std::string path_;
};

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::span<const std::uint8_t> bytes) {
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = (directory / ".tmpXXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return std::unexpected(os_error_text(errno));
    }
    TemporaryFile temporary(fd, name);
    const auto write_failed = [&](int code) {
        return std::unexpected(os_error_text(code) + " at path " + quoted(temporary.path()));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(temporary.fd(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return write_failed(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    int synced = 0;
    do {
        synced = ::fsync(temporary.fd());
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) {
        return std::unexpected(os_error_text(errno));
    }
    if (temporary.close_fd() != 0) {
        return write_failed(errno);
    }
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
        return std::unexpected("failed to persist temporary file: " + os_error_text(errno));
    }
    temporary.release();
    return {};
}

}  // namespace lorvane_engine
