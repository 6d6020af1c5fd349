// A seekable byte sink for writers that patch their headers at the end.
// Writers take the sink over and close it on every path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace codec_core {

// Failures are operating-system I/O errors, carried as their display text.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    [[nodiscard]] virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> seek(std::uint64_t offset) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> flush() = 0;
    // Flushes what is buffered and releases the underlying file; idempotent.
    virtual std::expected<void, std::string> close() = 0;
};

// Creates (or truncates) the file at `path`, buffered.
[[nodiscard]] std::expected<std::unique_ptr<ByteSink>, std::string> create_file_sink(const std::filesystem::path& path);

// Writes into a caller-owned vector, which must outlive the sink.
[[nodiscard]] std::unique_ptr<ByteSink> memory_sink(std::vector<std::uint8_t>& target);

}  // namespace codec_core
