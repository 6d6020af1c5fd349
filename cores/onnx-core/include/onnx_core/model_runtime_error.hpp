// ModelRuntimeError: the error of the runtime binding and of model files and
// sessions. `Unavailable` carries a message (from this library or the
// runtime's own text); `Io` carries an operating-system error's text and is
// produced only by the file-system steps of finding and measuring the
// runtime library.
#pragma once

#include <string>
#include <variant>

namespace onnx_core {

struct ModelRuntimeError {
    struct Unavailable { std::string message; };
    struct Io { std::string message; };

    using Variant = std::variant<Unavailable, Io>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
    // The message of either variant, without its prefix.
    const std::string& message() const;
};

// "model runtime unavailable: {}" or "model runtime io error: {}".
std::string to_string(const ModelRuntimeError& error);

inline ModelRuntimeError unavailable(std::string message) {
    return {ModelRuntimeError::Unavailable{std::move(message)}};
}
inline ModelRuntimeError io_error(std::string message) { return {ModelRuntimeError::Io{std::move(message)}}; }

}  // namespace onnx_core
