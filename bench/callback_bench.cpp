// The device callback beside its peers in the same program:
// - fill_device_buffer for 2048 stereo frames of one track in f32, i16, i32
//   and u8 at pitch shifts 0 and +-5 semitones, and the conversion alone
//   (4096 samples) against libsamplerate's src_float_to_short_array and
//   src_float_to_int_array;
// - the whole callback over 5 tracks of 10 s at rate 0.75 with its pitch
//   correction, against `sox -m` of five files as long with `tempo 0.75`
//   into sox's null output.
// Goals: the conversion within 1.5x of libsamplerate; the callback faster
// than sox; one 2048-frame call with 5 tracks under 2 % of its 42.7 ms.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "output_core/device_callback.hpp"
#include "playback_core/player_track.hpp"

namespace {

// Times the device callback on looping noise tracks, and the bare sample conversions beside their
// libsamplerate counterparts. The callback benches share one path: noise buffers become prepared
// tracks, the tracks and a transport record become a renderer, and the renderer with a pitch cell
// becomes the context that fill_device_buffer is called on. The conversion benches skip that path
// and work on one block of noise. The last bench runs sox as a child process on files it makes
// itself, as a yardstick for the five-track callback.
constexpr std::uint32_t callback_bench_rate = 48000;
constexpr std::size_t callback_bench_block = 2048;
constexpr std::size_t callback_bench_track_frames = 10 * callback_bench_rate;

// Builds one track of interleaved stereo noise, 2 * 480,000 = 960,000 samples. The same seed gives
// the same samples, so runs are comparable. The amplitude of 0.2 means that even five tracks at
// their extremes add up to no more than 1.0.
std::shared_ptr<const pcm_core::AudioBuffer> callback_bench_noise(std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<float> samples(2 * callback_bench_track_frames);
    for (float& s : samples) {
        s = noise(generator);
    }
    return std::make_shared<const pcm_core::AudioBuffer>(
        pcm_core::AudioBuffer{pcm_core::PcmLayout::stereo(), std::move(samples), callback_bench_rate, false});
}

// Assembles everything a callback needs for the given track count, playback rate and pitch shift.
// The benches call it outside their timed sections, because generating the noise alone would swamp
// a 2048-frame call.
output_core::CallbackContext callback_bench_context(std::size_t tracks, double rate, float semitones) {
    std::vector<playback_core::PlayerTrack> prepared;
    for (std::size_t t = 0; t < tracks; ++t) {
        // Each track gets its own seed, 7, 8, 9 and so on, so the mix is of different signals and
        // not one signal scaled up.
        prepared.push_back(*playback_core::prepare_shared_track({"noise", callback_bench_noise(7 + t), nullptr},
                                                                callback_bench_rate));
    }
    sync_core::TransportSettings record = sync_core::TransportSettings::initial();
    record.playing = 1;
    record.rate = rate;
    // A track holds 480,000 frames, about 234 blocks of 2048 at rate 1, and the library may choose
    // more iterations than that. Wrapping keeps the renderer supplied with audio instead of
    // letting later calls run past the end.
    record.end_behaviour = sync_core::EndBehaviour::wrap();
    auto renderer = playback_core::build_renderer(callback_bench_rate, std::move(prepared), record, 0).renderer;
    auto pitch = std::make_shared<sync_core::PitchCell>();
    pitch->store(semitones);
    return output_core::make_callback_context(std::move(renderer), callback_bench_rate, 2, callback_bench_block,
                                              std::move(pitch), std::nullopt);
}

template <typename T>
void BM_FillDeviceBuffer(benchmark::State& state) {
    // The bench argument is the pitch shift in semitones and T is the device sample format. One
    // context serves the whole run, so its setup is not timed.
    output_core::CallbackContext context = callback_bench_context(1, 1.0, static_cast<float>(state.range(0)));
    std::vector<T> out(2 * callback_bench_block);
    // The time is read once and the same value is passed to each call, which keeps clock reads out
    // of the loop.
    const auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        output_core::fill_device_buffer(std::span<T>(out), context, now, callback_bench_rate, now);
        benchmark::DoNotOptimize(out.data());
    }
    // Items here are frames, 2048 per call, while the conversion benches below count samples, 4096
    // per pass; their items per second differ by that factor of two for the same audio.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * callback_bench_block));
}
BENCHMARK(BM_FillDeviceBuffer<float>)->Arg(0)->Arg(5)->Arg(-5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillDeviceBuffer<std::int16_t>)->Arg(0)->Arg(5)->Arg(-5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillDeviceBuffer<std::int32_t>)->Arg(0)->Arg(5)->Arg(-5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FillDeviceBuffer<std::uint8_t>)->Arg(0)->Arg(5)->Arg(-5)->Unit(benchmark::kMicrosecond);

// The fixed seed gives all four conversion benches identical input. The noise spans -1 to 1, the
// full scale of float audio, and not the quieter level of the tracks.
std::vector<float> callback_bench_samples() {
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> samples(2 * callback_bench_block);
    for (float& s : samples) {
        s = noise(generator);
    }
    return samples;
}

void BM_ConvertToI16(benchmark::State& state) {
    const std::vector<float> in = callback_bench_samples();
    std::vector<std::int16_t> out(in.size());
    for (auto _ : state) {
        // Our conversion takes one sample at a time, so the loop belongs to the measured work; the
        // libsamplerate function loops over the array itself.
        for (std::size_t i = 0; i < in.size(); ++i) {
            out[i] = output_core::convert_to_i16(in[i]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ConvertToI16)->Unit(benchmark::kMicrosecond);

void BM_SrcFloatToShortArray(benchmark::State& state) {
    const std::vector<float> in = callback_bench_samples();
    std::vector<short> out(in.size());
    for (auto _ : state) {
        src_float_to_short_array(in.data(), out.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SrcFloatToShortArray)->Unit(benchmark::kMicrosecond);

void BM_ConvertToI32(benchmark::State& state) {
    const std::vector<float> in = callback_bench_samples();
    std::vector<std::int32_t> out(in.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < in.size(); ++i) {
            out[i] = output_core::convert_to_i32(in[i]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ConvertToI32)->Unit(benchmark::kMicrosecond);

void BM_SrcFloatToIntArray(benchmark::State& state) {
    const std::vector<float> in = callback_bench_samples();
    std::vector<int> out(in.size());
    for (auto _ : state) {
        src_float_to_int_array(in.data(), out.data(), static_cast<int>(in.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_SrcFloatToIntArray)->Unit(benchmark::kMicrosecond);

// One call of 2048 frames with 5 tracks at rate 0.75 and its correction.
const float callback_bench_correction = static_cast<float>(-12.0 * std::log2(0.75));

// At rate 0.75 each call of 2048 output frames covers 1536 source frames of each of the five
// tracks. The items count output frames once, not once per track.
void BM_CallbackFiveTracksOneCall(benchmark::State& state) {
    output_core::CallbackContext context = callback_bench_context(5, 0.75, callback_bench_correction);
    std::vector<std::int16_t> out(2 * callback_bench_block);
    const auto now = std::chrono::steady_clock::now();
    for (auto _ : state) {
        output_core::fill_device_buffer(std::span<std::int16_t>(out), context, now, callback_bench_rate, now);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * callback_bench_block));
}
BENCHMARK(BM_CallbackFiveTracksOneCall)->Unit(benchmark::kMicrosecond);

// The 5 tracks of 10 s to their end at rate 0.75 (13.3 s of output).
void BM_CallbackFiveTracksWhole(benchmark::State& state) {
    // Multiplying before dividing matters in integer arithmetic, since 4 / 3 alone would be 1.
    // Here 480,000 * 4 / 3 = 640,000 output frames, and division by 2048 gives 312 whole calls.
    // They cover 638,976 frames, so the run stops just short of the point where the tracks would
    // wrap.
    const std::size_t calls = (callback_bench_track_frames * 4 / 3) / callback_bench_block;
    std::vector<std::int16_t> out(2 * callback_bench_block);
    for (auto _ : state) {
        // Playback moves on through the tracks, so each iteration needs a new context to start
        // from the beginning. Building it is kept off the clock because it generates five noise
        // tracks.
        state.PauseTiming();
        output_core::CallbackContext context = callback_bench_context(5, 0.75, callback_bench_correction);
        state.ResumeTiming();
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t c = 0; c < calls; ++c) {
            output_core::fill_device_buffer(std::span<std::int16_t>(out), context, now, callback_bench_rate, now);
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_CallbackFiveTracksWhole)->Unit(benchmark::kMillisecond)->Iterations(3);

// Five 10 s stereo noise files of sox's own making, mixed with tempo 0.75.
void BM_SoxMixTempoFiveFiles(benchmark::State& state) {
    // The process id in the name keeps two benches running at once from deleting each other's
    // files.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("lorvane-callback-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    std::string inputs;
    for (int t = 0; t < 5; ++t) {
        const std::string file = (directory / ("track" + std::to_string(t) + ".wav")).string();
        const std::string make = "sox -q -n -r 48000 -c 2 -b 16 '" + file + "' synth 10 whitenoise vol 0.2";
        if (std::system(make.c_str()) != 0) {
            state.SkipWithError("sox failed (scripts/setup installs it)");
            std::filesystem::remove_all(directory);
            return;
        }
        inputs += " '" + file + "'";
    }
    // The -n in the output position discards the audio, so no output file is written, and the
    // tempo effect applies to the mix and not to each input.
    const std::string command = "sox -q -m" + inputs + " -n tempo 0.75";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sox -m failed");
            // Leaving by break and not by return lets the directory be removed below.
            break;
        }
    }
    std::filesystem::remove_all(directory);
}
// The work happens in a child process, whose CPU time is not counted as this process's, so wall
// time is the figure to use.
BENCHMARK(BM_SoxMixTempoFiveFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
