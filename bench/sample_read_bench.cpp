// The prepared sample reads and the sample player beside libsamplerate: one
// 10 s stereo recording at 44.1 kHz resampled to 48 kHz (rate 0.91875) and
// read an octave and a half faster (rate 1.5, blending two levels), by
// single reads, by four- and eight-lane reads (consecutive output frames in
// the lanes) and by libsamplerate's converters in the same program. Each
// figure reports seconds of output per second of one thread
// ("x_realtime") and the time per read of one output frame ("s_per_read").
#include <benchmark/benchmark.h>

#include <samplerate.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth_core/prepared_sample.hpp"
#include "synth_core/sample_player.hpp"

namespace {

constexpr double kSourceRate = 44100.0;
constexpr double kOutputRate = 48000.0;
// At 44,100 Hz this makes 441,000 source frames a channel, the length that the pass sizes below
// are derived from.
constexpr double kSourceSeconds = 10.0;

// Chords of sines with a little noise, and octave levels by pair averages.
std::shared_ptr<const synth_core::PreparedSample> bench_recording() {
    // Built on the first call and shared afterwards. The benchmarks fetch it before their timed
    // loops, so the cost of building it stays out of the figures.
    static const std::shared_ptr<const synth_core::PreparedSample> sample = [] {
        auto frames = std::make_shared<synth_core::SampleFrames>();
        frames->sample_rate = static_cast<std::uint32_t>(kSourceRate);
        const auto n = static_cast<std::size_t>(kSourceRate * kSourceSeconds);
        std::uint32_t seed = 0x1234567u;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kSourceRate;
            // Unsigned arithmetic wraps modulo 2^32, and the fixed starting seed gives the same
            // noise on every run.
            seed = seed * 1664525u + 1013904223u;
            // The top 24 bits over 2^24 lie in [0, 1), so the noise lies in [-0.01, 0.01). It is
            // added on the left and subtracted on the right; with sines of 0.3 and 0.2 a channel
            // stays within about 0.51.
            const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
            frames->left.push_back(static_cast<float>(
                0.3 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 277.2 * t) + noise));
            frames->right.push_back(static_cast<float>(
                0.3 * std::sin(2 * M_PI * 329.6 * t) + 0.2 * std::sin(2 * M_PI * 1760.0 * t) - noise));
        }
        std::vector<synth_core::SampleLevel> levels;
        // The source of the next halving: first the full-rate frames, then the level made last.
        const std::vector<float>* left = &frames->left;
        const std::vector<float>* right = &frames->right;
        for (int k = 1; k <= 4; ++k) {
            synth_core::SampleLevel level;
            level.factor = std::ldexp(1.0, k);
            // The bound i + 1 < size drops an unpaired last frame. The lengths run 441,000,
            // 220,500, 110,250, 55,125 and 27,562, the last halving leaving one frame out.
            for (std::size_t i = 0; i + 1 < left->size(); i += 2) {
                level.left.push_back(0.5f * ((*left)[i] + (*left)[i + 1]));
                level.right.push_back(0.5f * ((*right)[i] + (*right)[i + 1]));
            }
            levels.push_back(std::move(level));
            // Taken again after the push, because growing the vector can move the levels and leave
            // the older pointers dangling.
            left = &levels.back().left;
            right = &levels.back().right;
        }
        return synth_core::PreparedSample::make(std::move(frames), std::move(levels), false);
    }();
    return sample;
}

// Output frames of a pass over the recording at `rate` source frames per
// output frame.
std::size_t bench_output_frames(double rate) {
    // At 0.91875 the recording gives 480,000 output frames, less 8 is 479,992; at 1.5 it gives
    // 293,992. The margin keeps the last read short of the end: at 1.5 it falls at 440,986.5 of
    // 441,000.
    return static_cast<std::size_t>(kSourceRate * kSourceSeconds / rate) - 8;
}

// Call it after the timed loop, when the iteration count is complete. A pass of 479,992 frames is
// about 10 s of output, so one that takes 10 ms reports about 1,000 for x_realtime and about 21 ns
// for s_per_read.
void bench_report(benchmark::State& state, std::size_t frames) {
    const double reads = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(reads / kOutputRate, benchmark::Counter::kIsRate);
    state.counters["s_per_read"] =
        benchmark::Counter(reads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PreparedReadSingle(benchmark::State& state) {
    const auto sample = bench_recording();
    const double rate = static_cast<double>(state.range(0)) / 1e5;
    const std::size_t frames = bench_output_frames(rate);
    for (auto _ : state) {
        float sink = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            // The position is a product rather than a running sum, so rounding errors don't build
            // up over the pass.
            const auto f = synth_core::read_prepared_frame(*sample, static_cast<double>(i) * rate, rate);
            sink += f.left + f.right;
        }
        // Uses the sum of the outputs, so that the compiler can't drop the reads as dead work.
        benchmark::DoNotOptimize(sink);
    }
    bench_report(state, frames);
}

template <std::size_t Lanes>
void BM_PreparedReadLanes(benchmark::State& state) {
    const auto sample = bench_recording();
    const double rate = static_cast<double>(state.range(0)) / 1e5;
    // Whole groups of lanes, so the inner loop never passes the frame count. Both rates give
    // multiples of 8, so nothing is cut and the passes match the single reads in length.
    const std::size_t frames = bench_output_frames(rate) / Lanes * Lanes;
    std::array<double, Lanes> rates;
    rates.fill(rate);
    for (auto _ : state) {
        float sink = 0.0f;
        std::array<double, Lanes> positions;
        for (std::size_t i = 0; i < frames; i += Lanes) {
            for (std::size_t l = 0; l < Lanes; ++l) {
                // Lane l takes output frame i + l: at rate 1.5 with i = 8, lane 3 reads position
                // 16.5.
                positions[l] = static_cast<double>(i + l) * rate;
            }
            std::array<dsp_core::StereoFrame, Lanes> out;
            if constexpr (Lanes == 8) {
                out = synth_core::read_prepared_frames8(*sample, positions, rates);
            } else {
                out = synth_core::read_prepared_frames4(*sample, positions, rates);
            }
            for (const auto& f : out) {
                sink += f.left + f.right;
            }
        }
        benchmark::DoNotOptimize(sink);
    }
    bench_report(state, frames);
}

// The player over the whole recording, one shot at the rate ratio.
void BM_SamplePlayer(benchmark::State& state) {
    const auto sample = bench_recording();
    const double rate = kSourceRate / kOutputRate;
    const std::size_t frames = bench_output_frames(rate);
    synth_core::SamplePlayerControls controls;
    for (auto _ : state) {
        // A new player for each pass starts the recording afresh; its construction is part of the
        // measured time.
        synth_core::SamplePlayer player(sample, rate);
        float sink = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const auto f = synth_core::sample_player_render(player, controls, true, false, 1.0, 0.0f);
            sink += f.left + f.right;
        }
        benchmark::DoNotOptimize(sink);
    }
    bench_report(state, frames);
}

// libsamplerate converting the same recording by the same ratio.
void BM_Libsamplerate(benchmark::State& state) {
    const auto sample = bench_recording();
    const double rate = static_cast<double>(state.range(0)) / 1e5;
    const int converter = static_cast<int>(state.range(1));
    const auto& base = *sample->frames;
    // libsamplerate takes both channels in one buffer, left then right; the copy is made before
    // timing starts.
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < base.left.size(); ++i) {
        interleaved.push_back(base.left[i]);
        interleaved.push_back(base.right[i]);
    }
    const std::size_t frames = bench_output_frames(rate);
    std::vector<float> out(2 * (frames + 64));
    long produced = 0;
    for (auto _ : state) {
        SRC_DATA data{};
        data.data_in = interleaved.data();
        data.input_frames = static_cast<long>(base.left.size());
        data.data_out = out.data();
        data.output_frames = static_cast<long>(frames);
        // libsamplerate's ratio is output over input, the inverse of rate: 0.91875 becomes about
        // 1.0884.
        data.src_ratio = 1.0 / rate;
        data.end_of_input = 1;
        // src_simple sets up and frees a converter inside the call, so that cost is timed too. The
        // sizes in data count frames, not floats.
        if (src_simple(&data, converter, 2) != 0) {
            state.SkipWithError("libsamplerate refused the conversion");
            return;
        }
        // The converter may give fewer frames than the room offered, so the report counts those it
        // produced. Each pass has the same input, so the last count stands for all.
        produced = data.output_frames_gen;
        benchmark::DoNotOptimize(out.data());
    }
    bench_report(state, static_cast<std::size_t>(produced));
}

// Rates times 1e5: 0.91875 (44.1 to 48 kHz) and 1.5.
BENCHMARK(BM_PreparedReadSingle)->Arg(91875)->Arg(150000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PreparedReadLanes, 4)->Arg(91875)->Arg(150000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_PreparedReadLanes, 8)->Arg(91875)->Arg(150000)->Unit(benchmark::kMillisecond);
// Takes no argument, as the player's rate is fixed at 0.91875; compare it with the 91875 rows.
BENCHMARK(BM_SamplePlayer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libsamplerate)
    ->ArgNames({"rate_e5", "converter"})
    ->Args({91875, SRC_SINC_FASTEST})
    ->Args({91875, SRC_SINC_MEDIUM_QUALITY})
    ->Args({91875, SRC_SINC_BEST_QUALITY})
    ->Args({150000, SRC_SINC_MEDIUM_QUALITY})
    ->Unit(benchmark::kMillisecond);

}  // namespace
