// The scratch space for the six stem files: an estimate of the bytes the
// files take (with a margin) and the check of the scratch directory before
// any model work.
//
// The scratch directory is private to the user: a missing one is created
// with mode 0700 (and so are its missing parents); an existing one must
// belong to the user and must not be writable by group or others, since the
// stem files are created inside it by name. Caller's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "demix_core/separation_error.hpp"

namespace demix_core {

struct StemStorage {
    std::uint64_t stem_bytes = 0;  // six files: 4 bytes per frame at 44,100 Hz plus six 44-byte headers
    std::uint64_t required = 0;    // stem_bytes + one eighth + 16 MiB
};

// frames at sample_rate Hz, converted to 44,100 Hz (rounded up).
[[nodiscard]] std::expected<StemStorage, SeparationError> estimate_stem_storage(std::uint64_t frames,
                                                                                std::uint32_t sample_rate);

// Bytes available to an unprivileged user on the file system holding the
// directory, or the errno of the failed query.
using FreeSpaceQuery = std::function<std::expected<std::uint64_t, int>(const std::filesystem::path&)>;

// statvfs: available blocks times the fragment size.
[[nodiscard]] std::expected<std::uint64_t, int> statvfs_free_space(const std::filesystem::path& directory);

// Makes sure the directory exists and is private (see above), then that it
// has `required` bytes available: InsufficientScratch otherwise.
[[nodiscard]] std::expected<void, SeparationError> prepare_stem_scratch(std::uint64_t required,
                                                                       const std::filesystem::path& directory,
                                                                       const FreeSpaceQuery& free_space =
                                                                           statvfs_free_space);

// The directory part of the above: created 0700 when missing, else checked
// for owner and mode. Io when it cannot be made or examined, InvalidInput
// when it is not a private directory of the user.
[[nodiscard]] std::expected<void, SeparationError> ensure_private_directory(const std::filesystem::path& directory);

}  // namespace demix_core
