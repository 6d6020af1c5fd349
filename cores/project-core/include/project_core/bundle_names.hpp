// The rules for the names a project bundle holds: ZIP entry names, original
// asset file names, media types and the two reserved entries. Pure checks
// on the caller's thread; only the errors allocate.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "project_core/bundle_error.hpp"

namespace project_core {

// 1..max_bytes bytes of well-formed UTF-8, relative ("/" at neither end), no
// "\", ":", NUL or control character (below U+0020, U+007F..U+009F), and no
// part between slashes that is empty, "." or "..". Else UnsafeEntryPath.
[[nodiscard]] std::expected<void, BundleError> validate_entry_path(std::string_view name, std::size_t max_bytes);

// 1..max_bytes bytes of well-formed UTF-8, neither "." nor "..", no "/",
// "\", ":", NUL or control character. Else UnsafeAssetName.
[[nodiscard]] std::expected<void, BundleError> validate_asset_name(std::string_view name, std::size_t max_bytes);

// 1..255 bytes and no control character; else InvalidMediaType naming the
// entry.
[[nodiscard]] std::expected<void, BundleError> validate_media_type(std::string_view entry, std::string_view media_type);

// "manifest.json" or "project.json" in any ASCII case.
bool is_reserved_entry(std::string_view name);

// The name with A-Z folded to a-z.
std::string ascii_lower(std::string_view name);

}  // namespace project_core
