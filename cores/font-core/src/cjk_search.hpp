// The places load_cjk_font searches, gathered once so that tests can search
// places of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// Why a candidate font file is not used.
enum class FontRefusal : std::uint8_t {
    None,
    Unreadable,     // missing, not a regular file, or a failed read
    TooLarge,       // over max_font_file_bytes
    ForeignFolder,  // its folder belongs to someone other than root and this user
    OpenFolder,     // users other than root and this user can write its folder
    BadBrotli,      // corrupt, truncated or too large once decoded
    NotAFont,       // no font signature
};

// Whether a folder may supply a font: owned by root or by the effective
// user, and writable by no one else. Group write is harmless while every
// member of the group (listed, or by its own group) is root or this user.
FontRefusal folder_refusal(const std::filesystem::path& directory);
// The whole check of one candidate, with the reason it is refused.
std::expected<std::vector<std::uint8_t>, FontRefusal> read_font_file(const std::filesystem::path& path);
// The reason in words, for a line to the user ("its folder ... can be
// written by users other than you and root").
std::string font_refusal_text(FontRefusal refusal, const std::filesystem::path& path);

// The line to standard error.
void print_font_notice(const std::string& line);

// First success wins; empty when every candidate fails. A font named by
// QUILLFEN_CJK_FONT_PATH that is refused is reported to `notice` with its
// path and the reason; the search then goes on.
std::vector<std::uint8_t> search_cjk_font(const CjkSearchPlaces& places,
                                          const std::function<void(const std::string&)>& notice = {});

}  // namespace font_core
