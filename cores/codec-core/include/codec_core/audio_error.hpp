// AudioError: the error family of the audio file code (decoding and WAV
// writing). Each case carries what its display text needs; limit values are
// unsigned 128-bit so that products such as frames x channels are exact.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include <pcm_core/u128_text.hpp>

namespace codec_core {

using u128 = unsigned __int128;

struct AudioError {
    // Display text of an operating-system I/O error.
    struct Io { std::string message; };
    struct Decode { std::string message; };
    struct Encode { std::string message; };
    struct UnsupportedChannelLayout { std::string message; };
    struct InvalidInput { std::string message; };
    struct LimitExceeded {
        std::string what;  // fixed text such as "encoded byte count"
        u128 value;
        u128 limit;
    };
    struct AllocationFailed {
        std::string context;
        u128 requested_bytes;
    };
    struct BackendUnavailable { std::string message; };

    using Variant = std::variant<Io, Decode, Encode, UnsupportedChannelLayout, InvalidInput, LimitExceeded,
                                 AllocationFailed, BackendUnavailable>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// "io error: {}", "decode failed: {}", ... "audio {} exceeds its limit ({} > {})",
// as printable text: the bytes it quotes (a path, a library's message) are
// valid UTF-8 with control characters escaped ("\x1b").
std::string to_string(const AudioError& error);
// Decimal text of an unsigned 128-bit value (pcm_core's).
using pcm_core::u128_to_string;

inline AudioError io_error(std::string message) { return {AudioError::Io{std::move(message)}}; }
inline AudioError decode_error(std::string message) { return {AudioError::Decode{std::move(message)}}; }
inline AudioError encode_error(std::string message) { return {AudioError::Encode{std::move(message)}}; }
inline AudioError invalid_input(std::string message) { return {AudioError::InvalidInput{std::move(message)}}; }
inline AudioError limit_exceeded(std::string what, u128 value, u128 limit) {
    return {AudioError::LimitExceeded{std::move(what), value, limit}};
}
inline AudioError allocation_failed(std::string context, u128 requested_bytes) {
    return {AudioError::AllocationFailed{std::move(context), requested_bytes}};
}

}  // namespace codec_core
