// The open separation model of one run: the session (graph optimisation
// off, intra-op threads from separation_intra_threads, one inter-op
// thread), its run options and the hook that terminates a run in progress
// when the request's token is set. The hook holds the run options weakly.
// Dropping the record removes the hook, then releases session and options.
// Precondition: the runtime is bound. Caller's thread; the hook runs on the
// cancelling thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "demix_core/separation_error.hpp"
#include "demix_core/separation_request.hpp"
#include "onnx_core/cancel_token.hpp"
#include "onnx_core/run_options.hpp"
#include "demix_core/stem_model.hpp"
#include "onnx_core/session.hpp"

namespace demix_core {

// Members are destroyed in reverse order: the registration goes first, so
// the hook is gone before the options it points to and the session.
struct SeparatorSession {
    onnx_core::Session session;
    std::shared_ptr<onnx_core::RunOptions> run_options;
    std::optional<onnx_core::CancelRegistration> registration;
    std::string input_name;   // "mix", else the first input
    std::string output_name;  // "stems", else the first output
};

[[nodiscard]] std::expected<SeparatorSession, SeparationError> open_separator_session(
    const std::filesystem::path& path, const SeparationRequest& request);
// The session of an identity: from its verified bytes when it holds them,
// else from its session path.
[[nodiscard]] std::expected<SeparatorSession, SeparationError> open_separator_session(
    const StemModelIdentity& model, const SeparationRequest& request);

}  // namespace demix_core
