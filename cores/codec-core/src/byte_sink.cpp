/*
 * Provides two seekable byte outputs, one over a file descriptor and one over a caller's vector.
 * The file variant gathers small writes in memory and hands them to the system when the buffer
 * would overflow, or on seek, flush or close. The memory variant writes straight into the vector
 * at its own position. Errors come back as text.
 */
#include "codec_core/byte_sink.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace codec_core {
namespace {

// Call it right after the failing system call, before errno can change.
std::string errno_text() { return std::strerror(errno); }

// A file written through a 64 KiB buffer; seeking flushes first.
class FileSink final : public ByteSink {
public:
    explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferBytes); }
    // A destructor cannot report the result, so a caller who needs to know that the last bytes
    // were written calls close() first.
    ~FileSink() override { (void)close(); }

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        if (fd_ < 0) {
            return std::unexpected(std::string("write to a closed file"));
        }
        // With 60000 bytes buffered, a write of 10000 would make 70000, above 65536, so the old
        // bytes go out first and the new ones are buffered.
        if (buffer_.size() + bytes.size() > kBufferBytes) {
            if (auto flushed = drain(); !flushed) {
                return flushed;
            }
            // Too big to gain from buffering; the buffer is empty by now, so order is kept.
            if (bytes.size() >= kBufferBytes) {
                return write_all(bytes);
            }
        }
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }

    std::expected<void, std::string> seek(std::uint64_t offset) override {
        if (auto flushed = drain(); !flushed) {
            return flushed;
        }
        // drain() has already refused a closed file, so the descriptor is valid here.
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
            return std::unexpected(errno_text());
        }
        return {};
    }

    std::expected<void, std::string> flush() override { return drain(); }

    std::expected<void, std::string> close() override {
        if (fd_ < 0) {
            return {};
        }
        auto flushed = drain();
        const int rc = ::close(fd_);
        // Marks the sink closed even after an error, so a second close(), or the destructor, does
        // nothing.
        fd_ = -1;
        // The flush error came first and wins over one from closing.
        if (!flushed) {
            return flushed;
        }
        if (rc != 0) {
            return std::unexpected(errno_text());
        }
        return {};
    }

private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    std::expected<void, std::string> drain() {
        if (fd_ < 0) {
            return std::unexpected(std::string("write to a closed file"));
        }
        auto written = write_all(buffer_);
        // Cleared on failure too, so a later close() does not send the same bytes twice.
        buffer_.clear();
        return written;
    }

    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(errno_text());
            }
            // The system may take only part: 40000 of 65536 leaves 25536 for the next round.
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

class MemorySink final : public ByteSink {
public:
    explicit MemorySink(std::vector<std::uint8_t>& target) : target_(target) { target_.clear(); }

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        if (closed_) {
            return std::unexpected(std::string("write to a closed sink"));
        }
        if (bytes.empty()) {
            // memcpy must not see the null data pointer of an empty target.
            return {};
        }
        // Overwrites first and grows only for the rest: 8 bytes at position 4 of a 10-byte target
        // end at 12, adding 2.
        const std::size_t end = position_ + bytes.size();
        if (end > target_.size()) {
            target_.resize(end);
        }
        std::memcpy(target_.data() + position_, bytes.data(), bytes.size());
        position_ = end;
        return {};
    }

    std::expected<void, std::string> seek(std::uint64_t offset) override {
        // The end itself is allowed, which is where appending resumes; going further would leave a
        // gap.
        if (offset > target_.size()) {
            return std::unexpected(std::string("seek past the end of the written bytes"));
        }
        position_ = static_cast<std::size_t>(offset);
        return {};
    }

    std::expected<void, std::string> flush() override { return {}; }
    std::expected<void, std::string> close() override {
        closed_ = true;
        return {};
    }

private:
    // Borrowed, so the vector must outlive the sink.
    std::vector<std::uint8_t>& target_;
    std::size_t position_ = 0;
    bool closed_ = false;
};

}  // namespace

std::expected<std::unique_ptr<ByteSink>, std::string> create_file_sink(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(errno_text());
    }
    return std::make_unique<FileSink>(fd);
}

std::unique_ptr<ByteSink> memory_sink(std::vector<std::uint8_t>& target) {
    return std::make_unique<MemorySink>(target);
}

}  // namespace codec_core
