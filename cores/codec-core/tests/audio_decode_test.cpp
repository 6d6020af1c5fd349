#include "codec_core/audio_decode.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "byte_source.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace codec_core {
namespace {

namespace fs = std::filesystem;

// Test signal: channel 0 is 0.5 sin(2 pi 440 t), channel 1 is
// 0.25 sin(2 pi 660 t), as the aevalsrc source of the ffmpeg command makes it.
constexpr double kAmplitude[] = {0.5, 0.25};
constexpr double kFrequency[] = {440.0, 660.0};
constexpr double kSeconds = 0.5;

double signal_value(std::size_t channel, std::size_t frame, std::uint32_t rate) {
    return kAmplitude[channel] *
           std::sin(2.0 * std::numbers::pi * kFrequency[channel] * static_cast<double>(frame) / rate);
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put_le(std::vector<std::uint8_t>& bytes, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A canonical 44-byte-header PCM WAV whose data chunk declares
// `declared_data_bytes`, followed by `data` (which may be shorter).
std::vector<std::uint8_t> pcm_wav(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                                  std::uint32_t declared_data_bytes, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> bytes = {'R', 'I', 'F', 'F'};
    put_le(bytes, 36 + declared_data_bytes, 4);
    bytes.insert(bytes.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(bytes, 16, 4);
    put_le(bytes, 1, 2);  // integer PCM
    put_le(bytes, channels, 2);
    put_le(bytes, rate, 4);
    put_le(bytes, rate * channels * bits / 8, 4);
    put_le(bytes, channels * bits / 8, 2);
    put_le(bytes, bits, 2);
    bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
    put_le(bytes, declared_data_bytes, 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// `bytes` after the ID3v2 tag that the ffmpeg command writes at the start of
// an MP3 (version 2.4, no footer).
std::vector<std::uint8_t> without_id3v2(const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(bytes.size() > 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3' && bytes[5] == 0);
    const std::size_t size = std::size_t{bytes[6]} << 21 | std::size_t{bytes[7]} << 14 | std::size_t{bytes[8]} << 7 |
                             bytes[9];
    return {bytes.begin() + static_cast<std::ptrdiff_t>(10 + size), bytes.end()};
}

// An ID3v2.3 tag of 20 bytes of padding with `flags`, then `junk`, then
// `stream`.
std::vector<std::uint8_t> with_id3v23_tag(std::uint8_t flags, const std::vector<std::uint8_t>& junk,
                                          const std::vector<std::uint8_t>& stream) {
    std::vector<std::uint8_t> bytes = {'I', 'D', '3', 3, 0, flags, 0, 0, 0, 20};
    bytes.resize(bytes.size() + 20, 0);
    bytes.insert(bytes.end(), junk.begin(), junk.end());
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    return bytes;
}

struct FormatCase {
    std::string name;
    std::string file;
    std::string encode;  // ffmpeg output options
    std::uint32_t rate;
    std::size_t channels;
    // Largest difference from the generated signal for lossless codecs (the
    // quantisation step of the stored format); nothing for lossy ones, which
    // are checked by level and length.
    std::optional<double> tolerance;
};

const std::vector<FormatCase>& format_cases() {
    static const std::vector<FormatCase> cases = {
        {"WAV s16", "s16.wav", "-c:a pcm_s16le", 44100, 2, 1.0 / 32768},
        {"WAV s24", "s24.wav", "-c:a pcm_s24le", 48000, 2, 1.0 / 8388608},
        {"WAV f32", "f32.wav", "-c:a pcm_f32le", 22050, 1, 1e-7},
        {"WAV f64", "f64.wav", "-c:a pcm_f64le", 32000, 2, 1e-7},
        {"WAV u8", "u8.wav", "-c:a pcm_u8", 8000, 1, 1.0 / 128},
        {"AIFF s16", "s16.aiff", "-c:a pcm_s16be", 44100, 2, 1.0 / 32768},
        {"CAF s24", "s24.caf", "-c:a pcm_s24be", 48000, 2, 1.0 / 8388608},
        {"FLAC 16-bit", "s16.flac", "-c:a flac", 44100, 2, 1.0 / 32768},
        {"FLAC 24-bit", "s24.flac", "-c:a flac -sample_fmt s32", 96000, 2, 1.0 / 8388608},
        {"MP3", "sine.mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, std::nullopt},
        {"AAC in MP4", "aac.m4a", "-c:a aac -b:a 192k", 48000, 2, std::nullopt},
        {"ALAC in MP4", "alac.m4a", "-c:a alac", 44100, 2, 1.0 / 32768},
        {"raw ADTS AAC", "adts.aac", "-c:a aac -b:a 192k -f adts", 44100, 2, std::nullopt},
        {"Ogg Vorbis", "vorbis.ogg", "-c:a libvorbis -q:a 6", 44100, 1, std::nullopt},
        {"Matroska FLAC", "flac.mka", "-c:a flac -frame_size 4096", 44100, 2, 1.0 / 32768},
    };
    return cases;
}

// The ffmpeg commands that make the fixtures, as one bash script run in the
// output directory "$OUT". Independent commands run in parallel.
std::string fixture_script() {
    std::string first;   // encoders
    std::string second;  // steps that read what the first stage made
    const auto ffmpeg = [](std::string& stage, const std::string& source, const std::string& options,
                           const std::string& file) {
        stage += fmt::format("job ffmpeg -nostdin -v error -y {} {} '{}'\n", source, options, file);
    };
    for (const auto& c : format_cases()) {
        const std::string expression =
            c.channels == 1 ? "0.5*sin(2*PI*440*t)" : "0.5*sin(2*PI*440*t)|0.25*sin(2*PI*660*t)";
        ffmpeg(first, fmt::format("-f lavfi -i 'aevalsrc={}:s={}:d={}'", expression, c.rate, kSeconds), c.encode,
               c.file);
    }
    // Raw MPEG audio at two rates, to be joined into one stream.
    for (const int rate : {44100, 48000}) {
        ffmpeg(first, fmt::format("-f lavfi -i 'sine=sample_rate={}:duration=0.3'", rate),
               "-write_xing 0 -id3v2_version 0", fmt::format("part{}.mp3", rate));
    }
    // 10 minutes at 44.1 kHz as raw FLAC and MP3 (with ID3v2 and Info
    // frame), whose demuxers give a length but no rate or channels.
    ffmpeg(first, "-f lavfi -i 'sine=duration=600'", "-c:a flac", "long.flac");
    ffmpeg(first, "-f lavfi -i 'sine=duration=600'", "-c:a libmp3lame -compression_level 9", "long.mp3");
    // 1.5 s of ADTS: nothing declares its rate or length.
    ffmpeg(first, "-f lavfi -i 'sine=sample_rate=44100:duration=1.5'", "-c:a aac -f adts", "long.aac");
    ffmpeg(first, "-f lavfi -i 'anullsrc=r=8000:cl=mono' -t 0.1", "-c:a pcm_u8", "silence_u8.wav");

    second += "cat part44100.mp3 part48000.mp3 > switch.mp3\n";
    // What the ffmpeg command makes of the lossy files: it trims encoder delay and padding.
    for (const std::string file : {"sine.mp3", "aac.m4a"}) {
        ffmpeg(second, fmt::format("-i {}", file), "-f f32le", file + ".trimmed.f32");
    }
    second += "job sh -c \"ffprobe -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 flac.mka"
              " > flac.mka.packets\"\n";
    return "set -e\ncd \"$OUT\"\npids=()\njob() { \"$@\" & pids+=($!); }\n"
           "finish() { for p in \"${pids[@]}\"; do wait \"$p\"; done; pids=(); }\n" +
           first + "finish\n" + second + "finish\n";
}

// Fixtures are made once per build tree and script version, beside the test
// executable, since CTest runs each test in a process of its own. The first
// process makes them under a lock; the others wait and reuse them.
fs::path make_fixtures() {
    const std::string script = fixture_script();
    const fs::path root = fs::read_symlink("/proc/self/exe").parent_path() / "fixtures";
    const fs::path done = root / fmt::format("audio-decode-{:016x}", std::hash<std::string>{}(script));
    fs::create_directories(root);
    const int lock = ::open((root / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << root;
        return done;
    }
    if (!fs::exists(done)) {
        const fs::path staging = root / "staging";
        std::error_code error;
        fs::remove_all(staging, error);
        fs::create_directories(staging);
        std::ofstream(staging / "make.sh") << script;
        const int status = std::system(fmt::format("OUT='{0}' bash '{0}/make.sh'", staging.string()).c_str());
        EXPECT_EQ(status, 0) << script;
        if (status == 0) {
            fs::rename(staging, done);
        }
    }
    ::close(lock);
    return done;
}

class AudioDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_QUIET);
        fixtures_ = make_fixtures();
        char pattern[] = "/tmp/lorvane-decode-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch_ = pattern;
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    // A generated fixture, shared and read-only.
    static fs::path fixture(const std::string& file) { return fixtures_ / file; }
    // A file of this test process.
    static fs::path scratch(const std::string& file) { return scratch_ / file; }

    static fs::path fixtures_;
    static fs::path scratch_;
};

fs::path AudioDecodeTest::fixtures_;
fs::path AudioDecodeTest::scratch_;

double channel_rms(const pcm_core::AudioBuffer& buffer, std::size_t channel) {
    double sum = 0.0;
    const std::size_t frames = buffer.frames();
    for (std::size_t f = 0; f < frames; ++f) {
        const double v = buffer.samples[f * buffer.channels() + channel];
        sum += v * v;
    }
    return frames == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(frames));
}

TEST_F(AudioDecodeTest, DecodesEachContainerAndCodec) {
    for (const auto& c : format_cases()) {
        SCOPED_TRACE(c.name);
        const auto result = decode_audio_path_unlimited(fixture(c.file));
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        const auto& buffer = *result;
        EXPECT_EQ(buffer.sample_rate, c.rate);
        EXPECT_EQ(buffer.channels(), c.channels);
        EXPECT_EQ(buffer.layout, pcm_core::PcmLayout::from_channel_count(c.channels));
        EXPECT_FALSE(buffer.planar);
        EXPECT_EQ(buffer.samples.size() % c.channels, 0u);
        const auto frames = static_cast<std::size_t>(c.rate * kSeconds);
        if (c.tolerance) {
            ASSERT_EQ(buffer.frames(), frames);
            double worst = 0.0;
            for (std::size_t f = 0; f < frames; ++f) {
                for (std::size_t k = 0; k < c.channels; ++k) {
                    worst = std::max(worst, std::abs(buffer.samples[f * c.channels + k] - signal_value(k, f, c.rate)));
                }
            }
            EXPECT_LE(worst, *c.tolerance + 1e-7);
        } else {
            // Encoder delay and padding are kept: a little longer, never shorter.
            EXPECT_GT(buffer.frames(), frames);
            EXPECT_LT(buffer.frames(), frames + 4096);
        }
        // The level of each channel: a sine's RMS is its amplitude / sqrt(2).
        for (std::size_t k = 0; k < c.channels; ++k) {
            const double expected = kAmplitude[k] / std::numbers::sqrt2;
            EXPECT_NEAR(channel_rms(buffer, k), expected, 0.1 * expected) << "channel " << k;
        }
    }
}

TEST_F(AudioDecodeTest, KeepsEncoderDelayAndPadding) {
    // The ffmpeg command trims what the encoder added (from the LAME tag and
    // the MP4 edit list); the decoder keeps every decoded sample.
    for (const std::string file : {"sine.mp3", "aac.m4a"}) {
        SCOPED_TRACE(file);
        const auto result = decode_audio_path_unlimited(fixture(file));
        ASSERT_TRUE(result.has_value()) << to_string(result.error());
        const std::size_t trimmed_frames =
            fs::file_size(fixture(file + ".trimmed.f32")) / (sizeof(float) * result->channels());
        ASSERT_GT(trimmed_frames, 0u);
        EXPECT_GT(result->frames(), trimmed_frames);
    }
}

TEST_F(AudioDecodeTest, BytesDecodeLikeThePath) {
    for (const std::string file : {"s16.wav", "s24.flac", "sine.mp3", "aac.m4a", "adts.aac", "vorbis.ogg"}) {
        SCOPED_TRACE(file);
        const auto from_path = decode_audio_path_unlimited(fixture(file));
        const auto from_bytes = decode_audio_bytes(read_file(fixture(file)), AudioDecodeLimits::UNLIMITED);
        ASSERT_TRUE(from_path.has_value());
        ASSERT_TRUE(from_bytes.has_value()) << to_string(from_bytes.error());
        EXPECT_EQ(from_bytes->layout, from_path->layout);
        EXPECT_EQ(from_bytes->sample_rate, from_path->sample_rate);
        EXPECT_EQ(from_bytes->samples, from_path->samples);
    }
}

TEST_F(AudioDecodeTest, RefusesWhatIsNotAudio) {
    {
        SCOPED_TRACE("missing file");
        const auto result = decode_audio_path_unlimited(scratch("missing.wav"));
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<AudioError::Io>());
        EXPECT_EQ(to_string(result.error()), "io error: No such file or directory");
    }
    {
        SCOPED_TRACE("directory");
        const auto result = decode_audio_path_unlimited(scratch_);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<AudioError::InvalidInput>());
        EXPECT_EQ(to_string(result.error()),
                  fmt::format("invalid input: audio source '{}' is not a regular file", scratch_.string()));
    }
    {
        // The path is quoted as text, in the error itself and in its display
        // text: the escape sequence shown as "\x1b", the byte that is not
        // UTF-8 as U+FFFD.
        SCOPED_TRACE("directory with a hostile name");
        const fs::path hostile = scratch("d\x1b[31m\xff.wav");
        fs::create_directory(hostile);
        const auto result = decode_audio_path_unlimited(hostile);
        ASSERT_FALSE(result.has_value());
        ASSERT_TRUE(result.error().is<AudioError::InvalidInput>());
        const std::string shown = scratch_.string() + "/d\\x1b[31m\xEF\xBF\xBD.wav";
        EXPECT_EQ(result.error().as<AudioError::InvalidInput>().message,
                  fmt::format("audio source '{}' is not a regular file", shown));
        EXPECT_EQ(to_string(result.error()), fmt::format("invalid input: audio source '{}' is not a regular file", shown));
    }
    {
        // Texts of other libraries (FFmpeg's, the system's) pass through the
        // display text the same way.
        SCOPED_TRACE("library text with control bytes");
        EXPECT_EQ(to_string(decode_error(std::string("Probe failed: a\x00" "b\x1b\xc3", 19))),
                  "decode failed: Probe failed: a\\x00b\\x1b\xEF\xBF\xBD");
    }
    {
        // Opening a FIFO for reading waits for a writer unless the decoder
        // asks not to. Should the decode still be waiting after the grace
        // time, a writer is opened so that the test ends with a failure
        // rather than hanging.
        SCOPED_TRACE("FIFO with no writer");
        const fs::path fifo = scratch("pipe.wav");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::promise<std::string> text;
        std::future<std::string> done = text.get_future();
        std::thread decoding([&] {
            const auto result = decode_audio_path_unlimited(fifo);
            text.set_value(result ? std::string("decoded") : to_string(result.error()));
        });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "decoding a FIFO waited for a writer";
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            decoding.join();
            ::close(writer);
        } else {
            decoding.join();
        }
        EXPECT_EQ(done.get(), fmt::format("invalid input: audio source '{}' is not a regular file", fifo.string()));
    }
    const std::vector<std::uint8_t> m4a = read_file(fixture("aac.m4a"));
    std::vector<std::uint8_t> text;
    for (int i = 0; i < 100; ++i) {
        for (const char ch : std::string("this is not audio, only text. ")) {
            text.push_back(static_cast<std::uint8_t>(ch));
        }
    }
    const struct {
        std::string name;
        std::string file;
        std::vector<std::uint8_t> bytes;
    } probe_failures[] = {
        {"empty file", "empty.wav", {}},
        // No extension: with one, FFmpeg may pick a non-audio reader by name.
        {"garbage", "garbage", text},
        // The MP4 index (moov) is written last: without it nothing can be read.
        {"truncated MP4", "truncated.m4a", {m4a.begin(), m4a.begin() + static_cast<std::ptrdiff_t>(m4a.size() / 2)}},
    };
    for (const auto& row : probe_failures) {
        SCOPED_TRACE(row.name);
        write_file(scratch(row.file), row.bytes);
        for (const auto& result : {decode_audio_path_unlimited(scratch(row.file)),
                                   decode_audio_bytes(row.bytes, AudioDecodeLimits::UNLIMITED)}) {
            ASSERT_FALSE(result.has_value());
            EXPECT_TRUE(result.error().is<AudioError::Decode>());
            EXPECT_TRUE(to_string(result.error()).starts_with("decode failed: Probe failed: "))
                << to_string(result.error());
        }
    }
}

TEST_F(AudioDecodeTest, TruncatedPcmDecodesWhatIsThere) {
    // Half of a WAV file: the header declares twice the frames that remain.
    const std::vector<std::uint8_t> wav = read_file(fixture("s16.wav"));
    const std::string data_tag = "data";
    const auto data = std::search(wav.begin(), wav.end(), data_tag.begin(), data_tag.end()) + 8;
    const std::size_t kept_frames = 10000;
    write_file(scratch("truncated.wav"), {wav.begin(), data + kept_frames * 4});
    const auto result = decode_audio_path_unlimited(scratch("truncated.wav"));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(result->frames(), kept_frames);
    EXPECT_NEAR(result->samples[2 * 5000], signal_value(0, 5000, 44100), 1.0 / 32768);
}

TEST_F(AudioDecodeTest, ARefusedSeekIsReportedInTheReadersError) {
    // An MP4 whose chunk offset points 1 GiB into a file of a few kilobytes:
    // the reader seeks there for the first packet and is refused.
    std::vector<std::uint8_t> m4a = read_file(fixture("alac.m4a"));
    const std::string stco = "stco";
    const auto at = std::search(m4a.begin(), m4a.end(), stco.begin(), stco.end());
    ASSERT_NE(at, m4a.end());
    const std::size_t first_offset = static_cast<std::size_t>(at - m4a.begin()) + 12;
    m4a[first_offset] = 0x40;
    write_file(scratch("far_chunk.m4a"), m4a);
    const auto result = decode_audio_path_unlimited(scratch("far_chunk.m4a"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(to_string(result.error()), fmt::format("decode failed: Packet error: {}", kRefusedSeekText));
}

TEST_F(AudioDecodeTest, InvalidLimitsFailBeforeTheSourceIsTouched) {
    const struct {
        std::string name;
        AudioDecodeLimits limits;
    } rows[] = {
        {"max_encoded_bytes 0", {0, 2, 60, 1000, 1000, 1, 48000}},
        {"max_channels 0", {1000, 0, 60, 1000, 1000, 1, 48000}},
        {"max_duration_seconds 0", {1000, 2, 0, 1000, 1000, 1, 48000}},
        {"max_frames 0", {1000, 2, 60, 0, 1000, 1, 48000}},
        {"max_samples 0", {1000, 2, 60, 1000, 0, 1, 48000}},
        {"min_sample_rate 0", {1000, 2, 60, 1000, 1000, 0, 48000}},
        {"min above max rate", {1000, 2, 60, 1000, 1000, 48001, 48000}},
    };
    const std::string text =
        "invalid input: audio decode limits must be non-zero and have an ordered sample-rate range";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.limits.is_valid());
        const auto by_path = decode_audio_path(scratch("does-not-exist.wav"), row.limits);
        ASSERT_FALSE(by_path.has_value());
        EXPECT_EQ(to_string(by_path.error()), text);
        // Validation comes before the byte count too: 10 bytes pass no limit above.
        const auto by_bytes = decode_audio_bytes(std::vector<std::uint8_t>(10), row.limits);
        ASSERT_FALSE(by_bytes.has_value());
        EXPECT_EQ(to_string(by_bytes.error()), text);
    }
    EXPECT_TRUE(AudioDecodeLimits::UNLIMITED.is_valid());
    EXPECT_TRUE((AudioDecodeLimits{1, 1, 1, 1, 1, 48000, 48000}.is_valid()));
}

TEST_F(AudioDecodeTest, EncodedByteLimitLetsAnEqualSizePass) {
    const std::vector<std::uint8_t> bytes = read_file(fixture("s16.wav"));
    const std::uint64_t size = bytes.size();
    AudioDecodeLimits limits = AudioDecodeLimits::UNLIMITED;
    limits.max_encoded_bytes = size;
    EXPECT_TRUE(decode_audio_path(fixture("s16.wav"), limits).has_value());
    EXPECT_TRUE(decode_audio_bytes(bytes, limits).has_value());

    limits.max_encoded_bytes = size - 1;
    const std::string text = fmt::format("audio encoded byte count exceeds its limit ({} > {})", size, size - 1);
    for (const auto& result : {decode_audio_path(fixture("s16.wav"), limits), decode_audio_bytes(bytes, limits)}) {
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().is<AudioError::LimitExceeded>());
        EXPECT_EQ(to_string(result.error()), text);
    }
}

TEST_F(AudioDecodeTest, LimitsStopTheDecode) {
    // A mono WAV of 44101 frames, which its header declares. Failing on the
    // declaration reports 44101; failing on the appended packets (2048 frames
    // each) would report 45056.
    write_file(scratch("declares_44101.wav"), pcm_wav(1, 44100, 16, 44101 * 2, std::vector<std::uint8_t>(44101 * 2)));
    const auto with = [](auto change) {
        AudioDecodeLimits limits = AudioDecodeLimits::UNLIMITED;
        change(limits);
        return limits;
    };
    write_file(scratch("id3v23_flag10.mp3"), with_id3v23_tag(0x10, {}, without_id3v2(read_file(fixture("long.mp3")))));
    // Ten minutes reported in full come from the declaration: decoding the
    // packets would stop at the first one that crosses the limit, at about
    // 13230000 frames.
    constexpr std::uint64_t ten_minutes = 600 * 44100;
    const struct {
        std::string name;
        fs::path file;
        AudioDecodeLimits limits;
        std::string error;
        // For an MP3, whose length the encoder rounds up to whole frames of
        // 1152: the "%" in `error` stands for a value from the ten minutes
        // up to three frames more.
        bool whole_frames = false;
    } rows[] = {
        {"declared channels", fixture("s16.wav"), with([](auto& l) { l.max_channels = 1; }),
         "audio decoded channel count exceeds its limit (2 > 1)"},
        {"channels of the first packet (ADTS declares none)", fixture("adts.aac"),
         with([](auto& l) { l.max_channels = 1; }),
         "audio decoded channel count exceeds its limit (2 > 1)"},
        {"declared duration, before any packet", scratch("declares_44101.wav"),
         with([](auto& l) { l.max_duration_seconds = 1; }),
         "audio decoded duration frame count exceeds its limit (44101 > 44100)"},
        // ADTS frames hold 1024 samples each: the 44th passes 44100.
        {"duration of the appended frames", fixture("long.aac"), with([](auto& l) { l.max_duration_seconds = 1; }),
         "audio decoded duration frame count exceeds its limit (45056 > 44100)"},
        {"declared frames", fixture("s16.wav"), with([](auto& l) { l.max_frames = 22049; }),
         "audio decoded frame count exceeds its limit (22050 > 22049)"},
        {"declared samples", fixture("s16.wav"), with([](auto& l) { l.max_samples = 44099; }),
         "audio decoded sample count exceeds its limit (44100 > 44099)"},
        {"declared rate below the range", fixture("s16.wav"),
         with([](auto& l) { l.min_sample_rate = 48000; l.max_sample_rate = 96000; }),
         "invalid input: decoded sample rate 44100 Hz is outside 48000..=96000 Hz"},
        {"rate of the first packet (ADTS declares none)", fixture("adts.aac"),
         with([](auto& l) { l.max_sample_rate = 32000; }),
         "invalid input: decoded sample rate 44100 Hz is outside 1..=32000 Hz"},
        {"FLAC STREAMINFO length, before any packet", fixture("long.flac"),
         with([](auto& l) { l.max_duration_seconds = 300; }),
         "audio decoded duration frame count exceeds its limit (26460000 > 13230000)"},
        // The sample count is tested before any packet only where the
        // channel count is declared too.
        {"FLAC STREAMINFO channels, before any packet", fixture("long.flac"),
         with([](auto& l) { l.max_samples = 13230000; }),
         "audio decoded sample count exceeds its limit (26460000 > 13230000)"},
        {"MP3 Info frame count, before any packet", fixture("long.mp3"),
         with([](auto& l) { l.max_duration_seconds = 300; }),
         "audio decoded duration frame count exceeds its limit (% > 13230000)", true},
        {"MP3 Info frame after an ID3v2.3 tag with flag 0x10 (no footer)", scratch("id3v23_flag10.mp3"),
         with([](auto& l) { l.max_duration_seconds = 300; }),
         "audio decoded duration frame count exceeds its limit (% > 13230000)", true},
        {"frames and samples exactly at their limits", fixture("s16.wav"),
         with([](auto& l) { l.max_frames = 22050; l.max_samples = 44100; l.max_channels = 2; }), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = decode_audio_path(row.file, row.limits);
        if (row.error.empty()) {
            EXPECT_TRUE(result.has_value()) << to_string(result.error());
        } else if (row.whole_frames) {
            ASSERT_FALSE(result.has_value());
            const std::string text = to_string(result.error());
            const std::size_t at = row.error.find('%');
            ASSERT_EQ(text.substr(0, at), row.error.substr(0, at));
            const std::uint64_t value = std::stoull(text.substr(at));
            EXPECT_GE(value, ten_minutes) << text;
            EXPECT_LT(value, ten_minutes + 3 * 1152) << text;
            EXPECT_TRUE(text.ends_with(row.error.substr(at + 1))) << text;
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(to_string(result.error()), row.error);
        }
    }
}

// Stream headers read before decoding that FFmpeg does not go by break
// nothing: each file decodes as the intact one does.
TEST_F(AudioDecodeTest, MisleadingStreamHeadersBreakNothing) {
    // 204 bytes that start like the header of a 16 kHz mono MPEG-2 frame of
    // 360 bytes; FFmpeg's demuxer finds no frame 360 bytes on and skips them.
    std::vector<std::uint8_t> junk(204, 0);
    std::copy_n(std::begin({0xFF, 0xF3, 0x98, 0xC4}), 4, junk.begin());
    write_file(scratch("junk.mp3"), with_id3v23_tag(0, junk, without_id3v2(read_file(fixture("sine.mp3")))));
    // STREAMINFO follows the "fLaC" marker and a 4-byte block header; its
    // bytes 10..12 hold the rate (20 bits) and channels - 1 (3 bits). The
    // frames keep saying 44.1 kHz stereo.
    const std::vector<std::uint8_t> flac = read_file(fixture("s16.flac"));
    std::vector<std::uint8_t> rate = flac;
    rate[18] = 48000 >> 12;
    rate[19] = (48000 >> 4) & 0xFF;
    rate[20] = static_cast<std::uint8_t>((48000 & 0xF) << 4 | (rate[20] & 0x0F));
    write_file(scratch("streaminfo_48k.flac"), rate);
    std::vector<std::uint8_t> mono = flac;
    mono[20] &= 0xF1;
    write_file(scratch("streaminfo_mono.flac"), mono);
    // Taken for the stream's, the junk's 16 kHz would fail this limit
    // before any packet.
    AudioDecodeLimits from_32_khz = AudioDecodeLimits::UNLIMITED;
    from_32_khz.min_sample_rate = 32000;
    const struct {
        const char* name;
        fs::path file;
        fs::path intact;
        AudioDecodeLimits limits;
    } rows[] = {
        {"MP3 with junk after its ID3v2.3 tag", scratch("junk.mp3"), fixture("sine.mp3"), from_32_khz},
        {"FLAC STREAMINFO says 48 kHz", scratch("streaminfo_48k.flac"), fixture("s16.flac"),
         AudioDecodeLimits::UNLIMITED},
        {"FLAC STREAMINFO says mono", scratch("streaminfo_mono.flac"), fixture("s16.flac"),
         AudioDecodeLimits::UNLIMITED},
    };
    ASSERT_EQ(std::string(flac.begin(), flac.begin() + 4), "fLaC");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = decode_audio_path(row.file, row.limits);
        const auto intact = decode_audio_path(row.intact, row.limits);
        if (!result || !intact) {
            ADD_FAILURE() << (result ? "the intact file fails" : to_string(result.error()));
            continue;
        }
        EXPECT_EQ(result->sample_rate, 44100u);
        EXPECT_EQ(result->channels(), 2u);
        EXPECT_EQ(result->samples, intact->samples);
    }
}

TEST_F(AudioDecodeTest, AStreamThatChangesRateFails) {
    const auto result = decode_audio_path_unlimited(fixture("switch.mp3"));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is<AudioError::Decode>());
    EXPECT_EQ(to_string(result.error()),
              "decode failed: decoded stream changed sample rate or channel count between packets");
    // Each half on its own decodes.
    EXPECT_TRUE(decode_audio_path_unlimited(fixture("part44100.mp3")).has_value());
    EXPECT_TRUE(decode_audio_path_unlimited(fixture("part48000.mp3")).has_value());
}

TEST_F(AudioDecodeTest, AnEmptyDeclaredStreamGivesAnEmptyBuffer) {
    write_file(scratch("no_data.wav"), pcm_wav(1, 22050, 16, 0, {}));
    const auto result = decode_audio_path_unlimited(scratch("no_data.wav"));
    ASSERT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(result->layout, pcm_core::PcmLayout::mono());
    EXPECT_EQ(result->sample_rate, 22050u);
    EXPECT_TRUE(result->samples.empty());
}

TEST_F(AudioDecodeTest, ADamagedPacketIsDropped) {
    // Overwrite the FLAC sync code at the start of the third packet (each
    // packet is one 4096-frame FLAC frame): the decoder refuses that packet,
    // the others decode.
    // Byte positions of the packets, one a line, as ffprobe lists them.
    std::vector<std::size_t> packet_positions;
    std::ifstream listing(fixture("flac.mka.packets"));
    for (std::size_t position = 0; listing >> position;) {
        packet_positions.push_back(position);
    }
    ASSERT_GE(packet_positions.size(), 4u);
    std::vector<std::uint8_t> bytes = read_file(fixture("flac.mka"));
    const std::uint8_t sync[] = {0xFF, 0xF8};
    const auto at = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(packet_positions[2]), bytes.end(),
                                std::begin(sync), std::end(sync));
    ASSERT_LT(at - bytes.begin(), static_cast<std::ptrdiff_t>(packet_positions[3]));
    at[0] = 0;
    at[1] = 0;
    write_file(scratch("damaged.mka"), bytes);

    const auto intact = decode_audio_path_unlimited(fixture("flac.mka"));
    const auto damaged = decode_audio_path_unlimited(scratch("damaged.mka"));
    ASSERT_TRUE(intact.has_value());
    ASSERT_TRUE(damaged.has_value()) << to_string(damaged.error());
    EXPECT_EQ(damaged->frames(), intact->frames() - 4096);
    // What precedes the damaged packet is unchanged.
    EXPECT_TRUE(std::equal(intact->samples.begin(), intact->samples.begin() + 2 * 2 * 4096, damaged->samples.begin()));
}

TEST_F(AudioDecodeTest, ExtremeSampleValuesEndToEnd) {
    {
        SCOPED_TRACE("unsigned 8-bit silence from ffmpeg");
        const auto result = decode_audio_path_unlimited(fixture("silence_u8.wav"));
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->frames(), 800u);
        EXPECT_TRUE(std::all_of(result->samples.begin(), result->samples.end(), [](float s) { return s == 0.0f; }));
    }
    {
        SCOPED_TRACE("unsigned 8-bit 0, 128, 255");
        write_file(scratch("u8_extremes.wav"), pcm_wav(1, 8000, 8, 3, {0, 128, 255}));
        const auto result = decode_audio_path_unlimited(scratch("u8_extremes.wav"));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->samples, (std::vector<float>{-1.0f, 0.0f, 127.0f / 128.0f}));
    }
    {
        SCOPED_TRACE("signed 16-bit -32768, 0, 32767");
        write_file(scratch("s16_extremes.wav"), pcm_wav(1, 8000, 16, 6, {0x00, 0x80, 0x00, 0x00, 0xFF, 0x7F}));
        const auto result = decode_audio_path_unlimited(scratch("s16_extremes.wav"));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->samples, (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f}));
    }
}

}  // namespace
}  // namespace codec_core
