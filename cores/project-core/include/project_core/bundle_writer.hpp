// Writing a project bundle: the document text and the local assets become
// one ZIP archive in the bundle layout (manifest, document, then the assets
// in ascending byte order of their entry names, stored), written into a
// temporary file beside the target and published by one rename. Either the
// complete bundle replaces the target or the target is left as it was, and
// no temporary file remains. Asset files are streamed in 65536-byte chunks.
// Runs on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "project_core/bundle_error.hpp"
#include "project_core/bundle_format.hpp"
#include "project_core/local_asset.hpp"

namespace project_core {

// How far a write has come, on the writing thread: the assets' bytes gone
// by and the total, each asset's bytes counted twice (hashed when staged,
// then copied into the archive), reported every 64 KiB at most.
using BundleWriteProgress = std::function<void(std::uint64_t done_bytes, std::uint64_t total_bytes)>;

// The published path: the target, with the bundle extension when it had
// another one.
[[nodiscard]] std::expected<std::filesystem::path, BundleError> write_bundle(
    const BundleFormat& format, const std::filesystem::path& target, std::string_view document,
    std::vector<LocalAsset> assets, const BundleWriteProgress& progress = {});

// The target with the bundle extension (kept when it already has it in any
// ASCII case); its directory must exist ("bundle directory does not exist")
// and be a directory ("not a directory").
[[nodiscard]] std::expected<std::filesystem::path, BundleError> resolve_bundle_target(
    const BundleFormat& format, const std::filesystem::path& target);

// Deflate, unless a trial compression shows the reader's ratio guard would
// refuse it; then Stored.
[[nodiscard]] std::expected<std::uint16_t, BundleError> choose_entry_compression(std::string_view name,
                                                                                std::span<const std::uint8_t> bytes,
                                                                                std::uint64_t ratio);

}  // namespace project_core
