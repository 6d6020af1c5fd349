// AnalysisError: the one error of the tempo, beat and key analysis. Each
// kind carries a message text; to_string gives the display form, e.g.
// "Invalid input: Empty audio samples". Invalid arguments are InvalidInput,
// a signal too short for a step or an all-silent recording ProcessingError,
// an impossible intermediate value NumericalError. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorbel {

struct AnalysisError {
    enum class Kind : std::uint8_t {
        InvalidInput,     // "Invalid input: {}"
        DecodingError,    // "Decoding error: {}"
        ProcessingError,  // "Processing error: {}"
        NotImplemented,   // "Not implemented: {}"
        NumericalError,   // "Numerical error: {}"
    };

    Kind kind = Kind::InvalidInput;
    std::string message;

    static AnalysisError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
    static AnalysisError processing(std::string message) { return {Kind::ProcessingError, std::move(message)}; }
    static AnalysisError numerical(std::string message) { return {Kind::NumericalError, std::move(message)}; }

    bool operator==(const AnalysisError&) const = default;
};

std::string to_string(const AnalysisError& error);

}  // namespace quorbel
