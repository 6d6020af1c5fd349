// The whole analysis of a solo piano take (no separation) on three minutes
// of two-handed piano at 120 BPM, rendered with FluidSynth at 44.1 kHz when
// the bench starts, with the installed model services (the runtime and the
// Basic Pitch model of scripts/setup, found through the resources lookup).
//
// BM_SoloAnalysisStages runs the pipeline's steps one by one and reports
// each stage's seconds: mix (mono 22,050 Hz), tempo, basic_pitch (model
// load and inference), decode, refine (attacks), passages (the passage
// classifier and merge), rhythm (grid fit), harmony (from the notes).
// BM_SoloAnalysis runs run_analysis itself, as the analysis job does.
// realtime_x is audio seconds per second of work; peak_rss_MiB the
// process's peak resident memory (getrusage), added_MiB the peak during
// the run above the memory before it (the decoded recording in the base).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "process_memory.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/service/analysis/model_services.hpp"
#include "lorvane_engine/service/analysis/run_analysis.hpp"
#include "lorvane_engine/service/attacks/refine_attacks.hpp"
#include "lorvane_engine/service/jobs/open_job.hpp"
#include "lorvane_engine/service/piano/piano_transcription.hpp"
#include "lorvane_engine/service/rhythm/rhythm_grid.hpp"
#include "pitch_core/basic_pitch_decoder.hpp"
#include "pitch_core/basic_pitch_settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lorvane_engine;
using Clock = std::chrono::steady_clock;

constexpr int piece_seconds = 180;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const AudioTrack* piano(std::string& error) {
    static std::optional<AudioTrack> track;
    static std::string render_error;
    static bool rendered = false;
    if (!rendered) {
        rendered = true;
        const fs::path dir = fs::temp_directory_path() / "lorvane-analysis-bench";
        fs::create_directories(dir);
        const fs::path wav = dir / "piano.wav";
        const std::string command = "/usr/bin/python3 " +
                                    (fs::path(LORVANE_SOURCE_DIR) / "tools/analysis-probe/tests/analyze_case.py")
                                        .string() +
                                    " --render " + wav.string() + " " + std::to_string(piece_seconds) + " 120";
        if (std::system(command.c_str()) != 0) {
            render_error = "rendering failed: " + command;
        } else if (auto imported = import_audio(wav)) {
            track.emplace(std::move(*imported));
        } else {
            render_error = imported.error();
        }
        fs::remove_all(dir);
    }
    error = render_error;
    return track ? &*track : nullptr;
}

void BM_SoloAnalysisStages(benchmark::State& state) {
    std::string error;
    const AudioTrack* original = piano(error);
    if (original == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    ModelServices& models = installed_model_services();
    const float sensitivity = 0.5F;
    double mix_s = 0, tempo_s = 0, basic_pitch_s = 0, decode_s = 0, refine_s = 0, passages_s = 0, rhythm_s = 0,
           harmony_s = 0, total_s = 0;
    std::size_t notes_found = 0;
    float bpm = 0.0F;
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        const CancelToken cancel;
        JobProgress progress;
        const auto runtime = models.locate_runtime();
        if (!runtime) {
            state.SkipWithError(runtime.error().c_str());
            return;
        }
        const auto model = models.basic_pitch_model_path();
        if (!model) {
            state.SkipWithError(("run scripts/setup: " + model.error()).c_str());
            return;
        }
        auto begin = Clock::now();
        const auto run_start = begin;
        auto mix = analysis_mono_mix(original->buffer());
        mix_s += seconds_since(begin);
        if (!mix) {
            state.SkipWithError(mix.error().c_str());
            return;
        }

        begin = Clock::now();
        const auto tempo = models.analyze_tempo(*mix);
        tempo_s += seconds_since(begin);
        bpm = tempo && tempo->confidence >= 0.12F ? tempo->bpm : 120.0F;
        // The estimate the project did not take still centres the grid search.
        const std::optional<float> estimate =
            tempo && !(tempo->confidence >= 0.12F) && tempo->bpm > 0.0F ? std::optional<float>(tempo->bpm)
                                                                        : std::nullopt;
        Project project = Project::create("bench");
        project.clock = TempoClock::single_tempo(4, 4, bpm);
        project.end_tick = std::max<std::uint64_t>(1, project.clock.seconds_to_tick(original->duration()));

        begin = Clock::now();
        auto activations = models.run_basic_pitch(*model, *runtime, *mix, cancel, {});
        basic_pitch_s += seconds_since(begin);
        if (!activations) {
            state.SkipWithError(activations.error().c_str());
            return;
        }

        begin = Clock::now();
        auto raw = pitch_core::decode_basic_pitch(*activations, pitch_core::basic_pitch_config_for_sensitivity(sensitivity),
                                                  &cancel);
        decode_s += seconds_since(begin);
        if (!raw) {
            state.SkipWithError(to_string(raw.error()).c_str());
            return;
        }

        begin = Clock::now();
        auto refined = refine_attacks(std::move(*raw), *activations);
        refine_s += seconds_since(begin);
        activations = std::unexpected(std::string());

        begin = Clock::now();
        auto notes = transcribe_solo_keyboard(models, *mix, std::move(refined), *runtime, cancel, progress, sensitivity);
        passages_s += seconds_since(begin);
        if (!notes) {
            state.SkipWithError(notes.error().c_str());
            return;
        }

        begin = Clock::now();
        build_rhythm_grid(project, *notes, *mix, estimate);
        rhythm_s += seconds_since(begin);

        begin = Clock::now();
        for (const auto& note : *notes) {
            const std::uint64_t start = project.clock.seconds_to_tick(static_cast<double>(note.start_ms) / 1000.0);
            const std::uint64_t end = std::min(
                std::max(project.clock.seconds_to_tick(static_cast<double>(note.end_ms) / 1000.0), start + 1),
                project.end_tick);
            if (end > start) {
                project.add_note_with(start, end, note.pitch, note.pitch < project.split ? NoteHand::Left : NoteHand::Right,
                                      static_cast<std::uint8_t>(std::clamp<int>(note.velocity, 1, 127)));
            }
        }
        project.normalize();
        project.detect_harmony();
        harmony_s += seconds_since(begin);
        total_s += seconds_since(run_start);
        notes_found = project.notes.size();
        benchmark::DoNotOptimize(project);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["mix_s"] = mix_s / runs;
    state.counters["tempo_s"] = tempo_s / runs;
    state.counters["basic_pitch_s"] = basic_pitch_s / runs;
    state.counters["decode_s"] = decode_s / runs;
    state.counters["refine_s"] = refine_s / runs;
    state.counters["passages_s"] = passages_s / runs;
    state.counters["rhythm_s"] = rhythm_s / runs;
    state.counters["harmony_s"] = harmony_s / runs;
    state.counters["total_s"] = total_s / runs;
    state.counters["realtime_x"] = original->duration() * runs / total_s;
    state.counters["notes"] = static_cast<double>(notes_found);
    state.counters["bpm"] = bpm;
    state.counters["added_MiB"] = bench::peak_mib() - base;
    state.counters["peak_rss_MiB"] = bench::lifetime_peak_mib();
}
BENCHMARK(BM_SoloAnalysisStages)->Unit(benchmark::kSecond)->Iterations(2);

void BM_SoloAnalysis(benchmark::State& state) {
    std::string error;
    const AudioTrack* original = piano(error);
    if (original == nullptr) {
        state.SkipWithError(error.c_str());
        return;
    }
    const AnalysisSettings settings{0.5F, 60, false};
    double work = 0.0;
    std::size_t notes_found = 0;
    std::size_t chords_found = 0;
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        const CancelToken cancel;
        JobProgress progress;
        const auto begin = Clock::now();
        auto output = run_analysis(installed_model_services(), *original, "bench", settings, cancel, progress);
        work += seconds_since(begin);
        if (!output) {
            state.SkipWithError(output.error().c_str());
            return;
        }
        notes_found = output->project.notes.size();
        chords_found = output->project.chords.size();
        benchmark::DoNotOptimize(output);
    }
    state.counters["total_s"] = work / static_cast<double>(state.iterations());
    state.counters["realtime_x"] = original->duration() * static_cast<double>(state.iterations()) / work;
    state.counters["notes"] = static_cast<double>(notes_found);
    state.counters["chords"] = static_cast<double>(chords_found);
    state.counters["added_MiB"] = bench::peak_mib() - base;
    state.counters["peak_rss_MiB"] = bench::lifetime_peak_mib();
}
BENCHMARK(BM_SoloAnalysis)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
