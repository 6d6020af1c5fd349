// Pressing Play in the window, from the application's side, on the fake
// device layer (a device paced in real time): the frame's poll while idle
// and while a player plays, one transport command on a playing player, the
// first Play of the demo, a 5-minute piece and a 10,000-note project from
// the render job to the first reported sound, and the peak memory of a
// player build on devices at 48,000 and 44,100 Hz. No Debian program
// renders and plays a score this way, so the figures stand alone.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_playback_platform.hpp"
#include "lorvane_engine/infra/sound/render_memory.hpp"
#include "process_memory.hpp"
#include "state/demo_session.hpp"
#include "state/playback_state.hpp"

namespace {

namespace le = lorvane_engine;
using namespace std::chrono_literals;

lorvane::PlayerEnvironment session_bench_environment() {
    return lorvane::PlayerEnvironment{
        .platform = [] { return bench::real_time_fake_platform(); },
        .repaint = [] {},
        .now = [] { return std::chrono::steady_clock::now().time_since_epoch(); },
    };
}

// `notes` notes in four-note chords a sixteenth apart at 120 BPM, over
// four octaves: 10,000 notes last 312.5 s.
le::Session session_bench_project(std::size_t notes) {
    le::Project project = le::Project::create("bench");
    for (std::size_t i = 0; i < notes; ++i) {
        const std::uint64_t start = i / 4 * 240;
        project.add_note_with(start, start + 480, static_cast<std::uint8_t>(40 + (i / 4 * 7 + i % 4 * 12) % 48),
                              le::NoteHand::Right, 80);
    }
    project.normalize();
    return le::Session(std::move(project), {});
}

// Polls until `done` or 600 s: the playback error, the time limit, or
// nothing.
template <typename Done>
std::optional<std::string> session_bench_poll_until(lorvane::PlaybackState& state, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (!done()) {
        if (std::optional<std::string> error = state.poll_playback()) return error;
        if (std::chrono::steady_clock::now() > deadline) return "no sound within 600 s";
        std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
}

bool session_bench_sounding(const lorvane::PlaybackState& state) {
    return state.main_player() != nullptr && state.main_player()->position().seconds > 0.0;
}

// Arg: 0 idle (no player), 1 playing.
void BM_PollPlayback(benchmark::State& state) {
    lorvane::PlaybackState playback(session_bench_environment());
    const le::Session session = session_bench_project(64);
    if (state.range(0) == 1) {
        playback.reset(session, 2);
        playback.transport_command(lorvane::UiAction{lorvane::UiAction::Play{}}, session);
        if (const auto error = session_bench_poll_until(playback, [&] { return session_bench_sounding(playback); })) {
            state.SkipWithError(error->c_str());
            return;
        }
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(playback.poll_playback());
    }
}
BENCHMARK(BM_PollPlayback)->ArgName("playing")->Arg(0)->Arg(1);

// SetSpeed between 1.0 and 1.15 on a playing player: the table's branch,
// the mix posted to the output and the pitch correction.
void BM_TransportCommand(benchmark::State& state) {
    lorvane::PlaybackState playback(session_bench_environment());
    const le::Session session = session_bench_project(64);
    playback.reset(session, 2);
    playback.transport_command(lorvane::UiAction{lorvane::UiAction::Play{}}, session);
    if (const auto error = session_bench_poll_until(playback, [&] { return session_bench_sounding(playback); })) {
        state.SkipWithError(error->c_str());
        return;
    }
    bool fast = false;
    for (auto _ : state) {
        fast = !fast;
        playback.transport_command(lorvane::UiAction{lorvane::UiAction::SetSpeed{fast ? 1.15 : 1.0}}, session);
    }
}
BENCHMARK(BM_TransportCommand);

// A new document and Play at once: the score render, the player's build
// and the first frames the device reports, one iteration.
void first_play_iteration(benchmark::State& state, const le::Session& session, std::uint8_t instrument) {
    for (auto _ : state) {
        lorvane::PlaybackState playback(session_bench_environment());
        const auto pressed = std::chrono::steady_clock::now();
        playback.reset(session, instrument);
        playback.transport_command(lorvane::UiAction{lorvane::UiAction::Play{}}, session);
        if (const auto error = session_bench_poll_until(playback, [&] { return session_bench_sounding(playback); })) {
            state.SkipWithError(error->c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count());
    }
}

// Arg: instrument.
void BM_FirstPlay10000Notes(benchmark::State& state) {
    first_play_iteration(state, session_bench_project(10000), static_cast<std::uint8_t>(state.range(0)));
}
BENCHMARK(BM_FirstPlay10000Notes)
    ->ArgName("instrument")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

namespace {

// First Play of other projects: the demo (0), a 5-minute piece of 1,280
// notes (1: a note every 0.23 s, chords of two on every other beat). Args:
// project, instrument.
le::Session first_play_project(std::int64_t kind) {
    if (kind == 0) {
        return lorvane::build_demo_session("Demo");
    }
    le::Project project = le::Project::create("five minutes");
    for (std::size_t i = 0; i < 1280; ++i) {
        const std::uint64_t start = i * 300000 / 1280 * 1920 / 1000;  // 300 s over the notes, 1920 ticks a second
        project.add_note_with(start, start + 700, static_cast<std::uint8_t>(48 + (i * 5) % 36), le::NoteHand::Right,
                              static_cast<std::uint8_t>(60 + i % 40));
    }
    project.end_tick = 300 * 1920;
    project.normalize();
    return le::Session(std::move(project), {});
}

void BM_FirstPlay(benchmark::State& state) {
    first_play_iteration(state, first_play_project(state.range(0)), static_cast<std::uint8_t>(state.range(1)));
}
BENCHMARK(BM_FirstPlay)
    ->ArgNames({"project", "instrument"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A fake device that runs at `rate` only, paced in real time.
stream_core::PlaybackPlatform fixed_rate_platform(std::uint32_t rate) {
    output_core::FakeDeviceSetup device = output_core::fake_stereo_device("bench");
    device.ranges.front().min_sample_rate = rate;
    device.ranges.front().max_sample_rate = rate;
    device.default_config->sample_rate = rate;
    device.pacing = output_core::FakePacing::RealTime;
    device.capture = false;
    output_core::FakeHost host({{device}, 0, std::nullopt});
    stream_core::PlaybackPlatform platform = stream_core::default_playback_platform();
    platform.open_host = [host] {
        return std::unique_ptr<output_core::OutputHost>(std::make_unique<output_core::FakeHost>(host));
    };
    return platform;
}

// The peak memory a player build adds over a 10-minute stereo score and its
// mono click at 44.1 kHz, on a device that runs at 48,000 or 44,100 Hz only
// (Arg), against the tracks' own size; the second build beside the first.
void BM_PlayerBuildPeakMemory(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const std::size_t frames = 600 * 44100;
    std::vector<le::TrackBuffer> tracks;
    {
        std::vector<float> score(2 * frames);
        std::vector<float> click(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            score[2 * i] = score[2 * i + 1] = 0.25f * std::sin(0.01f * static_cast<float>(i % 100000));
            click[i] = i % 22050 < 900 ? 0.3f : 0.0f;
        }
        tracks.push_back({le::TrackKind::Score,
                          le::build_track_buffer({pcm_core::PcmLayout::stereo(), std::move(score), 44100, false})});
        tracks.push_back({le::TrackKind::Click,
                          le::build_track_buffer({pcm_core::PcmLayout::mono(), std::move(click), 44100, false})});
    }
    const double tracks_mib = static_cast<double>(3 * frames * sizeof(float)) / (1024.0 * 1024.0);
    lorvane::PlayerEnvironment environment{.platform = [rate] { return fixed_rate_platform(rate); },
                                           .repaint = [] {},
                                           .now = [] { return std::chrono::steady_clock::now().time_since_epoch(); }};
    double first = 0.0;
    double second = 0.0;
    for (auto _ : state) {
        bench::reset_peak();
        const double base = bench::resident_mib();
        auto player = lorvane::build_session_player(tracks, le::MixerSettings::defaults(), environment, 0.0);
        if (!player) {
            state.SkipWithError(player.error().c_str());
            return;
        }
        first = bench::peak_mib() - base;
        bench::reset_peak();
        const double beside = bench::resident_mib();
        auto again = lorvane::build_session_player(tracks, le::MixerSettings::defaults(), environment, 0.0);
        second = bench::peak_mib() - beside;
    }
    state.counters["tracks_MiB"] = tracks_mib;
    state.counters["build_MiB"] = first;
    state.counters["second_build_MiB"] = second;
    state.counters["playback_per_tracks"] = (tracks_mib + first) / tracks_mib;
}
BENCHMARK(BM_PlayerBuildPeakMemory)->ArgName("device_rate")->Arg(48000)->Arg(44100)->Iterations(1)->Unit(benchmark::kMillisecond);

// A burst of edits on a 29-minute score of 100,000 notes while it plays
// over its stream: Quantize, then 25 Undo and Redo pairs 0.3 s apart, the
// frame's poll at 60 Hz between them, then Stop and Play once the last
// render has finished. The peak resident size, the peak of the counted
// render buffers against one render's worth (its two Score buffers and its
// click), the renders that waited for room, the seconds from the last edit
// to the finished render, and whether each step went through (1) or
// failed (0, the error in the label). Under an address-space limit
// (prlimit --as) it shows whether the render still finishes within it;
// MALLOC_ARENA_MAX=2 gives the bench the heaps the program keeps to.
// Arg: the burst comes while the first render streams (0), or once it has
// finished and the player sounds over its stream beside the whole score (1).
void BM_EditBurstWhilePlaying(benchmark::State& state) {
    le::Project project = le::Project::create("burst");
    // Chords of four every 134 ticks (0.07 s), none on a sixteenth.
    for (std::size_t i = 0; i < 100000; ++i) {
        const std::uint64_t start = i / 4 * 134 + 17;
        project.add_note_with(start, start + 300, static_cast<std::uint8_t>(40 + (i / 4 * 7 + i % 4 * 12) % 48),
                              i % 4 < 2 ? le::NoteHand::Left : le::NoteHand::Right, 80);
    }
    project.normalize();
    le::Session session(std::move(project), {});
    const lorvane::UiAction play{lorvane::UiAction::Play{}};
    for (auto _ : state) {
        lorvane::PlaybackState playback(session_bench_environment());
        std::string failure;
        // The frame's poll for `seconds`; the first error is kept.
        const auto frames_for = [&](double seconds) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < until) {
                if (std::optional<std::string> error = playback.poll_playback(); error && failure.empty()) {
                    failure = *error;
                }
                std::this_thread::sleep_for(16ms);
            }
        };
        const std::uint64_t waits = le::render_memory().room_waits;
        le::restart_render_memory_peak();
        bench::reset_peak();
        playback.reset(session, 0);
        playback.transport_command(play, session);
        if (const auto error = session_bench_poll_until(playback, [&] { return session_bench_sounding(playback); })) {
            state.SkipWithError(error->c_str());
            return;
        }
        if (state.range(0) == 1) {
            if (const auto error = session_bench_poll_until(playback, [&] { return !playback.render_pending(); })) {
                state.SkipWithError(error->c_str());
                return;
            }
        }
        bool edited = session.apply_edit(le::EditCommand{le::EditCommand::QuantizeNotes{}}).has_value();
        playback.rerender(session, 0);
        frames_for(0.3);
        for (int pair = 0; pair < 25; ++pair) {
            edited = session.undo() && edited;
            playback.rerender(session, 0);
            frames_for(0.3);
            edited = session.redo() && edited;
            playback.rerender(session, 0);
            frames_for(0.3);
        }
        const auto last_edit = std::chrono::steady_clock::now();
        const std::optional<std::string> rendered =
            session_bench_poll_until(playback, [&] { return !playback.render_pending(); });
        const double finished_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_edit).count();
        const bool render_finished = !rendered && failure.empty();
        if (rendered && failure.empty()) {
            failure = *rendered;
        }
        std::uint64_t worth = 0;
        for (const le::TrackBuffer& track : playback.rendered_tracks()) {
            if (track.kind == le::TrackKind::Score) {
                worth += 2 * le::render_bytes(track.track);
            } else if (track.kind == le::TrackKind::Click) {
                worth += le::render_bytes(track.track);
            }
        }
        const double render_peak = static_cast<double>(le::render_memory().peak_bytes);
        const double peak_rss = bench::peak_mib();
        playback.transport_command(lorvane::UiAction{lorvane::UiAction::Stop{}}, session);
        frames_for(0.1);
        playback.transport_command(play, session);
        const std::optional<std::string> replayed =
            session_bench_poll_until(playback, [&] { return session_bench_sounding(playback); });
        if (replayed && failure.empty()) {
            failure = *replayed;
        }
        constexpr double mib = 1024.0 * 1024.0;
        state.counters["edits_applied"] = edited ? 1 : 0;
        state.counters["render_finished"] = render_finished ? 1 : 0;
        state.counters["play_after"] = replayed ? 0 : 1;
        state.counters["last_edit_to_render_s"] = finished_s;
        state.counters["peak_rss_MiB"] = peak_rss;
        state.counters["render_peak_MiB"] = render_peak / mib;
        state.counters["render_worth_MiB"] = static_cast<double>(worth) / mib;
        state.counters["render_peak_per_worth"] = worth == 0 ? 0.0 : render_peak / static_cast<double>(worth);
        state.counters["room_waits"] = static_cast<double>(le::render_memory().room_waits - waits);
        state.SetLabel(failure);
    }
}
BENCHMARK(BM_EditBurstWhilePlaying)->ArgName("after_first_render")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
