/*
 * Builds the display text for an audio error. The variant is visited with one overload per case,
 * which puts a fixed prefix before the carried message or fills the values into a sentence, and
 * the finished text is then made printable as a whole.
 */
#include "codec_core/audio_error.hpp"

#include <fmt/format.h>

#include "pcm_core/u128_text.hpp"
#include "text_core/utf8_text.hpp"

namespace codec_core {

// The texts carried come from the operating system, FFmpeg and the file
// (paths, codec names): the display text is made printable here, once for
// every caller.
std::string to_string(const AudioError& error) {
    // An error case added to the variant needs an overload here, or std::visit does not compile.
    struct Visitor {
        std::string operator()(const AudioError::Io& e) const { return fmt::format("io error: {}", e.message); }
        std::string operator()(const AudioError::Decode& e) const { return fmt::format("decode failed: {}", e.message); }
        std::string operator()(const AudioError::Encode& e) const { return fmt::format("encode failed: {}", e.message); }
        std::string operator()(const AudioError::UnsupportedChannelLayout& e) const {
            return fmt::format("unsupported channel layout: {}", e.message);
        }
        std::string operator()(const AudioError::InvalidInput& e) const { return fmt::format("invalid input: {}", e.message); }
        std::string operator()(const AudioError::LimitExceeded& e) const {
            // The name lands in the middle of the sentence, so it has to be a noun phrase:
            // "encoded byte count" with 2000 and 1000 gives "audio encoded byte count exceeds its
            // limit (2000 > 1000)".
            return fmt::format("audio {} exceeds its limit ({} > {})", e.what, pcm_core::u128_to_string(e.value),
                               pcm_core::u128_to_string(e.limit));
        }
        std::string operator()(const AudioError::AllocationFailed& e) const {
            return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context,
                               pcm_core::u128_to_string(e.requested_bytes));
        }
        std::string operator()(const AudioError::BackendUnavailable& e) const {
            return fmt::format("backend unavailable: {}", e.message);
        }
    };
    return text_core::printable_text(std::visit(Visitor{}, error.value));
}

}  // namespace codec_core
