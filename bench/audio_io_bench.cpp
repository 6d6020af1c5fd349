// Audio file input and output: decoding ten minutes of stereo 44.1 kHz audio
// from FLAC and MP3, writing the same length as a Float32 WAV file, and its
// waveform levels (1400 bins, as the track builder asks). The reference is the ffmpeg command decoding the same
// file to 32-bit float, `ffmpeg -i FILE -f f32le -y /dev/null`, timed on the
// same machine.
//
// Inputs are made once per run with the ffmpeg command in a temporary
// directory (bench_input below), which other audio benches of this file
// share.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "codec_core/audio_decode.hpp"
#include "codec_core/wav_writer.hpp"
#include "pcm_core/waveform_levels.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kInputRate = 44100;

// Ten minutes of a 220 Hz sine on the left and pink noise on the right, so
// that the channels differ and the lossless coder has real work.
const std::string kMusicLikeSource =
    "-filter_complex 'sine=f=220:r=44100:d=600[l];anoisesrc=c=pink:r=44100:d=600:a=0.3[r];[l][r]amerge=inputs=2'";

// The temporary directory of this run, removed at exit.
class BenchDirectory {
public:
    BenchDirectory() {
        char pattern[] = "/tmp/lorvane-bench-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
        }
    }
    ~BenchDirectory() {
        std::error_code ignored;
        if (!path_.empty()) {
            fs::remove_all(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The file `name` made by `ffmpeg <source> <options> name` on first use; an
// empty path when the command fails.
fs::path bench_input(const std::string& name, const std::string& source, const std::string& options) {
    static BenchDirectory directory;
    static std::map<std::string, fs::path> made;
    if (const auto found = made.find(name); found != made.end()) {
        return found->second;
    }
    const fs::path file = directory.path() / name;
    const std::string command =
        "ffmpeg -nostdin -v error -y " + source + " " + options + " '" + file.string() + "'";
    const fs::path result = std::system(command.c_str()) == 0 ? file : fs::path();
    made.emplace(name, result);
    return result;
}

void decode_file(benchmark::State& state, const fs::path& file) {
    if (file.empty()) {
        state.SkipWithError("could not make the input with the ffmpeg command");
        return;
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        auto decoded = codec_core::decode_audio_path_unlimited(file);
        if (!decoded) {
            state.SkipWithError(codec_core::to_string(decoded.error()).c_str());
            return;
        }
        frames = decoded->frames();
        benchmark::DoNotOptimize(decoded->samples.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    // Seconds of audio decoded per second of wall time.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames / kInputRate,
                                                      benchmark::Counter::kIsRate);
    state.counters["encoded_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

void BM_DecodeFlacTenMinutes(benchmark::State& state) {
    decode_file(state, bench_input("ten_minutes.flac", kMusicLikeSource, "-c:a flac"));
}
BENCHMARK(BM_DecodeFlacTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeMp3TenMinutes(benchmark::State& state) {
    decode_file(state, bench_input("ten_minutes.mp3", kMusicLikeSource, "-c:a libmp3lame -b:a 192k"));
}
BENCHMARK(BM_DecodeMp3TenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoded FLAC input, shared by the writer and levels benches.
const pcm_core::AudioBuffer* ten_minutes_decoded() {
    static const std::optional<pcm_core::AudioBuffer> buffer = []() -> std::optional<pcm_core::AudioBuffer> {
        const fs::path file = bench_input("ten_minutes.flac", kMusicLikeSource, "-c:a flac");
        if (file.empty()) return std::nullopt;
        auto decoded = codec_core::decode_audio_path_unlimited(file);
        if (!decoded) return std::nullopt;
        return std::move(*decoded);
    }();
    return buffer ? &*buffer : nullptr;
}

void BM_WriteFloat32WavTenMinutes(benchmark::State& state) {
    const pcm_core::AudioBuffer* buffer = ten_minutes_decoded();
    if (buffer == nullptr) {
        state.SkipWithError("could not make the input");
        return;
    }
    const fs::path target = fs::temp_directory_path() / "lorvane-bench-write.wav";
    for (auto _ : state) {
        auto sink = codec_core::create_file_sink(target);
        if (!sink) {
            state.SkipWithError(sink.error().c_str());
            return;
        }
        auto written = codec_core::write_wav_asset(std::move(*sink), *buffer, codec_core::WavSampleFormat::Float32,
                                                   std::nullopt);
        if (!written) {
            state.SkipWithError(codec_core::to_string(written.error()).c_str());
            return;
        }
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * buffer->frames() / kInputRate, benchmark::Counter::kIsRate);
    std::error_code ignored;
    fs::remove(target, ignored);
}
BENCHMARK(BM_WriteFloat32WavTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WaveformLevelsTenMinutes(benchmark::State& state) {
    const pcm_core::AudioBuffer* buffer = ten_minutes_decoded();
    if (buffer == nullptr) {
        state.SkipWithError("could not make the input");
        return;
    }
    for (auto _ : state) {
        pcm_core::WaveformLevels levels(buffer->frames(), 1400, buffer->channels());
        levels.push_interleaved(buffer->samples);
        auto summary = std::move(levels).finish();
        benchmark::DoNotOptimize(summary.peaks.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * buffer->frames() / kInputRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WaveformLevelsTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
