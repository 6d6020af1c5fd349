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

namespace codec_core {
namespace {

std::expected<void, AudioError> check_limits(const AudioDecodeLimits& limits) {
    if (!limits.is_valid()) {
        return std::unexpected(
            invalid_input("audio decode limits must be non-zero and have an ordered sample-rate range"));
    }
    return {};
}

bool is_valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are invalid.
        static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

// The path's extension without its dot, when it has one that is valid UTF-8.
std::optional<std::string> extension_hint(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (extension.size() <= 1 || !is_valid_utf8(extension)) {
        return std::nullopt;
    }
    return extension.substr(1);
}

}  // namespace

bool AudioDecodeLimits::is_valid() const {
    return max_encoded_bytes > 0 && max_channels > 0 && max_duration_seconds > 0 && max_frames > 0 &&
           max_samples > 0 && min_sample_rate >= 1 && min_sample_rate <= max_sample_rate;
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path(const std::filesystem::path& path,
                                                                   const AudioDecodeLimits& limits) {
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
    const int inspect_errno = errno;
    FileSnapshotSource source(fd, inspected && S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0);
    if (!inspected) {
        return std::unexpected(io_error(std::strerror(inspect_errno)));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(invalid_input(fmt::format("audio source '{}' is not a regular file", path.string())));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > limits.max_encoded_bytes) {
        return std::unexpected(limit_exceeded("encoded byte count", size, limits.max_encoded_bytes));
    }
    return decode_audio_source(source, extension_hint(path), limits);
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_path_unlimited(const std::filesystem::path& path) {
    return decode_audio_path(path, AudioDecodeLimits::UNLIMITED);
}

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_bytes(std::vector<std::uint8_t> bytes,
                                                                    const AudioDecodeLimits& limits) {
    if (auto ok = check_limits(limits); !ok) {
        return std::unexpected(ok.error());
    }
    if (bytes.size() > limits.max_encoded_bytes) {
        return std::unexpected(limit_exceeded("encoded byte count", bytes.size(), limits.max_encoded_bytes));
    }
    MemorySource source(std::move(bytes));
    return decode_audio_source(source, std::nullopt, limits);
}

}  // namespace codec_core
