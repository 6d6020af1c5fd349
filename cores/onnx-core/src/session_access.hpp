// The runtime objects behind the public session types.
#pragma once

#include "loaded_runtime.hpp"
#include "onnx_core/run_options.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/session_options.hpp"
#include "onnx_core/tensor.hpp"

namespace onnx_core {

// The public types keep their handles untyped, and these casts are unchecked, so a wrapper must
// only be given a handle of its matching native type.
struct SessionAccess {
    static OrtSessionOptions* native(const SessionOptions& options) {
        return static_cast<OrtSessionOptions*>(options.handle_);
    }
    static SessionOptions wrap(OrtSessionOptions* options) { return SessionOptions(options); }

    static OrtRunOptions* native(const RunOptions& options) { return static_cast<OrtRunOptions*>(options.handle_); }
    // Returns a bare owning pointer: the caller has to take charge of deleting it.
    static RunOptions* make_run_options(OrtRunOptions* options) { return new RunOptions(options); }

    // Queries the new session's inputs and outputs and wraps it; releases
    // it on failure.
    static std::expected<Session, ModelRuntimeError> finish_session(const LoadedRuntime& runtime, OrtSession* created);

    static Tensor make_tensor(OrtValue* value, ElementType type, std::vector<std::int64_t> shape, std::uint64_t count,
                              const void* data) {
        // The owner carries release_value as its deleter, so the native value is released together
        // with it. The count is stored as given and not compared with the shape here.
        return Tensor(Tensor::Owner(value, &release_value), type, std::move(shape), count, data);
    }
    static void release_value(void* value) { bound_runtime().api.ReleaseValue(static_cast<OrtValue*>(value)); }
};

}  // namespace onnx_core
