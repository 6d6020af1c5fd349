// File helpers of the update service: descriptors that close themselves,
// the system's error texts, lock files, temporary files beside a target
// that are removed unless persisted, and link-refusing opens.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "update_kit/release.hpp"

namespace update_kit::detail {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// The system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string system_text(int error);

// Opens (creating with mode 0600) a lock file; refuses a link or a file that
// is not regular.
[[nodiscard]] UpdateResult<UniqueFd> open_lock_file(const std::filesystem::path& path);

// A file created exclusively with a random name in `dir` (mode 0600); the
// file is removed on destruction unless persisted.
class TempFile {
public:
    [[nodiscard]] static UpdateResult<TempFile> create(const std::filesystem::path& dir);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();
    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes everything; on failure the system's text, " at path ", the quoted path.
    [[nodiscard]] UpdateResult<void> write_all(std::span<const std::uint8_t> bytes);
    [[nodiscard]] UpdateResult<void> sync();
    // Renames onto `target`; "failed to persist temporary file: " on failure.
    [[nodiscard]] UpdateResult<void> persist(const std::filesystem::path& target);

private:
    TempFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::filesystem::path path_;
    bool persisted_ = false;
};

// lstat, then open read-only without following a link; the opened file must
// be the regular file lstat saw.
[[nodiscard]] UpdateResult<UniqueFd> open_regular_nofollow(const std::filesystem::path& path, struct stat& seen);

// Whole file at most `limit` bytes; ENOENT reported as `missing`.
struct ReadOutcome {
    bool missing = false;
    bool too_large = false;
    std::string bytes;
};
[[nodiscard]] UpdateResult<ReadOutcome> read_file_limited(const std::filesystem::path& path, std::size_t limit);

[[nodiscard]] UpdateResult<void> create_directories(const std::filesystem::path& dir);

// Lower-case hex SHA-256 of a file read in 64 KiB blocks; none on a read error.
[[nodiscard]] std::optional<std::string> sha256_of_fd(int fd);

}  // namespace update_kit::detail
