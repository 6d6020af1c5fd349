// The loaded ONNX Runtime library: its typed functions, the process-wide
// environment and default allocator. Filled once by the loading step, under
// the binding's lock, and published for the rest of the process's life;
// never unloaded.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "onnx_core/model_runtime_error.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "open_file.hpp"
#include "ort_api.hpp"

namespace onnx_core {

struct LoadedRuntime {
    ort::Api api{};
    OrtEnv* env = nullptr;
    OrtAllocator* allocator = nullptr;                // the runtime's, never released
    ort::AppendCpuProviderFn append_cpu = nullptr;  // null when the library does not export it
    std::string version;
};

// Null until the runtime has been loaded.
const LoadedRuntime* loaded_runtime() noexcept;

// The loaded runtime; a session or run before a successful bind is a
// programming error.
const LoadedRuntime& bound_runtime();

// Loads the measured file through its open descriptor, checks the version,
// takes the C API table and creates the environment. Gives "created": true
// when this call created the environment, false when it existed already.
// Called only under the binding's lock.
[[nodiscard]] std::expected<bool, ModelRuntimeError> load_runtime_library(const RuntimeExpectation& expectation,
                                                                          const OpenFile& measured);

// How many times the dynamic loader was asked to load the runtime.
std::uint64_t runtime_load_attempts();

// The runtime error of a failed call as our error: its message copied, the
// status released.
ModelRuntimeError status_error(OrtStatus* status);

}  // namespace onnx_core
