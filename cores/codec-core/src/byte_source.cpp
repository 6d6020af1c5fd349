/*
 * Reads encoded bytes from a file or a vector, each with its own 64-bit position. Both kinds of
 * seek go through the same overflow-checked arithmetic and differ in what they accept afterwards:
 * the file source refuses targets past its snapshot length, the memory source does not. A refused
 * seek leaves the position as it was.
 */
#include "byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <unistd.h>

namespace codec_core {
namespace {

// base + offset when it is a position in 0..2^64-1, else nothing.
std::optional<std::uint64_t> offset_position(std::uint64_t base, std::int64_t offset) {
    if (offset >= 0) {
        std::uint64_t sum = 0;
        if (__builtin_add_overflow(base, static_cast<std::uint64_t>(offset), &sum)) {
            return std::nullopt;
        }
        return sum;
    }
    // Magnitude of a negative 64-bit value, valid for INT64_MIN too.
    const std::uint64_t back = ~static_cast<std::uint64_t>(offset) + 1;
    // For offset -3 the magnitude is 3: from base 10 the result is 7, from base 2 there is none.
    if (back > base) {
        return std::nullopt;
    }
    return base - back;
}

std::optional<std::uint64_t> seek_target(SeekOrigin origin, std::int64_t offset, std::uint64_t position,
                                         std::uint64_t length) {
    switch (origin) {
        case SeekOrigin::Start:
            return offset_position(0, offset);
        case SeekOrigin::Current:
            return offset_position(position, offset);
        case SeekOrigin::End:
            return offset_position(length, offset);
    }
    // Reached only by a value that is none of the enumerators.
    return std::nullopt;
}

}  // namespace

// Takes over the descriptor; the length is trusted as given and not measured again.
FileSnapshotSource::FileSnapshotSource(int fd, std::uint64_t snapshot_length)
    : fd_(fd), snapshot_length_(snapshot_length) {}

FileSnapshotSource::~FileSnapshotSource() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::expected<std::size_t, std::string> FileSnapshotSource::read(std::span<std::uint8_t> out) {
    // Also keeps the subtraction below from wrapping.
    if (position_ >= snapshot_length_ || out.empty()) {
        return 0;
    }
    const auto wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), snapshot_length_ - position_));
    for (;;) {
        // pread takes the position as an argument, so the descriptor's own file offset is neither
        // used nor moved.
        const ssize_t n = ::pread(fd_, out.data(), wanted, static_cast<off_t>(position_));
        if (n >= 0) {
            // If the file has shrunk below the snapshot, n is 0 and the caller sees an end of
            // stream.
            position_ += static_cast<std::uint64_t>(n);
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }
}

std::expected<std::uint64_t, std::string> FileSnapshotSource::seek(SeekOrigin origin, std::int64_t offset) {
    const auto target = seek_target(origin, offset, position_, snapshot_length_);
    // A target equal to the length is accepted, and the next read returns 0.
    if (!target || *target > snapshot_length_) {
        return std::unexpected(std::string(kRefusedSeekText));
    }
    position_ = *target;
    return position_;
}

std::expected<std::size_t, std::string> MemorySource::read(std::span<std::uint8_t> out) {
    if (position_ >= bytes_.size() || out.empty()) {
        return 0;
    }
    // The position is below the vector's size here, so it fits size_t.
    const std::size_t start = static_cast<std::size_t>(position_);
    const std::size_t n = std::min(out.size(), bytes_.size() - start);
    std::memcpy(out.data(), bytes_.data() + start, n);
    position_ += n;
    return n;
}

std::expected<std::uint64_t, std::string> MemorySource::seek(SeekOrigin origin, std::int64_t offset) {
    const auto target = seek_target(origin, offset, position_, bytes_.size());
    // Seeking 5 past the end of 100 bytes gives position 105, where read() returns 0.
    if (!target) {
        return std::unexpected(std::string(kInvalidSeekText));
    }
    position_ = *target;
    return position_;
}

}  // namespace codec_core
