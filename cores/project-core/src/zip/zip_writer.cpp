/*
 * Streams entries into an archive in one pass and goes back only to fill in each local header. A
 * caller starts an entry, writes its data in pieces and calls finish once at the end; starting the
 * next entry or finishing closes the one in progress. The last element of entries_ gathers the
 * running CRC and sizes, which end_entry patches into the local header and finish repeats in the
 * central directory. Bytes go out through a ZipOutput, over a file or a vector, whose size
 * supplies the recorded offsets.
 */
#include "zip/zip_writer.hpp"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace project_core::zip {
namespace {

// Made on Unix (3) by a writer of ZIP version 4.6 (the APPNOTE revision).
constexpr std::uint16_t version_made_by = 0x032E;
// The Unix mode sits in the upper 16 bits. The literal is unsigned because the shifted value,
// 0x81800000, does not fit a signed int.
constexpr std::uint32_t external_attributes = 0100600u << 16;
constexpr std::uint32_t limit_32 = 0xFFFFFFFF;

// Writes the low 16 bits, little-endian, and drops the rest, so callers check ranges first.
void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first: 0x04034b50 comes out as 50 4b 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

bool is_ascii(std::string_view name) {
    for (char c : name) {
        // char may be signed, in which case bytes from 0x80 up would compare as negative without
        // the cast.
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}
// Bit 11: the name is UTF-8.
std::uint16_t flags_for(std::string_view name) { return is_ascii(name) ? 0 : 0x0800; }
// Deflate needs version 2.0 of the format to extract, stored data only 1.0.
std::uint16_t version_needed(std::uint16_t method) { return method == 8 ? 20 : 10; }

std::string too_large() { return "unsupported Zip archive: sizes and offsets must fit 32 bits"; }

// Keeps its own end position in size_ and writes at explicit offsets, so a patch does not disturb
// where the next append goes.
class FileOutput final : public ZipOutput {
public:
    FileOutput(int fd, PositionedWrite write) : fd_(fd), write_(write != nullptr ? write : ::pwrite) {}
    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) override {
        auto done = write_at(size_, bytes);
        // Grows only after all the bytes are out. After a failed append the next one starts at the
        // same offset, over whatever part was written.
        if (done) size_ += bytes.size();
        return done;
    }
    std::expected<void, std::string> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        return write_at(offset, bytes);
    }
    std::uint64_t size() const override { return size_; }
    std::error_code failure() const override { return failure_; }

private:
    // A write may take fewer bytes than offered, so the span shrinks and the offset advances until
    // nothing is left.
    std::expected<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = write_(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                // Kept beside the text so that failure() can still give the error code; a later
                // success does not clear it.
                failure_ = std::error_code(errno, std::system_category());
                return std::unexpected(failure_.message());
            }
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        return {};
    }
    int fd_;
    PositionedWrite write_;
    std::uint64_t size_ = 0;
    std::error_code failure_;
};

// Offsets are positions in the target vector itself, so size() counts anything it held beforehand.
class MemoryOutput final : public ZipOutput {
public:
    explicit MemoryOutput(std::vector<std::uint8_t>& target) : target_(target) {}
    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) override {
        target_.insert(target_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // The patched range must lie within bytes already appended, as copying does not extend the
    // vector.
    std::expected<void, std::string> patch(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        std::copy(bytes.begin(), bytes.end(), target_.begin() + static_cast<std::ptrdiff_t>(offset));
        return {};
    }
    std::uint64_t size() const override { return target_.size(); }

private:
    std::vector<std::uint8_t>& target_;
};

}  // namespace

std::unique_ptr<ZipOutput> file_output(int fd, PositionedWrite write) { return std::make_unique<FileOutput>(fd, write); }
std::unique_ptr<ZipOutput> memory_output(std::vector<std::uint8_t>& target) {
    return std::make_unique<MemoryOutput>(target);
}

// Packs year since 1980, month and day into the high half, and hour, minute and half-seconds into
// the low half. 2024-03-15 10:30:44 gives date 0x586F and time 0x53D6, together 0x586F53D6.
std::uint32_t dos_date_time(std::time_t utc) {
    std::tm t{};
    gmtime_r(&utc, &t);
    // Month and day count from 1, so the earliest date is 0x0021, not zero.
    if (t.tm_year < 80) return (1u << 5 | 1u) << 16;
    if (t.tm_year > 207) t.tm_year = 207;  // the 7-bit year field ends at 2107
    const std::uint32_t date = static_cast<std::uint32_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    // Seconds are stored in steps of two to fit 5 bits: 45 becomes 22, which reads back as 44.
    const std::uint32_t time = static_cast<std::uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    return date << 16 | time;
}

// Holds the zlib state out of the header. started says whether there is a live state to free, so
// an entry left open is still cleaned up when the writer goes.
struct ZipWriter::Deflater {
    z_stream stream{};
    bool started = false;
    ~Deflater() {
        if (started) deflateEnd(&stream);
    }
};

// Keeps a reference to the output, which must outlive the writer.
ZipWriter::ZipWriter(ZipOutput& output, std::uint32_t dos_time)
    : output_(output), dos_time_(dos_time), deflater_(std::make_unique<Deflater>()) {}

// Defined here because unique_ptr needs the complete Deflater to destroy it. It does not finish
// the archive.
ZipWriter::~ZipWriter() = default;

// Takes bytes in their stored form, compressed or not, and counts them for the last entry. The
// count has 64 bits so that it can pass the limit and be caught instead of wrapping.
std::expected<void, std::string> ZipWriter::emit(std::span<const std::uint8_t> bytes) {
    Entry& entry = entries_.back();
    entry.compressed_size += bytes.size();
    if (entry.compressed_size > limit_32) return std::unexpected(too_large());
    return output_.append(bytes);
}

std::expected<void, std::string> ZipWriter::start_entry(std::string_view name, std::uint16_t method) {
    // Must come first: the earlier entry's remaining output has to precede the new header, and its
    // CRC and sizes are still in entries_.back().
    if (auto ended = end_entry(); !ended) return ended;
    if (method != 0 && method != 8) return std::unexpected(std::string("unsupported Zip archive: compression method"));
    if (name.size() > 0xFFFF) return std::unexpected(std::string("unsupported Zip archive: entry name too long"));
    if (entries_.size() >= 0xFFFF || output_.size() > limit_32) return std::unexpected(too_large());
    Entry entry{std::string(name), method};
    // Taken before the header is appended, since appending moves size().
    entry.local_offset = output_.size();
    std::vector<std::uint8_t> header;
    put32(header, 0x04034b50);
    put16(header, version_needed(method));
    put16(header, flags_for(name));
    put16(header, method);
    put32(header, dos_time_);
    put32(header, 0);  // CRC-32 and sizes, patched at the entry's end
    put32(header, 0);
    put32(header, 0);
    put16(header, static_cast<std::uint32_t>(name.size()));
    put16(header, 0);
    header.insert(header.end(), name.begin(), name.end());
    if (auto written = output_.append(header); !written) return written;
    if (method == 8) {
        deflater_->stream = z_stream{};
        // Negative window bits give raw Deflate, the form ZipReader::read inflates.
        if (deflateInit2(&deflater_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
            Z_OK) {
            return std::unexpected(std::string("unsupported Zip archive: deflate could not start"));
        }
        deflater_->started = true;
    }
    // Recorded only after the header is out and deflate has started, so a failure above leaves the
    // entry out of the central directory.
    entries_.push_back(std::move(entry));
    open_entry_ = true;
    return {};
}

std::expected<void, std::string> ZipWriter::write(std::span<const std::uint8_t> bytes) {
    if (!open_entry_) return std::unexpected(std::string("no entry has been started"));
    Entry& entry = entries_.back();
    // Size and CRC describe the data before compression; the CRC continues from the value of the
    // previous call.
    entry.size += bytes.size();
    if (entry.size > limit_32) return std::unexpected(too_large());
    entry.crc32 = static_cast<std::uint32_t>(crc32_z(entry.crc32, bytes.data(), bytes.size()));
    if (entry.method == 0) return emit(bytes);
    std::array<std::uint8_t, 65536> out{};
    z_stream& s = deflater_->stream;
    // zlib declares next_in without const, but deflate only reads from it.
    s.next_in = const_cast<std::uint8_t*>(bytes.data());
    s.avail_in = static_cast<uInt>(bytes.size());
    // A completely filled buffer may mean that more output is waiting, so the loop goes on until
    // some room is left. zlib may also hold data back and yield nothing here; end_entry collects
    // it.
    do {
        s.next_out = out.data();
        s.avail_out = static_cast<uInt>(out.size());
        deflate(&s, Z_NO_FLUSH);
        if (auto written = emit(std::span(out.data(), out.size() - s.avail_out)); !written) return written;
    } while (s.avail_out == 0);
    return {};
}

std::expected<void, std::string> ZipWriter::end_entry() {
    // Lets start_entry and finish call this without checking for an open entry.
    if (!open_entry_) return {};
    open_entry_ = false;
    Entry& entry = entries_.back();
    if (entry.method == 8) {
        std::array<std::uint8_t, 65536> out{};
        z_stream& s = deflater_->stream;
        s.next_in = nullptr;
        s.avail_in = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            s.next_out = out.data();
            s.avail_out = static_cast<uInt>(out.size());
            // Z_FINISH drains what zlib still holds. Z_OK means that the buffer filled up before
            // the end, so it takes another round; Z_STREAM_END means that all is out.
            status = deflate(&s, Z_FINISH);
            if (status != Z_OK && status != Z_STREAM_END) {
                return std::unexpected(std::string("unsupported Zip archive: deflate failed"));
            }
            if (auto written = emit(std::span(out.data(), out.size() - s.avail_out)); !written) return written;
        }
        deflateEnd(&s);
        // Keeps the Deflater destructor from ending the same stream a second time.
        deflater_->started = false;
    }
    std::vector<std::uint8_t> fields;
    put32(fields, entry.crc32);
    put32(fields, static_cast<std::uint32_t>(entry.compressed_size));
    put32(fields, static_cast<std::uint32_t>(entry.size));
    // CRC and sizes follow 14 bytes of signature, version, flags, method and time. For a header at
    // 100 the 12 bytes overwrite 114 to 125, the zeros start_entry left.
    return output_.patch(entry.local_offset + 14, fields);
}

std::expected<void, std::string> ZipWriter::finish() {
    if (auto ended = end_entry(); !ended) return ended;
    // Taken after the last entry has ended, so the directory begins right behind its data.
    const std::uint64_t cd_offset = output_.size();
    std::vector<std::uint8_t> directory;
    for (const Entry& entry : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, version_made_by);
        put16(directory, version_needed(entry.method));
        put16(directory, flags_for(entry.name));
        put16(directory, entry.method);
        put32(directory, dos_time_);
        put32(directory, entry.crc32);
        put32(directory, static_cast<std::uint32_t>(entry.compressed_size));
        put32(directory, static_cast<std::uint32_t>(entry.size));
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0);  // extra field
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk number
        put16(directory, 0);  // internal attributes
        put32(directory, external_attributes);
        // start_entry and emit have already refused offsets and sizes beyond 32 bits, so these
        // casts lose nothing.
        put32(directory, static_cast<std::uint32_t>(entry.local_offset));
        directory.insert(directory.end(), entry.name.begin(), entry.name.end());
    }
    // Must be read before the end record joins the same buffer. One entry with a 5-byte name gives
    // a size of 51, while 73 bytes are appended in all.
    const std::uint64_t cd_size = directory.size();
    if (cd_offset > limit_32 || cd_size > limit_32) return std::unexpected(too_large());
    put32(directory, 0x06054b50);
    put16(directory, 0);
    put16(directory, 0);
    // Entries on this disk, then entries in total: equal in a single-disk archive, as
    // ZipReader::open requires.
    put16(directory, static_cast<std::uint32_t>(entries_.size()));
    put16(directory, static_cast<std::uint32_t>(entries_.size()));
    put32(directory, static_cast<std::uint32_t>(cd_size));
    put32(directory, static_cast<std::uint32_t>(cd_offset));
    put16(directory, 0);  // archive comment
    return output_.append(directory);
}

}  // namespace project_core::zip
