/*
 * Opens the separator's ONNX session, either from a path or from bytes that were already checked,
 * and ties it to the request's cancel token. Both public overloads share open_with and differ only
 * in the loader they hand it. The steps run in a fixed order: options, load, run options, cancel
 * hook, then the tensor names, with cancellation looked at after the load and again after the hook
 * is in place. Failures of the runtime surface as InferenceFailed.
 */
#include "demix_core/separator_session.hpp"

#include <algorithm>

#include "demix_core/stem_model.hpp"
#include "onnx_core/session_options.hpp"

namespace demix_core {

namespace {

SeparationError runtime_failure(const onnx_core::ModelRuntimeError& error) {
    return inference_failed(onnx_core::to_string(error));
}

// Prefers the wanted name but falls back to the first value, so a model that labels its tensors
// differently still opens. Only an empty list gives nothing. The name is returned as a copy and
// does not depend on the list.
std::optional<std::string> select_named(const std::vector<onnx_core::ValueInfo>& values, std::string_view wanted) {
    if (values.empty()) {
        return std::nullopt;
    }
    const auto named = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.name == wanted; });
    return named != values.end() ? named->name : values.front().name;
}

// `load` turns the session options into a session (from a file or from
// bytes).
template <typename Load>
std::expected<SeparatorSession, SeparationError> open_with(Load&& load, const SeparationRequest& request) {
    auto options = onnx_core::new_session_builder(separation_intra_threads());
    if (!options) {
        return std::unexpected(runtime_failure(options.error()));
    }
    if (auto disabled = onnx_core::disable_graph_optimization(*options); !disabled) {
        return std::unexpected(inference_failed(disabled.error().message()));
    }
    auto session = load(std::move(*options));
    if (!session) {
        return std::unexpected(runtime_failure(session.error()));
    }
    // The load itself does not look at the token, so a cancel made during it takes effect here.
    if (request.is_cancelled()) {
        return std::unexpected(cancelled());
    }
    auto run_options = onnx_core::create_run_options();
    if (!run_options) {
        return std::unexpected(inference_failed(run_options.error().message()));
    }
    std::optional<onnx_core::CancelRegistration> registration;
    if (request.cancel) {
        registration = request.cancel->register_hook(onnx_core::weak_terminate_hook(*run_options));
        // Checked again after registering: a cancel that arrived between the previous check and
        // the registration would otherwise be noticed only later.
        if (request.cancel->is_cancelled()) {
            return std::unexpected(cancelled());
        }
    }
    auto input = select_named(session->inputs(), "mix");
    if (!input) {
        return std::unexpected(inference_failed("model has no inputs"));
    }
    auto output = select_named(session->outputs(), "stems");
    if (!output) {
        return std::unexpected(inference_failed("model has no outputs"));
    }
    // The names were taken from the session above, before it is moved away here.
    return SeparatorSession{std::move(*session), std::move(*run_options), std::move(registration), std::move(*input),
                            std::move(*output)};
}

}  // namespace

std::expected<SeparatorSession, SeparationError> open_separator_session(const std::filesystem::path& path,
                                                                        const SeparationRequest& request) {
    return open_with(
        [&](onnx_core::SessionOptions options) { return onnx_core::load_onnx_session(std::move(options), path); },
        request);
}

std::expected<SeparatorSession, SeparationError> open_separator_session(const StemModelIdentity& model,
                                                                        const SeparationRequest& request) {
    // Without kept bytes the file is read again from session_path; with them the path is not used
    // at all.
    if (!model.verified_bytes) {
        return open_separator_session(model.session_path, request);
    }
    return open_with(
        [&](onnx_core::SessionOptions options) {
            return onnx_core::load_onnx_session_from_bytes(std::move(options), *model.verified_bytes);
        },
        request);
}

}  // namespace demix_core
