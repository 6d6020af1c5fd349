// Filters and the playback road at 48 kHz: every filter section and kernel
// of filter-core and fx-core on ten seconds of music-like stereo (mono for
// the mono sections), beside libsox's equivalents in the same run:
//   strip        libsox "equalizer" x 3 then "compand" (a three-band tone
//                stage and a compressor on a stereo track)
//   pitch        libsox "pitch 1200" beside the output pitch shifter
// Each bench reports x_realtime, seconds of audio processed per second of
// CPU on one thread. The ladder benches run at +24 dB drive and report the
// mean Newton steps per sample and the unconverged samples of one pass.
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "fx_bench_support.hpp"
#include "filter_core/band_bank.hpp"
#include "filter_core/crossover_split.hpp"
#include "filter_core/filter_band.hpp"
#include "filter_core/ladder_section.hpp"
#include "filter_core/svf_section.hpp"
#include "filter_core/svf_section_f32.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/stretch/vocoder.hpp"
#include "fx_core/strip/track_effects.hpp"

namespace {

using filter_core::StereoFrame;

using namespace fx_bench;

// The band is created once and captured by reference, so its filter state carries on from sample
// to sample. The same pattern holds for the other sections here, except the ladder.
void BM_FilterBand(benchmark::State& state) {
    filter_core::FilterBand band({1000.0, 4.0, 0.8, 0}, 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return band.process_frame(f.left, f.right); });
}
BENCHMARK(BM_FilterBand)->Unit(benchmark::kMillisecond);

void BM_SvfSection(benchmark::State& state) {
    filter_core::SvfSection svf(48000.0f);
    svf.set(1200.0, 0.9);
    // tick returns several outputs at once; handing back just the band output is enough to give
    // the loop a result that depends on the filter's running state.
    run_mono(state, [&](float x) { return svf.tick(x).band; });
}
BENCHMARK(BM_SvfSection)->Unit(benchmark::kMillisecond);

// Uses the cutoff and Q of BM_SvfSection, 1200 and 0.9, so the two rows can be compared as double
// and single precision settings of one filter.
void BM_SvfSectionF32(benchmark::State& state) {
    filter_core::SvfSectionF32 svf(48000.0f);
    svf.set_cutoff_q(1200.0f, 0.9f);
    run_mono(state, [&](float x) { return svf.tick(x).band; });
}
BENCHMARK(BM_SvfSectionF32)->Unit(benchmark::kMillisecond);

void BM_CrossoverSplit(benchmark::State& state) {
    filter_core::CrossoverSplit split(48000.0f);
    split.set_cutoff(800.0);
    run_mono(state, [&](float x) {
        const auto out = split.process(x);
        // Combining both outputs makes each of them count towards the result, so the compiler
        // cannot drop the work for one side.
        return out.low - out.high;
    });
}
BENCHMARK(BM_CrossoverSplit)->Unit(benchmark::kMillisecond);

void BM_BandBank(benchmark::State& state) {
    filter_core::BandBank bank(48000.0f);
    // Summing the bands serves the same end: each band the sum takes in has to be computed.
    run_mono(state, [&](float x) { return filter_core::BandBank::sum_bands(bank.process(x)); });
}
BENCHMARK(BM_BandBank)->Unit(benchmark::kMillisecond);

// Both ladder paths driven at +24 dB with strong resonance, the nonlinear
// stages fully on.
template <bool Precise>
void BM_Ladder(benchmark::State& state) {
    // Both figures are declared outside the loop and overwritten in each iteration, so the
    // counters show the last pass rather than a total.
    double steps = 0.0;
    double unconverged = 0.0;
    for (auto _ : state) {
        // Built inside the loop, unlike the other sections, so each pass starts from a fresh state
        // with zeroed counts. With the same clip and settings, the passes then repeat the same
        // work, and the step counts do not depend on how many iterations the library chooses.
        filter_core::LadderSection ladder(48000.0f);
        // Precise is a template constant, so this test and the one inside the sample loop can be
        // settled at compile time and need not cost a branch per sample. Both arms must still
        // compile for either value, as this is a plain if.
        if (Precise) {
            ladder.set_parameters({1500.0, 0.9, 24.0, 1.0, 0.5});
        } else {
            ladder.set_parameters_f32({1500.0f, 0.9f, 24.0f, 1.0f, 0.5f});
        }
        const std::vector<float>& x = music();
        std::uint64_t step_sum = 0;
        double sink = 0.0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            if (Precise) {
                // Index 2 * i takes the left channel of the interleaved clip. The sum in sink
                // keeps the outputs in use.
                sink += ladder.process(x[2 * i]).low_pass[3];
            } else {
                sink += ladder.process_f32(x[2 * i]).low_pass[3];
            }
            // The count describes the most recent sample only, so it has to be added up after each
            // call.
            step_sum += ladder.last_iteration_count();
        }
        benchmark::DoNotOptimize(sink);
        // For example, 960,000 steps over the 480,000 frames of ten seconds at 48 kHz give a mean
        // of 2.
        steps = static_cast<double>(step_sum) / static_cast<double>(kFrames);
        unconverged = static_cast<double>(ladder.unconverged_count());
    }
    state.counters["mean_newton_steps"] = steps;
    state.counters["unconverged"] = unconverged;
    report_realtime(state);
}
BENCHMARK(BM_Ladder<false>)->Name("BM_LadderFast")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ladder<true>)->Name("BM_LadderPrecise")->Unit(benchmark::kMillisecond);

void BM_CutFilterPair(benchmark::State& state) {
    fx_core::CutFilterPair pair(kRate);
    pair.set_cutoffs(80.0, 12000.0, false);
    run_stereo(state, [&](StereoFrame f) {
        // The two filters run in series, the result of the low cut being the input of the high
        // cut. The explicit casts allow the braces below to build a StereoFrame of floats without
        // a narrowing conversion.
        auto y = pair.low_cut.process({f.left, f.right}, true);
        y = pair.high_cut.process(y, false);
        return StereoFrame{static_cast<float>(y.left), static_cast<float>(y.right)};
    });
}
BENCHMARK(BM_CutFilterPair)->Unit(benchmark::kMillisecond);

// The settings mirror the libsox chain in BM_SoxEqualizerCompand. The gains 3, -2 and 4 are its
// three equalizer gains, and the compressor's 10, 120, 6 and 2 reappear in compand as 0.01 and
// 0.12 seconds, the knee of 6 and the gain of 2. Change both places together, or the rows stop
// being comparable.
fx_core::TrackEffectsSettings processing_strip() {
    fx_core::TrackEffectsSettings s;
    s.low_shelf_gain = 3.0f;
    s.middle_gain = -2.0f;
    s.high_shelf_gain = 4.0f;
    s.compressor = {-18.0f, 4.0f, 10.0f, 120.0f, 6.0f, 2.0f, true};
    s.bypass = false;
    return s;
}

// Runs the strip with its neutral settings over the same clip as BM_StripProcessing, so the gap
// between the two rows is the price of the active settings.
void BM_StripNeutral(benchmark::State& state) {
    auto strip = fx_core::TrackEffects::create(fx_core::TrackEffectsSettings::neutral(), 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return strip->process_frame(f); });
}
BENCHMARK(BM_StripNeutral)->Unit(benchmark::kMillisecond);

void BM_StripProcessing(benchmark::State& state) {
    auto strip = fx_core::TrackEffects::create(processing_strip(), 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return strip->process_frame(f); });
}
BENCHMARK(BM_StripProcessing)->Unit(benchmark::kMillisecond);

void BM_BusCompressor(benchmark::State& state) {
    // Only the switch and the threshold are set; everything else stays at the defaults of the
    // settings type, so a change to those defaults shifts this figure.
    fx_core::BusCompressorSettings s;
    s.on = true;
    s.threshold = -18.0f;
    fx_core::BusCompressorKernel kernel(s, 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_BusCompressor)->Unit(benchmark::kMillisecond);

void BM_OutputPitchShifter(benchmark::State& state) {
    // process_sample takes one channel at a time, so each side needs its own shifter; sharing one
    // would mix left and right in its history.
    fx_core::OutputPitchShifter left(48000.0f);
    fx_core::OutputPitchShifter right(48000.0f);
    // Twelve semitones are one octave, a frequency ratio of 2, and equal the 1200 cents given to
    // libsox in BM_SoxPitch.
    left.set_semitones(12.0f);
    right.set_semitones(12.0f);
    run_stereo(state, [&](StereoFrame f) { return StereoFrame{left.process_sample(f.left), right.process_sample(f.right)}; });
}
BENCHMARK(BM_OutputPitchShifter)->Unit(benchmark::kMillisecond);

void BM_SoxEqualizerCompand(benchmark::State& state) {
    run_sox(state, {{"equalizer", "120", "0.707q", "3"},
                    {"equalizer", "1000", "0.8q", "-2"},
                    {"equalizer", "8000", "0.707q", "4"},
                    {"compand", "0.01,0.12", "6:-18,-18,-4.5", "2", "-90", "0"}});
}
BENCHMARK(BM_SoxEqualizerCompand)->Unit(benchmark::kMillisecond);

void BM_SoxPitch(benchmark::State& state) { run_sox(state, {{"pitch", "1200"}}); }
BENCHMARK(BM_SoxPitch)->Unit(benchmark::kMillisecond);

}  // namespace
