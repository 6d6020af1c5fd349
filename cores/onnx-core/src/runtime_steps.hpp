// The inner steps of finding, measuring and binding the runtime library,
// visible to this library's tests.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "onnx_core/model_runtime_error.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/runtime_search.hpp"
#include "open_file.hpp"

namespace onnx_core {

// Every directory joined with every library name, directory by directory.
std::vector<std::filesystem::path> runtime_candidates(const RuntimeSearch& search);

// Why a found library file must not be loaded, or nothing when it may be:
// the file (symbolic links followed) or the directory that holds it is
// writable by group or others.
std::optional<std::string> unsafe_library_reason(const std::filesystem::path& file);

// The canonical path of a library file that is a regular file.
[[nodiscard]] std::expected<std::filesystem::path, ModelRuntimeError> resolve_runtime_file(
    const std::filesystem::path& path);

// Size (from the open file's metadata) and SHA-256 of an open file, read in
// 64 KiB pieces from its start.
struct MeasuredFile {
    std::uint64_t bytes = 0;
    std::string sha256;
};
[[nodiscard]] std::expected<MeasuredFile, ModelRuntimeError> measure_runtime_file(const OpenFile& file);

[[nodiscard]] std::expected<void, ModelRuntimeError> validate_runtime_expectation(
    const RuntimeExpectation& expectation);

// Opens the file at the expectation's path, measures it and compares; gives
// the open file, which is then what gets loaded.
[[nodiscard]] std::expected<OpenFile, ModelRuntimeError> verify_runtime_library(
    const RuntimeExpectation& expectation);

// Under the ownership lock: the state machine of the binding, loading the
// measured file when it has to.
[[nodiscard]] std::expected<void, ModelRuntimeError> bind_onnx_runtime(const RuntimeExpectation& expectation,
                                                                       const OpenFile& measured);

}  // namespace onnx_core
