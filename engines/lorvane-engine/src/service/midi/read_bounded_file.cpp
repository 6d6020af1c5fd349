#include "service/midi/read_bounded_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <algorithm>

namespace lorvane_engine {

namespace {

std::string read_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads grow the buffer by this much at most, so that a file whose size is
// unknown (or misreported) never makes one allocation beyond what arrived.
constexpr std::size_t read_step = 1u << 20;

}  // namespace

std::expected<BoundedRead, std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit) {
    // Without blocking, so that a FIFO or a device is refused by its type
    // below instead of holding the open.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        return std::unexpected(read_error_text(errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(read_error_text(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(std::string("not a regular file"));
    }
    BoundedRead result;
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        result.too_large = true;
        return result;
    }

    const std::size_t ceiling = limit + 1;
    result.bytes.reserve(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (result.bytes.size() == filled) {
            result.bytes.resize(std::min(ceiling, filled + read_step));
        }
        const ssize_t got = ::read(file.get(), result.bytes.data() + filled, result.bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(read_error_text(errno));
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
        if (filled == ceiling) break;
    }
    result.bytes.resize(filled);
    result.too_large = filled > limit;
    return result;
}

}  // namespace lorvane_engine
