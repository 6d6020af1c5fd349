/*
 * Works out in which directories the program's resources may lie and finds the ONNX Runtime
 * library there. current_resource_origins gathers the facts from the environment, the executable's
 * path and the build; resource_directories and runtime_search then derive ordered lists from their
 * arguments alone. Earlier entries are meant to be tried first, so the order of the push_back
 * calls is the priority.
 */
#include "lorvane_engine/infra/resources/resources_lookup.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <pcm_core/precondition.hpp>

#include "onnx_core/same_path.hpp"
#include "platform_core/xdg_dirs.hpp"

namespace lorvane_engine {

namespace {

namespace fs = std::filesystem;

// A variable that is set but empty gives an empty path, not nullopt. What that means is up to the
// caller: current_resource_origins treats it as unset, while locate_onnx_runtime passes it on.
std::optional<fs::path> environment_path(const char* name) {
    if (const char* value = std::getenv(name)) {
        return fs::path(value);
    }
    return std::nullopt;
}

// A repeated directory keeps its first, higher place in the list.
void add_once(std::vector<fs::path>& directories, fs::path directory) {
    for (const auto& present : directories) {
        if (onnx_core::same_path(present, directory)) {
            return;
        }
    }
    directories.push_back(std::move(directory));
}

}  // namespace

std::optional<fs::path> workspace_root() {
#ifdef LORVANE_ENGINE_SOURCE_DIR
    // The root lies two levels above the engine: /w/engines/lorvane-engine gives /w. The check
    // refuses a path such as /a, whose parent is already the file system's root.
    const fs::path engine_dir = LORVANE_ENGINE_SOURCE_DIR;
    pcm_core::require(engine_dir.has_parent_path() && engine_dir.parent_path().has_parent_path() &&
                          engine_dir.parent_path() != engine_dir.parent_path().parent_path(),
                      "workspace layout");
    return engine_dir.parent_path().parent_path();
#else
    return std::nullopt;
#endif
}

ResourceOrigins current_resource_origins() {
    ResourceOrigins origins;
    // An empty value counts as unset.
    if (auto value = environment_path("LORVANE_RESOURCES"); value && !value->empty()) {
        origins.override_dir = std::move(value);
    }
    std::error_code error;
    // Linux's link to the running program. If it cannot be read, the origin stays empty and its
    // directories are left out.
    auto executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        origins.executable = std::move(executable);
    }
    origins.user_data_dir = platform_core::user_data_dir();
    origins.workspace_root = workspace_root();
    return origins;
}

// The order is override, executable, user data, workspace. An executable /opt/app/bin/x adds
// /opt/app/bin/resources, /opt/app/bin, /opt/app/Resources/resources and /opt/app/Resources, in
// that order. Existence is not tested here.
std::vector<fs::path> resource_directories(const ResourceOrigins& origins) {
    std::vector<fs::path> directories;
    if (origins.override_dir) {
        directories.push_back(*origins.override_dir);
    }
    if (origins.executable && origins.executable->has_parent_path()) {
        const fs::path e = origins.executable->parent_path();
        directories.push_back(e / "resources");
        directories.push_back(e);
        // The parent of "/" is "/" itself, so a program directly in the root directory adds no
        // second level.
        if (e.has_parent_path() && e.parent_path() != e) {
            const fs::path g = e.parent_path();
            directories.push_back(g / "Resources" / "resources");
            directories.push_back(g / "Resources");
        }
    }
    if (origins.user_data_dir) {
        directories.push_back(*origins.user_data_dir / "lorvane");
    }
    if (origins.workspace_root) {
        directories.push_back(*origins.workspace_root / "cores/pitch-core");
        directories.push_back(*origins.workspace_root / "products/lorvane");
    }
    // A relative entry would be resolved against the current directory,
    // which must never become a resources root by accident.
    std::erase_if(directories, [](const fs::path& directory) { return !directory.is_absolute(); });
    return directories;
}

std::vector<fs::path> locate_resources() { return resource_directories(current_resource_origins()); }

// The explicit path stays apart from the directories. Both places below one root come before those
// of the next root, and the workspace's copy comes last.
onnx_core::RuntimeSearch runtime_search(std::optional<fs::path> explicit_path, const std::vector<fs::path>& roots,
                                        const std::optional<fs::path>& workspace) {
    onnx_core::RuntimeSearch search{std::move(explicit_path), {}};
    for (const auto& root : roots) {
        add_once(search.directories, root / "onnxruntime");
        add_once(search.directories, root / "models/onnxruntime");
    }
    if (workspace) {
        add_once(search.directories, *workspace / "third-party/onnxruntime");
    }
    return search;
}

// The origins are read once, so the roots and the workspace passed to the search agree. Finding
// the library and identifying it can fail separately, and either error is returned as text.
std::expected<RuntimeLibraryIdentity, std::string> locate_onnx_runtime() {
    const ResourceOrigins origins = current_resource_origins();
    const auto search =
        runtime_search(environment_path("ORT_DYLIB_PATH"), resource_directories(origins), origins.workspace_root);
    auto found = onnx_core::find_onnx_runtime_library(search);
    if (!found) {
        return std::unexpected(onnx_core::to_string(found.error()));
    }
    auto identity = onnx_core::identify_runtime_library(*found);
    if (!identity) {
        return std::unexpected(onnx_core::to_string(identity.error()));
    }
    return std::move(*identity);
}

}  // namespace lorvane_engine
