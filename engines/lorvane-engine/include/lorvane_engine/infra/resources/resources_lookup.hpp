// Where the engine looks for files that are not part of the program: the
// resources directories (in search order) and the ONNX Runtime library in
// them. Nothing is cached: every call looks again, so resources that appear
// or disappear while the program runs are seen by the next analysis.
//
// In a build from a source checkout (the CMake option
// LORVANE_WORKSPACE_RESOURCES, off by default and turned on by scripts/run
// and scripts/test) the checkout itself is a last fallback; an installed
// program is built without it and never looks there.
// Reads the environment and the file system only; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "onnx_core/runtime_expectation.hpp"
#include "onnx_core/runtime_search.hpp"

namespace lorvane_engine {

// The ONNX Runtime library found and measured: path, size and SHA-256.
using RuntimeLibraryIdentity = onnx_core::RuntimeExpectation;

// What the directory list is formed from; each part may be missing.
struct ResourceOrigins {
    std::optional<std::filesystem::path> override_dir;    // LORVANE_RESOURCES; an empty value counts as unset
    std::optional<std::filesystem::path> executable;      // the running program's file
    std::optional<std::filesystem::path> user_data_dir;   // XDG_DATA_HOME, else ~/.local/share
    std::optional<std::filesystem::path> workspace_root;  // the source checkout, in development builds
};

// The origins of this process: its environment and executable.
ResourceOrigins current_resource_origins();

// In order, without existence tests or de-duplication, relative entries
// left out: the override; then,
// with E the executable's directory, E/resources and E, and with G its
// parent, G/Resources/resources and G/Resources; the user data directory
// joined with "lorvane"; the workspace's cores/pitch-core and
// products/lorvane.
std::vector<std::filesystem::path> resource_directories(const ResourceOrigins& origins);
std::vector<std::filesystem::path> locate_resources();

// The source checkout: two directory levels above the engine's source
// directory, recorded when the program was built; nothing in a build made
// for installation.
std::optional<std::filesystem::path> workspace_root();

// The search for the runtime library: `explicit_path` from ORT_DYLIB_PATH
// when set (even when empty); for each resources root its "onnxruntime" and
// "models/onnxruntime", then the workspace's "third-party/onnxruntime", each
// directory once (compared as paths).
onnx_core::RuntimeSearch runtime_search(std::optional<std::filesystem::path> explicit_path,
                                        const std::vector<std::filesystem::path>& roots,
                                        const std::optional<std::filesystem::path>& workspace);

// Finds and measures the runtime library with the standard search; a failure
// is the display text of the model runtime error.
[[nodiscard]] std::expected<RuntimeLibraryIdentity, std::string> locate_onnx_runtime();

}  // namespace lorvane_engine
