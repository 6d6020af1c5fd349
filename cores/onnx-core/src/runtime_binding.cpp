#include "onnx_core/runtime_binding.hpp"

#include <mutex>

#include <fmt/format.h>

#include "display_path.hpp"
#include "loaded_runtime.hpp"
#include "onnx_core/same_path.hpp"
#include "runtime_steps.hpp"

namespace onnx_core {

namespace {

// The process-wide binding: created empty, never reset. `bound` is the
// library loaded into the process; `latched` the path of the first library
// any bind tried to load, kept also when that load failed. `poisoned` marks
// a failure that escaped while the lock was held.
struct RuntimeBinding {
    std::optional<RuntimeExpectation> bound;
    std::optional<std::filesystem::path> latched;
    bool poisoned = false;
};

// Never destroyed: a detached worker may still bind or run a model while the
// process exits and static destructors run.
std::mutex& ownership_lock = *new std::mutex;
RuntimeBinding& binding = *new RuntimeBinding;

std::expected<void, ModelRuntimeError> bind_locked(const RuntimeExpectation& expectation, const OpenFile& measured) {
    if (binding.bound) {
        if (same_library(*binding.bound, expectation)) {
            return {};
        }
        return std::unexpected(unavailable(fmt::format("ONNX Runtime is already bound to {}; refusing different exact library {}",
                                                       display_path(binding.bound->path), display_path(expectation.path))));
    }
    if (!binding.latched) {
        binding.latched = expectation.path;
    } else if (!same_path(*binding.latched, expectation.path)) {
        return std::unexpected(unavailable(
            fmt::format("ONNX Runtime library path is already latched to {}; refusing different exact library {}",
                        display_path(*binding.latched), display_path(expectation.path))));
    }
    const auto created = load_runtime_library(expectation, measured);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (!*created) {
        return std::unexpected(unavailable(fmt::format(
            "ONNX Runtime was initialized outside the exact runtime boundary before {}", display_path(expectation.path))));
    }
    binding.bound = expectation;
    return {};
}

}  // namespace

std::expected<void, ModelRuntimeError> bind_onnx_runtime(const RuntimeExpectation& expectation,
                                                         const OpenFile& measured) {
    const std::lock_guard lock(ownership_lock);
    if (binding.poisoned) {
        return std::unexpected(unavailable("exact ONNX Runtime ownership lock was poisoned"));
    }
    try {
        return bind_locked(expectation, measured);
    } catch (...) {
        // Something failed half-way through a state change (an allocation
        // while copying a path): the state can no longer be trusted.
        binding.poisoned = true;
        return std::unexpected(unavailable("exact ONNX Runtime ownership lock was poisoned"));
    }
}

std::expected<void, ModelRuntimeError> bind_verified_onnx_runtime(const RuntimeExpectation& expectation) {
    auto measured = verify_runtime_library(expectation);
    if (!measured) {
        return std::unexpected(measured.error());
    }
    return bind_onnx_runtime(expectation, *measured);
}

std::expected<std::filesystem::path, ModelRuntimeError> locate_and_bind_onnx_runtime(const RuntimeSearch& search) {
    auto found = find_onnx_runtime_library(search);
    if (!found) {
        return std::unexpected(found.error());
    }
    auto expectation = identify_runtime_library(*found);
    if (!expectation) {
        return std::unexpected(expectation.error());
    }
    if (auto bound = bind_verified_onnx_runtime(*expectation); !bound) {
        return std::unexpected(bound.error());
    }
    return found;
}

std::optional<std::string> bound_runtime_version() {
    const LoadedRuntime* runtime = loaded_runtime();
    if (runtime == nullptr) {
        return std::nullopt;
    }
    return runtime->version;
}

}  // namespace onnx_core
