/*
 * Turns a TranscriptionError into one line of text by visiting its variant. Visitor has no
 * catch-all overload, so a new alternative does not compile until it gets its text here. A
 * resampling error keeps its own wording, without a prefix.
 */
#include "pitch_core/transcription_error.hpp"

#include <fmt/format.h>

namespace pitch_core {

std::string to_string(const TranscriptionError& error) {
    struct Visitor {
        std::string operator()(const TranscriptionError::Resample& e) const {
            return resample_core::to_string(e.error);
        }
        std::string operator()(const TranscriptionError::Cancelled&) const { return "operation cancelled"; }
        std::string operator()(const TranscriptionError::BackendUnavailable& e) const {
            return fmt::format("backend unavailable: {}", e.message);
        }
        std::string operator()(const TranscriptionError::AnalysisFailed& e) const {
            return fmt::format("analysis failed: {}", e.message);
        }
    };
    return std::visit(Visitor{}, error.value);
}

}  // namespace pitch_core
