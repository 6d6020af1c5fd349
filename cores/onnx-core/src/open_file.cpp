/*
 * Wraps the POSIX calls open, fstat, read and close. open_for_reading gives an OpenFile that owns
 * the descriptor, file_status and read_pieces borrow it, and their failures come back as the errno
 * of the failed call.
 */
#include "open_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace onnx_core {

namespace {

// To be called straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        // Descriptor 0 is valid, so only a negative number means that none is held.
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<OpenFile, std::error_code> open_for_reading(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return std::unexpected(last_error());
    }
    return OpenFile(fd);
}

std::expected<FileStatus, std::error_code> file_status(const OpenFile& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        return std::unexpected(last_error());
    }
    // The size is the content length for a regular file; for a FIFO it does not tell how much
    // there is to read.
    return FileStatus{S_ISREG(st.st_mode), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<bool, std::error_code> read_pieces(const OpenFile& file, std::size_t piece_bytes,
                                                 const std::function<void(std::span<const std::byte>)>& sink,
                                                 const std::function<bool()>& keep_going) {
    std::vector<std::byte> buffer(piece_bytes);
    for (;;) {
        if (keep_going && !keep_going()) {
            return false;
        }
        ssize_t got;
        do {
            got = ::read(file.fd(), buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return std::unexpected(last_error());
        }
        if (got == 0) {
            return true;
        }
        // Only the bytes got are passed, and the next read overwrites them, so sink must copy what
        // it keeps.
        sink(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
    }
}

}  // namespace onnx_core
