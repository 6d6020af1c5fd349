// Tempo adapter figures: analyze_tempo (the whole track analysis, the
// onset-interval rule, the correction and the grid) on 3 and 10 minutes of
// piano at 100 BPM, rendered with FluidSynth at 44.1 kHz when the bench
// starts. realtime_x is audio seconds per second of work (one core);
// added_mib is the peak resident memory during the run minus the memory
// before it (the decoded recording included in the base).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
#include "bpm_core/tempo_analysis.hpp"
#include "codec_core/audio_decode.hpp"

namespace {

namespace fs = std::filesystem;

const pcm_core::AudioBuffer* piano(int seconds, std::string& error) {
    static std::map<int, std::optional<pcm_core::AudioBuffer>> cache;
    if (auto it = cache.find(seconds); it != cache.end()) {
        return it->second ? &*it->second : nullptr;
    }
    const fs::path source = LORVANE_SOURCE_DIR;
    const fs::path dir = fs::temp_directory_path() / "lorvane-tempo-bench";
    fs::create_directories(dir);
    const fs::path wav = dir / ("piano" + std::to_string(seconds) + ".wav");
    const std::string command = "/usr/bin/python3 " +
                                (source / "tools/analysis-probe/tests/tempo_case.py").string() + " --render " +
                                wav.string() + " " + std::to_string(seconds);
    std::optional<pcm_core::AudioBuffer> audio;
    if (std::system(command.c_str()) != 0) {
        error = "rendering failed: " + command;
    } else if (auto decoded = codec_core::decode_audio_path_unlimited(wav)) {
        audio = std::move(*decoded);
    } else {
        error = codec_core::to_string(decoded.error());
    }
    fs::remove_all(dir);
    auto& slot = cache[seconds] = std::move(audio);
    return slot ? &*slot : nullptr;
}

void BM_AnalyzeTempo(benchmark::State& state) {
    std::string error;
    const pcm_core::AudioBuffer* audio = piano(static_cast<int>(state.range(0)), error);
    if (audio == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double audio_seconds = static_cast<double>(audio->frames()) / audio->sample_rate;
    const double base = bench::resident_mib();
    bench::reset_peak();
    double work = 0.0;
    float bpm = 0.0f;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto result = bpm_core::analyze_tempo(*audio, {60.0f, 168.0f});
        work += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!result) {
            state.SkipWithError(result.error().message.c_str());
            return;
        }
        bpm = result->bpm;
        benchmark::DoNotOptimize(result);
    }
    state.counters["realtime_x"] = audio_seconds * static_cast<double>(state.iterations()) / work;
    state.counters["added_mib"] = bench::peak_mib() - base;
    state.counters["bpm"] = bpm;
}

}  // namespace

BENCHMARK(BM_AnalyzeTempo)->Arg(180)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);
