/*
 * Turns playback errors into display text and stream start errors into playback errors. Both error
 * types hold a variant, and std::visit picks the overload for the alternative it holds. The text
 * of a start error is made by converting it first, so the wording lives in one place and the two
 * types can't drift apart.
 */
#include "sync_core/playback_error.hpp"

#include <fmt/format.h>

#include "pcm_core/u128_text.hpp"

namespace sync_core {
namespace {

// std::visit must be able to call this for each alternative, so a new kind of error needs an
// overload here.
struct PlaybackErrorText {
    std::string operator()(const PlaybackError::Device& e) const {
        return fmt::format("audio device error: {}", e.message);
    }
    std::string operator()(const PlaybackError::Stream& e) const {
        return fmt::format("audio stream error: {}", e.message);
    }
    std::string operator()(const PlaybackError::StartTimedOut& e) const {
        return fmt::format("audio stream start timed out after {} ms", e.milliseconds);
    }
    std::string operator()(const PlaybackError::InvalidInput& e) const {
        return fmt::format("invalid input: {}", e.message);
    }
    std::string operator()(const PlaybackError::Io& e) const { return fmt::format("io error: {}", e.message); }
    std::string operator()(const PlaybackError::UnsupportedChannelLayout& e) const {
        return fmt::format("unsupported channel layout: {}", e.message);
    }
    std::string operator()(const PlaybackError::UnsupportedSampleRate& e) const {
        return fmt::format("unsupported sample rate: {}", e.rate);
    }
    std::string operator()(const PlaybackError::ResampleFailed& e) const {
        return fmt::format("resample failed: {}", e.message);
    }
    std::string operator()(const PlaybackError::AllocationFailed& e) const {
        // The byte count is 128 bits wide and goes through its own text conversion before it is
        // formatted.
        return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context,
                           pcm_core::u128_to_string(e.requested_bytes));
    }
    std::string operator()(const PlaybackError::BackendUnavailable& e) const {
        return fmt::format("backend unavailable: {}", e.message);
    }
};

}  // namespace

std::string to_string(const PlaybackError& error) { return std::visit(PlaybackErrorText{}, error.value); }

// Takes the error by value, so the overloads can move the message out of this copy instead of
// duplicating the string.
PlaybackError to_playback_error(StreamStartError error) {
    struct Convert {
        PlaybackError operator()(StreamStartError::Device& e) const {
            return {PlaybackError::Device{std::move(e.message)}};
        }
        PlaybackError operator()(StreamStartError::Stream& e) const {
            return {PlaybackError::Stream{std::move(e.message)}};
        }
        PlaybackError operator()(StreamStartError::Timeout& e) const {
            return {PlaybackError::StartTimedOut{e.milliseconds}};
        }
    };
    return std::visit(Convert{}, error.value);
}

// The conversion works on a copy, so the caller's error keeps its message.
std::string to_string(const StreamStartError& error) { return to_string(to_playback_error(error)); }

}  // namespace sync_core
