/*
 * Builds the runtime errors, making their text printable on the way in, so that message() and
 * to_string can hand it on as stored.
 */
#include "onnx_core/model_runtime_error.hpp"

#include <fmt/format.h>

#include "text_core/utf8_text.hpp"

namespace onnx_core {

const std::string& ModelRuntimeError::message() const {
    // The stated reference type matters: a deduced one would return a copy and leave the result
    // dangling.
    return std::visit([](const auto& variant) -> const std::string& { return variant.message; }, value);
}

ModelRuntimeError unavailable(std::string_view message) {
    return {ModelRuntimeError::Unavailable{text_core::printable_text(message)}};
}

ModelRuntimeError io_error(std::string_view message) {
    return {ModelRuntimeError::Io{text_core::printable_text(message)}};
}

std::string to_string(const ModelRuntimeError& error) {
    if (error.is<ModelRuntimeError::Io>()) {
        return fmt::format("model runtime io error: {}", error.message());
    }
    return fmt::format("model runtime unavailable: {}", error.message());
}

}  // namespace onnx_core
