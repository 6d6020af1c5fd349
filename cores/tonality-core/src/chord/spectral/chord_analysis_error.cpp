/*
 * Turns a chord analysis error into text: a model error gives its own message, a resampling error
 * is formatted by resample_core.
 */
#include "tonality_core/chord_analysis_error.hpp"

namespace tonality_core {

std::string to_string(const ChordAnalysisError& error) {
    if (const auto* model = std::get_if<ChordAnalysisError::Model>(&error.value)) {
        return model->message;
    }
    return resample_core::to_string(std::get<resample_core::ResampleError>(error.value));
}

}  // namespace tonality_core
