// An inference session: one loaded model, its inputs and outputs (queried
// once when it is made) and runs on it. A session belongs to the job that
// made it and is released when dropped; nothing is cached between uses.
//
// Runs on one session may come from several threads at once, each with its
// own input buffers. The runtime must be bound and its sessions are made
// with options from new_session_builder. Errors of the runtime are
// Unavailable with the runtime's own text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "onnx_core/model_runtime_error.hpp"
#include "onnx_core/run_options.hpp"
#include "onnx_core/session_options.hpp"
#include "onnx_core/tensor.hpp"

namespace onnx_core {

class Session {
public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    const std::vector<ValueInfo>& inputs() const;
    const std::vector<ValueInfo>& outputs() const;

    // Runs the model on the named inputs (in any order) and gives the named
    // outputs in the order asked for. With run options, a terminate flag set
    // on them ends the run with the runtime's error.
    [[nodiscard]] std::expected<std::vector<Tensor>, ModelRuntimeError> run(
        std::span<const TensorInput> inputs, std::span<const std::string> output_names,
        const RunOptions* run_options = nullptr) const;
    // All outputs, in the model's order.
    [[nodiscard]] std::expected<std::vector<Tensor>, ModelRuntimeError> run(
        std::span<const TensorInput> inputs, const RunOptions* run_options = nullptr) const;

private:
    friend struct SessionAccess;
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Opens the model at the path: a packed file (or the packed sibling) is
// unpacked and handed over as bytes, a plain file by its path. Text "ONNX
// model file was not found: {}" when neither exists. The options are
// consumed in every case.
[[nodiscard]] std::expected<Session, ModelRuntimeError> load_onnx_session(SessionOptions options,
                                                                          const std::filesystem::path& path);

// Opens a model from its bytes in memory; the runtime keeps its own copy, so
// the bytes may be dropped afterwards.
[[nodiscard]] std::expected<Session, ModelRuntimeError> load_onnx_session_from_bytes(
    SessionOptions options, std::span<const std::byte> model);

}  // namespace onnx_core
