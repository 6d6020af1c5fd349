/*
 * Opens a project bundle read-only and checks its ZIP directory against the format's limits before
 * any entry's content is read. The order of calls matters: open makes the object, inspect fills
 * entries_, and find, check_manifest_entries and read_entry work from that list, which is empty
 * until then. The object owns the descriptor and closes it on destruction. Failures come back as a
 * BundleError for the first fault met.
 */
#include "bundle/bundle_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <utility>

#include <fmt/format.h>

#include "bundle/io_text.hpp"
#include "project_core/bundle_names.hpp"
#include "project_core/bundle_reader.hpp"
#include "text_core/utf8_text.hpp"

namespace project_core {

// Leaves -1 in the source, so the descriptor is closed once, by the new owner.
BundleFile::BundleFile(BundleFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      reader_(std::move(other.reader_)),
      entries_(std::move(other.entries_)) {}

BundleFile::~BundleFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<BundleFile, BundleError> BundleFile::open(const std::filesystem::path& path) {
    // Without blocking, so that a FIFO or a device named like a bundle is
    // refused by its type below instead of holding the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(io_errno("opening the project bundle", path));
    struct stat status {};
    // Asks the open descriptor rather than the path, so type and size belong to the file that will
    // be read even if the path is replaced meanwhile.
    if (::fstat(fd, &status) != 0) {
        // Built before the close, which could change errno.
        BundleError error = io_errno("inspecting the project bundle", path);
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::unexpected(io_text("opening the project bundle", path.string(), "not a regular file"));
    }
    auto reader = zip::ZipReader::open(fd, static_cast<std::uint64_t>(status.st_size));
    if (!reader) {
        ::close(fd);
        return std::unexpected(zip_error("opening the project bundle", std::move(reader.error())));
    }
    // From here the BundleFile owns fd; each failing path above has to close it itself.
    return BundleFile(fd, path, std::move(*reader));
}

// Stops at the first fault, leaving in entries_ only the records accepted before it, so the object
// should be used further only after success.
std::expected<void, BundleError> BundleFile::inspect(const BundleFormat& format) {
    if (reader_.entry_count() > format.max_entries) {
        return std::unexpected(BundleError{BundleError::TooManyEntries{reader_.entry_count(), format.max_entries}});
    }
    struct stat status {};
    // If fstat fails the length counts as 0, and any entry with compressed bytes is then refused
    // below.
    const std::uint64_t file_length = ::fstat(fd_, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    std::set<std::string> lowered;
    std::uint64_t total = 0;
    entries_.clear();
    for (std::size_t i = 0; i < reader_.entry_count(); ++i) {
        auto record = reader_.next_entry();
        if (!record) return std::unexpected(zip_error("reading a ZIP directory entry", std::move(record.error())));
        const std::string& name = record->name;
        if (auto valid = validate_entry_path(name, format.max_entry_path_bytes); !valid) return valid;
        // The mask covers the file type bits except the one that marks a regular file. 0100644
        // gives 0 and passes, as does a mode without a type; a directory, 0040755, gives 0040000
        // and a symbolic link, 0120777, gives 0020000, so both are refused.
        if (const auto mode = record->unix_mode(); mode && (*mode & 0070000) != 0) {
            return std::unexpected(BundleError{BundleError::NotRegularFile{name}});
        }
        // Names differing only in case, such as "audio/A.wav" and "audio/a.wav", count as
        // duplicates, since they would collide on a file system that ignores case.
        if (!lowered.insert(ascii_lower(name)).second) {
            return std::unexpected(BundleError{BundleError::DuplicateEntry{name}});
        }
        const bool reserved = name == manifest_entry_name || name == document_entry_name;
        const std::uint64_t limit = name == manifest_entry_name   ? format.max_manifest_bytes
                                    : name == document_entry_name ? format.max_document_bytes
                                                                  : format.max_asset_bytes;
        if (auto fits = check_entry_size(name, record->size, limit); !fits) return fits;
        // An entry cannot hold more compressed bytes than the whole file has.
        if (record->compressed_size > file_length) {
            return std::unexpected(
                BundleError{BundleError::SizeMismatch{name, record->compressed_size, file_length}});
        }
        // Tested before adding, because unsigned addition would wrap: with a total of 2^64 - 10
        // only 9 more fit, so a size of 20 is refused.
        if (record->size > UINT64_MAX - total) return std::unexpected(BundleError{BundleError::SizeOverflow{}});
        total += record->size;
        if (total > format.max_total_bytes) {
            return std::unexpected(BundleError{BundleError::BundleTooLarge{total, format.max_total_bytes}});
        }
        // Deflate is accepted for the manifest and document only, and then within the ratio limit;
        // every other entry must be stored.
        if (record->method != zip_method_stored) {
            if (record->method != zip_method_deflate) {
                return std::unexpected(BundleError{BundleError::UnsupportedCompression{name}});
            }
            if (!reserved) return std::unexpected(BundleError{BundleError::CompressedAsset{name}});
            if (auto ratio = check_compression_ratio(name, record->size, record->compressed_size,
                                                     format.max_compression_ratio);
                !ratio) {
                return ratio;
            }
        }
        // name refers into record, so it must not be used after this move.
        entries_.push_back(std::move(*record));
    }
    // Runs after the loop because it compares entries with one another; the pair it returns
    // indexes entries_.
    if (const auto shared = zip::overlapping_entries(entries_)) {
        const auto name = [&](std::size_t i) {
            return text_core::bounded_printable_text(entries_[i].name, max_shown_name_bytes);
        };
        return std::unexpected(zip_error(
            "reading a ZIP directory entry",
            zip::invalid_archive(fmt::format("entries '{}' and '{}' share stored bytes", name(shared->first),
                                             name(shared->second)))));
    }
    return {};
}

// Matches the exact case. inspect admits no duplicates, so at most one entry fits; the pointer is
// good only while entries_ is unchanged.
const zip::ZipEntryRecord* BundleFile::find(std::string_view name) const {
    for (const auto& entry : entries_) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Requires the manifest and the directory to name the same entries, with equal sizes.
std::expected<void, BundleError> BundleFile::check_manifest_entries(const BundleManifest& manifest) const {
    std::set<std::string, std::less<>> referenced{std::string(manifest_entry_name), std::string(document_entry_name)};
    for (const AssetManifest& asset : manifest.assets) {
        referenced.insert(asset.entry);
        const zip::ZipEntryRecord* entry = find(asset.entry);
        if (entry == nullptr) return std::unexpected(BundleError{BundleError::MissingEntry{asset.entry}});
        if (entry->size != asset.size_bytes) {
            return std::unexpected(BundleError{BundleError::SizeMismatch{asset.entry, asset.size_bytes, entry->size}});
        }
        // A stored entry takes as many bytes in the archive as its content, so unequal sizes are
        // refused even when the method says stored.
        if (entry->method != zip_method_stored || entry->compressed_size != entry->size) {
            return std::unexpected(BundleError{BundleError::CompressedAsset{asset.entry}});
        }
    }
    const zip::ZipEntryRecord* document = find(document_entry_name);
    // A missing document is reported as a size mismatch with 0 bytes found, not as a missing
    // entry.
    if (document == nullptr || document->size != manifest.document.size_bytes) {
        return std::unexpected(BundleError{BundleError::SizeMismatch{
            std::string(document_entry_name), manifest.document.size_bytes, document ? document->size : 0}});
    }
    // Assets and document were found above, so only the manifest's own entry can still be missing
    // here.
    for (const std::string& name : referenced) {
        if (find(name) == nullptr) return std::unexpected(BundleError{BundleError::MissingEntry{name}});
    }
    for (const auto& entry : entries_) {
        if (!referenced.contains(entry.name)) {
            return std::unexpected(BundleError{BundleError::UnreferencedEntry{entry.name}});
        }
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, BundleError> BundleFile::read_entry(std::string_view name,
                                                                            std::uint64_t limit) const {
    const zip::ZipEntryRecord* entry = find(name);
    if (entry == nullptr) return std::unexpected(BundleError{BundleError::MissingEntry{std::string(name)}});
    // Checked before reading, so the caller's limit also bounds the memory used. The digest is not
    // compared in this method.
    if (auto fits = check_entry_size(name, entry->size, limit); !fits) return std::unexpected(fits.error());
    // One byte past the stated size shows an entry longer than stated.
    auto bytes = reader_.read(*entry, entry->size + 1);
    if (!bytes) return std::unexpected(io_text("reading a project bundle entry", path_.string(), std::move(bytes.error())));
    // Catches both directions: for a stated 100 bytes the read is capped at 101, so 101 means too
    // long and 99 too short.
    if (bytes->size() != entry->size) {
        return std::unexpected(BundleError{BundleError::SizeMismatch{std::string(name), entry->size, bytes->size()}});
    }
    return std::move(*bytes);
}

}  // namespace project_core
