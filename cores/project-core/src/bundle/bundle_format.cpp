/*
 * Describes a bundle format (product, extension, accepted schema range, size limits) and checks
 * that the description is usable. A format starts from one schema version and its limits may then
 * be adjusted field by field, so nothing is checked until validate runs. Reading an archive and
 * writing one both begin with that call, and later code relies on what it guarantees.
 */
#include "project_core/bundle_format.hpp"

namespace project_core {
namespace {

// Lower case only, at most 128 bytes. A hyphen may not lead or trail, but a doubled one inside, as
// in "a--b", passes.
bool is_kebab_product(std::string_view product) {
    if (product.empty() || product.size() > 128 || product.front() == '-' || product.back() == '-') return false;
    for (char c : product) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

bool is_extension(std::string_view extension) {
    if (extension.empty() || extension.size() > 32) return false;
    for (char c : extension) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

BundleError invalid_spec(std::string message) { return {BundleError::InvalidSpec{std::move(message)}}; }

}  // namespace

BundleFormat BundleFormat::make(std::string_view product, std::string_view extension, std::uint32_t schema_version) {
    BundleFormat format;
    format.product = std::string(product);
    format.extension = std::string(extension);
    format.min_schema_version = schema_version;
    format.max_schema_version = schema_version;
    return format;
}

// Drops one leading dot, so ".abc" and "abc" mean the same; "..abc" keeps a dot and is then
// refused by validate. The view points into extension and must not outlive the format.
std::string_view BundleFormat::bare_extension() const {
    std::string_view bare = extension;
    if (!bare.empty() && bare.front() == '.') bare.remove_prefix(1);
    return bare;
}

std::expected<void, BundleError> BundleFormat::validate() const {
    if (!is_kebab_product(product)) {
        return std::unexpected(invalid_spec("product must be a non-empty kebab-case identifier"));
    }
    if (!is_extension(bare_extension())) {
        return std::unexpected(invalid_spec("extension must contain only ASCII letters, digits, or hyphens"));
    }
    if (min_schema_version < 1 || min_schema_version > max_schema_version) {
        return std::unexpected(invalid_spec("schema range must be non-zero and ordered"));
    }
    // Two entries are taken by the manifest and the document, so with max_entries at least 2 the
    // expression max_entries - 2 used elsewhere cannot wrap around.
    if (max_entries < 2 || max_manifest_bytes == 0 || max_document_bytes == 0 || max_asset_bytes == 0 ||
        max_total_bytes == 0 || max_compression_ratio == 0 || max_entry_path_bytes == 0 || max_asset_name_bytes == 0) {
        return std::unexpected(
            invalid_spec("all limits must be non-zero and max_entries must include two reserved entries"));
    }
    return {};
}

// Five entries leave room for three assets, and the total is exactly three times the asset limit
// (3 * 805306368 = 2415919104). The writer counts the manifest and the document against that same
// total.
BundleFormat bundle_limits() {
    BundleFormat format = BundleFormat::make("lorvane", "lvpack", 1);
    format.max_entries = 5;
    format.max_asset_bytes = 805306368;
    format.max_total_bytes = 2415919104;
    return format;
}

}  // namespace project_core
