// The CJK fallback font (Noto Sans CJK), looked up on disk once per process.
//
// Search order: the file named by QUILLFEN_CJK_FONT_PATH; then the font
// folders near this program ("share/quillfen-software/fonts",
// "Resources/fonts", "resources/fonts", "fonts" in the program's directory
// and up to five of its ancestors, "NotoSansCJKsc-Regular.otf.br" before
// "NotoSansCJKsc-Regular.otf"); in a build from a source checkout the font
// library's "assets" folder; then the system's Noto CJK collection. A file
// is taken only from a directory owned by root or by the current user that
// no one else may write (a group-writable one passes while every member of
// its group is root or the current user), only up to 64 MiB read (and
// 64 MiB after brotli decoding of a ".br" file), and only with a font
// signature; anything else is skipped and the search goes on. A file named
// by QUILLFEN_CJK_FONT_PATH that is skipped gets one line on standard error
// with its path and the reason.
//
// cjk_font_data may be called from any thread: the first call searches,
// concurrent first callers wait for it, and the bytes then stay for the
// life of the process (the system's collection, when that is the font,
// mapped rather than read). When nothing is found the bytes are empty, that
// is remembered, and one warning line goes to standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace font_core {

// Largest font file read, and largest brotli output decoded.
inline constexpr std::uint64_t max_font_file_bytes = 64ull << 20;

// The process-wide CJK font bytes; empty when no font was found.
std::span<const std::uint8_t> cjk_font_data();

// Runs the whole search now (no caching); empty when nothing was found.
std::vector<std::uint8_t> load_cjk_font();

// Reads one candidate file: brotli-decoded first when its extension is
// exactly "br"; none when its folder may be written by others, or the file
// is too large, unreadable or corrupt, or lacks a font signature.
std::optional<std::vector<std::uint8_t>> load_font_file(const std::filesystem::path& path);

// Longer than 11 bytes and starting with 00 01 00 00, "OTTO", "true" or
// "ttcf".
bool has_font_signature(std::span<const std::uint8_t> bytes);

}  // namespace font_core
