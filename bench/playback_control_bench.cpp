// Pressing Play from the engine's side: start_playback to a playing handle
// and the handle's release, on the fake device layer (a device paced in
// real time) and on ALSA's null device, for five three-minute tracks at
// the device rate (read in place) and five at 44.1 kHz resampled for the
// 48 kHz device; and the UI thread's calls on a running player
// (SessionPlayer::apply_settings, seek, position). No Debian program does
// this hand-shake, so the figures stand alone, with the peak memory of
// each start.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "lorvane_engine/infra/sound/session_player.hpp"
#include "fake_playback_platform.hpp"
#include "process_memory.hpp"
#include "stream_core/playback_control.hpp"

namespace {

constexpr std::uint32_t kControlDeviceRate = 48000;
constexpr double kControlTrackSeconds = 180.0;

// Five stereo tones of three minutes at `rate`, shared as the application
// shares its track buffers.
std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> control_tracks(std::uint32_t rate) {
    std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> tracks;
    const auto frames = static_cast<std::size_t>(kControlTrackSeconds * rate);
    for (int t = 0; t < 5; ++t) {
        std::vector<float> samples(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            const float s = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * (220.0 + 110.0 * t) * i / rate));
            samples[2 * i] = s;
            samples[2 * i + 1] = s;
        }
        tracks.push_back(std::make_shared<const pcm_core::AudioBuffer>(
            pcm_core::AudioBuffer{pcm_core::PcmLayout::stereo(), std::move(samples), rate, false}));
    }
    return tracks;
}

stream_core::PlaybackTrackList control_sources(const std::vector<std::shared_ptr<const pcm_core::AudioBuffer>>& tracks) {
    stream_core::PlaybackTrackList sources;
    for (const auto& track : tracks) {
        sources.push_back(playback_core::PlaybackSource{"Keys", track, nullptr});
    }
    return sources;
}

// Args: layer (0 fake, 1 ALSA null), source rate.
void BM_StartAndReleasePlayback(benchmark::State& state) {
    const bool alsa = state.range(0) == 1;
    const auto rate = static_cast<std::uint32_t>(state.range(1));
    const auto tracks = control_tracks(rate);
    const sync_core::OutputConfig config{alsa ? std::optional<std::string>("null") : std::nullopt, std::nullopt, 2048,
                                         false};
    double start_seconds = 0.0;
    double release_seconds = 0.0;
    double peak = 0.0;
    for (auto _ : state) {
        bench::reset_peak();
        const double before = bench::resident_mib();
        const auto started_at = std::chrono::steady_clock::now();
        auto started = stream_core::start_playback(config, control_sources(tracks), sync_core::TransportSettings::initial(),
                                                 0, alsa ? stream_core::default_playback_platform() : bench::real_time_fake_platform());
        const auto playing_at = std::chrono::steady_clock::now();
        if (!started) {
            state.SkipWithError(sync_core::to_string(started.error()).c_str());
            return;
        }
        peak = std::max(peak, bench::peak_mib() - before);
        { auto released = std::move(*started); }
        const auto released_at = std::chrono::steady_clock::now();
        const double start = std::chrono::duration<double>(playing_at - started_at).count();
        const double release = std::chrono::duration<double>(released_at - playing_at).count();
        start_seconds += start;
        release_seconds += release;
        state.SetIterationTime(start + release);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["start_ms"] = 1e3 * start_seconds / n;
    state.counters["release_ms"] = 1e3 * release_seconds / n;
    state.counters["peak_extra_MiB"] = peak;
}
BENCHMARK(BM_StartAndReleasePlayback)
    ->ArgNames({"alsa_null", "source_rate"})
    ->Args({0, 48000})
    ->Args({0, 44100})
    ->Args({1, 48000})
    ->Args({1, 44100})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// A running player over five tracks at the device rate on the fake layer.
struct ControlBenchPlayer {
    std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> tracks = control_tracks(kControlDeviceRate);
    std::optional<lorvane_engine::SessionPlayer> player;
    std::optional<lorvane_engine::WakeReceiver> observer;

    ControlBenchPlayer() {
        auto started = stream_core::start_playback({std::nullopt, std::nullopt, 2048, false}, control_sources(tracks),
                                                 sync_core::TransportSettings::initial(), 0, bench::real_time_fake_platform());
        if (!started) {
            return;
        }
        auto output = std::make_shared<stream_core::PlaybackHandle>(std::move(*started));
        auto [wake, receiver] = lorvane_engine::make_wake_channel();
        observer.emplace(std::move(receiver));
        auto pitch = output->pitch();
        using lorvane_engine::TrackKind;
        player.emplace(lorvane_engine::SessionPlayer{
            std::move(wake), std::make_shared<std::atomic<bool>>(false),
            {TrackKind::Original, TrackKind::Keyboard, TrackKind::Backing, TrackKind::Score, TrackKind::Click},
            std::move(output), std::move(pitch)});
    }
};

// Arg: 0 apply_settings, 1 seek, 2 position.
void BM_SessionPlayerCall(benchmark::State& state) {
    ControlBenchPlayer bench_player;
    if (!bench_player.player) {
        state.SkipWithError("the player did not start");
        return;
    }
    lorvane_engine::SessionPlayer& player = *bench_player.player;
    lorvane_engine::MixerSettings mix = lorvane_engine::MixerSettings::defaults();
    mix.loop = std::pair(10.0, 20.0);
    double seconds = 0.0;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                mix.rate = mix.rate == 1.0 ? 0.75 : 1.0;
                player.apply_settings(mix);
                break;
            case 1:
                seconds = seconds > 100.0 ? 0.0 : seconds + 0.5;
                player.seek(seconds);
                break;
            default: benchmark::DoNotOptimize(player.position()); break;
        }
    }
}
BENCHMARK(BM_SessionPlayerCall)->ArgName("call")->DenseRange(0, 2)->Unit(benchmark::kNanosecond);

}  // namespace
