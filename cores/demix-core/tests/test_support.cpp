/*
 * Gives the tests scratch directories, seeded noise, the bound ONNX runtime and WAV files written
 * byte by byte. A test takes a path inside a ScratchDir, fills it through write_plain_wav or
 * write_text, and reads results back with read_pcm16 or read_text. The two WAV helpers share one
 * fixed 44-byte header, so a change to one layout must be made in the other.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/runtime_expectation.hpp"

namespace demix_core::testing {

std::filesystem::path test_model(std::string_view name) {
    return std::filesystem::path(LORVANE_TEST_MODELS_DIR) / name;
}

bool bind_shipped_runtime() {
    const auto library =
        std::filesystem::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
    auto expectation = onnx_core::identify_runtime_library(library);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // success. EXPECT does not leave the function, hence the separate return before the
    // dereference below.
    EXPECT_TRUE(expectation) << onnx_core::to_string(expectation.error());
    if (!expectation) {
        return false;
    }
    auto bound = onnx_core::bind_verified_onnx_runtime(*expectation);
    EXPECT_TRUE(bound) << onnx_core::to_string(bound.error());
    return bound.has_value();
}

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "demix-core-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer, and path_
    // is taken from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

pcm_core::AudioBuffer noise(std::size_t frames, std::size_t channels, std::uint32_t rate, float amplitude,
                            std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    pcm_core::AudioBuffer buffer;
    buffer.layout = pcm_core::PcmLayout::from_channel_count(channels);
    buffer.sample_rate = rate;
    buffer.samples.resize(frames * channels);
    for (float& v : buffer.samples) {
        v = dist(engine);
    }
    return buffer;
}

namespace {

// Appends the low `bytes` bytes of v, least significant first: 0x1234 with 2 gives 0x34, 0x12. At
// most 4, since a shift by 32 would be undefined.
void put(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

}  // namespace

void write_plain_wav(const std::filesystem::path& path, std::uint16_t format_tag, std::uint16_t channels,
                     std::uint32_t rate, std::uint16_t bits, std::uint32_t frames) {
    const std::uint32_t block = channels * bits / 8;
    const std::uint32_t data = block * frames;
    std::string out = "RIFF";
    // The RIFF size leaves out its own 8-byte preamble: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36. For 100 stereo 16-bit frames, block is 4, data 400 and this field
    // 436.
    put(out, 36 + data, 4);
    out += "WAVEfmt ";
    put(out, 16, 4);
    put(out, format_tag, 2);
    put(out, channels, 2);
    put(out, rate, 4);
    put(out, rate * block, 4);
    put(out, block, 2);
    put(out, bits, 2);
    out += "data";
    put(out, data, 4);
    out.append(data, '\0');
    write_text(path, out);
}

std::vector<std::int16_t> read_pcm16(const std::filesystem::path& path) {
    const std::string bytes = read_text(path);
    std::vector<std::int16_t> samples;
    // Stops before a lone last byte; a file under 46 bytes gives no samples. Bytes 0xFE 0xFF
    // become 0xFFFE, which is -2.
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[i]);
        const auto hi = static_cast<unsigned char>(bytes[i + 1]);
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    }
    return samples;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string run_command(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        // A read of zero bytes ends the loop. The exit status is dropped, and a failed popen gives
        // an empty string.
        while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) {
            output.append(chunk, n);
        }
        ::pclose(pipe);
    }
    return output;
}

}  // namespace demix_core::testing
