// Storage accounting of the effect kernels' lines: a footprint is the bytes
// and the number of non-empty lines (allocations) that a kernel or a bus
// will own. Sums are overflow-checked, so the graph can admit a bus against
// its memory budget before anything is allocated. Pure values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "dsp_core/storage_error.hpp"

namespace fx_core {

// The synthesizer's storage error (its display texts come with it).
using StorageError = dsp_core::SynthesisStorageError;

// Lines of 2^61 samples or more do not fit the address range in bytes.
inline constexpr std::uint64_t kMaxLineLength = (std::uint64_t{1} << 61) - 1;

struct StorageFootprint {
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;

    // A line of `length` f32 samples: 4 bytes each, one line when not empty.
    // Needs length <= kMaxLineLength.
    static StorageFootprint of_line(std::uint64_t length) { return {4 * length, length != 0 ? 1u : 0u}; }

    // Sums of four, five, six and eight footprints, added in order.
    [[nodiscard]] static std::expected<StorageFootprint, StorageError> add_lines(
        const std::array<StorageFootprint, 4>& parts);
    [[nodiscard]] static std::expected<StorageFootprint, StorageError> add(const std::array<StorageFootprint, 5>& parts);
    [[nodiscard]] static std::expected<StorageFootprint, StorageError> add_six(
        const std::array<StorageFootprint, 6>& parts);
    [[nodiscard]] static std::expected<StorageFootprint, StorageError> add_eight(
        const std::array<StorageFootprint, 8>& parts);

    friend bool operator==(const StorageFootprint&, const StorageFootprint&) = default;
};

}  // namespace fx_core
