// BundleManifest: the "manifest.json" entry of a project bundle, which
// declares the bundle format version, the product, the document's schema
// version and every other entry with its size in bytes and SHA-256 digest.
//
// write_bundle_manifest gives the pretty text (keys in the order of the
// fields below, no line break at the end) and does not fail;
// read_bundle_manifest accepts each record as an object (any key order,
// every key required, any other key refused) or as an array of its values
// in written order. Reading checks form and integer widths only: versions,
// product, names and digests are the bundle reader's to check. Pure
// functions on the caller's thread; they allocate the result.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "project_core/json_error.hpp"

namespace project_core {

struct DocumentManifest {
    std::string entry;  // "project.json"
    std::uint64_t size_bytes = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits

    friend bool operator==(const DocumentManifest&, const DocumentManifest&) = default;
};

struct AssetManifest {
    std::string entry;          // "audio/" and the file name
    std::string original_name;  // "original.wav", "keyboard.wav", "backing.wav"
    std::string media_type;     // "audio/wav"
    std::uint64_t size_bytes = 0;
    std::string sha256;

    friend bool operator==(const AssetManifest&, const AssetManifest&) = default;
};

struct BundleManifest {
    std::uint32_t bundle_version = 1;
    std::string product;  // "lorvane"
    std::uint32_t document_schema_version = 1;
    DocumentManifest document;
    std::vector<AssetManifest> assets;  // ascending byte order of entry names

    friend bool operator==(const BundleManifest&, const BundleManifest&) = default;
};

std::string write_bundle_manifest(const BundleManifest& manifest);

// The bytes must hold exactly one JSON value, with only whitespace after it.
[[nodiscard]] std::expected<BundleManifest, JsonError> read_bundle_manifest(std::string_view bytes);

}  // namespace project_core
