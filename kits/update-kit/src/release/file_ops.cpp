/*
 * Wraps the POSIX calls behind the update's file work, so that errors reach callers as text or an
 * empty result, and destructors close descriptors and delete unfinished temporary files. A staged
 * file goes through `create`, writes to its descriptor, `sync` and then `persist`; if it is
 * dropped before `persist` succeeds, it is unlinked. `read_file_limited` opens through
 * `open_regular_nofollow`, which ties the descriptor to the file that lstat saw.
 */
#include "release/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "project_core/bundle_digest.hpp"

namespace update_kit::detail {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string system_text(int error) { return std::generic_category().message(error); }

UpdateResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(system_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(system_text(EINVAL));
    return fd;
}

UpdateResult<TempFile> TempFile::create(const std::filesystem::path& dir) {
    std::string name = (dir / ".lorvane-update-XXXXXX").string();
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated buffer; the real path is then read back from it.
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(system_text(errno));
    return TempFile(UniqueFd(fd), std::filesystem::path(buffer.data()));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), persisted_(other.persisted_) {
    // Marks the moved-from object as done, so that its destructor does not unlink the file the new
    // owner now holds.
    other.persisted_ = true;
}

TempFile::~TempFile() {
    fd_.reset();
    if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
}

UpdateResult<void> TempFile::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("{} at path \"{}\"", system_text(errno), path_.string()));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

UpdateResult<void> TempFile::sync() {
    if (::fsync(fd_.get()) != 0) return std::unexpected(system_text(errno));
    return {};
}

UpdateResult<void> TempFile::persist(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
        return std::unexpected("failed to persist temporary file: " + system_text(errno));
    }
    // Set only after the rename worked; after a failed one the destructor still removes the
    // temporary file.
    persisted_ = true;
    return {};
}

UpdateResult<UniqueFd> open_regular_nofollow(const std::filesystem::path& path, struct stat& seen) {
    if (::lstat(path.c_str(), &seen) != 0) return std::unexpected(system_text(errno));
    if (!S_ISREG(seen.st_mode)) return std::unexpected(system_text(EINVAL));
    // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after lstat; it is
    // cleared again below once the file is known to be regular.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(system_text(errno));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return std::unexpected(system_text(errno));
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino || !S_ISREG(opened.st_mode)) {
        return std::unexpected(system_text(ESTALE));
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

UpdateResult<ReadOutcome> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
    ReadOutcome out;
    struct stat seen {};
    // Other lstat errors fall through: `open_regular_nofollow` repeats the call and returns the
    // error text.
    if (::lstat(path.c_str(), &seen) != 0 && errno == ENOENT) {
        out.missing = true;
        return out;
    }
    auto fd = open_regular_nofollow(path, seen);
    if (!fd) return std::unexpected(fd.error());
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (n == 0) break;
        // Tested before appending, so `bytes` never exceeds the limit. With a limit of 10000 and a
        // file of 12000 bytes, a first read of 8192 fits, the next 3808 would make 12000, and the
        // result is `too_large` with no bytes. A file of exactly `limit` bytes is accepted.
        if (out.bytes.size() + static_cast<std::size_t>(n) > limit) {
            out.too_large = true;
            out.bytes.clear();
            return out;
        }
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

UpdateResult<void> create_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

// Hashes from the descriptor's current position and leaves it at the end, so the caller must be at
// position 0 to get the digest of the whole file.
std::optional<std::string> sha256_of_fd(int fd) {
    project_core::Sha256Hasher hasher;
    std::vector<std::uint8_t> block(65536);
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
    }
    return hasher.finish_hex();
}

}  // namespace update_kit::detail
