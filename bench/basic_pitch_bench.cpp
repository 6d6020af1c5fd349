// Basic Pitch transcription speed: run_basic_pitch and the decoder on three
// minutes of piano rendered with FluidSynth when the bench starts, on the
// converted model from scripts/setup. Reports the real-time ratio (audio
// seconds per second of work) and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "process_memory.hpp"
#include "codec_core/audio_decode.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pitch_core/basic_pitch_inference.hpp"
#include "pitch_core/basic_pitch_model.hpp"
#include "pitch_core/basic_pitch_settings.hpp"

namespace {

namespace fs = std::filesystem;

// Measures how fast a piece of rendered piano goes through the Basic Pitch model and the note
// decoder. The setup finds the model, identifies the runtime library, loads a session from the
// two, then renders and decodes the audio; the first step that fails leaves its message in the
// error string and the bench is skipped. The session and the audio are then reused by each
// iteration, so loading and rendering stay out of the reported work time.
struct Fixture {
    onnx_core::Session session;
    pcm_core::AudioBuffer audio;
};

std::optional<Fixture> make_fixture(std::string& error) {
    const fs::path source = LORVANE_SOURCE_DIR;
    const auto status = pitch_core::locate_basic_pitch_model({{source / "cores/pitch-core"}, std::nullopt});
    // The path in status is dereferenced further down, so this check has to come before the
    // session is loaded.
    if (!status.ready) {
        error = "run scripts/setup: " + status.message;
        return std::nullopt;
    }
    auto runtime =
        onnx_core::identify_runtime_library(source / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0");
    if (!runtime) {
        error = to_string(runtime.error());
        return std::nullopt;
    }
    auto session = pitch_core::load_basic_pitch_model(*status.path, *runtime);
    if (!session) {
        error = to_string(session.error());
        return std::nullopt;
    }
    const fs::path dir = fs::temp_directory_path() / "lorvane-basic-pitch-bench";
    // The script takes the output directory and then the piece name; the decode below expects the
    // result as long_piece.wav in that directory.
    const std::string command = "/usr/bin/python3 " + (source / "tools/basic-pitch/render_piano.py").string() + " " +
                                dir.string() + " long_piece";
    if (std::system(command.c_str()) != 0) {
        error = "rendering failed: " + command;
        return std::nullopt;
    }
    auto audio = codec_core::decode_audio_path_unlimited(dir / "long_piece.wav");
    // The decoded samples are already in memory, so the directory can go before the result is
    // checked, and it goes whether decoding worked or not.
    fs::remove_all(dir);
    if (!audio) {
        error = codec_core::to_string(audio.error());
        return std::nullopt;
    }
    return Fixture{std::move(*session), std::move(*audio)};
}

void BM_BasicPitchTranscription(benchmark::State& state) {
    std::string error;
    // A function-local static is built on the first entry only, before the timed loop starts.
    static std::optional<Fixture> fixture = make_fixture(error);
    if (!fixture) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double audio_seconds =
        static_cast<double>(fixture->audio.frames()) / static_cast<double>(fixture->audio.sample_rate);
    const auto config = pitch_core::basic_pitch_config_for_sensitivity(0.5F);
    double work_seconds = 0.0;
    std::size_t notes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const onnx_core::CancelToken token;
        auto activations = pitch_core::run_basic_pitch(fixture->session, fixture->audio, token, {});
        if (!activations) {
            state.SkipWithError(to_string(activations.error()).c_str());
            return;
        }
        auto decoded = pitch_core::decode_basic_pitch(*activations, config, &token);
        benchmark::DoNotOptimize(decoded);
        // A failed decode counts as 0 notes, whereas a failed inference ends the bench above.
        notes = decoded ? decoded->size() : 0;
        work_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["audio_s"] = audio_seconds;
    // The work time is summed over the iterations, so the audio length is multiplied by their
    // number: 180 s of audio run 3 times in 9 s of work gives 60.
    state.counters["realtime_x"] = audio_seconds * static_cast<double>(state.iterations()) / work_seconds;
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["peak_rss_MiB"] = bench::lifetime_peak_mib();
}
BENCHMARK(BM_BasicPitchTranscription)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
