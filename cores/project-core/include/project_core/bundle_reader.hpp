// Reading a project bundle: the archive's central directory, the manifest
// and the document bytes are checked against each other and against the
// format's limits before anything is returned; assets are read one at a
// time, each read opening and checking the whole bundle again. The central
// directory is checked (count, names, sizes, total, methods, ratios)
// before any entry is inflated, and no read allocates more than the data
// actually present. The document is returned as its checked bytes: parsing
// it is the caller's. Runs on the calling thread; holds no file afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project_core/bundle_error.hpp"
#include "project_core/bundle_format.hpp"
#include "project_core/bundle_manifest.hpp"

namespace project_core {

// ZIP compression methods.
inline constexpr std::uint16_t zip_method_stored = 0;
inline constexpr std::uint16_t zip_method_deflate = 8;

struct ArchiveEntry {
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t compressed_size = 0;
    std::uint16_t method = zip_method_stored;
};

struct OpenedBundle {
    std::filesystem::path path;  // as the caller gave it
    BundleFormat format;
    BundleManifest manifest;  // checked
    std::string document;     // "project.json", size, digest and header checked
};

struct ProjectHeader {
    std::string product;
    std::uint32_t schema_version = 0;
};

[[nodiscard]] std::expected<OpenedBundle, BundleError> read_bundle_archive(const BundleFormat& format,
                                                                          const std::filesystem::path& path);

// The bytes of the declared asset `entry`, checked against its size and
// digest.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, BundleError> read_declared_asset(const OpenedBundle& bundle,
                                                                                       std::string_view entry);

// The product and schema version of a document text. When writing, only
// max_schema_version is accepted.
[[nodiscard]] std::expected<ProjectHeader, BundleError> read_project_header(const BundleFormat& format,
                                                                           std::string_view document, bool writing);

// EntryTooLarge when size > limit.
[[nodiscard]] std::expected<void, BundleError> check_entry_size(std::string_view name, std::uint64_t size,
                                                                std::uint64_t limit);

// Passes when size is 0, when compressed size x ratio overflows 64 bits or
// is at least the size; else CompressionRatioExceeded.
[[nodiscard]] std::expected<void, BundleError> check_compression_ratio(std::string_view name, std::uint64_t size,
                                                                       std::uint64_t compressed_size,
                                                                       std::uint64_t ratio);

}  // namespace project_core
