// ModelRuntimeError: the error of the runtime binding and of model files and
// sessions. `Unavailable` carries a message (from this library or the
// runtime's own text); `Io` carries an operating-system error's text and is
// produced only by the file-system steps of finding and measuring the
// runtime library. Messages quote model metadata and the runtime's texts,
// so both makers below keep them as printable text (valid UTF-8, control
// characters escaped).
#pragma once

#include <string>
#include <string_view>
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

ModelRuntimeError unavailable(std::string_view message);
ModelRuntimeError io_error(std::string_view message);

}  // namespace onnx_core
