// The places load_cjk_font searches, gathered once so that tests can search
// places of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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
// A candidate's bytes: read into memory, or mapped from the file.
class FontFileBytes {
public:
    explicit FontFileBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)) {}
    FontFileBytes(const FontFileBytes&) = delete;
    FontFileBytes& operator=(const FontFileBytes&) = delete;
    FontFileBytes(FontFileBytes&& other) noexcept;
    FontFileBytes& operator=(FontFileBytes&& other) noexcept;
    ~FontFileBytes();
    // Takes a read-only mapping of `size` bytes, unmapped with the holder.
    static FontFileBytes mapping(const std::uint8_t* data, std::size_t size);
    std::span<const std::uint8_t> bytes() const {
        return mapped_ != nullptr ? std::span<const std::uint8_t>(mapped_, mapped_size_) : std::span(owned_);
    }
    bool is_mapped() const { return mapped_ != nullptr; }
    // The bytes as a vector of their own (a mapping is copied).
    std::vector<std::uint8_t> into_vector() &&;

private:
    FontFileBytes() = default;
    std::vector<std::uint8_t> owned_;
    const std::uint8_t* mapped_ = nullptr;
    std::size_t mapped_size_ = 0;
};

// The whole check of one candidate, with the reason it is refused.
std::expected<std::vector<std::uint8_t>, FontRefusal> read_font_file(const std::filesystem::path& path);
// The same check. With `may_map`, a plain file that only root may change
// (owned by root, written by no group or other user, in a folder that
// passes) is mapped instead of read: the bytes then stay in the page cache
// and are read as they are used. Files anyone else may change are read
// whole, since a mapped file cut short under the program would stop it.
std::expected<FontFileBytes, FontRefusal> open_font_file(const std::filesystem::path& path, bool may_map);
// The reason in words, for a line to the user ("its folder ... can be
// written by users other than you and root"), naming the folder that really
// holds the file, after symbolic links.
std::string font_refusal_text(FontRefusal refusal, const std::filesystem::path& path);

// The line to standard error.
void print_font_notice(const std::string& line);

// First success wins; empty when every candidate fails. A font named by
// QUILLFEN_CJK_FONT_PATH that is refused is reported to `notice` with its
// path and the reason; the search then goes on.
std::vector<std::uint8_t> search_cjk_font(const CjkSearchPlaces& places,
                                          const std::function<void(const std::string&)>& notice = {});
// The same search; with `may_map`, the system files are opened through
// `open_font_file` with `may_map` (every other place is read). None when
// every candidate fails.
std::optional<FontFileBytes> search_cjk_font_file(const CjkSearchPlaces& places,
                                                  const std::function<void(const std::string&)>& notice,
                                                  bool may_map);

}  // namespace font_core
