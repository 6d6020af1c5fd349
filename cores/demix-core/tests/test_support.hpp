// Shared helpers of the demix_core tests: private scratch directories, the
// generated stem models, the shipped runtime, test audio and WAV files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pcm_core/audio_buffer.hpp"

namespace demix_core::testing {

// Gains of the tiny six-stem model, in model order (drums .. piano).
inline constexpr float kStemGains[6] = {0.25f, 0.5f, 0.125f, 0.75f, 0.375f, 1.0f};

std::filesystem::path test_model(std::string_view name);

// Binds the runtime library that the set-up script provides; false (with a
// test failure) when that fails.
bool bind_shipped_runtime();

// A fresh directory of mode 0700, removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Uniform noise in [-amplitude, amplitude] from a fixed seed.
pcm_core::AudioBuffer noise(std::size_t frames, std::size_t channels, std::uint32_t rate, float amplitude,
                            std::uint32_t seed = 1);

// A WAV file with the canonical header and `frames` zero frames.
void write_plain_wav(const std::filesystem::path& path, std::uint16_t format_tag, std::uint16_t channels,
                     std::uint32_t rate, std::uint16_t bits, std::uint32_t frames);

std::vector<std::int16_t> read_pcm16(const std::filesystem::path& path);  // samples after the 44-byte header
std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);
// Standard output of a shell command.
std::string run_command(const std::string& command);

}  // namespace demix_core::testing
