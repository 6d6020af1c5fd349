// Helpers of the job tests: a scratch directory, WAV files (16-bit PCM, and
// float with samples that are not numbers), whole files as text and a wait
// for a job's outcome.
#pragma once

#include <stdlib.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec_core/wav_writer.hpp"
#include "lorvane_engine/service/jobs/job_runner.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace lorvane_engine::test {

class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lorvane-jobs-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A 16-bit PCM WAV file of `frames` frames of a quiet ramp.
inline void write_pcm16_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                            std::uint32_t frames) {
    std::vector<std::uint8_t> out;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const std::uint32_t data_bytes = frames * channels * 2u;
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    u32(36 + data_bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2u);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    u32(data_bytes);
    for (std::uint32_t i = 0; i < frames * channels; ++i) {
        u16(static_cast<std::uint16_t>((i % 200) * 10));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                static_cast<std::streamsize>(out.size()));
}

// A mono 32-bit float WAV file of `frames` frames at `rate` (a quiet ramp)
// whose samples 10 and 20 are NaN and +infinity. The WAV writer refuses such
// samples, so they are patched into the bytes it wrote: the sample data is
// the file's last 4 x frames bytes.
inline std::vector<std::uint8_t> float_wav_with_nan_and_infinity(std::uint32_t rate, std::size_t frames) {
    pcm_core::AudioBuffer buffer{.layout = pcm_core::PcmLayout::mono(), .samples = {}, .sample_rate = rate,
                                 .planar = false};
    for (std::size_t i = 0; i < frames; ++i) buffer.samples.push_back(static_cast<float>(i % 100) * 0.001F);
    std::vector<std::uint8_t> bytes;
    if (!codec_core::write_wav_asset(codec_core::memory_sink(bytes), buffer, codec_core::WavSampleFormat::Float32,
                                     std::nullopt)) {
        return {};
    }
    const std::size_t data = bytes.size() - 4 * frames;
    const auto put = [&](std::size_t index, float value) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int b = 0; b < 4; ++b) bytes[data + 4 * index + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    };
    put(10, std::numeric_limits<float>::quiet_NaN());
    put(20, std::numeric_limits<float>::infinity());
    return bytes;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Polls like the UI does, up to ten seconds.
template <typename Outcome>
std::optional<Outcome> wait_for(JobHandle<Outcome>& handle) {
    for (int i = 0; i < 10000; ++i) {
        if (auto outcome = handle.try_result()) {
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

}  // namespace lorvane_engine::test
