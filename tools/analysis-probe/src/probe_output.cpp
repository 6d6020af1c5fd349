/*
 * Saves a finished result, as a float WAV or as raw bytes, in three steps: prepare an atomic
 * output file, write through its descriptor, commit. A small buffering sink does the writing and
 * only borrows the descriptor, so the atomic file has to stay alive as long as the sink is used.
 * Commit is reached only when the earlier steps succeeded; every failure returns before it.
 */
#include "probe_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "codec_core/audio_error.hpp"
#include "codec_core/byte_sink.hpp"
#include "codec_core/wav_writer.hpp"
#include "project_core/atomic_output_file.hpp"
#include "text_core/utf8_text.hpp"

namespace analysis_probe {
namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes through the atomic file's descriptor, buffered; closing only
// drains the buffer (the atomic file owns the descriptor and commits it).
class OutputSink final : public codec_core::ByteSink {
public:
    explicit OutputSink(int fd) : fd_(fd) {}

    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        // Earlier bytes go out first when the new ones do not fit. With 60000 buffered and 10000
        // arriving, 70000 exceeds 65536, so the 60000 are written and the 10000 start a new
        // buffer.
        if (buffer_.size() + bytes.size() > buffer_bytes) {
            if (auto drained = drain(); !drained) return drained;
        }
        // A block this large skips the buffer. Order is kept because the buffer is empty here:
        // anything in it would have pushed the sum over the limit and been drained above.
        if (bytes.size() >= buffer_bytes) return write_all(bytes);
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::expected<void, std::string> seek(std::uint64_t offset) override {
        // The buffered bytes belong at the old position; moving the descriptor first would write
        // them at the new offset.
        if (auto drained = drain(); !drained) return drained;
        if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(system_text(errno));
        return {};
    }
    std::expected<void, std::string> flush() override { return drain(); }
    std::expected<void, std::string> close() override { return drain(); }

private:
    static constexpr std::size_t buffer_bytes = 1 << 16;

    std::expected<void, std::string> drain() {
        auto written = write_all(buffer_);
        buffer_.clear();
        return written;
    }
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            // An interrupted call wrote nothing and is simply repeated. A short write is normal
            // too: the span advances by n and the loop sends the rest.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(system_text(errno));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    int fd_;
    std::vector<std::uint8_t> buffer_;
};

std::string shown(const std::filesystem::path& path) { return text_core::printable_text(path.native()); }

}  // namespace

std::expected<void, std::string> write_wav_output(const std::filesystem::path& path,
                                                  const pcm_core::AudioBuffer& audio) {
    auto file = project_core::AtomicOutputFile::prepare(path, true);
    if (!file) return std::unexpected(fmt::format("cannot create {}: {}", shown(path), file.error().message()));
    if (auto written = codec_core::write_wav_asset(std::make_unique<OutputSink>(file->fd()), audio,
                                                   codec_core::WavSampleFormat::Float32, std::nullopt);
        !written) {
        return std::unexpected(codec_core::to_string(written.error()));
    }
    if (auto committed = file->commit(); !committed) {
        return std::unexpected(fmt::format("cannot create {}: {}", shown(path), committed.error().message()));
    }
    return {};
}

std::expected<void, std::string> write_bytes_output(const std::filesystem::path& path,
                                                    std::span<const std::uint8_t> bytes) {
    auto file = project_core::AtomicOutputFile::prepare(path, true);
    if (!file) return std::unexpected(fmt::format("cannot write {}: {}", shown(path), file.error().message()));
    OutputSink sink(file->fd());
    auto written = sink.write(bytes);
    // Closing drains the buffer. Without it, a payload under 64 KiB would still be in memory when
    // the file is committed.
    if (written) written = sink.close();
    if (!written) return std::unexpected(fmt::format("cannot write {}: {}", shown(path), written.error()));
    if (auto committed = file->commit(); !committed) {
        return std::unexpected(fmt::format("cannot write {}: {}", shown(path), committed.error().message()));
    }
    return {};
}

}  // namespace analysis_probe
