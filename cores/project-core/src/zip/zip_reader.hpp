// ZipReader: a small reader of ZIP archives without ZIP64 or encryption,
// over a file descriptor the caller keeps open. It reads the end record,
// then the central directory one record at a time (each record also
// locates its local header), and reads an entry's data, stored or raw
// Deflate, up to a byte bound, checking its CRC-32 once the data has ended.
// Nothing is allocated from a size the archive states beyond what the file
// holds. Error texts: "invalid Zip archive: {}", "unsupported Zip archive:
// {}", or the system's I/O error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

namespace project_core::zip {

struct ZipEntryRecord {
    std::string name;  // the bytes as stored
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_offset = 0;  // first byte of the entry's local header
    std::uint64_t data_offset = 0;   // first byte of the entry's data

    std::uint8_t host_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }
    // Unix mode: from a Unix host's upper attribute bits, 0o40775 or
    // 0o100664 for MS-DOS, none for other hosts or all-zero attributes.
    std::optional<std::uint32_t> unix_mode() const;
};

class ZipReader {
public:
    [[nodiscard]] static std::expected<ZipReader, std::string> open(int fd, std::uint64_t file_length);

    std::size_t entry_count() const { return count_; }

    // The next central-directory record in order; at most entry_count().
    [[nodiscard]] std::expected<ZipEntryRecord, std::string> next_entry();

    // The entry's data, inflated when Deflate, at most max_bytes of it. The
    // CRC-32 is checked when the data ends within max_bytes.
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read(const ZipEntryRecord& entry,
                                                                            std::uint64_t max_bytes) const;

private:
    ZipReader(int fd, std::uint64_t length, std::size_t count, std::uint64_t cd_offset, std::uint64_t cd_end)
        : fd_(fd), length_(length), count_(count), cursor_(cd_offset), cd_end_(cd_end) {}

    int fd_;
    std::uint64_t length_;
    std::size_t count_;
    std::size_t read_records_ = 0;
    std::uint64_t cursor_;
    std::uint64_t cd_end_;
};

// The first two entries whose stored bytes (local header, name, extra field
// and data) overlap, as positions in `entries`: central-directory records
// that point into one stored block are how ZIP bombs multiply it, and no
// archive writer lays entries out so.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> overlapping_entries(
    std::span<const ZipEntryRecord> entries);

// "invalid Zip archive: {why}", the text of a malformed archive.
std::string invalid_archive(std::string_view why);

// Reads exactly `size` bytes at `offset`; a short read is an error.
[[nodiscard]] std::expected<void, std::string> read_exact_at(int fd, std::uint64_t offset, std::uint8_t* out,
                                                             std::size_t size);

}  // namespace project_core::zip
