// Byte sources the decoder reads encoded audio from: a file bounded by the
// size it had when it was opened, and an owned byte vector. Both are seekable
// and know their length. Failures are operating-system style I/O errors,
// carried as their display text. A source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace codec_core {

// Text of a seek that a FileSnapshotSource refuses.
inline constexpr std::string_view kRefusedSeekText =
    "audio decoder attempted to seek outside the inspected file snapshot";
// Text of a seek of the in-memory source to a position below 0 or past 2^64.
inline constexpr std::string_view kInvalidSeekText = "invalid seek to a negative or overflowing position";

enum class SeekOrigin : std::uint8_t { Start, Current, End };

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to out.size() bytes from the position and advances it; 0 bytes
    // means end of stream (or an empty `out`).
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
    // Moves the position to origin + offset and returns it. For Start the
    // offset is taken as a position, so a negative one is refused like any
    // other target outside the source.
    [[nodiscard]] virtual std::expected<std::uint64_t, std::string> seek(SeekOrigin origin,
                                                                         std::int64_t offset) = 0;
    virtual std::uint64_t length() const = 0;
};

// A read-only file whose readable extent is fixed at `snapshot_length`, its
// size as inspected right after opening: reads stop there even when the file
// has grown, and seeks past it are refused with kRefusedSeekText, leaving the
// position unchanged. Owns the descriptor and closes it.
class FileSnapshotSource final : public ByteSource {
public:
    FileSnapshotSource(int fd, std::uint64_t snapshot_length);
    ~FileSnapshotSource() override;
    FileSnapshotSource(const FileSnapshotSource&) = delete;
    FileSnapshotSource& operator=(const FileSnapshotSource&) = delete;

    [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
    [[nodiscard]] std::expected<std::uint64_t, std::string> seek(SeekOrigin origin, std::int64_t offset) override;
    std::uint64_t length() const override { return snapshot_length_; }

private:
    int fd_;
    std::uint64_t snapshot_length_;
    std::uint64_t position_ = 0;
};

// Owned bytes with cursor semantics: a seek may go anywhere from 0 upwards
// (reads past the end return nothing); a target below 0 or past 2^64 fails
// with kInvalidSeekText.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override;
    [[nodiscard]] std::expected<std::uint64_t, std::string> seek(SeekOrigin origin, std::int64_t offset) override;
    std::uint64_t length() const override { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t position_ = 0;
};

}  // namespace codec_core
