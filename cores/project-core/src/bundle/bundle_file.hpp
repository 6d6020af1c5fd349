// The bundle file opened for one read: its descriptor, length and ZIP
// reader, with the checks that reading an archive and reading an asset
// share (inspecting the central directory, cross-checking the manifest,
// reading one entry).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "project_core/bundle_error.hpp"
#include "project_core/bundle_format.hpp"
#include "project_core/bundle_manifest.hpp"
#include "zip/zip_reader.hpp"

namespace project_core {

class BundleFile {
public:
    [[nodiscard]] static std::expected<BundleFile, BundleError> open(const std::filesystem::path& path);
    BundleFile(BundleFile&& other) noexcept;
    BundleFile& operator=(BundleFile&&) = delete;
    ~BundleFile();

    // Entry count, names, modes, sizes, total, methods and ratios, from the
    // central directory alone.
    [[nodiscard]] std::expected<void, BundleError> inspect(const BundleFormat& format);
    [[nodiscard]] std::expected<void, BundleError> check_manifest_entries(const BundleManifest& manifest) const;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, BundleError> read_entry(std::string_view name,
                                                                                  std::uint64_t limit) const;

private:
    BundleFile(int fd, std::filesystem::path path, zip::ZipReader reader)
        : fd_(fd), path_(std::move(path)), reader_(std::move(reader)) {}

    const zip::ZipEntryRecord* find(std::string_view name) const;

    int fd_;
    std::filesystem::path path_;
    zip::ZipReader reader_;
    std::vector<zip::ZipEntryRecord> entries_;  // central-directory order
};

}  // namespace project_core
