/*
 * Creates shared run options for the bound ONNX Runtime and builds cancel hooks that ask a run
 * using them to stop. A runtime must be bound before options are created.
 */
#include "session_access.hpp"

namespace onnx_core {

RunOptions::~RunOptions() { bound_runtime().api.ReleaseRunOptions(SessionAccess::native(*this)); }

std::expected<std::shared_ptr<RunOptions>, ModelRuntimeError> create_run_options() {
    const ort::Api& api = bound_runtime().api;
    OrtRunOptions* created = nullptr;
    if (OrtStatus* status = api.CreateRunOptions(&created)) {
        return std::unexpected(status_error(status));
    }
    return std::shared_ptr<RunOptions>(SessionAccess::make_run_options(created));
}

void terminate_run(RunOptions& run_options) noexcept {
    const ort::Api& api = bound_runtime().api;
    // A failed request is dropped after its status is released, as there is no way to report it
    // from here.
    if (OrtStatus* status = api.RunOptionsSetTerminate(SessionAccess::native(run_options))) {
        api.ReleaseStatus(status);
    }
}

void terminate_run(const std::weak_ptr<RunOptions>& run_options) noexcept {
    // The lock keeps the options alive during the call; if they are already gone, nothing happens.
    if (const std::shared_ptr<RunOptions> alive = run_options.lock()) {
        terminate_run(*alive);
    }
}

// The hook shares ownership, so the options live at least as long as it does.
CancelToken::Hook terminate_hook(std::shared_ptr<RunOptions> run_options) {
    return [run_options = std::move(run_options)] { terminate_run(*run_options); };
}

// Unlike terminate_hook, this does not prolong the options' life.
CancelToken::Hook weak_terminate_hook(std::weak_ptr<RunOptions> run_options) {
    return [run_options = std::move(run_options)] { terminate_run(run_options); };
}

}  // namespace onnx_core
