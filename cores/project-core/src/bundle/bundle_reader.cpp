/*
 * Reads a bundle in two stages: the manifest and document first, then single assets on request.
 * The first stage inspects the archive's directory, reads and validates the manifest, matches it
 * with the entries, and then checks the document's size, digest and header against it. The result
 * keeps the path, format, manifest and document but no open file, so an asset read opens the file
 * again and repeats the archive checks. The size, ratio and header checks are also used when a
 * bundle is written, which keeps both directions under the same rules.
 */
#include "project_core/bundle_reader.hpp"

#include <fmt/format.h>

#include <optional>

#include "bundle/bundle_file.hpp"
#include "bundle/io_text.hpp"
#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_names.hpp"
#include "project_core/json_reader.hpp"

namespace project_core {
namespace {

constexpr std::uint32_t bundle_version = 1;

// Checks the manifest's own claims before they are compared with the archive. The format must have
// passed validate already, since max_entries - 2 below would wrap for a smaller limit. The first
// broken rule is the one reported.
std::expected<void, BundleError> validate_manifest(const BundleFormat& format, const BundleManifest& manifest) {
    if (manifest.bundle_version != bundle_version) {
        return std::unexpected(
            BundleError{BundleError::UnsupportedBundleVersion{manifest.bundle_version, bundle_version}});
    }
    if (manifest.product != format.product) {
        return std::unexpected(BundleError{BundleError::ProductMismatch{format.product, manifest.product}});
    }
    if (manifest.document_schema_version < format.min_schema_version ||
        manifest.document_schema_version > format.max_schema_version) {
        return std::unexpected(BundleError{BundleError::UnsupportedSchema{
            format.min_schema_version, format.max_schema_version, manifest.document_schema_version}});
    }
    const std::string document_name(document_entry_name);
    // The document has one fixed entry name, compared exactly; any other name in the manifest is
    // reported as the expected entry missing.
    if (manifest.document.entry != document_entry_name) {
        return std::unexpected(BundleError{BundleError::MissingEntry{document_name}});
    }
    if (auto fits = check_entry_size(document_name, manifest.document.size_bytes, format.max_document_bytes); !fits) {
        return fits;
    }
    if (auto valid = validate_digest_hex(document_name, manifest.document.sha256); !valid) return valid;
    // The manifest and the document count as entries too: with a limit of 5, a fourth asset is
    // reported as 6 entries against 5.
    if (manifest.assets.size() > format.max_entries - 2) {
        return std::unexpected(BundleError{BundleError::TooManyEntries{manifest.assets.size() + 2, format.max_entries}});
    }
    std::vector<std::string> lowered;
    for (const AssetManifest& asset : manifest.assets) {
        if (auto valid = validate_entry_path(asset.entry, format.max_entry_path_bytes); !valid) return valid;
        if (is_reserved_entry(asset.entry)) return std::unexpected(BundleError{BundleError::ReservedEntry{asset.entry}});
        std::string lower = ascii_lower(asset.entry);
        // Names are compared in lower case, so "A.wav" after "a.wav" is a duplicate. The linear
        // search stays bounded because the asset count was limited above.
        for (const std::string& earlier : lowered) {
            if (earlier == lower) return std::unexpected(BundleError{BundleError::DuplicateEntry{asset.entry}});
        }
        lowered.push_back(std::move(lower));
        if (auto valid = validate_asset_name(asset.original_name, format.max_asset_name_bytes); !valid) return valid;
        if (auto valid = validate_media_type(asset.entry, asset.media_type); !valid) return valid;
        if (auto fits = check_entry_size(asset.entry, asset.size_bytes, format.max_asset_bytes); !fits) return fits;
        if (auto valid = validate_digest_hex(asset.entry, asset.sha256); !valid) return valid;
    }
    return {};
}

// The bundle file opened, inspected and cross-checked against a manifest
// already known, as every asset read does.
std::expected<BundleFile, BundleError> reopen_checked(const OpenedBundle& bundle) {
    // The bundle holds a path rather than a descriptor, so the file found there now may not be the
    // one first read. Inspecting it and matching it with the known manifest again catches a
    // replacement whose entries no longer agree.
    auto file = BundleFile::open(bundle.path);
    if (!file) return std::unexpected(file.error());
    if (auto inspected = file->inspect(bundle.format); !inspected) return std::unexpected(inspected.error());
    if (auto checked = file->check_manifest_entries(bundle.manifest); !checked) return std::unexpected(checked.error());
    return std::move(*file);
}

}  // namespace

// The limit is inclusive: a size equal to it passes.
std::expected<void, BundleError> check_entry_size(std::string_view name, std::uint64_t size, std::uint64_t limit) {
    if (size > limit) return std::unexpected(BundleError{BundleError::EntryTooLarge{std::string(name), size, limit}});
    return {};
}

// Passes when compressed_size * ratio reaches size. With a ratio of 100, 10 compressed bytes may
// stand for 1000 bytes but not for 1001. An empty entry passes whatever its compressed size, while
// a non-empty one that claims zero compressed bytes fails.
std::expected<void, BundleError> check_compression_ratio(std::string_view name, std::uint64_t size,
                                                         std::uint64_t compressed_size, std::uint64_t ratio) {
    if (size == 0) return {};
    // The product of two 64-bit values can need 128 bits; in 64 bits it could wrap to a small
    // bound and refuse a valid entry.
    const unsigned __int128 bound = static_cast<unsigned __int128>(compressed_size) * ratio;
    if (bound > UINT64_MAX || bound >= size) return {};
    return std::unexpected(
        BundleError{BundleError::CompressionRatioExceeded{std::string(name), size, compressed_size, ratio}});
}

// Finds product and schemaVersion in the document's top-level object and skips its other members.
// The whole text is parsed even when a field is already known to be unusable, so malformed JSON is
// reported ahead of a missing field or a mismatch.
std::expected<ProjectHeader, BundleError> read_project_header(const BundleFormat& format, std::string_view document,
                                                              bool writing) {
    const auto json = [](JsonError error) {
        return std::unexpected(BundleError{BundleError::Json{"reading the project document header", std::move(error)}});
    };
    const auto invalid = [](std::string message) {
        return std::unexpected(BundleError{BundleError::InvalidProject{std::move(message)}});
    };
    JsonReader reader(document);
    const std::size_t first = document.find_first_not_of(" \t\n\r");
    // A top-level value that is not an object is still read to its end, which separates broken
    // JSON from well-formed JSON of the wrong kind.
    if (first == std::string_view::npos || document[first] != '{') {
        if (auto skipped = reader.skip_value(); !skipped) return json(skipped.error());
        if (auto finished = reader.finish(); !finished) return json(finished.error());
        return invalid("top-level JSON value must be an object");
    }
    // Both fields are optional to the record reader so that their absence reaches the specific
    // messages below. Their order here fixes the index the callback receives: 0 is product, 1 is
    // schemaVersion.
    static constexpr JsonField fields[] = {{"product", JsonAbsent::Optional}, {"schemaVersion", JsonAbsent::Optional}};
    static constexpr JsonRecord record{"header", fields, JsonUnknownKeys::Skip};
    std::optional<std::string> product;
    std::optional<std::uint64_t> version;
    // A member of another type is skipped here and reported below, once the
    // whole text has been read.
    auto read = reader.read_record(record, [&](std::size_t index) -> JsonResult<void> {
        // The typed read is tried on a copy, and the copy replaces the reader only on success.
        // After a failed try the reader still stands before the value, so skip_value can pass over
        // it whole.
        JsonReader probe = reader;
        if (index == 0) {
            if (auto text = probe.read_string()) {
                product = std::move(*text);
                reader = probe;
                return {};
            }
        } else if (auto number = probe.read_u64()) {
            version = *number;
            reader = probe;
            return {};
        }
        return reader.skip_value();
    });
    if (!read) return json(read.error());
    if (auto finished = reader.finish(); !finished) return json(finished.error());
    if (!product) return invalid("missing string field 'product'");
    if (*product != format.product) {
        return std::unexpected(BundleError{BundleError::ProductMismatch{format.product, *product}});
    }
    if (!version) return invalid("missing unsigned integer field 'schemaVersion'");
    // Reading accepts the whole range, writing only its top. With a range of 1 to 3, a version 2
    // document can be read but not written.
    const std::uint32_t lowest = writing ? format.max_schema_version : format.min_schema_version;
    // Compared as 64 bits before the narrowing below; 4294967297 would otherwise turn into 1 and
    // look supported.
    if (*version < lowest || *version > format.max_schema_version) {
        return std::unexpected(BundleError{BundleError::UnsupportedSchema{lowest, format.max_schema_version, *version}});
    }
    return ProjectHeader{std::move(*product), static_cast<std::uint32_t>(*version)};
}

std::expected<OpenedBundle, BundleError> read_bundle_archive(const BundleFormat& format,
                                                             const std::filesystem::path& path) {
    if (auto valid = format.validate(); !valid) return std::unexpected(valid.error());
    auto file = BundleFile::open(path);
    if (!file) return std::unexpected(file.error());
    // Works from the central directory alone, so an archive over the limits is refused before an
    // entry is read.
    if (auto inspected = file->inspect(format); !inspected) return std::unexpected(inspected.error());
    auto manifest_bytes = file->read_entry(manifest_entry_name, format.max_manifest_bytes);
    if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
    auto manifest = read_bundle_manifest(
        std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
    if (!manifest) {
        return std::unexpected(BundleError{BundleError::Json{"deserializing the bundle manifest", manifest.error()}});
    }
    // The manifest has to be valid in itself before its entries are matched with those of the
    // archive.
    if (auto valid = validate_manifest(format, *manifest); !valid) return std::unexpected(valid.error());
    if (auto checked = file->check_manifest_entries(*manifest); !checked) return std::unexpected(checked.error());
    auto document_bytes = file->read_entry(document_entry_name, format.max_document_bytes);
    if (!document_bytes) return std::unexpected(document_bytes.error());
    std::string document(document_bytes->begin(), document_bytes->end());
    // The text now lives in the string; giving up the vector's storage avoids holding a large
    // document twice during hashing and parsing.
    document_bytes->clear();
    document_bytes->shrink_to_fit();
    if (document.size() != manifest->document.size_bytes) {
        return std::unexpected(BundleError{BundleError::SizeMismatch{std::string(document_entry_name),
                                                                     manifest->document.size_bytes, document.size()}});
    }
    if (auto verified = verify_digest(document_entry_name, as_bytes(document), manifest->document.sha256); !verified) {
        return std::unexpected(verified.error());
    }
    auto header = read_project_header(format, document, false);
    if (!header) return std::unexpected(header.error());
    // Both versions may lie within the accepted range and still differ, for example 2 in the
    // manifest and 3 in the document; that is refused.
    if (header->schema_version != manifest->document_schema_version) {
        return std::unexpected(BundleError{BundleError::InvalidProject{
            fmt::format("schema version {} does not match manifest version {}", header->schema_version,
                        manifest->document_schema_version)}});
    }
    return OpenedBundle{path, format, std::move(*manifest), std::move(document)};
}

// The entry must match a manifest name exactly, case included. Names that the manifest does not
// declare are refused before the file is opened.
std::expected<std::vector<std::uint8_t>, BundleError> read_declared_asset(const OpenedBundle& bundle,
                                                                         std::string_view entry) {
    const AssetManifest* asset = nullptr;
    for (const AssetManifest& declared : bundle.manifest.assets) {
        if (declared.entry == entry) {
            asset = &declared;
            break;
        }
    }
    if (asset == nullptr) return std::unexpected(BundleError{BundleError::MissingAsset{std::string(entry)}});
    auto file = reopen_checked(bundle);
    if (!file) return std::unexpected(file.error());
    // The declared size caps the read when it is below the format's limit, so an entry that grew
    // is not read up to the general maximum.
    auto bytes = file->read_entry(asset->entry, std::min(bundle.format.max_asset_bytes, asset->size_bytes));
    if (!bytes) return std::unexpected(bytes.error());
    // The expected digest comes from the manifest read when the bundle was first opened, so an
    // asset whose bytes were changed on disk since then is refused.
    if (auto verified = verify_digest(asset->entry, *bytes, asset->sha256); !verified) {
        return std::unexpected(verified.error());
    }
    return std::move(*bytes);
}

}  // namespace project_core
