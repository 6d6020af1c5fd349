// The playback renderer beside its peers in the same program: one
// render_studio_block of 2048 frames at 48 kHz for 5 tracks (the
// application's most) and for 64, at rates 1.0 and 0.75 with a loop, against
// libsamplerate's SRC_LINEAR streaming the same tracks by the same ratio
// plus a summing loop; a transport post with a consumer step; and the
// non-waiting ring's push and pop against Boost.Lockfree's spsc_queue.
// Goal: a 5-track block at rate 0.75 within 1 % of a core (2048 frames at
// 48 kHz last 42.7 ms, so under 0.43 ms), and within 1.5x of the peer.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <boost/lockfree/spsc_queue.hpp>
#include <memory>
#include <utility>
#include <random>
#include <vector>

#include "playback_core/studio_renderer.hpp"
#include "sync_core/spsc_ring.hpp"

namespace {

constexpr std::size_t playback_bench_block = 2048;
constexpr std::uint32_t playback_bench_rate = 48000;
constexpr std::size_t playback_bench_frames = 4 * playback_bench_rate;  // 4 s per track
constexpr std::uint64_t playback_bench_loop_start = playback_bench_rate / 2;
constexpr std::uint64_t playback_bench_loop_end = 3 * playback_bench_rate + playback_bench_rate / 2;

// Interleaved stereo noise, one buffer per track.
std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> playback_bench_buffers(std::size_t tracks) {
    std::mt19937 generator(17);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    std::vector<std::shared_ptr<const pcm_core::AudioBuffer>> buffers;
    for (std::size_t t = 0; t < tracks; ++t) {
        std::vector<float> samples(2 * playback_bench_frames);
        for (float& s : samples) {
            s = noise(generator);
        }
        buffers.push_back(std::make_shared<const pcm_core::AudioBuffer>(
            pcm_core::AudioBuffer{pcm_core::PcmLayout::stereo(), std::move(samples), playback_bench_rate, false}));
    }
    return buffers;
}

sync_core::TransportSettings playback_bench_record(std::size_t tracks, double rate) {
    sync_core::TransportSettings record;
    record.loop = sync_core::FrameRange{playback_bench_loop_start, playback_bench_loop_end};
    record.end_behaviour = sync_core::EndBehaviour::rewind();
    record.channel_gains.assign(tracks, 0.8f);
    record.rate = rate;
    record.ramp_seconds = sync_core::application_ramp_seconds;
    record.playing = 1;
    return record;
}

// Arguments: track count, rate x 100.
void BM_RenderStudioBlock(benchmark::State& state) {
    const auto tracks = static_cast<std::size_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 100.0;
    std::vector<playback_core::PlayerTrack> prepared;
    for (const auto& buffer : playback_bench_buffers(tracks)) {
        auto track = playback_core::prepare_shared_track({"track", buffer, nullptr}, playback_bench_rate);
        if (!track) {
            state.SkipWithError("track preparation failed");
            return;
        }
        prepared.push_back(std::move(*track));
    }
    auto built = playback_core::build_renderer(playback_bench_rate, std::move(prepared),
                                               playback_bench_record(tracks, rate), 0);
    std::vector<float> left(playback_bench_block);
    std::vector<float> right(playback_bench_block);
    for (auto _ : state) {
        playback_core::render_studio_block(built.renderer, left, right);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * playback_bench_block));
}

// libsamplerate's linear converter streaming each track by the same ratio
// through the same loop, then the tracks summed with their gains.
void BM_LibsamplerateLinearMix(benchmark::State& state) {
    const auto tracks = static_cast<std::size_t>(state.range(0));
    const double rate = static_cast<double>(state.range(1)) / 100.0;
    const auto buffers = playback_bench_buffers(tracks);
    std::vector<SRC_STATE*> converters;
    for (std::size_t t = 0; t < tracks; ++t) {
        int error = 0;
        converters.push_back(src_new(SRC_LINEAR, 2, &error));
        if (converters.back() == nullptr) {
            state.SkipWithError("libsamplerate refused the converter");
            return;
        }
    }
    std::vector<std::uint64_t> read(tracks, 0);
    std::vector<float> converted(2 * playback_bench_block);
    std::vector<float> mix(2 * playback_bench_block);
    for (auto _ : state) {
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (std::size_t t = 0; t < tracks; ++t) {
            const auto wanted = static_cast<std::uint64_t>(static_cast<double>(playback_bench_block) * rate) + 2;
            if (read[t] + wanted > playback_bench_loop_end) {
                read[t] = playback_bench_loop_start;
            }
            SRC_DATA data{};
            data.data_in = buffers[t]->samples.data() + 2 * read[t];
            data.input_frames = static_cast<long>(wanted);
            data.data_out = converted.data();
            data.output_frames = static_cast<long>(playback_bench_block);
            data.src_ratio = 1.0 / rate;
            if (src_process(converters[t], &data) != 0) {
                state.SkipWithError("libsamplerate refused the block");
                return;
            }
            read[t] += static_cast<std::uint64_t>(data.input_frames_used);
            const auto produced = static_cast<std::size_t>(2 * data.output_frames_gen);
            for (std::size_t i = 0; i < produced; ++i) {
                mix[i] += 0.8f * converted[i];
            }
        }
        benchmark::DoNotOptimize(mix.data());
    }
    for (SRC_STATE* converter : converters) {
        src_delete(converter);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * playback_bench_block));
}

// One transport record posted (boxed, returned boxes freed) and taken by a
// consumer step, as between the application and the renderer.
void BM_TransportPostAndConsume(benchmark::State& state) {
    auto slot = sync_core::make_latest_value_slot<sync_core::TransportSettings>(8);
    const sync_core::TransportSettings record = playback_bench_record(5, 1.0);
    double applied = 0.0;
    for (auto _ : state) {
        slot.poster.post_latest_state(record);
        slot.consumer.consume([&](const sync_core::TransportSettings& r) { applied += r.rate; });
    }
    benchmark::DoNotOptimize(applied);
}

// One push and one pop of a pointer through a ring of 8, on one thread.
void BM_SpscRingPushPop(benchmark::State& state) {
    sync_core::SpscRing<int> ring(8);
    int value = 1;
    for (auto _ : state) {
        int* item = &value;
        ring.try_push(item);
        int* back = ring.try_pop();
        benchmark::DoNotOptimize(back);
    }
}

void BM_BoostSpscQueuePushPop(benchmark::State& state) {
    boost::lockfree::spsc_queue<int*, boost::lockfree::capacity<8>> queue;
    int value = 1;
    for (auto _ : state) {
        queue.push(&value);
        int* back = nullptr;
        queue.pop(back);
        benchmark::DoNotOptimize(back);
    }
}

// The same pointers between two threads: thread 0 pushes, thread 1 pops,
// each spinning while the ring is full or empty (both run the same fixed
// number of iterations).
sync_core::SpscRing<int>* playback_bench_ring = nullptr;
boost::lockfree::spsc_queue<int*, boost::lockfree::capacity<8>>* playback_bench_queue = nullptr;
int playback_bench_item = 1;

void BM_SpscRingTwoThreads(benchmark::State& state) {
    if (state.thread_index() == 0) {
        playback_bench_ring = new sync_core::SpscRing<int>(8);
    }
    // The ring exists before either thread's first iteration.
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            int* item = &playback_bench_item;
            while (!playback_bench_ring->try_push(item)) {
            }
        } else {
            int* back = nullptr;
            while ((back = playback_bench_ring->try_pop()) == nullptr) {
            }
            benchmark::DoNotOptimize(back);
        }
    }
    if (state.thread_index() == 0) {
        delete std::exchange(playback_bench_ring, nullptr);
    }
}

void BM_BoostSpscQueueTwoThreads(benchmark::State& state) {
    if (state.thread_index() == 0) {
        playback_bench_queue = new boost::lockfree::spsc_queue<int*, boost::lockfree::capacity<8>>();
    }
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            while (!playback_bench_queue->push(&playback_bench_item)) {
            }
        } else {
            int* back = nullptr;
            while (!playback_bench_queue->pop(back)) {
            }
            benchmark::DoNotOptimize(back);
        }
    }
    if (state.thread_index() == 0) {
        delete std::exchange(playback_bench_queue, nullptr);
    }
}

// 5 and 64 tracks at rates 1.0 and 0.75.
void playback_bench_cases(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"tracks", "rate_x100"});
    for (const std::int64_t tracks : {5, 64}) {
        for (const std::int64_t rate : {100, 75}) {
            bench->Args({tracks, rate});
        }
    }
    bench->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RenderStudioBlock)->Apply(playback_bench_cases);
BENCHMARK(BM_LibsamplerateLinearMix)->Apply(playback_bench_cases);
BENCHMARK(BM_TransportPostAndConsume);
BENCHMARK(BM_SpscRingPushPop);
BENCHMARK(BM_BoostSpscQueuePushPop);
BENCHMARK(BM_SpscRingTwoThreads)->Threads(2)->Iterations(1 << 20)->UseRealTime();
BENCHMARK(BM_BoostSpscQueueTwoThreads)->Threads(2)->Iterations(1 << 20)->UseRealTime();

}  // namespace
