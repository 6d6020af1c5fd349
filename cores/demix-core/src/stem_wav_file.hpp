// The stem file format: 16-bit signed PCM, 2 channels, 44,100 Hz, with the
// canonical 44-byte RIFF header, little-endian. The writer creates the file
// 0600 without following a symbolic link (O_NOFOLLOW), writes both sizes as
// 0, buffers samples in 8 KiB and fills the sizes in when closed. The header
// reader parses the RIFF chunks and reports what the fmt and data chunks say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace demix_core {

inline constexpr std::uint32_t kStemSampleRate = 44100;
inline constexpr std::uint16_t kStemChannels = 2;

class StemWavWriter {
public:
    // Error: the writer's text ("failed to create stem file {}: {}").
    [[nodiscard]] static std::expected<StemWavWriter, std::string> create(const std::filesystem::path& path);

    StemWavWriter(StemWavWriter&& other) noexcept;
    StemWavWriter& operator=(StemWavWriter&&) = delete;
    // Closes the file if close() was not called (sizes filled in, errors ignored).
    ~StemWavWriter();

    [[nodiscard]] std::expected<void, std::string> write_sample(std::int16_t sample);
    // Flushes, writes the final chunk sizes and closes; once only.
    [[nodiscard]] std::expected<void, std::string> close();

    std::uint64_t samples_written() const { return samples_; }

private:
    StemWavWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    [[nodiscard]] std::expected<void, std::string> flush();

    int fd_ = -1;
    std::filesystem::path path_;
    std::array<std::byte, 8192> buffer_{};
    std::size_t used_ = 0;
    std::uint64_t samples_ = 0;
};

struct WavHeaderInfo {
    std::uint16_t format_tag = 0;  // 1 integer PCM, 3 float, 0xFFFE extensible
    bool integer_samples = false;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint64_t data_bytes = 0;  // as declared, limited to what the file holds
};

// Error: the reader's text for a file that cannot be read or is not a
// well-formed RIFF/WAVE file with fmt and data chunks.
[[nodiscard]] std::expected<WavHeaderInfo, std::string> read_wav_header(const std::filesystem::path& path);

}  // namespace demix_core
