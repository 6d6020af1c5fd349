/*
 * Decides which names and media types a bundle may carry, and how entry names compare. Entry paths
 * may have several parts separated by slashes, while an asset's original name is a single part
 * with no slash. Each validator returns an error holding the refused text, and the helpers work on
 * bytes, folding case for ASCII letters alone.
 */
#include "project_core/bundle_names.hpp"

#include <string>

#include "text_core/utf8_text.hpp"

namespace project_core {
namespace {

// Below U+0020, U+007F, or U+0080..U+009F in their two-byte UTF-8 form
// (C2 80 .. C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool has_any_of(std::string_view text, std::string_view bytes) {
    return text.find_first_of(bytes) != std::string_view::npos;
}

// The explicit lengths keep the NUL in the set: built from the literal alone, the view would end
// before it. A slash is forbidden in a name but separates parts in a path.
constexpr std::string_view forbidden_in_path{"\\:\0", 3};
constexpr std::string_view forbidden_in_name{"/\\:\0", 4};

}  // namespace

// Bytes outside A to Z stay as they are, so names differing only in the case of accented letters
// remain distinct.
std::string ascii_lower(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Case is folded first, so "Manifest.JSON" is reserved too.
bool is_reserved_entry(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower == "manifest.json" || lower == "project.json";
}

std::expected<void, BundleError> validate_entry_path(std::string_view name, std::size_t max_bytes) {
    const auto unsafe = [&] { return std::unexpected(BundleError{BundleError::UnsafeEntryPath{std::string(name)}}); };
    if (name.empty() || name.size() > max_bytes || !text_core::is_valid_utf8(name)) return unsafe();
    if (name.front() == '/' || name.back() == '/') return unsafe();
    if (has_any_of(name, forbidden_in_path) || has_control_character(name)) return unsafe();
    std::size_t begin = 0;
    // Takes the parts between slashes one at a time. For "a//b" the second part is empty and the
    // path is refused; for "a/b" begin goes 0, 2, 4 and the loop ends past the size of 3.
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(begin, end - begin);
        if (part.empty() || part == "." || part == "..") return unsafe();
        begin = end + 1;
    }
    return {};
}

std::expected<void, BundleError> validate_asset_name(std::string_view name, std::size_t max_bytes) {
    if (name.empty() || name.size() > max_bytes || name == "." || name == ".." || has_any_of(name, forbidden_in_name) ||
        has_control_character(name) || !text_core::is_valid_utf8(name)) {
        return std::unexpected(BundleError{BundleError::UnsafeAssetName{std::string(name)}});
    }
    return {};
}

// Checks length and control characters only; no "type/subtype" form is demanded.
std::expected<void, BundleError> validate_media_type(std::string_view entry, std::string_view media_type) {
    if (media_type.empty() || media_type.size() > 255 || has_control_character(media_type)) {
        return std::unexpected(BundleError{BundleError::InvalidMediaType{std::string(entry), std::string(media_type)}});
    }
    return {};
}

}  // namespace project_core
