// TranscriptionError: the one error of the transcription model runs and the
// note decoders. Resample wraps the resampler's error so that its cases keep
// their own display texts; the other variants carry this subsystem's texts.
// Plain values: cheap to copy, safe to pass between threads.
#pragma once

#include <string>
#include <variant>

#include "resample_core/resample_error.hpp"

namespace pitch_core {

struct TranscriptionError {
    struct Resample { resample_core::ResampleError error; };
    struct Cancelled {};
    struct BackendUnavailable { std::string message; };
    struct AnalysisFailed { std::string message; };

    using Variant = std::variant<Resample, Cancelled, BackendUnavailable, AnalysisFailed>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// The resampler's own text; "operation cancelled"; "backend unavailable: {}";
// "analysis failed: {}".
std::string to_string(const TranscriptionError& error);

inline TranscriptionError transcription_resample(resample_core::ResampleError error) {
    return {TranscriptionError::Resample{std::move(error)}};
}
inline TranscriptionError transcription_cancelled() { return {TranscriptionError::Cancelled{}}; }
inline TranscriptionError backend_unavailable(std::string message) {
    return {TranscriptionError::BackendUnavailable{std::move(message)}};
}
inline TranscriptionError analysis_failed(std::string message) {
    return {TranscriptionError::AnalysisFailed{std::move(message)}};
}

}  // namespace pitch_core
