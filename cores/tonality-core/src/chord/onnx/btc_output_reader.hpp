// Reads one output of a BTC model run as 108 x C floats: found by name,
// a 32-bit float tensor of shape exactly [1, 108, C] with finite values.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "onnx_core/tensor.hpp"
#include "tonality_core/chord_analysis_error.hpp"

namespace tonality_core::detail {

// `outputs` are the run's outputs in the order of `declared` (the session's
// outputs). Errors: "BTC chord inference: missing output {name}", "... output
// {name} is not a float tensor ({type})", "... invalid {name} tensor shape or
// values".
[[nodiscard]] std::expected<std::vector<float>, ChordAnalysisError> read_btc_output(
    std::span<const onnx_core::ValueInfo> declared, std::span<const onnx_core::Tensor> outputs,
    std::string_view name, std::size_t classes);

}  // namespace tonality_core::detail
