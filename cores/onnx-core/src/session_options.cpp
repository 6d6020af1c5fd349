/*
 * Manages native ONNX Runtime session options and builds them with fixed CPU settings.
 * new_session_builder creates the native object, wraps it at once, then applies one setting after
 * another and turns the first failing status into an error. disable_graph_optimization alters
 * options that already exist. Each native call, including the releases in the destructor and the
 * move assignment, goes through the runtime that bound_runtime() returns.
 */
#include <climits>
#include <utility>

#include <pcm_core/precondition.hpp>

#include "session_access.hpp"

namespace onnx_core {

// The source is left with a null handle, so only one wrapper ever releases the native object.
SessionOptions::SessionOptions(SessionOptions&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SessionOptions& SessionOptions::operator=(SessionOptions&& other) noexcept {
    // Without this test a self-move would release the handle and then keep the dangling pointer.
    if (this != &other) {
        if (handle_ != nullptr) {
            bound_runtime().api.ReleaseSessionOptions(SessionAccess::native(*this));
        }
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

SessionOptions::~SessionOptions() {
    if (handle_ != nullptr) {
        bound_runtime().api.ReleaseSessionOptions(SessionAccess::native(*this));
    }
}

std::expected<SessionOptions, ModelRuntimeError> new_session_builder(unsigned intra_op_threads) {
    // The runtime takes an int and passes a negative count through silently.
    pcm_core::require(intra_op_threads <= static_cast<unsigned>(INT_MAX), "intra-op thread count fits in an int");
    const LoadedRuntime& runtime = bound_runtime();
    const ort::Api& api = runtime.api;
    OrtSessionOptions* created = nullptr;
    if (OrtStatus* status = api.CreateSessionOptions(&created)) {
        return std::unexpected(status_error(status));
    }
    // Wrapped before the first setting is applied, so every early return below releases the native
    // object through the destructor.
    SessionOptions options = SessionAccess::wrap(created);
    if (OrtStatus* status = api.DisableMemPattern(created)) {
        return std::unexpected(status_error(status));
    }
    if (runtime.append_cpu == nullptr) {
        return std::unexpected(unavailable(
            "the ONNX Runtime library does not export OrtSessionOptionsAppendExecutionProvider_CPU"));
    }
    if (OrtStatus* status = runtime.append_cpu(created, 0)) {
        return std::unexpected(status_error(status));
    }
    if (OrtStatus* status = api.DisableCpuMemArena(created)) {
        return std::unexpected(status_error(status));
    }
    // Zero asks for no particular count and becomes 1; 8 stays 8. The check at the top makes the
    // cast lossless.
    const int intra = intra_op_threads == 0 ? 1 : static_cast<int>(intra_op_threads);
    if (OrtStatus* status = api.SetIntraOpNumThreads(created, intra)) {
        return std::unexpected(status_error(status));
    }
    if (OrtStatus* status = api.SetInterOpNumThreads(created, 1)) {
        return std::unexpected(status_error(status));
    }
    return options;
}

std::expected<void, ModelRuntimeError> disable_graph_optimization(SessionOptions& options) {
    const ort::Api& api = bound_runtime().api;
    if (OrtStatus* status =
            api.SetSessionGraphOptimizationLevel(SessionAccess::native(options), ort::graph_optimization_disable_all)) {
        return std::unexpected(status_error(status));
    }
    return {};
}

}  // namespace onnx_core
