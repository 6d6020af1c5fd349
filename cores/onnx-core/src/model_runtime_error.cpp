#include "onnx_core/model_runtime_error.hpp"

#include <fmt/format.h>

namespace onnx_core {

const std::string& ModelRuntimeError::message() const {
    return std::visit([](const auto& variant) -> const std::string& { return variant.message; }, value);
}

std::string to_string(const ModelRuntimeError& error) {
    if (error.is<ModelRuntimeError::Io>()) {
        return fmt::format("model runtime io error: {}", error.message());
    }
    return fmt::format("model runtime unavailable: {}", error.message());
}

}  // namespace onnx_core
