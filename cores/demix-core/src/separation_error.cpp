/*
 * Brings the failures of decoding, resampling and the model runtime into the one SeparationError
 * variant and turns that variant into text. The from_ functions run where a failure enters this
 * module and mostly carry the bare message over. The category prefix is added once, in to_string.
 * Each std::visit must cover every alternative, so adding an error kind to one of these variants
 * stops the build here until it is handled.
 */
#include "demix_core/separation_error.hpp"

#include <fmt/format.h>

#include "codec_core/audio_error.hpp"
#include "onnx_core/model_runtime_error.hpp"
#include "pcm_core/u128_text.hpp"
#include "resample_core/resample_error.hpp"
#include "text_core/utf8_text.hpp"

namespace demix_core {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks by alternative type.
// The using declaration is needed because call operators inherited from different bases would
// otherwise be ambiguous.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

// Messages are copied without a prefix, since to_string adds it later: Io holding "x" prints as
// "io error: x". LimitExceeded has no counterpart here, so its complete codec_core text becomes
// the message of an InvalidInput.
SeparationError SeparationError::from_audio_error(const codec_core::AudioError& error) {
    using A = codec_core::AudioError;
    return std::visit(
        Overloaded{
            [](const A::Io& e) { return SeparationError{Io{e.message}}; },
            [](const A::Decode& e) { return SeparationError{Decode{e.message}}; },
            [](const A::Encode& e) { return SeparationError{Encode{e.message}}; },
            [](const A::UnsupportedChannelLayout& e) { return SeparationError{UnsupportedChannelLayout{e.message}}; },
            [](const A::InvalidInput& e) { return SeparationError{InvalidInput{e.message}}; },
            [&](const A::LimitExceeded&) { return SeparationError{InvalidInput{codec_core::to_string(error)}}; },
            [](const A::AllocationFailed& e) {
                return SeparationError{AllocationFailed{e.context, e.requested_bytes}};
            },
            [](const A::BackendUnavailable& e) { return SeparationError{BackendUnavailable{e.message}}; },
        },
        error.value);
}

// The alternatives map one to one. The rate stays a number, so a caller can still read it from the
// error instead of parsing text.
SeparationError SeparationError::from_resample_error(const resample_core::ResampleError& error) {
    using R = resample_core::ResampleError;
    return std::visit(
        Overloaded{
            [](const R::UnsupportedSampleRate& e) { return SeparationError{UnsupportedSampleRate{e.rate}}; },
            [](const R::UnsupportedChannelLayout& e) { return SeparationError{UnsupportedChannelLayout{e.message}}; },
            [](const R::ResampleFailed& e) { return SeparationError{ResampleFailed{e.message}}; },
            [](const R::AllocationFailed& e) {
                // The context is copied into a std::string, so the resulting error owns its text.
                return SeparationError{AllocationFailed{std::string(e.context), e.requested_bytes}};
            },
            [](const R::BackendUnavailable& e) { return SeparationError{BackendUnavailable{e.message}}; },
        },
        error.value);
}

// Every runtime failure becomes BackendUnavailable here, whatever its kind. Failures while a
// separator session is being opened take another route, runtime_failure in separator_session.cpp,
// and end as InferenceFailed.
SeparationError SeparationError::from_runtime_error(const onnx_core::ModelRuntimeError& error) {
    return {BackendUnavailable{onnx_core::to_string(error)}};
}

std::string to_string(const SeparationError& error) {
    using S = SeparationError;
    // printable_text is applied once to the finished line, so paths and messages that came from
    // outside pass through it along with the fixed wording. An alternative added here needs no
    // call of its own.
    return text_core::printable_text(std::visit(
        Overloaded{
            [](const S::Cancelled&) { return std::string("operation cancelled"); },
            [](const S::Io& e) { return fmt::format("io error: {}", e.message); },
            [](const S::Decode& e) { return fmt::format("decode failed: {}", e.message); },
            [](const S::Encode& e) { return fmt::format("encode failed: {}", e.message); },
            [](const S::UnsupportedFormat& e) { return fmt::format("unsupported format: {}", e.message); },
            [](const S::UnsupportedSampleRate& e) { return fmt::format("unsupported sample rate: {}", e.rate); },
            [](const S::UnsupportedChannelLayout& e) {
                return fmt::format("unsupported channel layout: {}", e.message);
            },
            [](const S::InvalidInput& e) { return fmt::format("invalid input: {}", e.message); },
            [](const S::ResampleFailed& e) { return fmt::format("resample failed: {}", e.message); },
            [](const S::AllocationFailed& e) {
                // The byte count goes through u128_to_string first and reaches the format as ready
                // text.
                return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context,
                                   pcm_core::u128_to_string(e.requested_bytes));
            },
            [](const S::InsufficientScratch& e) {
                return fmt::format("insufficient scratch storage at {}: {} bytes required, {} available",
                                   e.path.string(), e.required, e.available);
            },
            [](const S::ModelNotFound& e) { return fmt::format("model not found: {}", e.message); },
            [](const S::IntegrityMismatch& e) {
                return fmt::format("model integrity check failed, expected {}, actual {}", e.expected, e.actual);
            },
            [](const S::BackendUnavailable& e) { return fmt::format("backend unavailable: {}", e.message); },
            [](const S::InferenceFailed& e) { return fmt::format("inference failed: {}", e.message); },
            [](const S::StemNotFound& e) { return fmt::format("stem not found: {}", e.message); },
        },
        error.value));
}

}  // namespace demix_core
