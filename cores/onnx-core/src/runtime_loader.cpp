/*
 * Loads the ONNX Runtime shared library, takes its C API table and publishes one process-wide
 * LoadedRuntime. open_library does the dynamic loading and version checks; load_runtime_library
 * adds the environment and allocator, fills the storage and then publishes a pointer to it, which
 * loaded_runtime and bound_runtime hand out. The test for an earlier load and the publishing are
 * separate steps, so calls to load_runtime_library must not overlap; bind_onnx_runtime makes them
 * under its lock.
 */
#include <dlfcn.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <pcm_core/precondition.hpp>

#include "display_path.hpp"
#include "loaded_runtime.hpp"

namespace onnx_core {

namespace {

// Never destroyed, like the binding: workers may run past exit().
LoadedRuntime& storage = *new LoadedRuntime;
// Null until a load has succeeded completely. The release store pairs with the acquire load in
// loaded_runtime, so a thread that sees the pointer also sees the filled object behind it.
std::atomic<const LoadedRuntime*> published{nullptr};
// Counts every attempt that gets as far as opening the library, including those that fail.
std::atomic<std::uint64_t> load_attempts{0};

struct LoadFailure {
    std::string message;
};

// The minor number of a version text "major.minor[.patch...]".
std::optional<unsigned> minor_version(std::string_view version) {
    const auto first_dot = version.find('.');
    if (first_dot == std::string_view::npos) {
        return std::nullopt;
    }
    auto rest = version.substr(first_dot + 1);
    rest = rest.substr(0, rest.find('.'));
    unsigned minor = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
    // The whole piece between the dots must be a number: "1.17.3" gives 17, while "1.17rc" leaves
    // characters over and "1." leaves nothing to read.
    if (error != std::errc{} || end != rest.data() + rest.size() || rest.empty()) {
        return std::nullopt;
    }
    return minor;
}

// dlerror clears its message when read, so this gives the text once per failure and must follow
// the failed call directly.
std::string dl_error_text() {
    const char* text = ::dlerror();
    return text ? text : "unknown dynamic loader error";
}

// Opens the library through the descriptor it was measured from
// (/proc/self/fd/N names that very open file, whatever the path now holds),
// takes the API table and checks the version.
std::expected<LoadedRuntime, LoadFailure> open_library(const RuntimeExpectation& expectation, const OpenFile& measured) {
    // Messages show the expectation's path, since the descriptor path would tell a reader nothing.
    const std::string shown = display_path(expectation.path);
    const std::string descriptor_path = fmt::format("/proc/self/fd/{}", measured.fd());
    load_attempts.fetch_add(1);
    // Never closed: the runtime keeps thread pools and static state for the
    // life of the process.
    void* handle = ::dlopen(descriptor_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return std::unexpected(LoadFailure{fmt::format(
            "An error occurred while attempting to load the ONNX Runtime binary at `{}`: {}", shown, dl_error_text())});
    }
    auto* get_api_base = reinterpret_cast<ort::GetApiBaseFn>(::dlsym(handle, "OrtGetApiBase"));
    if (get_api_base == nullptr) {
        return std::unexpected(
            LoadFailure{fmt::format("the library at `{}` does not export OrtGetApiBase: {}", shown, dl_error_text())});
    }
    const ort::ApiBase* base = get_api_base();
    if (base == nullptr || base->get_api == nullptr || base->get_version_string == nullptr) {
        return std::unexpected(LoadFailure{fmt::format("the library at `{}` gave no usable OrtApiBase", shown)});
    }
    const char* version_text = base->get_version_string();
    // A null version text becomes an empty string, which has no dot and is therefore reported as
    // unrecognised below.
    const std::string version = version_text ? version_text : "";
    const auto minor = minor_version(version);
    if (!minor) {
        return std::unexpected(LoadFailure{fmt::format("ONNX Runtime reported an unrecognised version `{}`", version)});
    }
    if (*minor < ort::minimum_minor_version) {
        return std::unexpected(LoadFailure{fmt::format("ONNX Runtime {} is older than 1.{}, the oldest supported",
                                                       version, ort::minimum_minor_version)});
    }
    // The runtime answers null when it does not offer the requested API version.
    const void* table = base->get_api(ort::api_version);
    if (table == nullptr) {
        return std::unexpected(
            LoadFailure{fmt::format("ONNX Runtime {} does not provide C API version {}", version, ort::api_version)});
    }
    LoadedRuntime runtime;
    runtime.api = ort::api_from_table(table);
    // May be null when the library lacks this symbol; that is not treated as a load failure. The
    // environment and allocator are still unset here and are filled in by load_runtime_library.
    runtime.append_cpu =
        reinterpret_cast<ort::AppendCpuProviderFn>(::dlsym(handle, "OrtSessionOptionsAppendExecutionProvider_CPU"));
    runtime.version = version;
    return runtime;
}

}  // namespace

const LoadedRuntime* loaded_runtime() noexcept { return published.load(std::memory_order_acquire); }

// For code that cannot work without a runtime: a missing one is a broken precondition here, not an
// error to return.
const LoadedRuntime& bound_runtime() {
    const LoadedRuntime* runtime = loaded_runtime();
    pcm_core::require(runtime != nullptr, "ONNX Runtime must be bound before sessions are made");
    return *runtime;
}

std::uint64_t runtime_load_attempts() { return load_attempts.load(); }

// Consumes the status, so the caller must neither use nor release it afterwards. The message
// belongs to the status and has to be copied before the release.
ModelRuntimeError status_error(OrtStatus* status) {
    const auto& api = bound_runtime().api;
    const char* message = api.GetErrorMessage(status);
    std::string text = message ? message : "";
    api.ReleaseStatus(status);
    return unavailable(std::move(text));
}

// True means this call loaded and published the runtime, false that one was published earlier.
// After an error nothing is published, so a later call tries again.
std::expected<bool, ModelRuntimeError> load_runtime_library(const RuntimeExpectation& expectation,
                                                            const OpenFile& measured) {
    if (loaded_runtime() != nullptr) {
        // The environment exists already: only this binding ever creates it,
        // so it was created for a library bound before.
        return false;
    }
    const std::string shown = display_path(expectation.path);
    auto panicked = [&](const std::string& message) {
        return unavailable(fmt::format("ONNX Runtime panicked while loading exact library {}: {}", shown, message));
    };
    // The initial error is only a filler: either the assignment below replaces it or a handler
    // returns.
    std::expected<LoadedRuntime, LoadFailure> opened = std::unexpected(LoadFailure{});
    try {
        opened = open_library(expectation, measured);
    } catch (const std::exception& failure) {
        return std::unexpected(panicked(failure.what()));
    } catch (...) {
        return std::unexpected(panicked("non-string panic payload"));
    }
    if (!opened) {
        return std::unexpected(panicked(opened.error().message));
    }
    LoadedRuntime& runtime = *opened;
    OrtStatus* status = runtime.api.CreateEnv(ort::logging_level_warning, "default", &runtime.env);
    // The allocator is requested only if the environment was created, so one status carries the
    // first failure of the two.
    if (status == nullptr) {
        status = runtime.api.GetAllocatorWithDefaultOptions(&runtime.allocator);
    }
    if (status != nullptr) {
        // status_error cannot be used here, because it goes through bound_runtime and nothing has
        // been published yet.
        const char* message = runtime.api.GetErrorMessage(status);
        std::string text = message ? message : "";
        runtime.api.ReleaseStatus(status);
        return std::unexpected(
            unavailable(fmt::format("ONNX Runtime failed to load exact library {}: {}", shown, text)));
    }
    // The storage must be complete before the pointer is published; the other way round, another
    // thread could read a half-filled runtime.
    storage = std::move(runtime);
    published.store(&storage, std::memory_order_release);
    return true;
}

}  // namespace onnx_core
