// The whole analysis of a solo piano take (no separation) on 129 s and
// 310 s of two-handed piano at 120 BPM, rendered with FluidSynth at
// 44.1 kHz when the bench starts, with the installed model services (the
// runtime and the Basic Pitch model of scripts/setup, found through the
// resources lookup). The analysis uses every processor the process may run
// on (`workers`): pin the bench with taskset for the one-core and the
// four-core figures, e.g. `taskset -c 2 lorvane_bench
// --benchmark_filter=SoloAnalysis` and `taskset -c 2-5 ...`.
//
// BM_SoloAnalysisStages runs the pipeline's steps one by one and reports
// each stage's seconds: mix (mono 22,050 Hz), tempo, basic_pitch (model
// load and inference), decode, refine (attacks), passages (the passage
// classifier and merge), rhythm (grid fit), harmony (from the notes).
// BM_SoloAnalysis runs run_analysis itself, as the analysis job does; the
// goal is realtime_x of at least 100 on four cores for both takes. Its CPU
// time is the whole process's (every thread), so CPU over wall time says
// how many processors the run really had.
// realtime_x is audio seconds per second of work; peak_rss_MiB the
// process's peak resident memory (getrusage), added_MiB the peak during
// the run above the memory before it (the decoded recording in the base).
//
// BM_TempoAgainstAubio: the tempo stage (analyze_tempo on the analysis
// mix) against the whole `aubio tempo -i WAV` process on the same file
// (Debian's aubio-tools, through its command line), each the median of
// five runs; ratio = tempo_s / aubio_s, at most 1.5 on one core. Skipped
// without aubio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "process_memory.hpp"
#include "pcm_core/parallel_for.hpp"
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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rendered takes stay on disk (for aubio) until the bench ends.
struct RenderDir {
    fs::path path = fs::temp_directory_path() / ("lorvane-analysis-bench-" + std::to_string(::getpid()));
    ~RenderDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

struct Take {
    fs::path wav;
    std::optional<AudioTrack> track;
    std::string error;
};

const Take& take(int seconds) {
    static RenderDir dir;
    static std::map<int, Take> takes;
    if (auto it = takes.find(seconds); it != takes.end()) {
        return it->second;
    }
    Take& made = takes[seconds];
    fs::create_directories(dir.path);
    made.wav = dir.path / ("piano" + std::to_string(seconds) + ".wav");
    const std::string command = "/usr/bin/python3 " +
                                (fs::path(LORVANE_SOURCE_DIR) / "tools/analysis-probe/tests/analyze_case.py").string() +
                                " --render " + made.wav.string() + " " + std::to_string(seconds) + " 120";
    if (std::system(command.c_str()) != 0) {
        made.error = "rendering failed: " + command;
    } else if (auto imported = import_audio(made.wav)) {
        made.track.emplace(std::move(*imported));
    } else {
        made.error = imported.error();
    }
    return made;
}

const AudioTrack* piano(int seconds, std::string& error) {
    const Take& rendered = take(seconds);
    error = rendered.error;
    return rendered.track ? &*rendered.track : nullptr;
}

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

void BM_SoloAnalysisStages(benchmark::State& state) {
    std::string error;
    const AudioTrack* original = piano(static_cast<int>(state.range(0)), error);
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
        auto mix = analysis_mono_mix(original->buffer(), pcm_core::available_processors());
        mix_s += seconds_since(begin);
        if (!mix) {
            state.SkipWithError(mix.error().c_str());
            return;
        }

        begin = Clock::now();
        const auto tempo = models.analyze_tempo(*mix, pcm_core::available_processors());
        tempo_s += seconds_since(begin);
        bpm = tempo && tempo->confidence >= 0.12F ? tempo->bpm : 120.0F;
        // The estimate the project did not take still centres the grid search.
        const std::optional<float> estimate =
            tempo && !(tempo->confidence >= 0.12F) && tempo->bpm > 0.0F ? std::optional<float>(tempo->bpm)
                                                                        : std::nullopt;
        Project project = Project::create("bench");
        project.clock = TempoClock::single_tempo(4, 4, bpm);
        project.end_tick = recording_end_tick(project.clock, original->duration());

        begin = Clock::now();
        auto activations = models.run_basic_pitch(*model, *runtime, *mix, cancel, {}, pcm_core::available_processors());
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
    state.counters["workers"] = pcm_core::available_processors();
}
BENCHMARK(BM_SoloAnalysisStages)->Arg(129)->Arg(310)->Unit(benchmark::kSecond)->Iterations(2);

void BM_SoloAnalysis(benchmark::State& state) {
    std::string error;
    const AudioTrack* original = piano(static_cast<int>(state.range(0)), error);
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
    state.counters["workers"] = pcm_core::available_processors();
}
BENCHMARK(BM_SoloAnalysis)->Arg(129)->Arg(310)->Unit(benchmark::kSecond)->Iterations(3)->MeasureProcessCPUTime();

void BM_TempoAgainstAubio(benchmark::State& state) {
    const Take& rendered = take(static_cast<int>(state.range(0)));
    if (!rendered.track) {
        state.SkipWithError(rendered.error.c_str());
        return;
    }
    if (std::system("command -v aubio >/dev/null 2>&1") != 0) {
        state.SkipWithError("aubio is not installed (Debian's aubio-tools)");
        return;
    }
    auto mix = analysis_mono_mix(rendered.track->buffer());
    if (!mix) {
        state.SkipWithError(mix.error().c_str());
        return;
    }
    ModelServices& models = installed_model_services();
    const std::string aubio = "aubio tempo -i " + rendered.wav.string() + " >/dev/null 2>&1";
    constexpr int runs = 5;
    std::vector<double> tempo_runs;
    std::vector<double> aubio_runs;
    float bpm = 0.0F;
    for (auto _ : state) {
        for (int i = 0; i < runs; ++i) {
            auto begin = Clock::now();
            const auto tempo = models.analyze_tempo(*mix, pcm_core::available_processors());
            tempo_runs.push_back(seconds_since(begin));
            if (!tempo) {
                state.SkipWithError(tempo.error().c_str());
                return;
            }
            bpm = tempo->bpm;
            begin = Clock::now();
            if (std::system(aubio.c_str()) != 0) {
                state.SkipWithError(("aubio failed: " + aubio).c_str());
                return;
            }
            aubio_runs.push_back(seconds_since(begin));
        }
    }
    const double tempo_s = median(tempo_runs);
    const double aubio_s = median(aubio_runs);
    state.counters["tempo_s"] = tempo_s;
    state.counters["aubio_s"] = aubio_s;
    state.counters["ratio"] = tempo_s / aubio_s;
    state.counters["bpm"] = bpm;
    state.counters["workers"] = pcm_core::available_processors();
}
BENCHMARK(BM_TempoAgainstAubio)->Arg(129)->Arg(310)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
