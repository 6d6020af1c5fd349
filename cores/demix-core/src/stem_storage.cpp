/*
 * Works out how much disk space a separation needs and prepares the scratch directory for it.
 * estimate_stem_storage gives the size, and prepare_stem_scratch takes the required figure,
 * readies the directory and compares it with the free space. Arithmetic that could pass 64 bits is
 * done in 128 bits and checked before narrowing.
 */
#include "demix_core/stem_storage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace demix_core {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

SeparationError overflowed() { return invalid_input("universal stem storage estimate overflowed"); }

SeparationError errno_failure(int error, const std::string& what, const std::filesystem::path& path) {
    return io_failure(fmt::format("{} {}: {}", what, path.string(), std::strerror(error)));
}

}  // namespace

// Example: 48,000 frames at 48,000 Hz become 44,100 frames, so the stems take 44,100 x 24 + 264 =
// 1,058,664 bytes. An eighth more, 132,333, and 16,777,216 on top make 17,968,213 required.
std::expected<StemStorage, SeparationError> estimate_stem_storage(std::uint64_t frames, std::uint32_t sample_rate) {
    if (sample_rate == 0) {
        return std::unexpected(invalid_input("universal stem storage estimate requires a non-zero sample rate"));
    }
    // ceil(frames x 44100 / rate) in 128 bits: at most 2^64 x 44100, no overflow.
    const u128 scaled = static_cast<u128>(frames) * 44100u;
    const u128 frames44 = (scaled + sample_rate - 1) / sample_rate;
    if (frames44 > kU64Max) {
        return std::unexpected(overflowed());
    }
    // Six stems of 4 bytes per frame: frames44 x 6 x 4, plus six 44-byte headers.
    const u128 six = frames44 * 6u;
    // The second limit is 2^62 - 67, the largest value for which the 64-bit x 4 + 264 below does
    // not wrap; it gives 2^64 - 4.
    if (six > kU64Max || six > 4'611'686'018'427'387'837ull) {
        return std::unexpected(overflowed());
    }
    const std::uint64_t stem_bytes = static_cast<std::uint64_t>(six) * 4u + 264u;
    const u128 with_eighth = static_cast<u128>(stem_bytes) + stem_bytes / 8;
    // This limit is the 64-bit maximum less the 16,777,216 added below.
    if (with_eighth > 18'446'744'073'692'774'399ull) {
        return std::unexpected(overflowed());
    }
    const std::uint64_t required = static_cast<std::uint64_t>(with_eighth) + 16'777'216u;
    return StemStorage{stem_bytes, required};
}

std::expected<std::uint64_t, int> statvfs_free_space(const std::filesystem::path& directory) {
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0) {
        return std::unexpected(errno);
    }
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. A product
    // beyond 64 bits is reported as the maximum.
    const u128 available = static_cast<u128>(info.f_bavail) * info.f_frsize;
    return available > kU64Max ? kU64Max : static_cast<std::uint64_t>(available);
}

std::expected<void, SeparationError> ensure_private_directory(const std::filesystem::path& directory) {
    if (directory.empty()) {
        return std::unexpected(invalid_input("scratch directory path is empty"));
    }
    // Create each missing component with mode 0700 (before the umask, which
    // can only narrow it).
    std::filesystem::path partial;
    // For /a/b this tries /, /a and /a/b. EEXIST is accepted even if the name is a file; the tests
    // below settle that for the full path.
    for (const auto& part : directory) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(errno_failure(errno, "cannot create scratch directory", partial));
        }
    }
    struct stat info {};
    // lstat describes a symbolic link itself, not its target, so a path naming a link fails the
    // directory test.
    if (::lstat(directory.c_str(), &info) != 0) {
        return std::unexpected(errno_failure(errno, "cannot examine scratch directory", directory));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(
            invalid_input(fmt::format("scratch path {} is not a directory", directory.string())));
    }
    // Reading by others is allowed: mode 0755 passes, 0775 is refused.
    if (info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(invalid_input(fmt::format(
            "scratch directory {} must belong to the current user and must not be writable by group or others",
            directory.string())));
    }
    return {};
}

std::expected<void, SeparationError> prepare_stem_scratch(std::uint64_t required,
                                                          const std::filesystem::path& directory,
                                                          const FreeSpaceQuery& free_space) {
    // The directory comes first because the space query needs an existing path.
    if (auto ready = ensure_private_directory(directory); !ready) {
        return ready;
    }
    const auto available = free_space(directory);
    if (!available) {
        return std::unexpected(errno_failure(available.error(), "cannot query free space of", directory));
    }
    // Exactly the required amount is enough.
    if (*available < required) {
        return std::unexpected(SeparationError{SeparationError::InsufficientScratch{directory, required, *available}});
    }
    return {};
}

}  // namespace demix_core
