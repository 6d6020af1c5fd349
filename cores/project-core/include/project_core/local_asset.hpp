// LocalAsset and StagedAsset: an asset that a save offers (a file path or
// owned bytes, with its entry name, original name and media type) and the
// same asset checked, measured and hashed, ready to be copied into its ZIP
// entry. A staged file stays open, read-only, until the StagedAsset is
// destroyed; files are hashed in 65536-byte chunks and never held whole.
// One thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "project_core/bundle_error.hpp"
#include "project_core/bundle_format.hpp"

namespace project_core {

struct LocalAsset {
    std::variant<std::filesystem::path, std::vector<std::uint8_t>> source;
    std::string entry;          // ZIP entry name, such as "audio/original.wav"
    std::string original_name;  // the asset's own file name
    std::string media_type;     // such as "audio/wav"
};

class StagedAsset {
public:
    StagedAsset(std::string entry, std::string original_name, std::string media_type, std::string sha256,
                std::uint64_t size, std::variant<int, std::vector<std::uint8_t>> source);
    StagedAsset(StagedAsset&& other) noexcept;
    StagedAsset& operator=(StagedAsset&& other) noexcept;
    StagedAsset(const StagedAsset&) = delete;
    StagedAsset& operator=(const StagedAsset&) = delete;
    ~StagedAsset();

    std::string entry;
    std::string original_name;
    std::string media_type;
    std::string sha256;  // lower-case hexadecimal, at staging
    std::uint64_t size = 0;  // bytes at staging

    // The open file descriptor of a file asset, or -1 for a byte asset.
    int fd() const;
    // The bytes of a byte asset (empty for a file asset).
    const std::vector<std::uint8_t>& bytes() const;

private:
    std::variant<int, std::vector<std::uint8_t>> source_;
};

// Entry path, not reserved, original name, media type; the first failure.
[[nodiscard]] std::expected<void, BundleError> validate_asset_descriptor(const BundleFormat& format,
                                                                         const LocalAsset& asset);

// Told the bytes of each chunk as it goes by (every 64 KiB at most), on the
// thread that reads or writes them.
using AssetBytesSeen = std::function<void(std::uint64_t bytes)>;

// Digest of the whole open file, from its start; the file is left at its
// start. Io with the path on failure.
[[nodiscard]] std::expected<std::string, BundleError> hash_local_asset(int fd, const std::filesystem::path& path,
                                                                       const AssetBytesSeen& seen = {});

// Checks, opens, measures and hashes every asset in the given order. On a
// failure the files opened so far are closed.
[[nodiscard]] std::expected<std::vector<StagedAsset>, BundleError> stage_local_assets(
    const BundleFormat& format, std::vector<LocalAsset> assets, const AssetBytesSeen& seen = {});

}  // namespace project_core
