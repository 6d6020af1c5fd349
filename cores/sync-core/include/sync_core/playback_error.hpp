// PlaybackError: every failure of playback as the caller sees it, and
// StreamStartError, the output worker's own error (its three cases are the
// first three of PlaybackError, with the same texts). The cases from
// InvalidInput on carry the audio foundations' errors one to one, so a
// failure while tracks are prepared keeps its kind and text. Byte counts are
// unsigned 128-bit, as in the errors they come from. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace sync_core {

using u128 = unsigned __int128;

struct PlaybackError {
    struct Device { std::string message; };
    struct Stream { std::string message; };
    struct StartTimedOut { std::uint64_t milliseconds; };
    struct InvalidInput { std::string message; };
    struct Io { std::string message; };
    struct UnsupportedChannelLayout { std::string message; };
    struct UnsupportedSampleRate { std::uint32_t rate; };
    struct ResampleFailed { std::string message; };
    struct AllocationFailed {
        std::string context;
        u128 requested_bytes;
    };
    struct BackendUnavailable { std::string message; };

    // Stored order: the index of each case is its variant number.
    using Variant = std::variant<Device, Stream, StartTimedOut, InvalidInput, Io, UnsupportedChannelLayout,
                                 UnsupportedSampleRate, ResampleFailed, AllocationFailed, BackendUnavailable>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "audio device error: {}", "audio stream error: {}", "audio stream start
// timed out after {} ms", "invalid input: {}", "io error: {}", "unsupported
// channel layout: {}", "unsupported sample rate: {}", "resample failed: {}",
// "audio allocation failed for {} ({} bytes requested)", "backend
// unavailable: {}".
std::string to_string(const PlaybackError& error);

struct StreamStartError {
    struct Device { std::string message; };
    struct Stream { std::string message; };
    struct Timeout { std::uint64_t milliseconds; };

    using Variant = std::variant<Device, Stream, Timeout>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// The same three texts as the first three cases of PlaybackError.
std::string to_string(const StreamStartError& error);

// The PlaybackError case of the same name and payload.
PlaybackError to_playback_error(StreamStartError error);

inline StreamStartError device_error(std::string message) {
    return {StreamStartError::Device{std::move(message)}};
}
inline StreamStartError stream_error(std::string message) {
    return {StreamStartError::Stream{std::move(message)}};
}
inline StreamStartError start_timeout(std::uint64_t milliseconds) {
    return {StreamStartError::Timeout{milliseconds}};
}

}  // namespace sync_core
