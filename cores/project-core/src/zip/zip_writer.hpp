// ZipWriter: a small writer of ZIP archives in one layout: every entry a
// regular file made on Unix (version made by 0x032E, external attributes
// 0o100600 << 16), a DOS time in UTC, Stored or raw Deflate at zlib's
// default level, no ZIP64, no comments. An entry's data streams through
// with its CRC-32 and sizes computed on the fly; its local header is
// patched once the entry ends. Error texts: the output's own I/O text, or
// "unsupported Zip archive: {}" for what does not fit 32 bits.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace project_core::zip {

// A seekable byte output: appends at the end, patches earlier bytes.
class ZipOutput {
public:
    virtual ~ZipOutput() = default;
    [[nodiscard]] virtual std::expected<void, std::string> append(std::span<const std::uint8_t> bytes) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> patch(std::uint64_t offset,
                                                                 std::span<const std::uint8_t> bytes) = 0;
    virtual std::uint64_t size() const = 0;
    // The system's error of the last write that failed, for an output that
    // has one (a full disk is told apart from other faults by it).
    virtual std::error_code failure() const { return {}; }
};

// The positioned write a file output makes (::pwrite, or a test's stand-in).
using PositionedWrite = ssize_t (*)(int fd, const void* bytes, std::size_t count, off_t offset);

// Over a file descriptor the caller keeps open, writing from its offset 0.
std::unique_ptr<ZipOutput> file_output(int fd, PositionedWrite write = nullptr);
// Into a caller-owned vector, which must outlive the output.
std::unique_ptr<ZipOutput> memory_output(std::vector<std::uint8_t>& target);

// DOS date (high 16 bits) and time (low 16 bits) of a UTC time; years
// before 1980 give 1980-01-01 00:00.
std::uint32_t dos_date_time(std::time_t utc);

class ZipWriter {
public:
    ZipWriter(ZipOutput& output, std::uint32_t dos_time);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Ends the entry in progress, then writes the new local header.
    [[nodiscard]] std::expected<void, std::string> start_entry(std::string_view name, std::uint16_t method);
    // Data of the entry in progress.
    [[nodiscard]] std::expected<void, std::string> write(std::span<const std::uint8_t> bytes);
    // Ends the entry in progress and writes the central directory and end.
    [[nodiscard]] std::expected<void, std::string> finish();

private:
    struct Entry {
        std::string name;
        std::uint16_t method;
        std::uint32_t crc32 = 0;
        std::uint64_t compressed_size = 0;
        std::uint64_t size = 0;
        std::uint64_t local_offset = 0;
    };
    struct Deflater;

    [[nodiscard]] std::expected<void, std::string> end_entry();
    [[nodiscard]] std::expected<void, std::string> emit(std::span<const std::uint8_t> bytes);

    ZipOutput& output_;
    std::uint32_t dos_time_;
    std::vector<Entry> entries_;
    bool open_entry_ = false;
    std::unique_ptr<Deflater> deflater_;
};

}  // namespace project_core::zip
