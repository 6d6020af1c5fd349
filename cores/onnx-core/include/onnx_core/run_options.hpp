// Run options of one model run, shared between the run and the cancel hook
// that can end it: the hook sets the terminate flag from the cancelling
// thread while the run is inside the runtime, which then abandons the run
// (between two graph nodes) and returns an error. The flag stays set: every
// later run with the same options fails at once.
//
// Calling order: create the run options; register the hook on the job's
// token; run; drop the registration; drop the run options. A hook holding a
// shared reference keeps the options alive until it is removed; a weak one
// does nothing once they are gone. Any thread.
#pragma once

#include <expected>
#include <memory>

#include "onnx_core/cancel_token.hpp"
#include "onnx_core/model_runtime_error.hpp"

namespace onnx_core {

class RunOptions {
public:
    RunOptions(const RunOptions&) = delete;
    RunOptions& operator=(const RunOptions&) = delete;
    ~RunOptions();

private:
    friend struct SessionAccess;
    explicit RunOptions(void* handle) : handle_(handle) {}
    void* handle_;
};

// Precondition: the runtime is bound.
[[nodiscard]] std::expected<std::shared_ptr<RunOptions>, ModelRuntimeError> create_run_options();

// Sets the terminate flag; an error of the runtime is ignored.
void terminate_run(RunOptions& run_options) noexcept;
// The same through a weak reference: nothing when the options are gone.
void terminate_run(const std::weak_ptr<RunOptions>& run_options) noexcept;

// Hooks for CancelToken::register_hook.
CancelToken::Hook terminate_hook(std::shared_ptr<RunOptions> run_options);
CancelToken::Hook weak_terminate_hook(std::weak_ptr<RunOptions> run_options);

}  // namespace onnx_core
