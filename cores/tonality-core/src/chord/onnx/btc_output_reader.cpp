/*
 * Picks one output of a model run by name and copies it into a plain float vector once it has
 * passed every check. The tests run from name to element type to shape and values, and the first
 * failure returns an error naming the output.
 */
#include "chord/onnx/btc_output_reader.hpp"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "chord/onnx/btc_error.hpp"
#include "tonality_core/btc_inference.hpp"

namespace tonality_core::detail {

std::expected<std::vector<float>, ChordAnalysisError> read_btc_output(
    std::span<const onnx_core::ValueInfo> declared, std::span<const onnx_core::Tensor> outputs,
    std::string_view name, std::size_t classes) {
    const onnx_core::Tensor* found = nullptr;
    // The two spans are parallel, so the index of the matching name selects the tensor; stopping
    // at the shorter one keeps outputs[i] in range.
    for (std::size_t i = 0; i < declared.size() && i < outputs.size(); ++i) {
        if (declared[i].name == name) {
            found = &outputs[i];
            break;
        }
    }
    if (found == nullptr) {
        return std::unexpected(btc_error(fmt::format("missing output {}", name)));
    }
    // Must come before values<float>() below, which reads the data as 32-bit floats.
    if (found->element_type() != onnx_core::ElementType::Float) {
        return std::unexpected(btc_error(fmt::format("output {} is not a float tensor ({})", name,
                                                     onnx_core::element_type_name(found->element_type()))));
    }
    const std::vector<std::int64_t> expected_shape = {1, static_cast<std::int64_t>(kBtcWindowFrames),
                                                      static_cast<std::int64_t>(classes)};
    const std::span<const float> values = found->values<float>();
    // With 170 classes, for example, this asks for 108 x 170 = 18360 values; once it is false, the
    // finiteness loop does not run.
    bool valid = found->shape() == expected_shape && values.size() == kBtcWindowFrames * classes;
    for (std::size_t i = 0; valid && i < values.size(); ++i) {
        valid = std::isfinite(values[i]);
    }
    if (!valid) {
        return std::unexpected(btc_error(fmt::format("invalid {} tensor shape or values", name)));
    }
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace tonality_core::detail
