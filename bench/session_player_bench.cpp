// Pressing Play in the window, from the application's side, on the fake
// device layer (a device paced in real time): the frame's poll while idle
// and while a player plays, one transport command on a playing player, and
// the first Play of a 10,000-note project from the render job to the first
// reported sound. No Debian program renders and plays a score this way, so
// the figures stand alone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "fake_playback_platform.hpp"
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
// and the first frames the device reports. Arg: instrument.
void BM_FirstPlay10000Notes(benchmark::State& state) {
    const le::Session session = session_bench_project(10000);
    const auto instrument = static_cast<std::uint8_t>(state.range(0));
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
BENCHMARK(BM_FirstPlay10000Notes)
    ->ArgName("instrument")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
