/*
 * Turns an AnalysisError into readable text by putting a label for its kind before its message.
 */
#include "quorbel_dsp/analysis_error.hpp"

namespace quorbel {

std::string to_string(const AnalysisError& error) {
    switch (error.kind) {
        case AnalysisError::Kind::InvalidInput:
            return "Invalid input: " + error.message;
        case AnalysisError::Kind::DecodingError:
            return "Decoding error: " + error.message;
        case AnalysisError::Kind::ProcessingError:
            return "Processing error: " + error.message;
        case AnalysisError::Kind::NotImplemented:
            return "Not implemented: " + error.message;
        case AnalysisError::Kind::NumericalError:
            return "Numerical error: " + error.message;
    }
    // Reached only when kind holds a value outside the cases above; the message is then returned
    // without a label.
    return error.message;
}

}  // namespace quorbel
