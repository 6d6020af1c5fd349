// BundleError: why a project bundle could not be read or written. Each case
// carries what its display text shows; sizes are byte counts. Every I/O,
// archive and JSON failure names its phase, a fixed lower-case text such as
// "opening the project bundle". Plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "project_core/json_error.hpp"

namespace project_core {

struct BundleError {
    struct InvalidSpec { std::string message; };
    struct InvalidProject { std::string message; };
    struct ProductMismatch { std::string expected; std::string found; };
    struct UnsupportedSchema { std::uint32_t lowest; std::uint32_t highest; std::uint64_t found; };
    struct UnsupportedBundleVersion { std::uint32_t found; std::uint32_t expected; };
    struct UnsafeEntryPath { std::string name; };
    struct ReservedEntry { std::string name; };
    struct DuplicateEntry { std::string name; };
    struct UnsafeAssetName { std::string name; };
    struct InvalidMediaType { std::string name; std::string media_type; };
    struct InvalidDigest { std::string name; };
    struct TooManyEntries { std::size_t count; std::size_t maximum; };
    struct EntryTooLarge { std::string name; std::uint64_t size; std::uint64_t maximum; };
    struct BundleTooLarge { std::uint64_t total; std::uint64_t maximum; };
    struct CompressionRatioExceeded {
        std::string name;
        std::uint64_t size;
        std::uint64_t compressed_size;
        std::uint64_t ratio;
    };
    struct UnsupportedCompression { std::string name; };
    struct CompressedAsset { std::string name; };
    struct NotRegularFile { std::string name; };
    struct MissingEntry { std::string name; };
    struct UnreferencedEntry { std::string name; };
    struct SizeMismatch { std::string name; std::uint64_t expected; std::uint64_t actual; };
    struct DigestMismatch { std::string name; };
    struct MissingAsset { std::string name; };
    struct SizeOverflow {};
    // `message` is the operating-system error's own text.
    struct Io { std::string phase; std::string path; std::string message; };
    // `message` is the archive layer's own text.
    struct Zip { std::string phase; std::string message; };
    struct Json { std::string phase; JsonError error; };

    using Variant = std::variant<InvalidSpec, InvalidProject, ProductMismatch, UnsupportedSchema,
                                 UnsupportedBundleVersion, UnsafeEntryPath, ReservedEntry, DuplicateEntry,
                                 UnsafeAssetName, InvalidMediaType, InvalidDigest, TooManyEntries, EntryTooLarge,
                                 BundleTooLarge, CompressionRatioExceeded, UnsupportedCompression, CompressedAsset,
                                 NotRegularFile, MissingEntry, UnreferencedEntry, SizeMismatch, DigestMismatch,
                                 MissingAsset, SizeOverflow, Io, Zip, Json>;
    Variant value;

    template <typename T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <typename T>
    const T& as() const { return std::get<T>(value); }
};

// Names and values from an archive or its manifest (entry and asset names,
// media types, products) are shown at most this many bytes long: whole up
// to the longest entry path and asset name a bundle may hold, a longer one
// cut and followed by "… (N bytes)". Messages from the other layers (the
// system's, the archive's, the JSON reader's) are cut the same way at the
// larger length.
inline constexpr std::size_t max_shown_name_bytes = 256;
inline constexpr std::size_t max_shown_message_bytes = 1024;

// The display text, such as "duplicate ZIP entry 'audio/a.wav'". Names and
// paths from the archive or the caller are shown as valid UTF-8 with control
// characters escaped ("\x1b"), never as raw bytes, and names, values and
// messages no longer than the lengths above.
std::string to_string(const BundleError& error);

}  // namespace project_core
