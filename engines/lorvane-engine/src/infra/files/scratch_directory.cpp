/*
 * Creates, owns and removes scratch directories, and sweeps up those left by ended processes. The
 * link between the two sides is an flock on the marker file: create() takes it and the object
 * keeps the descriptor open, while is_stale tries for the same lock and reads success as a sign
 * that no owner is alive. A moved-from or removed object has an empty path, which makes a further
 * remove() do nothing.
 */
#include "scratch_directory.hpp"

#include "lorvane_engine/infra/files/stale_scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lorvane_engine {

namespace {

std::string scratch_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// ".tmp" and six characters, as mkdtemp names them.
bool is_scratch_name(std::string_view name) { return name.size() == 10 && name.starts_with(".tmp"); }

// A marker younger than this may belong to a directory whose owner has not
// locked it yet.
constexpr std::time_t stale_after_seconds = 60;

// Each doubt answers false, so a directory that cannot be examined stays. The directory and its
// marker are checked without following symbolic links in their last component, and both must
// belong to the effective user.
bool is_stale(int base_fd, const char* name) {
    struct stat directory {};
    if (::fstatat(base_fd, name, &directory, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(directory.st_mode) ||
        directory.st_uid != ::geteuid()) {
        return false;
    }
    const int dir_fd = ::openat(base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return false;
    // O_NONBLOCK keeps the open from hanging if a FIFO carries the marker's name.
    const int marker = ::openat(dir_fd, ScratchDirectory::marker_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir_fd);
    if (marker < 0) return false;
    struct stat status {};
    // The order matters: the lock is tried last, so the marker of a directory just being made is
    // left unlocked here. Taking it could make the non-blocking flock in create() fail. Closing
    // the marker below gives the lock back.
    const bool stale = ::fstat(marker, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                       std::time(nullptr) - status.st_mtime >= stale_after_seconds &&
                       ::flock(marker, LOCK_EX | LOCK_NB) == 0;
    ::close(marker);
    return stale;
}

}  // namespace

std::size_t ScratchDirectory::remove_stale(const std::filesystem::path& base) {
    DIR* listing = ::opendir(base.c_str());
    if (listing == nullptr) return 0;
    // Names are collected first and removed after the listing is closed, so the directory does not
    // change while it is being read.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_scratch_name(entry->d_name) && is_stale(::dirfd(listing), entry->d_name)) {
            stale.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const std::string& name : stale) {
        std::error_code ignored;
        removed += std::filesystem::remove_all(base / name, ignored) > 0 ? 1 : 0;
    }
    return removed;
}

// Concurrent first callers wait until the one sweep is done. If the temporary directory cannot be
// found, the sweep still counts as done and is not repeated.
void remove_stale_scratch() {
    static std::once_flag stale_removed;
    std::call_once(stale_removed, [] {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        if (!error) (void)ScratchDirectory::remove_stale(base);
    });
}

std::expected<ScratchDirectory, std::string> ScratchDirectory::create() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) {
        return std::unexpected(error.message());
    }
    remove_stale_scratch();
    // mkdtemp picks the six characters, retries on a clash and creates the
    // directory with mode 0700.
    std::string pattern = (std::filesystem::absolute(base, error) / ".tmpXXXXXX").string();
    // mkdtemp writes the chosen name into the buffer, so the string must be mutable and afterwards
    // holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected(scratch_error_text(errno));
    }
    std::filesystem::path path(std::move(pattern));
    const int marker = ::open((path / marker_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (marker < 0 || ::flock(marker, LOCK_EX | LOCK_NB) != 0) {
        // Saved at once, because close and remove_all may overwrite errno.
        const int e = errno;
        if (marker >= 0) ::close(marker);
        std::filesystem::remove_all(path, error);
        return std::unexpected(scratch_error_text(e));
    }
    return ScratchDirectory(std::move(path), marker);
}

// path_ is declared before cleanup_ and so is already filled when it is registered; swapping the
// members would register an unset path.
ScratchDirectory::ScratchDirectory(std::filesystem::path path, int marker_fd)
    : path_(std::move(path)), marker_fd_(marker_fd), cleanup_(project_core::register_for_cleanup(path_, true)) {}

ScratchDirectory::ScratchDirectory(ScratchDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      marker_fd_(std::exchange(other.marker_fd_, -1)),
      cleanup_(std::move(other.cleanup_)) {}

// The directory held so far is removed before the other one is taken over. Without the self-check,
// a self-move would delete its own directory.
ScratchDirectory& ScratchDirectory::operator=(ScratchDirectory&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        marker_fd_ = std::exchange(other.marker_fd_, -1);
        cleanup_ = std::move(other.cleanup_);
    }
    return *this;
}

ScratchDirectory::~ScratchDirectory() { remove(); }

// The files go first, while the registration and the lock still stand: an interrupt midway still
// finds the path registered, and another process's sweep still finds the marker locked as long as
// it exists.
void ScratchDirectory::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    cleanup_.release();
    if (marker_fd_ >= 0) ::close(marker_fd_);
    marker_fd_ = -1;
    path_.clear();
}

}  // namespace lorvane_engine
