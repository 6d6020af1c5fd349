// Float vectors whose allocation failure is a value instead of an exception:
// a request beyond what a vector can hold or what the allocator grants yields
// false / nullopt. Counts are 128-bit so that callers can pass exact products.
#pragma once

#include <new>
#include <optional>
#include <vector>

#include "resample_core/resample_error.hpp"

namespace resample_core {

inline constexpr u128 float_bytes = sizeof(float);

// `count` zeros.
inline std::optional<std::vector<float>> try_zeros(u128 count) {
    if (count > std::vector<float>().max_size()) {
        return std::nullopt;
    }
    try {
        return std::vector<float>(static_cast<std::size_t>(count), 0.0f);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Capacity for `count` floats in `vector`.
inline bool try_reserve(std::vector<float>& vector, u128 count) {
    if (count > vector.max_size()) {
        return false;
    }
    try {
        vector.reserve(static_cast<std::size_t>(count));
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace resample_core
