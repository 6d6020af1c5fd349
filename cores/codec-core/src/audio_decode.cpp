/*
 * Entry points that turn a file path or a block of bytes into decoded audio. Both routes first
 * check the limits record, then the encoded size, and only then wrap the input in a byte source
 * and pass it to the shared decoder. A path is also opened and inspected, and refused if it is not
 * a regular file. Failures come back as error values, and no state is kept between calls.
 */
#include "codec_core/audio_decode.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "byte_source.hpp"
#include "ffmpeg_decode.hpp"
#include "text_core/utf8_text.hpp"

namespace codec_core {
namespace {

// Runs before a file is opened or bytes are wrapped. A limit of 0 is an error here and does not
// mean "no limit"; UNLIMITED exists for that.
std::expected<void, AudioError> check_limits(const AudioDecodeLimits& limits) {
    if (!limits.is_valid()) {
        return std::unexpected(
            invalid_input("audio decode limits must be non-zero and have an ordered sample-rate range"));
    }
    return {};
}

// The path's extension without its dot, when it has one that is valid UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    // The extension includes its dot: "a.flac" gives ".flac" and the hint "flac", while "a." gives
    // just "." and no hint.
    if (extension.size() <= 1 || !text_core::is_valid_utf8(extension)) {
        return std::nullopt;
    }
    return extension.substr(1);
}

}  // namespace

bool AudioDecodeLimits::is_valid() const {
    // Equal minimum and maximum rates are valid and admit exactly one rate. The maximum needs no
    // zero test, since it cannot be below a minimum of at least 1.
    return max_encoded_bytes > 0 && max_channels > 0 && max_duration_seconds > 0 && max_frames > 0 &&
           max_samples > 0 && min_sample_rate >= 1 && min_sample_rate <= max_sample_rate;
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path(const std::filesystem::path& path,
                                                                   const AudioDecodeLimits& limits) {
    // The report is discarded, so callers of this overload cannot tell that a file was shorter
    // than its header says.
    DecodeReport ignored;
    return decode_audio_path(path, limits, ignored);
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path(const std::filesystem::path& path,
                                                                   const AudioDecodeLimits& limits,
                                                                   DecodeReport& report) {
    if (auto ok = check_limits(limits); !ok) {
        return std::unexpected(ok.error());
    }
    // O_NONBLOCK: opening a FIFO or a device for reading could otherwise wait
    // forever (for a writer, for a carrier) before the type test below
    // refuses it. Reads of a regular file ignore the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(io_error(std::strerror(errno)));
    }
    // The source owns the descriptor from here on and closes it on every path.
    struct stat info {};
    const bool inspected = ::fstat(fd, &info) == 0;
    // Saved at once, because constructing the source below may change errno before the error text
    // is built.
    const int inspect_errno = errno;
    // Built before the result of fstat is examined, so that the early returns below release the
    // descriptor too. The size is 0 unless fstat succeeded on a regular file, as st_size is not
    // meaningful otherwise.
    FileSnapshotSource source(fd, inspected && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
    if (!inspected) {
        return std::unexpected(io_error(std::strerror(inspect_errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(invalid_input(
            fmt::format("audio source '{}' is not a regular file", text_core::printable_text(path.native()))));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The size comes from the open descriptor, so replacing the file at that path in the meantime
    // does not affect it. A file of exactly the limit passes.
    if (size > limits.max_encoded_bytes) {
        return std::unexpected(limit_exceeded("encoded byte count", size, limits.max_encoded_bytes));
    }
    return decode_audio_source(source, extension_hint(path), limits, &report);
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path_unlimited(const std::filesystem::path& path) {
    return decode_audio_path(path, AudioDecodeLimits::UNLIMITED);
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_bytes(std::vector<std::uint8_t> bytes,
                                                                    const AudioDecodeLimits& limits) {
    if (auto ok = check_limits(limits); !ok) {
        return std::unexpected(ok.error());
    }
    // Has to come before the move below, after which the vector's size can no longer be relied on.
    if (bytes.size() > limits.max_encoded_bytes) {
        return std::unexpected(limit_exceeded("encoded byte count", bytes.size(), limits.max_encoded_bytes));
    }
    MemorySource source(std::move(bytes));
    return decode_audio_source(source, std::nullopt, limits);
}

}  // namespace codec_core
