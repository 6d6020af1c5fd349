// Why a storage size could not be formed: the error that size computations
// and line layouts report, and that the memory budget wraps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dsp_core {

// Stored codes: never renumber.
enum class SynthesisStorageError : std::uint8_t {
    InvalidShape = 0,      // sizes that do not fit the construction they are asked for
    CapacityOverflow = 1,  // a size or sum beyond what an allocation can address
};

std::string_view to_string(SynthesisStorageError error);
// "InvalidShape" or "CapacityOverflow".
std::string debug_string(SynthesisStorageError error);

}  // namespace dsp_core
