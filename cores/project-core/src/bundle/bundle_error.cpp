#include "project_core/bundle_error.hpp"

#include <fmt/format.h>

#include "text_core/utf8_text.hpp"

namespace project_core {
namespace {

struct Display {
    std::string operator()(const BundleError::InvalidSpec& e) const {
        return fmt::format("invalid bundle specification: {}", e.message);
    }
    std::string operator()(const BundleError::InvalidProject& e) const {
        return fmt::format("invalid project document: {}", e.message);
    }
    std::string operator()(const BundleError::ProductMismatch& e) const {
        return fmt::format("project belongs to '{}', expected '{}'", e.found, e.expected);
    }
    std::string operator()(const BundleError::UnsupportedSchema& e) const {
        return fmt::format("project schema version {} is unsupported; expected {} through {}", e.found, e.lowest,
                           e.highest);
    }
    std::string operator()(const BundleError::UnsupportedBundleVersion& e) const {
        return fmt::format("bundle format version {} is unsupported; expected {}", e.found, e.expected);
    }
    std::string operator()(const BundleError::UnsafeEntryPath& e) const {
        return fmt::format("unsafe ZIP entry path '{}'", e.name);
    }
    std::string operator()(const BundleError::ReservedEntry& e) const {
        return fmt::format("ZIP entry '{}' is reserved by the project bundle format", e.name);
    }
    std::string operator()(const BundleError::DuplicateEntry& e) const {
        return fmt::format("duplicate ZIP entry '{}'", e.name);
    }
    std::string operator()(const BundleError::UnsafeAssetName& e) const {
        return fmt::format("unsafe original asset name '{}'", e.name);
    }
    std::string operator()(const BundleError::InvalidMediaType& e) const {
        return fmt::format("asset '{}' has invalid media type '{}'", e.name, e.media_type);
    }
    std::string operator()(const BundleError::InvalidDigest& e) const {
        return fmt::format("entry '{}' has an invalid SHA-256 digest", e.name);
    }
    std::string operator()(const BundleError::TooManyEntries& e) const {
        return fmt::format("bundle has {} entries; maximum is {}", e.count, e.maximum);
    }
    std::string operator()(const BundleError::EntryTooLarge& e) const {
        return fmt::format("entry '{}' has {} bytes; maximum is {}", e.name, e.size, e.maximum);
    }
    std::string operator()(const BundleError::BundleTooLarge& e) const {
        return fmt::format("bundle expands to {} bytes; maximum is {}", e.total, e.maximum);
    }
    std::string operator()(const BundleError::CompressionRatioExceeded& e) const {
        return fmt::format("entry '{}' expands from {} to {} bytes, above the {}:1 limit", e.name, e.compressed_size,
                           e.size, e.ratio);
    }
    std::string operator()(const BundleError::UnsupportedCompression& e) const {
        return fmt::format("entry '{}' uses unsupported ZIP compression", e.name);
    }
    std::string operator()(const BundleError::CompressedAsset& e) const {
        return fmt::format("asset entry '{}' must be stored without ZIP compression", e.name);
    }
    std::string operator()(const BundleError::NotRegularFile& e) const {
        return fmt::format("ZIP entry '{}' is not a regular file", e.name);
    }
    std::string operator()(const BundleError::MissingEntry& e) const {
        return fmt::format("bundle is missing entry '{}'", e.name);
    }
    std::string operator()(const BundleError::UnreferencedEntry& e) const {
        return fmt::format("bundle contains unreferenced entry '{}'", e.name);
    }
    std::string operator()(const BundleError::SizeMismatch& e) const {
        return fmt::format("entry '{}' has {} bytes; expected {}", e.name, e.actual, e.expected);
    }
    std::string operator()(const BundleError::DigestMismatch& e) const {
        return fmt::format("entry '{}' failed SHA-256 verification", e.name);
    }
    std::string operator()(const BundleError::MissingAsset& e) const {
        return fmt::format("bundle has no declared asset '{}'", e.name);
    }
    std::string operator()(const BundleError::SizeOverflow&) const { return "bundle size calculation overflowed"; }
    std::string operator()(const BundleError::Io& e) const {
        return fmt::format("I/O error while {} at {}: {}", e.phase, e.path, e.message);
    }
    std::string operator()(const BundleError::Zip& e) const {
        return fmt::format("ZIP error while {}: {}", e.phase, e.message);
    }
    std::string operator()(const BundleError::Json& e) const {
        return fmt::format("JSON error while {}: {}", e.phase, e.error.display());
    }
};

}  // namespace

// Names, paths and messages come from the archive and the system as bytes;
// the text shown is valid UTF-8 with control characters escaped.
std::string to_string(const BundleError& error) {
    return text_core::printable_text(std::visit(Display{}, error.value));
}

}  // namespace project_core
