/*
 * Adds the byte and line counts of several footprints. The public functions differ only in the
 * number of parts they take and share one loop, which gives CapacityOverflow as soon as either
 * total no longer fits, never a wrapped number.
 */
#include "fx_core/graph/storage_footprint.hpp"

#include <span>

namespace fx_core {
namespace {

std::expected<StorageFootprint, StorageError> sum(std::span<const StorageFootprint> parts) {
    StorageFootprint total;
    for (const StorageFootprint& part : parts) {
        // The builtin returns true on overflow; the partly summed total is then dropped.
        if (__builtin_add_overflow(total.bytes, part.bytes, &total.bytes) ||
            __builtin_add_overflow(total.lines, part.lines, &total.lines)) {
            return std::unexpected(StorageError::CapacityOverflow);
        }
    }
    return total;
}

}  // namespace

std::expected<StorageFootprint, StorageError> StorageFootprint::add_lines(const std::array<StorageFootprint, 4>& parts) {
    return sum(parts);
}
std::expected<StorageFootprint, StorageError> StorageFootprint::add(const std::array<StorageFootprint, 5>& parts) {
    return sum(parts);
}
std::expected<StorageFootprint, StorageError> StorageFootprint::add_six(const std::array<StorageFootprint, 6>& parts) {
    return sum(parts);
}
std::expected<StorageFootprint, StorageError> StorageFootprint::add_eight(const std::array<StorageFootprint, 8>& parts) {
    return sum(parts);
}

}  // namespace fx_core
