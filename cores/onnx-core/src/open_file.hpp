// A file opened for reading by its path's own bytes, owned (closed on
// release), with the reads that this library does on it: its size from the
// open file's metadata and a pass over its content in fixed-size pieces;
// and whether a path names a regular file (errors count as no).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <utility>

namespace onnx_core {

inline bool is_regular_path(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens read-only, close-on-exec and non-blocking (a FIFO must not hang
// the caller; regular files ignore the flag).
[[nodiscard]] std::expected<OpenFile, std::error_code> open_for_reading(const std::filesystem::path& path);

struct FileStatus {
    bool regular = false;
    std::uint64_t size = 0;
};
[[nodiscard]] std::expected<FileStatus, std::error_code> file_status(const OpenFile& file);

// Reads from the current offset to the end in pieces of at most
// `piece_bytes`, handing each to `sink` (retrying interrupted reads). Before
// every read `keep_going` is asked, when given; a false answer stops the
// pass and gives false. Gives true at the end of the file.
[[nodiscard]] std::expected<bool, std::error_code> read_pieces(
    const OpenFile& file, std::size_t piece_bytes, const std::function<void(std::span<const std::byte>)>& sink,
    const std::function<bool()>& keep_going = {});

}  // namespace onnx_core
