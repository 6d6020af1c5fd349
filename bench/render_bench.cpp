// The playback render of a 3-minute two-hand piece with each patch: the
// bounce alone (shaped notes through the patch's instrument and chain) and
// the whole render (shaping, bounce, length, level, clip, click), beside
// the same notes through libfluidsynth with the patch's General MIDI
// program; the cost of the render's checkpoints; and the note shaping of
// 120,000 notes. "x_realtime" is how many
// times faster than real time a figure ran; refused starts and the most
// voices sounding after a block show the load. BM_EditToSound times an
// edit in the middle of a 20-minute piece until its streamed render has
// published the changed note's first frame.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <malloc.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "fluid_render.hpp"
#include "lorvane_engine/infra/sound/playback_render.hpp"
#include "lorvane_engine/infra/sound/render_tracks.hpp"
#include "synth_core/bounce.hpp"

namespace {

using lorvane_engine::PianoPatch;

constexpr double kRenderSeconds = 180.0;

// 96 BPM: eighths in the right hand, a three-note chord every half bar in
// the left, for `seconds`.
lorvane_engine::Project bench_piece(double seconds = kRenderSeconds) {
    lorvane_engine::Project project = lorvane_engine::Project::create("Bench");
    project.clock = lorvane_engine::TempoClock::single_tempo(4, 4, 96.0f);
    const std::uint64_t eighth = 480;
    const auto eighths = static_cast<std::uint64_t>(seconds / (60.0 / 96.0 / 2.0));
    constexpr std::uint8_t melody[] = {72, 74, 76, 79, 77, 76, 74, 72, 71, 72, 74, 76, 74, 72, 71, 67};
    constexpr std::uint8_t roots[] = {48, 41, 53, 43, 55, 45, 50, 47};
    for (std::uint64_t i = 0; i < eighths; ++i) {
        project.add_note_with(i * eighth, i * eighth + 400, melody[i % 16], lorvane_engine::NoteHand::Right,
                              static_cast<std::uint8_t>(70 + 8 * (i % 4)));
        if (i % 4 == 0) {
            const std::uint8_t root = roots[(i / 4) % 8];
            for (const std::uint8_t step : {0, 7, 12}) {
                project.add_note_with(i * eighth, i * eighth + 4 * eighth - 40, static_cast<std::uint8_t>(root + step),
                                      lorvane_engine::NoteHand::Left, 64);
            }
        }
    }
    project.end_tick = eighths * eighth;
    project.normalize();
    return project;
}

const lorvane_engine::Project& piece() {
    static const lorvane_engine::Project project = bench_piece();
    return project;
}

std::vector<synth_core::BounceNote> shaped(const lorvane_engine::Project& project) {
    return lorvane_engine::shape_score_notes(lorvane_engine::notes_to_sample_events(project),
                                             lorvane_engine::chords_to_sample_spans(project),
                                             lorvane_engine::render_frame_of_tick(project, project.end_tick));
}

synth_core::EngineSpec patch_engine(PianoPatch patch, const std::vector<synth_core::BounceNote>& notes) {
    synth_core::EngineSpec engine_spec;
    engine_spec.voice_limit = 48;
    engine_spec.master_gain = 0.88f;
    engine_spec.tracks.push_back(
        {lorvane_engine::patch_instrument_spec(patch), synth_core::prepare_bounce_notes(notes), 1.0f});
    return engine_spec;
}

void BM_RenderBounce(benchmark::State& state) {
    const auto patch = static_cast<PianoPatch>(state.range(0));
    const std::vector<synth_core::BounceNote> notes = shaped(piece());
    const auto chain = lorvane_engine::patch_effect_chain(patch);
    std::size_t frames = 0;
    for (auto _ : state) {
        auto out = synth_core::bounce_render(patch_engine(patch, notes), &chain,
                                             {512, 1.35f, static_cast<float>(kRenderSeconds + 1.85)}, 44100.0f);
        frames = out ? out->frames() : 0;
        benchmark::DoNotOptimize(out);
    }
    auto engine = synth_core::build_engine(patch_engine(patch, notes), nullptr, 44100.0f);
    synth_core::apply_command(*engine, synth_core::TransportCommand{synth_core::Play{}});
    std::vector<float> left(512), right(512);
    std::uint64_t peak_voices = 0;
    for (std::size_t done = 0; done < frames; done += 512) {
        synth_core::render_block(*engine, left, right);
        peak_voices = std::max(peak_voices, engine->status->active_voices.load());
    }
    state.counters["refused_starts"] = engine->refused_starts;
    state.counters["peak_voices"] = static_cast<double>(peak_voices);
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(frames) / 44100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBounce)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bounce's samples at full length, as an FNV-1a hash of their bits and
// the frame count in the label, for each patch at 1 and 4 workers: work on
// the instruments' or chains' speed compares these before and after, since
// every sample must stay as it was; 2 and 8 workers as well, for work on how
// the render shares its voices and stages. Only the label matters; one
// iteration.
void BM_RenderDigest(benchmark::State& state) {
    const auto patch = static_cast<PianoPatch>(state.range(0));
    const std::vector<synth_core::BounceNote> notes = shaped(piece());
    const auto chain = lorvane_engine::patch_effect_chain(patch);
    synth_core::BounceRequest request{512, 1.35f, static_cast<float>(kRenderSeconds + 1.85)};
    request.workers = static_cast<unsigned>(state.range(1));
    std::uint64_t hash = 14695981039346656037ull;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto out = synth_core::bounce_render(patch_engine(patch, notes), &chain, request, 44100.0f);
        if (!out) {
            state.SkipWithError("the bounce failed");
            return;
        }
        frames = out->frames();
        hash = 14695981039346656037ull;
        for (const float x : out->samples) {
            const auto bits = std::bit_cast<std::uint32_t>(x);
            for (int shift = 0; shift < 32; shift += 8) {
                hash = (hash ^ ((bits >> shift) & 0xFFu)) * 1099511628211ull;
            }
        }
    }
    state.SetLabel(fmt::format("frames={} fnv={:016x}", frames, hash));
}
BENCHMARK(BM_RenderDigest)
    ->ArgNames({"patch", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same bounce with the voices and the master chain's stages shared
// over range(1) workers (1 and 4); run it pinned to at least that many
// cores. The samples are the same for every count.
void BM_RenderBounceWorkers(benchmark::State& state) {
    const auto patch = static_cast<PianoPatch>(state.range(0));
    const std::vector<synth_core::BounceNote> notes = shaped(piece());
    const auto chain = lorvane_engine::patch_effect_chain(patch);
    synth_core::BounceRequest request{512, 1.35f, static_cast<float>(kRenderSeconds + 1.85)};
    request.workers = static_cast<unsigned>(state.range(1));
    std::size_t frames = 0;
    for (auto _ : state) {
        auto out = synth_core::bounce_render(patch_engine(patch, notes), &chain, request, 44100.0f);
        frames = out ? out->frames() : 0;
        benchmark::DoNotOptimize(out);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(frames) / 44100.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBounceWorkers)
    ->ArgNames({"patch", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What the checkpoints of a score render cost: the first 30 s of the piece
// with one every 2 s. "checkpoint_bytes" is the mean of what each holds,
// "checkpoint_heap_bytes" the heap the render grew by while taking one
// (what bytes() should count), "checkpoint_us" the mean time the render
// spent taking one (from the last
// block handed out to the checkpoint's hand-over: the render thread takes
// it before its next block), "resume_ms" the time a resumed render of the
// middle checkpoint took to hand out its first block. range(1) is the
// worker count (1 and 4; run it pinned to at least that many cores); with
// helpers the staged master chain is drained at each checkpoint, and
// "with_checkpoints_ms" and "without_ms" time the same render taking them
// and taking none.
void BM_BounceCheckpoint(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto patch = static_cast<PianoPatch>(state.range(0));
    const std::vector<synth_core::BounceNote> notes = shaped(piece());
    const auto chain = lorvane_engine::patch_effect_chain(patch);
    synth_core::BounceRequest request{512, 1.35f, 30.0f};
    request.workers = static_cast<unsigned>(state.range(1));
    double bytes = 0.0;
    double heap = 0.0;
    double taking = 0.0;
    std::size_t count = 0;
    std::vector<synth_core::BounceCheckpoint> kept;
    for (auto _ : state) {
        kept.clear();
        kept.reserve(32);
        Clock::time_point last = Clock::now();
        std::size_t heap_before = 0;
        synth_core::BounceCheckpoints checkpoints{88200, [&](synth_core::BounceCheckpoint c) {
                                                      taking += std::chrono::duration<double, std::micro>(
                                                                    Clock::now() - last)
                                                                    .count();
                                                      heap += static_cast<double>(mallinfo2().uordblks - heap_before);
                                                      bytes += static_cast<double>(c.bytes());
                                                      ++count;
                                                      kept.push_back(std::move(c));
                                                  }};
        auto end = synth_core::bounce_render_stream(
            patch_engine(patch, notes), &chain, request, 44100.0f,
            [&](const synth_core::BounceBlock&) {
                heap_before = mallinfo2().uordblks;
                last = Clock::now();
                return true;
            },
            checkpoints);
        benchmark::DoNotOptimize(end);
    }
    double resume_ms = 0.0;
    if (!kept.empty()) {
        const Clock::time_point start = Clock::now();
        auto resumed = synth_core::bounce_resume_stream(
            kept[kept.size() / 2], patch_engine(patch, notes), &chain, request, 44100.0f,
            [&](const synth_core::BounceBlock&) {
                resume_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                return false;
            },
            {});
        benchmark::DoNotOptimize(resumed);
    }
    const auto timed = [&](std::uint64_t every) {
        const Clock::time_point start = Clock::now();
        auto end = synth_core::bounce_render_stream(patch_engine(patch, notes), &chain, request, 44100.0f,
                                                    [](const synth_core::BounceBlock&) { return true; },
                                                    {every, [](synth_core::BounceCheckpoint) {}});
        benchmark::DoNotOptimize(end);
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    state.counters["without_ms"] = timed(0);
    state.counters["with_checkpoints_ms"] = timed(88200);
    state.counters["checkpoint_bytes"] = count ? bytes / static_cast<double>(count) : 0.0;
    state.counters["checkpoint_heap_bytes"] = count ? heap / static_cast<double>(count) : 0.0;
    state.counters["checkpoint_us"] = count ? taking / static_cast<double>(count) : 0.0;
    state.counters["resume_ms"] = resume_ms;
}
BENCHMARK(BM_BounceCheckpoint)
    ->ArgNames({"patch", "workers"})
    ->ArgsProduct({{0, 1, 2}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderWhole(benchmark::State& state) {
    const auto patch = static_cast<PianoPatch>(state.range(0));
    for (auto _ : state) {
        auto tracks = lorvane_engine::render_project_audio(piece(), patch, lorvane_engine::CancelToken());
        benchmark::DoNotOptimize(tracks);
    }
    state.counters["x_realtime"] = benchmark::Counter(
        (kRenderSeconds + 1.35) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderWhole)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// An edit at minute 10 of a 20-minute piece (one note's velocity, another
// each iteration) until the streamed render of the edited piece has
// published the note's first frame: range(0) 0 renders from the start (no
// earlier render kept), 1 from what the render before it left (the first
// a whole render of the piece, made before the timing). Run it pinned to
// one core: the render then has one worker. The render is given up once
// the frame is out.
void BM_EditToSound(benchmark::State& state) {
    const bool resumes = state.range(0) == 1;
    lorvane_engine::Project project = bench_piece(1200.0);
    const std::uint64_t minute_ten = project.clock.seconds_to_tick(600.0);
    const auto edited = static_cast<std::size_t>(
        std::lower_bound(project.notes.begin(), project.notes.end(), minute_ten,
                         [](const lorvane_engine::Note& note, std::uint64_t tick) { return note.start < tick; }) -
        project.notes.begin());
    const std::uint64_t frame = lorvane_engine::render_frame_of_tick(project, project.notes[edited].start);
    auto cache = std::make_shared<lorvane_engine::PlaybackTrackCache>();
    if (resumes) {
        lorvane_engine::RenderHandOff hand_off;
        auto whole = lorvane_engine::render_playback_tracks_streamed(project, {}, PianoPatch::Acoustic,
                                                                     lorvane_engine::CancelToken(), cache.get(), hand_off);
        if (!whole) {
            state.SkipWithError(whole.error().c_str());
            return;
        }
        // What a whole render of the piece keeps for the next one.
        const auto kept = cache->resume_state();
        std::uint64_t bytes = 0;
        for (const auto& checkpoint : kept->checkpoints) {
            bytes += checkpoint->bytes();
        }
        state.counters["whole_checkpoints"] = static_cast<double>(kept->checkpoints.size());
        state.counters["whole_checkpoint_mb"] = static_cast<double>(bytes) / 1e6;
        state.counters["raw_mb"] = static_cast<double>(kept->raw->size() * sizeof(float)) / 1e6;
    }
    std::uint64_t resumed_from = 0;
    std::size_t checkpoints = 0;
    std::uint64_t checkpoint_bytes = 0;
    std::uint8_t velocity = 30;
    for (auto _ : state) {
        if (!resumes) {
            cache = std::make_shared<lorvane_engine::PlaybackTrackCache>();
        }
        velocity = velocity == 30 ? 110 : 30;
        project.notes[edited].velocity = velocity;
        const lorvane_engine::CancelToken cancel;
        lorvane_engine::RenderHandOff hand_off;
        const auto began = std::chrono::steady_clock::now();
        std::jthread render([&] {
            auto tracks = lorvane_engine::render_playback_tracks_streamed(project, {}, PianoPatch::Acoustic, cancel,
                                                                          cache.get(), hand_off);
            benchmark::DoNotOptimize(tracks);
        });
        std::optional<std::vector<lorvane_engine::TrackBuffer>> offered;
        while (!(offered = hand_off.take())) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto& progress = offered->front().progress;
        while (progress && progress->ready_frames.load() <= frame && progress->state.load() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        cancel.cancel();
        render.join();
        const auto kept = cache->resume_state();
        resumed_from = kept ? kept->resumed_from : 0;
        checkpoints = kept ? kept->checkpoints.size() : 0;
        checkpoint_bytes = 0;
        for (std::size_t i = 0; kept && i < kept->checkpoints.size(); ++i) {
            checkpoint_bytes += kept->checkpoints[i]->bytes();
        }
    }
    // The checkpoints the last (given-up) render left: those before the
    // edit and the ones it took up to the note.
    state.counters["checkpoints"] = static_cast<double>(checkpoints);
    state.counters["checkpoint_mb"] = static_cast<double>(checkpoint_bytes) / 1e6;
    state.counters["resumed_from_s"] = static_cast<double>(resumed_from) / 44100.0;
    state.counters["note_s"] = static_cast<double>(frame) / 44100.0;
}
BENCHMARK(BM_EditToSound)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RenderFluidSynth(benchmark::State& state) {
    const int program = state.range(0) == 1 ? 4 : state.range(0) == 2 ? 80 : 0;
    lorvane_bench::fluidsynth_render(state, synth_core::prepare_bounce_notes(shaped(piece())).notes, program,
                                     kRenderSeconds + 1.35);
}
BENCHMARK(BM_RenderFluidSynth)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ShapeNotes120k(benchmark::State& state) {
    std::vector<lorvane_engine::RenderEvent> events;
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < 120000; ++i) {
        at += (i % 3 == 0) ? 0 : 2205 + (i * 7919) % 900;
        events.push_back({at, at + 8000 + (i * 104729) % 30000, static_cast<std::uint8_t>(21 + (i * 37) % 88),
                          static_cast<std::uint8_t>(40 + i % 80)});
    }
    std::vector<lorvane_engine::ChordSpan> spans;
    for (std::uint64_t s = 0; s < at; s += 88200) {
        spans.push_back({s, s + 88200});
    }
    for (auto _ : state) {
        auto notes = lorvane_engine::shape_score_notes(events, spans, at);
        benchmark::DoNotOptimize(notes);
    }
}
BENCHMARK(BM_ShapeNotes120k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
