// ChordAnalysisError: the error of the chord path that the BTC model
// inference reports, either a resampling failure (carried and displayed as
// the resampler's own error) or a model failure with its message. A plain
// value; any thread.
#pragma once

#include <string>
#include <variant>

#include "resample_core/resample_error.hpp"

namespace tonality_core {

struct ChordAnalysisError {
    struct Model {
        std::string message;
    };

    using Variant = std::variant<resample_core::ResampleError, Model>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// The resample error's own text, or the model message alone.
std::string to_string(const ChordAnalysisError& error);

}  // namespace tonality_core
