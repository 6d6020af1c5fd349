/*
 * Turns a BundleError into one line of text for people. to_string visits the error's variant with
 * Display, which has one overload per kind of error, and passes the finished sentence through
 * printable_text. Entry names and foreign messages are first bounded by the two helpers, so a long
 * one cannot swamp the sentence around it.
 */
#include "project_core/bundle_error.hpp"

#include <fmt/format.h>

#include "text_core/utf8_text.hpp"

namespace project_core {
namespace {

// For names out of an archive or manifest, whose length and bytes are not under this program's
// control.
std::string shown(std::string_view name) { return text_core::bounded_printable_text(name, max_shown_name_bytes); }
// The same treatment with a separate limit, for whole messages rather than names.
std::string shown_message(std::string_view text) {
    return text_core::bounded_printable_text(text, max_shown_message_bytes);
}

// There is no catch-all overload, so a new alternative in the variant fails to compile until it
// gets its text here.
struct Display {
    std::string operator()(const BundleError::InvalidSpec& e) const {
        return fmt::format("invalid bundle specification: {}", shown_message(e.message));
    }
    std::string operator()(const BundleError::InvalidProject& e) const {
        return fmt::format("invalid project document: {}", shown_message(e.message));
    }
    std::string operator()(const BundleError::ProductMismatch& e) const {
        return fmt::format("project belongs to '{}', expected '{}'", shown(e.found), shown(e.expected));
    }
    // Both bounds are part of the accepted range: found 9, lowest 1 and highest 3 read "version 9
    // is unsupported; expected 1 through 3".
    std::string operator()(const BundleError::UnsupportedSchema& e) const {
        return fmt::format("project schema version {} is unsupported; expected {} through {}", e.found, e.lowest,
                           e.highest);
    }
    std::string operator()(const BundleError::UnsupportedBundleVersion& e) const {
        return fmt::format("bundle format version {} is unsupported; expected {}", e.found, e.expected);
    }
    std::string operator()(const BundleError::UnsafeEntryPath& e) const {
        return fmt::format("unsafe ZIP entry path '{}'", shown(e.name));
    }
    std::string operator()(const BundleError::ReservedEntry& e) const {
        return fmt::format("ZIP entry '{}' is reserved by the project bundle format", shown(e.name));
    }
    // BundleFile::inspect compares names in lower case and reports the later one, so the name
    // shown may differ in case from the entry it collides with.
    std::string operator()(const BundleError::DuplicateEntry& e) const {
        return fmt::format("duplicate ZIP entry '{}'", shown(e.name));
    }
    std::string operator()(const BundleError::UnsafeAssetName& e) const {
        return fmt::format("unsafe original asset name '{}'", shown(e.name));
    }
    std::string operator()(const BundleError::InvalidMediaType& e) const {
        return fmt::format("asset '{}' has invalid media type '{}'", shown(e.name), shown(e.media_type));
    }
    std::string operator()(const BundleError::InvalidDigest& e) const {
        return fmt::format("entry '{}' has an invalid SHA-256 digest", shown(e.name));
    }
    std::string operator()(const BundleError::TooManyEntries& e) const {
        return fmt::format("bundle has {} entries; maximum is {}", e.count, e.maximum);
    }
    std::string operator()(const BundleError::EntryTooLarge& e) const {
        return fmt::format("entry '{}' has {} bytes; maximum is {}", shown(e.name), e.size, e.maximum);
    }
    // inspect stops at the entry that crosses the limit, so the total is the sum up to that entry
    // and may be less than the whole bundle's.
    std::string operator()(const BundleError::BundleTooLarge& e) const {
        return fmt::format("bundle expands to {} bytes; maximum is {}", e.total, e.maximum);
    }
    // The compressed size comes first: 1000 bytes growing to 500000 with a limit of 200 read
    // "expands from 1000 to 500000 bytes, above the 200:1 limit".
    std::string operator()(const BundleError::CompressionRatioExceeded& e) const {
        return fmt::format("entry '{}' expands from {} to {} bytes, above the {}:1 limit", shown(e.name),
                           e.compressed_size, e.size, e.ratio);
    }
    std::string operator()(const BundleError::UnsupportedCompression& e) const {
        return fmt::format("entry '{}' uses unsupported ZIP compression", shown(e.name));
    }
    // BundleFile raises this for a deflated entry other than the manifest and document, and for a
    // declared asset whose stored and full sizes differ.
    std::string operator()(const BundleError::CompressedAsset& e) const {
        return fmt::format("asset entry '{}' must be stored without ZIP compression", shown(e.name));
    }
    std::string operator()(const BundleError::NotRegularFile& e) const {
        return fmt::format("ZIP entry '{}' is not a regular file", shown(e.name));
    }
    std::string operator()(const BundleError::MissingEntry& e) const {
        return fmt::format("bundle is missing entry '{}'", shown(e.name));
    }
    // The reverse of MissingEntry: the archive holds an entry that the manifest does not name.
    std::string operator()(const BundleError::UnreferencedEntry& e) const {
        return fmt::format("bundle contains unreferenced entry '{}'", shown(e.name));
    }
    // The size found comes before the size stated: 12 bytes where 10 were stated read "has 12
    // bytes; expected 10".
    std::string operator()(const BundleError::SizeMismatch& e) const {
        return fmt::format("entry '{}' has {} bytes; expected {}", shown(e.name), e.actual, e.expected);
    }
    std::string operator()(const BundleError::DigestMismatch& e) const {
        return fmt::format("entry '{}' failed SHA-256 verification", shown(e.name));
    }
    std::string operator()(const BundleError::MissingAsset& e) const {
        return fmt::format("bundle has no declared asset '{}'", shown(e.name));
    }
    std::string operator()(const BundleError::SizeOverflow&) const { return "bundle size calculation overflowed"; }
    // The path goes in at full length, without shown; the pass in to_string is the one that makes
    // it printable.
    std::string operator()(const BundleError::Io& e) const {
        return fmt::format("I/O error while {} at {}: {}", e.phase, e.path, shown_message(e.message));
    }
    std::string operator()(const BundleError::Zip& e) const {
        return fmt::format("ZIP error while {}: {}", e.phase, shown_message(e.message));
    }
    // display() puts the line and column after the message, so the position is part of the text
    // that is bounded here.
    std::string operator()(const BundleError::Json& e) const {
        return fmt::format("JSON error while {}: {}", e.phase, shown_message(e.error.display()));
    }
};

}  // namespace

// Names, paths and messages come from the archive and the system as bytes;
// the text shown is valid UTF-8 with control characters escaped.
std::string to_string(const BundleError& error) {
    // Covers the whole sentence, including parts that went in unprocessed, such as the phase and
    // path.
    return text_core::printable_text(std::visit(Display{}, error.value));
}

}  // namespace project_core
