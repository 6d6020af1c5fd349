/*
 * Converts a BundleManifest to JSON text and back. Reading is driven by the field tables:
 * read_record hands each callback a field number, and the callback's switch reads the matching
 * value into the struct through store(). Writing does not use the tables but spells out the same
 * keys in the same order. A change to a field therefore has to be made in the table, the switch
 * and the writer together. Errors travel back as JsonResult values, and the first one ends the
 * read.
 */
#include "project_core/bundle_manifest.hpp"

#include <array>

#include "project_core/json_reader.hpp"
#include "project_core/json_writer.hpp"

namespace project_core {
namespace {

// Keys in written order; every one is required and no other is accepted.
constexpr std::array<JsonField, 5> manifest_fields{{
    {"bundleVersion"},
    {"product"},
    {"documentSchemaVersion"},
    {"document"},
    {"assets"},
}};
// The position in this table is the number switched on in read_document_manifest, so reordering
// entries without the cases would put values into the wrong members.
constexpr std::array<JsonField, 3> document_fields{{{"entry"}, {"sizeBytes"}, {"sha256"}}};
// Same tie to position, here with read_asset_manifest: "mediaType" is at index 2 and is read by
// case 2.
constexpr std::array<JsonField, 5> asset_fields{{
    {"entry"},
    {"originalName"},
    {"mediaType"},
    {"sizeBytes"},
    {"sha256"},
}};

constexpr JsonRecord manifest_record{"BundleManifest", manifest_fields, JsonUnknownKeys::Refuse};
constexpr JsonRecord document_record{"DocumentManifest", document_fields, JsonUnknownKeys::Refuse};
constexpr JsonRecord asset_record{"AssetManifest", asset_fields, JsonUnknownKeys::Refuse};

// Stores a read value into its field, or passes the error on.
template <typename T, typename U>
JsonResult<void> store(JsonResult<U> read, T& field) {
    // On failure the target field keeps its earlier value, and only the error moves on, rewrapped
    // because JsonResult<U> and JsonResult<void> are different types.
    if (!read) return std::unexpected(std::move(read.error()));
    field = std::move(*read);
    return {};
}

JsonResult<void> read_document_manifest(JsonReader& reader, DocumentManifest& out) {
    return reader.read_record(document_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_string(), out.entry);
            case 1: return store(reader.read_u64(), out.size_bytes);
            // The default stands for the last index, 2, and gives the lambda a return on every
            // path; a field added to the table would fall in here until it gets its own case.
            default: return store(reader.read_string(), out.sha256);
        }
    });
}

JsonResult<void> read_asset_manifest(JsonReader& reader, AssetManifest& out) {
    return reader.read_record(asset_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_string(), out.entry);
            case 1: return store(reader.read_string(), out.original_name);
            case 2: return store(reader.read_string(), out.media_type);
            case 3: return store(reader.read_u64(), out.size_bytes);
            default: return store(reader.read_string(), out.sha256);
        }
    });
}

}  // namespace

// The key literals must equal the names in the field tables, since the reader refuses unknown keys
// and requires each listed one. Every key() is followed by exactly one value or one begin/end
// pair.
std::string write_bundle_manifest(const BundleManifest& manifest) {
    JsonWriter w;
    w.begin_object();
    w.key("bundleVersion");
    w.write_unsigned(manifest.bundle_version);
    w.key("product");
    w.write_string(manifest.product);
    w.key("documentSchemaVersion");
    w.write_unsigned(manifest.document_schema_version);
    w.key("document");
    w.begin_object();
    w.key("entry");
    w.write_string(manifest.document.entry);
    w.key("sizeBytes");
    w.write_unsigned(manifest.document.size_bytes);
    w.key("sha256");
    w.write_string(manifest.document.sha256);
    w.end_object();
    w.key("assets");
    // With no assets this still writes "assets": [], which keeps the required key present.
    w.begin_array();
    for (const AssetManifest& asset : manifest.assets) {
        w.begin_object();
        w.key("entry");
        w.write_string(asset.entry);
        w.key("originalName");
        w.write_string(asset.original_name);
        w.key("mediaType");
        w.write_string(asset.media_type);
        w.key("sizeBytes");
        w.write_unsigned(asset.size_bytes);
        w.key("sha256");
        w.write_string(asset.sha256);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

// The manifest is filled in place but returned only at the end, so a caller gets either a complete
// one or an error, never a half-read one. Strings and numbers are stored as read; the versions and
// hashes are not compared with anything here.
std::expected<BundleManifest, JsonError> read_bundle_manifest(std::string_view bytes) {
    JsonReader reader(bytes);
    BundleManifest manifest;
    auto read = reader.read_record(manifest_record, [&](std::size_t field) -> JsonResult<void> {
        switch (field) {
            case 0: return store(reader.read_u32(), manifest.bundle_version);
            case 1: return store(reader.read_string(), manifest.product);
            case 2: return store(reader.read_u32(), manifest.document_schema_version);
            case 3: return read_document_manifest(reader, manifest.document);
            default:
                return reader.read_sequence([&]() -> JsonResult<void> {
                    // A fresh asset for each element, appended only once its whole record has been
                    // read, so no value carries over from the element before.
                    AssetManifest asset;
                    if (auto r = read_asset_manifest(reader, asset); !r) return r;
                    manifest.assets.push_back(std::move(asset));
                    return {};
                });
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    // A record that was read well is not enough: an error from finish() also turns the result into
    // a failure.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return manifest;
}

}  // namespace project_core
