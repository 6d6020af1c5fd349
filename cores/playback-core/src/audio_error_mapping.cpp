/*
 * Turns errors from resampling and from the codec layer into PlaybackError, so that playback code
 * reports a single error type. The argument's type picks the overload, and each overload visits
 * the error's variant with a local Convert functor that has one call operator per alternative.
 * Alternatives with a playback counterpart keep their fields, and the remaining codec errors are
 * folded into InvalidInput with their text.
 */
#include "playback_core/audio_error_mapping.hpp"

#include <string>

namespace playback_core {

using sync_core::PlaybackError;

PlaybackError to_playback_error(const resample_core::ResampleError& error) {
    using E = resample_core::ResampleError;
    // There is no catch-all overload, so an alternative that no operator accepts stops the build
    // instead of being mapped silently.
    struct Convert {
        PlaybackError operator()(const E::UnsupportedSampleRate& e) const {
            return {PlaybackError::UnsupportedSampleRate{e.rate}};
        }
        PlaybackError operator()(const E::UnsupportedChannelLayout& e) const {
            return {PlaybackError::UnsupportedChannelLayout{e.message}};
        }
        PlaybackError operator()(const E::ResampleFailed& e) const { return {PlaybackError::ResampleFailed{e.message}}; }
        PlaybackError operator()(const E::AllocationFailed& e) const {
            // Builds an owning string from the context, since this error's context has another
            // type than the one PlaybackError stores.
            return {PlaybackError::AllocationFailed{std::string(e.context), e.requested_bytes}};
        }
        PlaybackError operator()(const E::BackendUnavailable& e) const {
            return {PlaybackError::BackendUnavailable{e.message}};
        }
    };
    return std::visit(Convert{}, error.value);
}

PlaybackError to_playback_error(const codec_core::AudioError& error) {
    using E = codec_core::AudioError;
    struct Convert {
        // Refers to the caller's error and is used only during the visit; as_invalid_input needs
        // the complete error because to_string takes that, not one alternative.
        const E& whole;
        PlaybackError operator()(const E::Io& e) const { return {PlaybackError::Io{e.message}}; }
        PlaybackError operator()(const E::InvalidInput& e) const { return {PlaybackError::InvalidInput{e.message}}; }
        PlaybackError operator()(const E::UnsupportedChannelLayout& e) const {
            return {PlaybackError::UnsupportedChannelLayout{e.message}};
        }
        PlaybackError operator()(const E::AllocationFailed& e) const {
            return {PlaybackError::AllocationFailed{e.context, e.requested_bytes}};
        }
        PlaybackError operator()(const E::BackendUnavailable& e) const {
            return {PlaybackError::BackendUnavailable{e.message}};
        }
        PlaybackError operator()(const E::Decode&) const { return as_invalid_input(); }
        PlaybackError operator()(const E::Encode&) const { return as_invalid_input(); }
        PlaybackError operator()(const E::LimitExceeded&) const { return as_invalid_input(); }
        PlaybackError as_invalid_input() const { return {PlaybackError::InvalidInput{codec_core::to_string(whole)}}; }
    };
    return std::visit(Convert{error}, error.value);
}

}  // namespace playback_core
