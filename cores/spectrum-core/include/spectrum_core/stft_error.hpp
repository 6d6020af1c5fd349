// StftError: the failures of the STFT plan and its transforms.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

namespace spectrum_core {

struct StftError {
    struct ZeroFrameSize {};
    struct InputLimitExceedsPlan {
        std::size_t requested = 0;
        std::size_t planned = 0;
    };
    // The real FFT could not be planned or run; `message` says why.
    struct Transform {
        std::string message;
    };

    using Variant = std::variant<ZeroFrameSize, InputLimitExceedsPlan, Transform>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "STFT frame size must be nonzero", "STFT input limit {} exceeds planned
// frame size {}" (requested, planned), "FFT failed: {}".
std::string to_string(const StftError& error);

}  // namespace spectrum_core
