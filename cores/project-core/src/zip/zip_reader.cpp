/*
 * Finds a ZIP archive's directory from the end of the file and turns it into entry records, then
 * entry data. open searches the file's tail for the end record and yields a reader whose cursor
 * stands at the first central directory record. next_entry checks the record there, follows it to
 * the local header and only then moves the cursor on. The offsets it fills in are what read and
 * overlapping_entries work from. File access goes through read_exact_at with explicit offsets, so
 * the calls do not depend on the descriptor's file position.
 */
#include "zip/zip_reader.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace project_core::zip {
namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
// The fixed parts only: names, extra fields and comments follow them and are measured by length
// fields inside.
constexpr std::size_t end_record_bytes = 22;
constexpr std::size_t central_record_bytes = 46;
constexpr std::size_t local_record_bytes = 30;
// Bounds one step of reading or inflating and also the first reservation for an entry's output.
constexpr std::size_t zip_chunk_bytes = 65536;

// ZIP fields are little-endian. Assembling them from bytes works on a host of either byte order
// and at unaligned addresses.
std::uint16_t u16_at(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32_at(const std::uint8_t* p) {
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
    // fit a signed int. The bytes 50 4b 05 06 give 0x06054b50.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string unsupported(std::string_view why) { return "unsupported Zip archive: " + std::string(why); }

}  // namespace

std::string invalid_archive(std::string_view why) { return "invalid Zip archive: " + std::string(why); }

// Needs local_offset, data_offset and compressed_size as next_entry fills them. With entry 0 at
// 100 to 200 and entry 1 at 0 to 150, the order is 1, 0; entry 0 starts below the reach of 150, so
// the result is the pair 0, 1, smaller position first.
std::optional<std::pair<std::size_t, std::size_t>> overlapping_entries(std::span<const ZipEntryRecord> entries) {
    // By start; an entry that starts before the furthest end so far overlaps
    // the entry that reaches it.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts positions, not records, so the result can name entries as the caller numbered them.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return entries[a].local_offset < entries[b].local_offset; });
    std::optional<std::size_t> furthest;
    std::uint64_t reach = 0;
    for (const std::size_t i : order) {
        // The comparison is strict: an entry that starts exactly where another ends does not
        // overlap it.
        if (furthest && entries[i].local_offset < reach) {
            return std::pair{std::min(*furthest, i), std::max(*furthest, i)};
        }
        const std::uint64_t end = entries[i].data_offset + entries[i].compressed_size;
        if (!furthest || end > reach) {
            furthest = i;
            reach = end;
        }
    }
    return std::nullopt;
}

// pread may return fewer bytes than asked, so the loop moves the pointer, offset and remaining
// size on together until nothing is left. A size of zero succeeds without touching the file.
std::expected<void, std::string> read_exact_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        }
        // Zero from pread means the end of the file, so the wanted bytes do not exist and the
        // archive's own figures are at fault, not the system.
        if (got == 0) return std::unexpected(invalid_archive("unexpected end of file"));
        out += got;
        offset += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

std::optional<std::uint32_t> ZipEntryRecord::unix_mode() const {
    if (external_attributes == 0) return std::nullopt;
    switch (host_system()) {
        // For a Unix host the mode fills the upper 16 bits: 0x81800000 gives 0100600.
        case 3: return external_attributes >> 16;
        // Bit 0x10 is the MS-DOS directory attribute.
        case 0: return (external_attributes & 0x10) != 0 ? 0040775u : 0100664u;
        default: return std::nullopt;
    }
}

std::expected<ZipReader, std::string> ZipReader::open(int fd, std::uint64_t file_length) {
    // Also keeps the subtraction where the search starts from going below zero.
    if (file_length < end_record_bytes) return std::unexpected(invalid_archive("file is too short to be an archive"));
    // The end record sits within the last 22 + 65535 bytes (its comment).
    const std::uint64_t tail_length = std::min<std::uint64_t>(file_length, end_record_bytes + 0xFFFF);
    std::vector<std::uint8_t> tail(tail_length);
    const std::uint64_t tail_offset = file_length - tail_length;
    if (auto read = read_exact_at(fd, tail_offset, tail.data(), tail.size()); !read) return std::unexpected(read.error());
    std::optional<std::size_t> found;
    // Searches backwards, so the match nearest the end of the file wins. The condition tests i
    // before lowering it, so index 0 is visited and the unsigned counter stops there: a 22-byte
    // tail starts at 1 and runs the body once, with i at 0.
    for (std::size_t i = tail.size() - end_record_bytes + 1; i-- > 0;) {
        // The comment length at byte 20 must fit in what remains of the tail, which passes over
        // signature bytes that are not followed by a plausible record. Bytes after the comment are
        // allowed.
        if (u32_at(&tail[i]) == end_signature &&
            i + end_record_bytes + u16_at(&tail[i + 20]) <= tail.size()) {
            found = i;
            break;
        }
    }
    if (!found) return std::unexpected(invalid_archive("could not find central directory end"));
    const std::uint8_t* end = &tail[*found];
    const std::uint64_t end_offset = tail_offset + *found;
    const std::uint16_t disk = u16_at(end + 4);
    const std::uint16_t cd_disk = u16_at(end + 6);
    const std::uint16_t disk_entries = u16_at(end + 8);
    const std::uint16_t entries = u16_at(end + 10);
    const std::uint32_t cd_size = u32_at(end + 12);
    const std::uint32_t cd_offset = u32_at(end + 16);
    // A field with all bits set is how ZIP says that the real value is in a ZIP64 record.
    if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
        return std::unexpected(unsupported("ZIP64 archives are not supported"));
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != entries) {
        return std::unexpected(unsupported("multi-disk archives are not supported"));
    }
    // Added in 64 bits, because two 32-bit values could wrap round and seem to fit. The directory
    // must end at or before the end record.
    if (static_cast<std::uint64_t>(cd_offset) + cd_size > end_offset) {
        return std::unexpected(invalid_archive("central directory lies outside the file"));
    }
    // Each record takes at least 46 bytes, so 3 entries need 138. This holds the entry count to
    // what the directory can contain before a caller sizes anything by it.
    if (static_cast<std::uint64_t>(entries) * central_record_bytes > cd_size) {
        return std::unexpected(invalid_archive("central directory is too small for its entries"));
    }
    return ZipReader(fd, file_length, entries, cd_offset, static_cast<std::uint64_t>(cd_offset) + cd_size);
}

// On failure neither the cursor nor the count moves, so another call meets the same record again.
std::expected<ZipEntryRecord, std::string> ZipReader::next_entry() {
    if (read_records_ >= count_) return std::unexpected(invalid_archive("no further central directory record"));
    std::array<std::uint8_t, central_record_bytes> head{};
    if (cursor_ + head.size() > cd_end_) return std::unexpected(invalid_archive("central directory record is truncated"));
    if (auto read = read_exact_at(fd_, cursor_, head.data(), head.size()); !read) return std::unexpected(read.error());
    if (u32_at(head.data()) != central_signature) {
        return std::unexpected(invalid_archive("invalid central directory record signature"));
    }
    ZipEntryRecord record;
    record.version_made_by = u16_at(&head[4]);
    record.flags = u16_at(&head[8]);
    record.method = u16_at(&head[10]);
    record.crc32 = u32_at(&head[16]);
    record.compressed_size = u32_at(&head[20]);
    record.size = u32_at(&head[24]);
    const std::size_t name_length = u16_at(&head[28]);
    const std::size_t extra_length = u16_at(&head[30]);
    const std::size_t comment_length = u16_at(&head[32]);
    record.external_attributes = u32_at(&head[38]);
    const std::uint64_t local_offset = u32_at(&head[42]);
    // Where the next record starts: with a 5-byte name and no extra field or comment, 51 bytes
    // further on. It is checked before the name is read, so the name cannot run past the
    // directory.
    const std::uint64_t record_end = cursor_ + head.size() + name_length + extra_length + comment_length;
    if (record_end > cd_end_) return std::unexpected(invalid_archive("central directory record is truncated"));
    record.name.resize(name_length);
    if (auto read = read_exact_at(fd_, cursor_ + head.size(), reinterpret_cast<std::uint8_t*>(record.name.data()),
                                  name_length);
        !read) {
        return std::unexpected(read.error());
    }
    // Bit 0 marks an encrypted entry and bit 6 strong encryption.
    if ((record.flags & 0x0001) != 0 || (record.flags & 0x0040) != 0) {
        return std::unexpected(unsupported("encrypted entries are not supported"));
    }
    if (record.compressed_size == 0xFFFFFFFF || record.size == 0xFFFFFFFF || local_offset == 0xFFFFFFFF) {
        return std::unexpected(unsupported("ZIP64 entries are not supported"));
    }
    // The local header has its own name and extra field lengths, which may differ from the central
    // ones, so the start of the data can only be found from here. CRC and sizes stay those of the
    // central record.
    std::array<std::uint8_t, local_record_bytes> local{};
    if (local_offset + local.size() > length_) return std::unexpected(invalid_archive("local file header lies outside the file"));
    if (auto read = read_exact_at(fd_, local_offset, local.data(), local.size()); !read) {
        return std::unexpected(read.error());
    }
    if (u32_at(local.data()) != local_signature) return std::unexpected(invalid_archive("invalid local file header"));
    record.local_offset = local_offset;
    // A header at 0 with a 5-byte name and no extra field puts the data at 35.
    record.data_offset = local_offset + local.size() + u16_at(&local[26]) + u16_at(&local[28]);
    // Only the start of the data is checked here; read checks its end.
    if (record.data_offset > length_) return std::unexpected(invalid_archive("entry data lies outside the file"));
    // Reached only when the whole record has passed.
    cursor_ = record_end;
    ++read_records_;
    return record;
}

// Both branches fill out in chunks and set ended once the data is complete; that flag decides
// whether the checksum is compared.
std::expected<std::vector<std::uint8_t>, std::string> ZipReader::read(const ZipEntryRecord& entry,
                                                                      std::uint64_t max_bytes) const {
    if (entry.method != 0 && entry.method != 8) return std::unexpected(unsupported("compression method"));
    if (entry.data_offset + entry.compressed_size > length_) {
        return std::unexpected(invalid_archive("entry data lies outside the file"));
    }
    // Growth is bounded by the bytes actually produced, never by the stated
    // size alone.
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({entry.size, zip_chunk_bytes, max_bytes})));
    std::vector<std::uint8_t> input(static_cast<std::size_t>(std::min<std::uint64_t>(entry.compressed_size, zip_chunk_bytes)));
    std::uint64_t in_offset = entry.data_offset;
    std::uint64_t in_left = entry.compressed_size;
    bool ended = false;

    // Doubles the capacity to keep copying rare, but never asks for more than max_bytes. With
    // 65536 bytes full, max_bytes at 100000 and 34464 wanted, it reserves 100000 instead of
    // 131072.
    const auto grow = [&](std::size_t want) {
        const std::size_t room = out.capacity() - out.size();
        if (room < want) out.reserve(std::min<std::uint64_t>(std::max(out.capacity() * 2, out.size() + want), max_bytes));
    };

    if (entry.method == 0) {
        while (out.size() < max_bytes) {
            if (in_left == 0) {
                ended = true;
                break;
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>({in_left, zip_chunk_bytes, max_bytes - out.size()}));
            grow(n);
            const std::size_t at = out.size();
            out.resize(at + n);
            if (auto read = read_exact_at(fd_, in_offset, out.data() + at, n); !read) return std::unexpected(read.error());
            in_offset += n;
            in_left -= n;
        }
        // Covers data that ends exactly at max_bytes: 10 stored bytes with a bound of 10 leave the
        // loop by its condition, before the check inside can set ended.
        if (!ended && in_left == 0) ended = true;
    } else {
        z_stream stream{};
        // Negative window bits select raw Deflate, which is what ZIP stores, with no zlib header
        // or trailer.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::unexpected(invalid_archive("inflate could not start"));
        // Frees the inflate state on every way out, the early error returns included.
        struct End {
            z_stream* s;
            ~End() { inflateEnd(s); }
        } end_guard{&stream};
        std::array<std::uint8_t, zip_chunk_bytes> produced{};
        while (out.size() < max_bytes && !ended) {
            // Refills only when the last chunk is used up, since next_in still points into that
            // buffer.
            if (stream.avail_in == 0) {
                if (in_left == 0) return std::unexpected(invalid_archive("compressed data ends early"));
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in_left, input.size()));
                if (auto read = read_exact_at(fd_, in_offset, input.data(), n); !read) {
                    return std::unexpected(read.error());
                }
                in_offset += n;
                in_left -= n;
                stream.next_in = input.data();
                stream.avail_in = static_cast<uInt>(n);
            }
            // Offering zlib no more room than the bound leaves keeps out from passing max_bytes.
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(produced.size(), max_bytes - out.size()));
            stream.next_out = produced.data();
            stream.avail_out = static_cast<uInt>(want);
            const int status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that no progress was possible this time, so it is not an error
            // by itself; more input may cure it.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return std::unexpected(invalid_archive("corrupt deflate stream"));
            }
            const std::size_t n = want - stream.avail_out;
            // Input is left and there was room, yet nothing came out: going round again would
            // change nothing and the loop would not end.
            if (status == Z_BUF_ERROR && n == 0 && stream.avail_in != 0) {
                return std::unexpected(invalid_archive("corrupt deflate stream"));
            }
            grow(n);
            out.insert(out.end(), produced.begin(), produced.begin() + static_cast<std::ptrdiff_t>(n));
            if (status == Z_STREAM_END) ended = true;
        }
    }
    // The CRC covers the whole entry, so a result cut off at max_bytes has nothing to be compared
    // with and is returned unchecked.
    if (ended) {
        const auto crc = crc32_z(0L, out.data(), out.size());
        if (crc != entry.crc32) return std::unexpected(std::string("invalid checksum"));
    }
    return out;
}

}  // namespace project_core::zip
