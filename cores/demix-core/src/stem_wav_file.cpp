/*
 * Writes stems as 16-bit PCM WAV files and reads back the header facts of a WAV file. A writer
 * starts with a 44-byte header in its buffer, its sizes still zero; write_sample appends to the
 * same buffer, flush empties it to the file, and close fills in the sizes at their fixed offsets.
 * A file is therefore complete only after close has succeeded. read_wav_header walks the chunks
 * instead of assuming that fixed layout.
 */
#include "stem_wav_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace demix_core {

namespace {

// Low byte first, as WAV requires, whatever the machine's byte order: 0x1234 becomes 34 12.
void put_u16(std::byte* at, std::uint16_t v) {
    at[0] = std::byte(v & 0xff);
    at[1] = std::byte(v >> 8);
}

void put_u32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = std::byte((v >> (8 * i)) & 0xff);
    }
}

std::uint16_t get_u16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t get_u32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::string os_text(int error) { return std::strerror(error); }

// Repeats until all bytes are out, since one call may write fewer than asked, and retries when a
// signal interrupts it. offset matters only for positioned writes, which leave the file position
// alone.
bool write_all(int fd, const std::byte* data, std::size_t size, off_t offset, bool positioned) {
    while (size > 0) {
        const ssize_t n = positioned ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace

std::expected<StemWavWriter, std::string> StemWavWriter::create(const std::filesystem::path& path) {
    // An existing file is emptied, and a symbolic link in the last place makes the open fail. New
    // files are for the owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(fmt::format("failed to create stem file {}: {}", path.string(), os_text(errno)));
    }
    StemWavWriter writer(fd, path);
    std::byte* h = writer.buffer_.data();
    std::memcpy(h, "RIFF", 4);
    // Placeholder, like the data size at offset 40; the length is unknown until close.
    put_u32(h + 4, 0);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_u32(h + 16, 16);
    put_u16(h + 20, 1);
    put_u16(h + 22, kStemChannels);
    put_u32(h + 24, kStemSampleRate);
    put_u32(h + 28, kStemSampleRate * kStemChannels * 2);
    put_u16(h + 32, kStemChannels * 2);
    put_u16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_u32(h + 40, 0);
    writer.used_ = 44;
    return writer;
}

// The source gives up its descriptor, so its destructor does not close the file now owned by the
// new writer. Unflushed bytes move along in the copied buffer.
StemWavWriter::StemWavWriter(StemWavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      buffer_(other.buffer_),
      used_(other.used_),
      samples_(other.samples_) {}

// Closes a writer that was left open, but the result is lost; call close first where a failure
// matters.
StemWavWriter::~StemWavWriter() {
    if (fd_ >= 0) {
        (void)close();
    }
}

std::expected<void, std::string> StemWavWriter::flush() {
    if (used_ > 0 && !write_all(fd_, buffer_.data(), used_, 0, false)) {
        // Dropped on failure too, as part of the bytes may already be in the file and a second
        // attempt would repeat them.
        used_ = 0;
        return std::unexpected(fmt::format("failed to write stem file {}: {}", path_.string(), os_text(errno)));
    }
    used_ = 0;
    return {};
}

std::expected<void, std::string> StemWavWriter::write_sample(std::int16_t sample) {
    // A full buffer is flushed only when the next sample needs room, so close has to flush the
    // rest.
    if (used_ + 2 > buffer_.size()) {
        if (auto flushed = flush(); !flushed) {
            return flushed;
        }
    }
    put_u16(buffer_.data() + used_, static_cast<std::uint16_t>(sample));
    used_ += 2;
    // Counts single values, not frames: one stereo frame adds 2.
    ++samples_;
    return {};
}

// Calling it again does nothing and succeeds. The flush must precede the size updates: a short
// stem's header is still in the buffer, and writing it afterwards would put the zero sizes back.
std::expected<void, std::string> StemWavWriter::close() {
    if (fd_ < 0) {
        return {};
    }
    auto result = flush();
    if (result) {
        // RIFF sizes are 32-bit; a longer stem keeps the largest value.
        const std::uint64_t data = samples_ * 2;
        // The cap leaves room for the 36 header bytes that the RIFF size also counts, so the sum
        // cannot wrap. Two stereo frames give 8 data bytes and a RIFF size of 44.
        const auto data32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(data, 0xFFFFFFFFull - 36));
        std::byte sizes[4];
        put_u32(sizes, data32 + 36);
        if (!write_all(fd_, sizes, 4, 4, true)) {
            result = std::unexpected(fmt::format("failed to write stem file {}: {}", path_.string(), os_text(errno)));
        } else {
            put_u32(sizes, data32);
            if (!write_all(fd_, sizes, 4, 40, true)) {
                result =
                    std::unexpected(fmt::format("failed to write stem file {}: {}", path_.string(), os_text(errno)));
            }
        }
    }
    // The descriptor is given up before the outcome is known, so it is not closed twice. An
    // earlier error is kept over a close error.
    if (::close(std::exchange(fd_, -1)) != 0 && result) {
        result = std::unexpected(fmt::format("failed to close stem file {}: {}", path_.string(), os_text(errno)));
    }
    return result;
}

std::expected<WavHeaderInfo, std::string> read_wav_header(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(fmt::format("cannot open WAV file {}", path.string()));
    }
    std::error_code size_error;
    // On failure this returns the largest value, so the declared data size is then used as it
    // stands.
    const std::uint64_t file_size = std::filesystem::file_size(path, size_error);
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::unexpected(fmt::format("not a RIFF/WAVE file: {}", path.string()));
    }
    WavHeaderInfo info;
    bool have_fmt = false;
    std::uint64_t position = 12;
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) {
            return std::unexpected(fmt::format("WAV file {} has no data chunk", path.string()));
        }
        position += 8;
        const std::uint32_t size = get_u32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt_bytes[16];
            // Only the first 16 bytes are needed; a longer fmt chunk has its rest skipped below.
            if (size < 16 || !in.read(reinterpret_cast<char*>(fmt_bytes), 16)) {
                return std::unexpected(fmt::format("WAV file {} has a truncated fmt chunk", path.string()));
            }
            info.format_tag = get_u16(fmt_bytes);
            info.channels = get_u16(fmt_bytes + 2);
            info.sample_rate = get_u32(fmt_bytes + 4);
            info.bits_per_sample = get_u16(fmt_bytes + 14);
            info.integer_samples = info.format_tag == 1;
            have_fmt = true;
            in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) {
                return std::unexpected(fmt::format("WAV file {} has data before its fmt chunk", path.string()));
            }
            // The header may promise more than the file has: 400 declared bytes with 100 present
            // give 100. Frame counts in read_stem_files thus follow the real length.
            const std::uint64_t held = file_size > position ? file_size - position : 0;
            info.data_bytes = std::min<std::uint64_t>(size, held);
            return info;
        } else {
            // Chunks are padded to even length, so one of 5 bytes takes 6.
            in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
        }
        position += size + (size & 1);
        if (!in) {
            return std::unexpected(fmt::format("WAV file {} is truncated", path.string()));
        }
    }
}

}  // namespace demix_core
