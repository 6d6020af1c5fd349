// The places load_cjk_font searches, gathered once so that tests can search
// places of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace font_core {

struct CjkSearchPlaces {
    std::optional<std::filesystem::path> environment_path;  // QUILLFEN_CJK_FONT_PATH
    std::vector<std::filesystem::path> base_directories;    // nearest first, no repeats
    std::optional<std::filesystem::path> source_assets;     // builds from a source checkout only
    std::vector<std::filesystem::path> system_files;
};

// The places of this process: environment, module and executable
// directories, the build-time assets folder, the system files.
CjkSearchPlaces cjk_search_places();

// First success wins; empty when every candidate fails.
std::vector<std::uint8_t> search_cjk_font(const CjkSearchPlaces& places);

// Whether a directory may supply a font: owned by root or by the effective
// user, and writable by neither group nor others.
bool trusted_directory(const std::filesystem::path& directory);

}  // namespace font_core
