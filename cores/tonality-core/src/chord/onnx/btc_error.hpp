// The one error form of the BTC model code: a Model message with the
// stage's prefix, as printable text (it may quote a model path or the
// runtime's message).
#pragma once

#include <string>
#include <string_view>

#include "text_core/utf8_text.hpp"
#include "tonality_core/chord_analysis_error.hpp"

namespace tonality_core::detail {

inline ChordAnalysisError btc_error(std::string_view message) {
    return {ChordAnalysisError::Model{"BTC chord inference: " + text_core::printable_text(message)}};
}

}  // namespace tonality_core::detail
