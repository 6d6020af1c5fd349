// The session options every inference session of the program is made with,
// applied in this order: memory pattern optimisation off; the CPU execution
// provider with its memory arena off; the caller's intra-op thread count (1
// when the caller passes 0); one inter-op thread. Graph optimisation,
// execution mode and logging stay at the runtime's defaults.
//
// The runtime must be bound first (runtime_binding.hpp). The options belong
// to the caller; one object must not be changed from two threads at once.
#pragma once

#include <expected>

#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

class SessionOptions {
public:
    SessionOptions(SessionOptions&& other) noexcept;
    SessionOptions& operator=(SessionOptions&& other) noexcept;
    SessionOptions(const SessionOptions&) = delete;
    SessionOptions& operator=(const SessionOptions&) = delete;
    ~SessionOptions();

private:
    friend struct SessionAccess;
    explicit SessionOptions(void* handle) : handle_(handle) {}
    void* handle_;
};

// Precondition: intra_op_threads fits in an int. The first step the runtime
// refuses ends it with Unavailable and the runtime's text.
[[nodiscard]] std::expected<SessionOptions, ModelRuntimeError> new_session_builder(unsigned intra_op_threads);

// Turns every graph optimisation off (the runtime's level "disable all"), so
// the model runs node by node as stored. Unavailable with the runtime's text
// when it refuses.
[[nodiscard]] std::expected<void, ModelRuntimeError> disable_graph_optimization(SessionOptions& options);

}  // namespace onnx_core
