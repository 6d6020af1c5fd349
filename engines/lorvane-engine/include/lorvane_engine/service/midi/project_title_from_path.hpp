// project_title_from_path: the title of a project opened from a file: the
// file name without its extension when that is valid UTF-8 and not blank,
// else "Untitled". Pure; any thread.
#pragma once

#include <filesystem>
#include <string>

namespace lorvane_engine {

std::string project_title_from_path(const std::filesystem::path& path);

}  // namespace lorvane_engine
