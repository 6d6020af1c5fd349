// The one error form of the BTC model code: a Model message with the
// stage's prefix.
#pragma once

#include <string>
#include <string_view>

#include "tonality_core/chord_analysis_error.hpp"

namespace tonality_core::detail {

inline ChordAnalysisError btc_error(std::string_view message) {
    return {ChordAnalysisError::Model{std::string("BTC chord inference: ").append(message)}};
}

}  // namespace tonality_core::detail
