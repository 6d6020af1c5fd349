/*
 * Writes a file under a temporary name in the target's own directory and then renames it onto the
 * target, so a reader sees the old file or the complete new one. prepare checks the target, sweeps
 * abandoned temporaries and opens a new one; once the content is written, commit syncs, closes,
 * checks the target again and renames. Until the rename succeeds, discard, also run by the
 * destructor, closes and unlinks. A lock held on the temporary through lock_fd_ tells other runs
 * of the sweep that its writer is alive.
 */
#include "project_core/atomic_output_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace project_core {
namespace {

// Reads errno, so it must run before any other call that may change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// With replace, a missing target is fine, while a directory or a file with no write bit at all is
// refused, although rename itself would not look at the file's mode. Without replace, lstat makes
// even a dangling symbolic link count as existing.
std::expected<void, std::error_code> check_target(const std::filesystem::path& target, bool replace) {
    struct stat status {};
    if (replace) {
        if (::stat(target.c_str(), &status) == 0) {
            if (S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
            if ((status.st_mode & 0222) == 0) return std::unexpected(std::make_error_code(std::errc::permission_denied));
        } else if (errno != ENOENT) {
            return std::unexpected(last_error());
        }
    } else if (::lstat(target.c_str(), &status) == 0) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
    return {};
}

// A bare file name has an empty parent, which means the current directory.
std::filesystem::path directory_of(const std::filesystem::path& target) {
    std::filesystem::path parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string random_name() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    // sizeof counts the terminating NUL: 62 characters give 63, so the last valid index is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string name = ".output-";
    for (int i = 0; i < 6; ++i) name.push_back(alphabet[pick(device)]);
    return name + ".part";
}

// ".output-" + six letters or digits + ".part": this file's own naming.
bool is_temporary_name(std::string_view name) {
    constexpr std::string_view prefix = ".output-";
    constexpr std::string_view suffix = ".part";
    // The exact length, 8 + 6 + 5 = 19, is tested first, so the prefix and suffix cannot overlap
    // and six characters are left between them.
    if (name.size() != prefix.size() + 6 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return false;
    }
    for (const char c : name.substr(prefix.size(), 6)) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A temporary file whose writer is gone: the user's, unlocked (a writer
// holds its lock until the rename), and unchanged for this long, so that
// one just created and not yet locked is never taken for it.
constexpr std::time_t stale_after_seconds = 60;

// Best effort: a directory or file that cannot be opened is passed over, and no failure reaches
// the caller.
void remove_stale_temporaries(const std::filesystem::path& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    const int dir_fd = ::dirfd(listing);
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(listing)) {
        if (!is_temporary_name(entry->d_name)) continue;
        // O_NONBLOCK keeps a FIFO with a matching name from holding the open, and O_NOFOLLOW
        // refuses a symbolic link.
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat status {};
        // The lock comes last, so it is tried only on files that pass the other tests; failing to
        // get it means a writer still holds it. Closing fd drops it again.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
            now - status.st_mtime >= stale_after_seconds && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

}  // namespace

// The umask is read from /proc because umask() can only report it by setting it, which would
// affect other threads for a moment. If it cannot be read, 022 stands: 0666 & ~022 = 0644; a mask
// of 077 gives 0600.
unsigned document_file_mode() {
    unsigned mask = 022;
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = value & 0777;
                break;
            }
        }
        std::fclose(status);
    }
    return 0666 & ~mask;
}

AtomicOutputFile::AtomicOutputFile(int fd, std::filesystem::path target, std::filesystem::path temporary,
                                   bool replace, FileAccess access)
    : fd_(fd), target_(std::move(target)), temporary_(std::move(temporary)), replace_(replace), access_(access) {
    // The duplicate shares the open file description, and an flock belongs to that description.
    // The lock therefore outlives the close of fd_ in commit and lasts until lock_fd_ is closed
    // too.
    lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd_ >= 0) (void)::flock(lock_fd_, LOCK_EX | LOCK_NB);
    cleanup_ = register_for_cleanup(temporary_, false);
}

// The source's path is exchanged for an empty one because a moved-from path has no guaranteed
// value, and its discard would unlink whatever was left there.
AtomicOutputFile::AtomicOutputFile(AtomicOutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      target_(std::move(other.target_)),
      temporary_(std::exchange(other.temporary_, {})),
      replace_(other.replace_),
      access_(other.access_),
      cleanup_(std::move(other.cleanup_)) {}

AtomicOutputFile& AtomicOutputFile::operator=(AtomicOutputFile&& other) noexcept {
    if (this != &other) {
        // Drops this object's own unfinished file before taking over the other's.
        discard();
        fd_ = std::exchange(other.fd_, -1);
        lock_fd_ = std::exchange(other.lock_fd_, -1);
        target_ = std::move(other.target_);
        temporary_ = std::exchange(other.temporary_, {});
        replace_ = other.replace_;
        access_ = other.access_;
        cleanup_ = std::move(other.cleanup_);
    }
    return *this;
}

AtomicOutputFile::~AtomicOutputFile() { discard(); }

// Unlinks while the lock is still held, so no sweep sees the file unlocked. Each member is reset,
// which makes a second call harmless.
void AtomicOutputFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    cleanup_.release();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

std::expected<AtomicOutputFile, std::error_code> AtomicOutputFile::prepare(const std::filesystem::path& target,
                                                                          bool replace, FileAccess access) {
    if (auto checked = check_target(target, replace); !checked) return std::unexpected(checked.error());
    struct stat directory {};
    if (::stat(directory_of(target).c_str(), &directory) == 0 && (directory.st_mode & 0222) == 0) {
        return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    std::error_code absolute_error;
    // An absolute path keeps the target fixed if the working directory changes before commit.
    const std::filesystem::path absolute = std::filesystem::absolute(target, absolute_error);
    if (absolute_error) return std::unexpected(absolute_error);
    const std::filesystem::path parent = absolute.parent_path();
    remove_stale_temporaries(parent);
    for (;;) {
        std::filesystem::path temporary = parent / random_name();
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The mode is exactly 0600 whatever the process's umask.
            if (::fchmod(fd, 0600) != 0) {
                // Saved before close and unlink can overwrite errno.
                const std::error_code error = last_error();
                ::close(fd);
                ::unlink(temporary.c_str());
                return std::unexpected(error);
            }
            return AtomicOutputFile(fd, absolute, std::move(temporary), replace, access);
        }
        // EEXIST means only that the random name is taken, so the loop draws another.
        if (errno != EEXIST) return std::unexpected(last_error());
    }
}

// Ends the object's work either way: fd_ is -1 afterwards, and a second call returns
// bad_file_descriptor.
std::expected<void, std::error_code> AtomicOutputFile::commit() {
    if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    const auto fail = [this](std::error_code error) -> std::expected<void, std::error_code> {
        discard();
        return std::unexpected(error);
    };
    // A document gets the permissions a new file of the user's gets; the
    // temporary file was private while it was written.
    if (access_ == FileAccess::Document && ::fchmod(fd_, document_file_mode()) != 0) return fail(last_error());
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on incomplete data.
    if (::fsync(fd_) != 0) return fail(last_error());
    // Cleared before the close, so that discard does not close the same number again if close
    // reports an error.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(last_error());
    // The target may have changed while the content was being written.
    if (auto checked = check_target(target_, replace_); !checked) return fail(checked.error());
    // RENAME_NOREPLACE lets the kernel refuse a target that appeared after the check above.
    const int renamed = replace_ ? ::rename(temporary_.c_str(), target_.c_str())
                                 : ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0) return fail(last_error());
    // The temporary name is gone now; left set, it would make discard unlink it.
    temporary_.clear();
    cleanup_.release();
    ::close(std::exchange(lock_fd_, -1));
    // Syncing the directory makes the rename itself durable. Failure is ignored, since the target
    // is already in place.
    const int directory = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        (void)::fsync(directory);
        ::close(directory);
    }
    return {};
}

}  // namespace project_core
