// The process-wide binding of the ONNX Runtime library. Exactly one library
// file is loaded per process and stays loaded until exit; the path of the
// first attempt is latched even when that attempt fails, so a later request
// for another file is refused rather than silently served by (or mixed with)
// another library.
//
// Every bind measures the file again (size and SHA-256, a full read) and
// loads the very file it measured: the measured descriptor is what the
// dynamic loader opens, so a file swapped after measuring is never loaded.
// Thread-safe: binds are serialised by one process-wide lock, held across
// the load; measuring runs outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "onnx_core/model_runtime_error.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/runtime_search.hpp"

namespace onnx_core {

// Measures the file at the expectation's path, compares it with the
// expectation, then binds it.
[[nodiscard]] std::expected<void, ModelRuntimeError> bind_verified_onnx_runtime(
    const RuntimeExpectation& expectation);

// Find, identify and bind in one call; gives the path as found.
[[nodiscard]] std::expected<std::filesystem::path, ModelRuntimeError> locate_and_bind_onnx_runtime(
    const RuntimeSearch& search);

// The version text of the bound runtime ("1.26.0"), nothing before a bind.
std::optional<std::string> bound_runtime_version();

}  // namespace onnx_core
