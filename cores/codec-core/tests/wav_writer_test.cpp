/*
 * Checks the WAV writer from the bytes it produces down to the quantiser and the byte sinks
 * beneath it. Most writer tests send a small buffer through a memory sink and compare header
 * fields, sample bytes or the refusal text; one sends a larger buffer through a file and expects
 * the same bytes. Size limits and sample rounding are tested by direct calls, without building
 * large buffers. The file tests work in their own directories under the system's temporary path
 * and remove them at the end.
 */
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "codec_core/wav_writer.hpp"

namespace codec_core {
namespace {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

// The caller must make sure that four bytes exist at the offset. The top byte is widened to
// unsigned first, because as an int a value of 0x80 or more shifted by 24 would reach the sign
// bit.
std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t le16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// RIFF tags have no terminating zero, so the length of four is given explicitly.
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// Bytes come back just when the whole write succeeded; on failure the partial output is dropped
// and the writer's error is passed on. Without a seed no dither is requested.
std::expected<std::vector<std::uint8_t>, AudioError> write_to_memory(const AudioBuffer& buffer, WavSampleFormat format,
                                                                     std::optional<std::uint64_t> seed = {}) {
    std::vector<std::uint8_t> bytes;
    auto written = write_wav_asset(memory_sink(bytes), buffer, format, seed);
    if (!written) {
        return std::unexpected(written.error());
    }
    return bytes;
}

TEST(WavWriter, EmptyMonoFloatIsSixtyEightBytes) {
    const auto bytes = write_to_memory(AudioBuffer{PcmLayout::mono(), {}, 44100, false}, WavSampleFormat::Float32);
    ASSERT_TRUE(bytes.has_value()) << to_string(bytes.error());
    // The RIFF size is the file length less the first 8 bytes, 68 - 8 = 60. The 68 bytes are 12
    // for RIFF and WAVE, 8 + 40 for the fmt chunk and 8 for the data chunk header.
    const std::vector<std::uint8_t> expected = {
        'R', 'I', 'F', 'F', 60, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        40, 0, 0, 0,                 // fmt chunk size
        0xFE, 0xFF,                  // WAVE_FORMAT_EXTENSIBLE
        1, 0,                        // channels
        0x44, 0xAC, 0, 0,            // 44100 Hz
        0x10, 0xB1, 2, 0,            // byte rate 176400
        4, 0, 32, 0,                 // block align, bits
        22, 0, 32, 0,                // extension size, valid bits
        1, 0, 0, 0,                  // channel mask
        0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71,
        'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(*bytes, expected);
}

TEST(WavWriter, HeaderFieldsPerFormat) {
    struct Case {
        const char* name;
        WavSampleFormat format;
        PcmLayout layout;
        // Bytes before the first sample: 44 with a basic fmt chunk, 68 with the extensible one.
        std::size_t header;
        std::uint16_t tag, bits, block_align;
    };
    const Case cases[] = {
        {"int16 stereo basic", WavSampleFormat::Int16, PcmLayout::stereo(), 44, 1, 16, 4},
        {"int16 mono basic", WavSampleFormat::Int16, PcmLayout::mono(), 44, 1, 16, 2},
        {"int24 stereo extensible", WavSampleFormat::Int24, PcmLayout::stereo(), 68, 0xFFFE, 24, 6},
        {"float32 stereo extensible", WavSampleFormat::Float32, PcmLayout::stereo(), 68, 0xFFFE, 32, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t channels = c.layout.channel_count();
        AudioBuffer buffer{c.layout, std::vector<float>(3 * channels, 0.25f), 8000, false};
        const auto bytes = write_to_memory(buffer, c.format);
        ASSERT_TRUE(bytes.has_value());
        // Three frames of block_align bytes each. For Int24 stereo that is 3 x 6 = 18, so the file
        // has 86 bytes, the RIFF size is 78 and the byte rate is 8000 x 6 = 48000.
        const std::uint32_t payload = static_cast<std::uint32_t>(3 * c.block_align);
        ASSERT_EQ(bytes->size(), c.header + payload);
        EXPECT_EQ(tag_at(*bytes, 0), "RIFF");
        EXPECT_EQ(le32_at(*bytes, 4), payload + c.header - 8);
        EXPECT_EQ(le16_at(*bytes, 20), c.tag);
        EXPECT_EQ(le16_at(*bytes, 22), channels);
        EXPECT_EQ(le32_at(*bytes, 24), 8000u);
        EXPECT_EQ(le32_at(*bytes, 28), 8000u * c.block_align);
        EXPECT_EQ(le16_at(*bytes, 32), c.block_align);
        EXPECT_EQ(le16_at(*bytes, 34), c.bits);
        // The data chunk header takes the last 8 header bytes, so its place follows from the
        // header length in both forms.
        EXPECT_EQ(tag_at(*bytes, c.header - 8), "data");
        EXPECT_EQ(le32_at(*bytes, c.header - 4), payload);
        if (c.header == 68) {
            EXPECT_EQ(le16_at(*bytes, 38), c.bits);
            // One mask bit per speaker: 1 is front left, 3 is front left plus front right.
            EXPECT_EQ(le32_at(*bytes, 40), channels == 1 ? 1u : 3u);
            // In the extensible form the tag at offset 20 is 0xFFFE, so the actual sample type, 3
            // for float or 1 for integer PCM, is read from the start of the subformat field.
            EXPECT_EQ((*bytes)[44], c.format == WavSampleFormat::Float32 ? 3 : 1);
        }
    }
}

TEST(WavWriter, SampleEncodingIsLittleEndian) {
    AudioBuffer buffer{PcmLayout::mono(), {0.5f, -1.0f}, 48000, false};
    // 0.5 x 32768 = 16384 = 0x4000 is stored as 00 40, and -1.0 becomes -32768 = 0x8000, stored as
    // 00 80. Samples start at 44 here, but at 68 for Int24 and Float32.
    const auto i16 = write_to_memory(buffer, WavSampleFormat::Int16);
    ASSERT_TRUE(i16.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(i16->begin() + 44, i16->end()),
              (std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x80}));
    const auto i24 = write_to_memory(buffer, WavSampleFormat::Int24);
    ASSERT_TRUE(i24.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(i24->begin() + 68, i24->end()),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0x00, 0x00, 0x80}));
    // Float32 keeps values past full scale unclamped.
    AudioBuffer loud{PcmLayout::mono(), {2.5f}, 48000, false};
    const auto f32 = write_to_memory(loud, WavSampleFormat::Float32);
    ASSERT_TRUE(f32.has_value());
    float back;
    // Copying the bytes avoids an unaligned or wrongly typed read. The comparison holds on a
    // little-endian host, as the bytes are not reordered.
    std::memcpy(&back, f32->data() + 68, 4);
    EXPECT_EQ(back, 2.5f);
}

TEST(WavWriter, PlanarAndInterleavedWriteIdenticalFiles) {
    // Planar storage holds the whole left channel, 0.1 and 0.2, and then the right one. The
    // interleaved buffer below holds the same two frames as left-right pairs.
    const AudioBuffer planar{PcmLayout::stereo(), {0.1f, 0.2f, -0.3f, -0.4f}, 22050, true};
    const AudioBuffer interleaved{PcmLayout::stereo(), {0.1f, -0.3f, 0.2f, -0.4f}, 22050, false};
    for (const WavSampleFormat format : {WavSampleFormat::Int16, WavSampleFormat::Int24, WavSampleFormat::Float32}) {
        SCOPED_TRACE(static_cast<int>(format));
        EXPECT_EQ(write_to_memory(planar, format).value(), write_to_memory(interleaved, format).value());
    }
}

TEST(WavWriter, RefusesBeforeWritingAnything) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        AudioBuffer buffer;
        WavSampleFormat format;
        std::optional<std::uint64_t> seed;
        const char* text;
    };
    const Case cases[] = {
        {"odd stereo", {PcmLayout::stereo(), {0, 0, 0}, 44100, false}, WavSampleFormat::Float32, {},
         "invalid input: PCM needs a sample rate and complete mono or stereo frames"},
        {"rate zero", {PcmLayout::mono(), {}, 0, false}, WavSampleFormat::Int16, {},
         "invalid input: PCM needs a sample rate and complete mono or stereo frames"},
        {"multi layout", {PcmLayout::multi(3), {0, 0, 0}, 44100, false}, WavSampleFormat::Int24, {},
         "invalid input: PCM needs a sample rate and complete mono or stereo frames"},
        {"infinite sample", {PcmLayout::mono(), {inf}, 44100, false}, WavSampleFormat::Int16, {},
         "invalid input: PCM contains a nonfinite sample"},
        {"float dither even when empty", {PcmLayout::mono(), {}, 44100, false}, WavSampleFormat::Float32, 7,
         "invalid input: dither is only defined for integer PCM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset byte must be gone afterwards, so the check for an empty vector covers both
        // that the target is cleared and that a refused write adds nothing.
        std::vector<std::uint8_t> bytes{0xAB};
        const auto result = write_wav_asset(memory_sink(bytes), c.buffer, c.format, c.seed);
        ASSERT_FALSE(result.has_value());
        // Compares the full text, so any change in the wording of these errors has to be made here
        // too.
        EXPECT_EQ(to_string(result.error()), c.text);
        EXPECT_TRUE(bytes.empty());
    }
}

TEST(WavWriter, RiffLimits) {
    // Stereo Float32: payload = samples x 4. 4 GiB - 128 bytes is refused,
    // one stereo frame (8 bytes) less passes.
    const std::uint64_t refused_samples = ((1ull << 32) - 128) / 4;
    // The count covers the samples of both channels, so one stereo frame is two samples:
    // 1073741792 is refused and 1073741790 accepted. Only numbers are passed, so no buffer of that
    // size is needed.
    const std::uint64_t accepted_samples = refused_samples - 2;
    const auto refused = check_riff_limits(2, 44100, refused_samples, WavSampleFormat::Float32);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_string(refused.error()), "invalid input: PCM payload or rate exceeds RIFF limits");
    EXPECT_TRUE(check_riff_limits(2, 44100, accepted_samples, WavSampleFormat::Float32).has_value());
    // Byte rate: 2 x 4 x rate must fit 32 bits.
    EXPECT_TRUE(check_riff_limits(2, 536870911, 0, WavSampleFormat::Float32).has_value());
    // 8 x 536870912 is exactly 2^32, one more than 32 bits can hold, while 8 x 536870911 =
    // 4294967288 still fits.
    EXPECT_FALSE(check_riff_limits(2, 536870912, 0, WavSampleFormat::Float32).has_value());
}

TEST(Quantize, RoundsHalvesAwayAndClamps) {
    struct Case {
        unsigned bits;
        float sample;
        std::int32_t expected;
    };
    // The sample is scaled by 2^(bits - 1), rounded and then clamped. 0.5 / 32768 scales to 0.5
    // and rounds away from zero to 1, while 1.0 scales to 32768 and is clamped to 32767. NaN has
    // no place in the range and becomes 0.
    const Case cases[] = {
        {16, 0.5f, 16384},  {16, -1.0f, -32768}, {16, 1.0f, 32767},      {16, 0.5f / 32768.0f, 1},
        {16, -0.5f / 32768.0f, -1}, {16, 3.0f, 32767}, {16, -3.0f, -32768}, {16, std::nanf(""), 0},
        {24, 1.0f, 8388607}, {24, -1.0f, -8388608}, {24, 0.25f, 2097152}, {16, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.sample);
        // A null dither state means plain rounding, which keeps the expected values fixed.
        EXPECT_EQ(quantize_pcm_sample(c.bits, nullptr, c.sample), c.expected);
    }
}

TEST(Quantize, DitherIsTriangularAndSeeded) {
    // First SplitMix64 outputs from seed 0 (the generator's reference values)
    // give d = u(0xE220A8397B1DCDAF) - u(0x6E789E6AA1B965F4).
    DitherState state{0};
    const std::int32_t first = quantize_pcm_sample(16, &state, 0.0f);
    // The top 53 bits times 2^-53 give a double in [0, 1) without rounding. Here u1 is about 0.883
    // and u2 about 0.432, so their difference of about 0.452 rounds to 0.
    const double u1 = static_cast<double>(0xE220A8397B1DCDAFull >> 11) * 0x1.0p-53;
    const double u2 = static_cast<double>(0x6E789E6AA1B965F4ull >> 11) * 0x1.0p-53;
    EXPECT_EQ(first, static_cast<std::int32_t>(std::round(u1 - u2)));
    // One sample uses two draws, and each draw advances the state by the same constant; the
    // product wraps modulo 2^64. Changing the number of draws per sample would change the output
    // for a given seed.
    EXPECT_EQ(state.state, 2 * 0x9E3779B97F4A7C15ull);

    // Each sample lies 0.3 of a step above zero. The dither lies strictly between -1 and 1, so the
    // sum stays between -0.7 and 1.3 and can round just to -1, 0 or 1.
    AudioBuffer buffer{PcmLayout::stereo(), std::vector<float>(2000, 0.3f / 32768.0f), 44100, false};
    const auto a = write_to_memory(buffer, WavSampleFormat::Int16, 42).value();
    const auto again = write_to_memory(buffer, WavSampleFormat::Int16, 42).value();
    const auto other = write_to_memory(buffer, WavSampleFormat::Int16, 43).value();
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
    // Dither stays within one step each way of the undithered value 0.
    for (std::size_t i = 44; i < a.size(); i += 2) {
        // The cast restores the sign: bytes FF FF combine to 65535 and become -1.
        const auto v = static_cast<std::int16_t>(a[i] | (a[i + 1] << 8));
        ASSERT_GE(v, -1);
        ASSERT_LE(v, 1);
    }
}

TEST(WavWriter, WritesFilesThroughTheFileSink) {
    const auto dir = std::filesystem::temp_directory_path() / "lorvane-wav-writer-test";
    std::filesystem::create_directories(dir);
    const auto path = dir / "tone.wav";
    std::vector<float> samples(200000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 100.0f;
    const AudioBuffer buffer{PcmLayout::stereo(), samples, 96000, false};
    auto sink = create_file_sink(path);
    ASSERT_TRUE(sink.has_value()) << sink.error();
    // The sink is handed over to the writer, and the file is read straight afterwards, so the
    // written bytes must have reached it by the time this call returns.
    ASSERT_TRUE(write_wav_asset(std::move(*sink), buffer, WavSampleFormat::Float32, std::nullopt).has_value());

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> from_file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(from_file, write_to_memory(buffer, WavSampleFormat::Float32).value());
    std::filesystem::remove_all(dir);

    // The directory was removed just above, so neither it nor its child exists; opening must
    // report an error rather than create the parents.
    EXPECT_FALSE(create_file_sink(dir / "missing" / "x.wav").has_value());
}

// Both sinks take an empty write as a no-op (also as the very first write,
// when the memory target has no storage yet) and patch bytes after a seek.
TEST(ByteSinks, EmptyWritesAndPatchesAfterASeek) {
    const auto dir = std::filesystem::temp_directory_path() / "lorvane-byte-sink-test";
    std::filesystem::create_directories(dir);
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6};
    const std::vector<std::uint8_t> patched = {1, 9, 9, 4, 5, 6};
    std::vector<std::uint8_t> memory;
    auto file = create_file_sink(dir / "patched.bin");
    ASSERT_TRUE(file.has_value()) << file.error();
    const struct {
        const char* name;
        std::unique_ptr<ByteSink> sink;
    } rows[] = {{"memory sink", memory_sink(memory)}, {"file sink", std::move(*file)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ByteSink& sink = *row.sink;
        EXPECT_TRUE(sink.write({}).has_value());
        EXPECT_TRUE(sink.write(payload).has_value());
        EXPECT_TRUE(sink.write({}).has_value());
        // Offsets count from the start: the two bytes written next replace those at index 1 and 2,
        // and the length stays 6.
        EXPECT_TRUE(sink.seek(1).has_value());
        EXPECT_TRUE(sink.write(std::vector<std::uint8_t>{9, 9}).has_value());
        // The sinks live in rows until the test ends, so it is this close, not destruction, that
        // completes the file before it is read back below.
        EXPECT_TRUE(sink.close().has_value());
    }
    EXPECT_EQ(memory, patched);
    std::ifstream in(dir / "patched.bin", std::ios::binary);
    EXPECT_EQ(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {}), patched);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace codec_core
