/*
 * Builds the display text of a resampler error: the case held by the variant picks both the
 * wording and the payload put into it.
 */
#include "resample_core/resample_error.hpp"

#include <fmt/format.h>

#include "pcm_core/u128_text.hpp"

namespace resample_core {

std::string to_string(const ResampleError& error) {
    // One overload per case and no catch-all, so a case added to the variant without a text here
    // fails to compile.
    struct Visitor {
        std::string operator()(const ResampleError::UnsupportedSampleRate& e) const {
            return fmt::format("unsupported sample rate: {}", e.rate);
        }
        std::string operator()(const ResampleError::UnsupportedChannelLayout& e) const {
            return fmt::format("unsupported channel layout: {}", e.message);
        }
        std::string operator()(const ResampleError::ResampleFailed& e) const {
            return fmt::format("resample failed: {}", e.message);
        }
        std::string operator()(const ResampleError::AllocationFailed& e) const {
            // The 128-bit byte count goes through its own text helper first and enters the message
            // as a string.
            return fmt::format("audio allocation failed for {} ({} bytes requested)", e.context,
                               pcm_core::u128_to_string(e.requested_bytes));
        }
        std::string operator()(const ResampleError::BackendUnavailable& e) const {
            return fmt::format("backend unavailable: {}", e.message);
        }
    };
    return std::visit(Visitor{}, error.value);
}

}  // namespace resample_core
