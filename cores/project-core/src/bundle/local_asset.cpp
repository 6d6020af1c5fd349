/*
 * Turns local assets, given as bytes in memory or as file paths, into staged records that carry
 * size and SHA-256 digest. Each asset has its descriptor validated, is compared with the earlier
 * names, measured against the format's limit and then hashed. A file stays open in its record and
 * is rewound after hashing, so its content can be read again without going back to the path. The
 * record owns that descriptor and closes it when destroyed, and the first failure drops the whole
 * batch.
 */
#include "project_core/local_asset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "bundle/io_text.hpp"
#include "project_core/bundle_digest.hpp"
#include "project_core/bundle_names.hpp"

namespace project_core {
namespace {

// A buffer of this size sits on the stack of hash_local_asset, so raising it costs stack in the
// calling thread.
constexpr std::size_t asset_chunk_bytes = 65536;

}  // namespace

// The source is either an open descriptor, which the record takes over, or the content itself.
StagedAsset::StagedAsset(std::string entry_name, std::string original, std::string media, std::string digest,
                         std::uint64_t byte_count, std::variant<int, std::vector<std::uint8_t>> source)
    : entry(std::move(entry_name)),
      original_name(std::move(original)),
      media_type(std::move(media)),
      sha256(std::move(digest)),
      size(byte_count),
      source_(std::move(source)) {}

// The moved-from record is left with descriptor -1, so its destructor closes nothing and the file
// has one owner.
StagedAsset::StagedAsset(StagedAsset&& other) noexcept
    : entry(std::move(other.entry)),
      original_name(std::move(other.original_name)),
      media_type(std::move(other.media_type)),
      sha256(std::move(other.sha256)),
      size(other.size),
      source_(std::exchange(other.source_, -1)) {}

StagedAsset& StagedAsset::operator=(StagedAsset&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before source_ is replaced, or it would leak.
        if (fd() >= 0) ::close(fd());
        entry = std::move(other.entry);
        original_name = std::move(other.original_name);
        media_type = std::move(other.media_type);
        sha256 = std::move(other.sha256);
        size = other.size;
        source_ = std::exchange(other.source_, -1);
    }
    return *this;
}

StagedAsset::~StagedAsset() {
    if (fd() >= 0) ::close(fd());
}

// The result is -1 for a record that holds bytes and for one that was moved from.
int StagedAsset::fd() const {
    const int* fd = std::get_if<int>(&source_);
    return fd != nullptr ? *fd : -1;
}

// A record without bytes yields a shared empty vector, so the returned reference is valid in both
// cases.
const std::vector<std::uint8_t>& StagedAsset::bytes() const {
    static const std::vector<std::uint8_t> none;
    const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&source_);
    return bytes != nullptr ? *bytes : none;
}

// The first check that fails decides which error the caller sees: path, reserved name, display
// name, then media type.
std::expected<void, BundleError> validate_asset_descriptor(const BundleFormat& format, const LocalAsset& asset) {
    if (auto valid = validate_entry_path(asset.entry, format.max_entry_path_bytes); !valid) return valid;
    if (is_reserved_entry(asset.entry)) return std::unexpected(BundleError{BundleError::ReservedEntry{asset.entry}});
    if (auto valid = validate_asset_name(asset.original_name, format.max_asset_name_bytes); !valid) return valid;
    return validate_media_type(asset.entry, asset.media_type);
}

std::expected<std::string, BundleError> hash_local_asset(int fd, const std::filesystem::path& path,
                                                        const AssetBytesSeen& seen) {
    // The digest must cover the file from its first byte, wherever the offset stands.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno("rewinding a local asset", path));
    Sha256Hasher hasher;
    std::array<std::uint8_t, asset_chunk_bytes> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered data, so the same read is
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected(io_errno("hashing a local asset", path));
        }
        if (n == 0) break;
        hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
        // The optional callback gets the bytes of this chunk, not a running total.
        if (seen) seen(static_cast<std::uint64_t>(n));
    }
    // Leaves the offset at the start for whoever reads the descriptor next.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(io_errno("rewinding a local asset", path));
    return hasher.finish_hex();
}

std::expected<std::vector<StagedAsset>, BundleError> stage_local_assets(const BundleFormat& format,
                                                                       std::vector<LocalAsset> assets,
                                                                       const AssetBytesSeen& seen) {
    std::vector<StagedAsset> staged;
    staged.reserve(assets.size());
    std::vector<std::string> lowered;
    for (LocalAsset& asset : assets) {
        if (auto valid = validate_asset_descriptor(format, asset); !valid) return std::unexpected(valid.error());
        std::string lower = ascii_lower(asset.entry);
        // Names are compared in ASCII lower case, so "Logo.png" and "logo.png" collide. The error
        // carries the later one in its own spelling. The scan is linear, so the total cost grows
        // with the square of the asset count.
        for (const std::string& earlier : lowered) {
            if (earlier == lower) return std::unexpected(BundleError{BundleError::DuplicateEntry{asset.entry}});
        }
        lowered.push_back(std::move(lower));
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&asset.source)) {
            if (bytes->size() > format.max_asset_bytes) {
                return std::unexpected(
                    BundleError{BundleError::EntryTooLarge{asset.entry, bytes->size(), format.max_asset_bytes}});
            }
            std::string digest = sha256_hex(*bytes);
            const std::uint64_t size = bytes->size();
            // Bytes in memory are reported once with their full size, while a file reports chunk
            // by chunk.
            if (seen) seen(size);
            staged.emplace_back(std::move(asset.entry), std::move(asset.original_name), std::move(asset.media_type),
                                std::move(digest), size, std::move(*bytes));
            continue;
        }
        const auto& path = std::get<std::filesystem::path>(asset.source);
        // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file
        // check below then refuses it.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return std::unexpected(io_errno("opening a local asset", path));
        // Owned from here on: closed with `staged` or on the next failure.
        StagedAsset record(std::move(asset.entry), std::move(asset.original_name), std::move(asset.media_type), {}, 0,
                           fd);
        struct stat status {};
        // Asking the descriptor and not the path ensures that the file examined is the one hashed
        // below.
        if (::fstat(fd, &status) != 0) return std::unexpected(io_errno("reading local asset metadata", path));
        // The entry name was moved into the record above, so errors from here on take it from
        // there.
        if (!S_ISREG(status.st_mode)) return std::unexpected(BundleError{BundleError::NotRegularFile{record.entry}});
        record.size = static_cast<std::uint64_t>(status.st_size);
        // Checked before hashing, so an oversized file is refused without being read.
        if (record.size > format.max_asset_bytes) {
            return std::unexpected(
                BundleError{BundleError::EntryTooLarge{record.entry, record.size, format.max_asset_bytes}});
        }
        auto digest = hash_local_asset(fd, path, seen);
        if (!digest) return std::unexpected(digest.error());
        record.sha256 = std::move(*digest);
        staged.push_back(std::move(record));
    }
    return staged;
}

}  // namespace project_core
