// SeparationError: the one error of stem separation (model lookup and
// verification, the separation run, the stem files). A plain value, cheap to
// copy and safe to pass between threads; shown to the user by its display
// text. Byte counts of allocation failures are unsigned 128-bit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace codec_core {
struct AudioError;
}
namespace onnx_core {
struct ModelRuntimeError;
}
namespace resample_core {
struct ResampleError;
}

namespace demix_core {

using u128 = unsigned __int128;

struct SeparationError {
    struct Cancelled {};
    // The display text of an operating-system I/O error.
    struct Io { std::string message; };
    struct Decode { std::string message; };
    struct Encode { std::string message; };
    struct UnsupportedFormat { std::string message; };
    struct UnsupportedSampleRate { std::uint32_t rate; };
    struct UnsupportedChannelLayout { std::string message; };
    struct InvalidInput { std::string message; };
    struct ResampleFailed { std::string message; };
    struct AllocationFailed {
        std::string context;
        u128 requested_bytes;
    };
    struct InsufficientScratch {
        std::filesystem::path path;
        std::uint64_t required;
        std::uint64_t available;
    };
    struct ModelNotFound { std::string message; };
    struct IntegrityMismatch {
        std::string expected;
        std::string actual;
    };
    struct BackendUnavailable { std::string message; };
    struct InferenceFailed { std::string message; };
    struct StemNotFound { std::string message; };

    using Variant = std::variant<Cancelled, Io, Decode, Encode, UnsupportedFormat, UnsupportedSampleRate,
                                 UnsupportedChannelLayout, InvalidInput, ResampleFailed, AllocationFailed,
                                 InsufficientScratch, ModelNotFound, IntegrityMismatch, BackendUnavailable,
                                 InferenceFailed, StemNotFound>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }

    // Io keeps the I/O error's text; LimitExceeded becomes InvalidInput with
    // the audio error's whole display text; the others keep their payload.
    static SeparationError from_audio_error(const codec_core::AudioError& error);
    // Each variant to the variant of the same name, same payload.
    static SeparationError from_resample_error(const resample_core::ResampleError& error);
    // BackendUnavailable with the runtime error's display text.
    static SeparationError from_runtime_error(const onnx_core::ModelRuntimeError& error);
};

// "operation cancelled", "io error: {}", ..., "stem not found: {}", as
// printable text: the paths and messages it quotes are valid UTF-8 with
// control characters escaped ("\x1b").
std::string to_string(const SeparationError& error);

inline SeparationError cancelled() { return {SeparationError::Cancelled{}}; }
inline SeparationError io_failure(std::string message) { return {SeparationError::Io{std::move(message)}}; }
inline SeparationError decode_failure(std::string message) { return {SeparationError::Decode{std::move(message)}}; }
inline SeparationError encode_failure(std::string message) { return {SeparationError::Encode{std::move(message)}}; }
inline SeparationError invalid_input(std::string message) {
    return {SeparationError::InvalidInput{std::move(message)}};
}
inline SeparationError inference_failed(std::string message) {
    return {SeparationError::InferenceFailed{std::move(message)}};
}
inline SeparationError model_not_found(std::string message) {
    return {SeparationError::ModelNotFound{std::move(message)}};
}

}  // namespace demix_core
