// BundleFormat: the description of one project bundle format, its product
// tag, file extension, accepted document schema versions and the limits
// that reading and writing enforce. All sizes are uncompressed byte counts.
// bundle_limits() is the one format the program uses. Plain value; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "project_core/bundle_error.hpp"

namespace project_core {

struct BundleFormat {
    std::string product;
    std::string extension;  // with or without one leading dot
    std::uint32_t min_schema_version = 1;
    std::uint32_t max_schema_version = 1;
    std::size_t max_entries = 64;  // the two reserved entries included
    std::uint64_t max_manifest_bytes = 2097152;
    std::uint64_t max_document_bytes = 33554432;
    std::uint64_t max_asset_bytes = 1073741824;
    std::uint64_t max_total_bytes = 4294967296;
    std::uint64_t max_compression_ratio = 200;  // size / compressed size
    std::size_t max_entry_path_bytes = 255;
    std::size_t max_asset_name_bytes = 255;

    // Both schema bounds set to `schema_version`, the general limits above;
    // checks nothing.
    static BundleFormat make(std::string_view product, std::string_view extension, std::uint32_t schema_version);

    // InvalidSpec when the product, extension, schema range or a limit is
    // out of form.
    [[nodiscard]] std::expected<void, BundleError> validate() const;

    // The extension without its leading dot.
    std::string_view bare_extension() const;
};

// "lorvane", "lvpack", schema 1, at most 5 entries (the two reserved ones and
// three audio tracks), 768 MiB per asset and 2304 MiB in all.
BundleFormat bundle_limits();

// The reserved entry names.
inline constexpr std::string_view manifest_entry_name = "manifest.json";
inline constexpr std::string_view document_entry_name = "project.json";

}  // namespace project_core
