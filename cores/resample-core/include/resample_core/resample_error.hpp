// ResampleError: the error of the whole-clip and playback resamplers.
//
// Three cases (unsupported channel layout, allocation failure, backend
// unavailable) have the same payloads and display texts as the cases of the
// same names in the audio file code's error; the two types stay separate.
// Byte counts are unsigned 128-bit so that products of frame counts are exact.
// Plain values: cheap to copy, safe to pass between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace resample_core {

using u128 = unsigned __int128;

struct ResampleError {
    struct UnsupportedSampleRate { std::uint32_t rate; };
    struct UnsupportedChannelLayout { std::string message; };
    struct ResampleFailed { std::string message; };
    struct AllocationFailed {
        std::string_view context;  // fixed text such as "left playback channel"
        u128 requested_bytes;
    };
    // Never produced by the resamplers; exists so that callers can display it.
    struct BackendUnavailable { std::string message; };

    using Variant = std::variant<UnsupportedSampleRate, UnsupportedChannelLayout, ResampleFailed, AllocationFailed,
                                 BackendUnavailable>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "unsupported sample rate: {}", "unsupported channel layout: {}",
// "resample failed: {}", "audio allocation failed for {} ({} bytes requested)",
// "backend unavailable: {}".
std::string to_string(const ResampleError& error);

inline ResampleError unsupported_sample_rate(std::uint32_t rate) {
    return {ResampleError::UnsupportedSampleRate{rate}};
}
inline ResampleError unsupported_channel_layout(std::string message) {
    return {ResampleError::UnsupportedChannelLayout{std::move(message)}};
}
inline ResampleError resample_failed(std::string message) {
    return {ResampleError::ResampleFailed{std::move(message)}};
}
inline ResampleError allocation_failed(std::string_view context, u128 requested_bytes) {
    return {ResampleError::AllocationFailed{context, requested_bytes}};
}

}  // namespace resample_core
