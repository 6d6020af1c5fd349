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
#include <sox.h>

#include "filter_core/band_bank.hpp"
#include "filter_core/crossover_split.hpp"
#include "filter_core/filter_band.hpp"
#include "filter_core/ladder_section.hpp"
#include "filter_core/svf_section.hpp"
#include "filter_core/svf_section_f32.hpp"
#include "fx_core/dynamics/bus_compressor.hpp"
#include "fx_core/graph/cut_filter.hpp"
#include "fx_core/strip/track_effects.hpp"
#include "fx_core/stretch/output_pitch_shifter.hpp"

namespace {

using filter_core::StereoFrame;

constexpr double kRate = 48000.0;
constexpr double kSeconds = 10.0;
constexpr std::size_t kFrames = static_cast<std::size_t>(kRate * kSeconds);

// Ten seconds of stereo: partials, a slow swell and quiet noise, peaking
// near -3 dBFS, interleaved.
const std::vector<float>& music() {
    static const std::vector<float> clip = [] {
        std::vector<float> x(2 * kFrames);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
        const double partials[] = {82.4, 164.8, 261.6, 329.6, 523.3, 1046.5, 2093.0, 4186.0, 9000.0};
        for (std::size_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double swell = 0.6 + 0.4 * std::sin(2.0 * std::numbers::pi * 0.3 * t);
            double left = 0.0;
            double right = 0.0;
            for (std::size_t k = 0; k < std::size(partials); ++k) {
                const double s = std::sin(2.0 * std::numbers::pi * partials[k] * t);
                (k % 2 == 0 ? left : right) += 0.12 * s;
                (k % 2 == 0 ? right : left) += 0.04 * s;
            }
            x[2 * i] = static_cast<float>(swell * left) + noise(random);
            x[2 * i + 1] = static_cast<float>(swell * right) + noise(random);
        }
        return x;
    }();
    return clip;
}

void report_realtime(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

template <class Process>
void run_stereo(benchmark::State& state, Process&& process) {
    const std::vector<float>& x = music();
    for (auto _ : state) {
        float sink = 0.0f;
        for (std::size_t i = 0; i < kFrames; ++i) {
            const StereoFrame y = process(StereoFrame{x[2 * i], x[2 * i + 1]});
            sink += y.left + y.right;
        }
        benchmark::DoNotOptimize(sink);
    }
    report_realtime(state);
}

template <class Process>
void run_mono(benchmark::State& state, Process&& process) {
    const std::vector<float>& x = music();
    for (auto _ : state) {
        double sink = 0.0;
        for (std::size_t i = 0; i < kFrames; ++i) {
            sink += process(x[2 * i]);
        }
        benchmark::DoNotOptimize(sink);
    }
    report_realtime(state);
}

void BM_FilterBand(benchmark::State& state) {
    filter_core::FilterBand band({1000.0, 4.0, 0.8, 0}, 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return band.process_frame(f.left, f.right); });
}
BENCHMARK(BM_FilterBand)->Unit(benchmark::kMillisecond);

void BM_SvfSection(benchmark::State& state) {
    filter_core::SvfSection svf(48000.0f);
    svf.set(1200.0, 0.9);
    run_mono(state, [&](float x) { return svf.tick(x).band; });
}
BENCHMARK(BM_SvfSection)->Unit(benchmark::kMillisecond);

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
        return out.low - out.high;
    });
}
BENCHMARK(BM_CrossoverSplit)->Unit(benchmark::kMillisecond);

void BM_BandBank(benchmark::State& state) {
    filter_core::BandBank bank(48000.0f);
    run_mono(state, [&](float x) { return filter_core::BandBank::sum_bands(bank.process(x)); });
}
BENCHMARK(BM_BandBank)->Unit(benchmark::kMillisecond);

// Both ladder paths driven at +24 dB with strong resonance, the nonlinear
// stages fully on.
template <bool Precise>
void BM_Ladder(benchmark::State& state) {
    double steps = 0.0;
    double unconverged = 0.0;
    for (auto _ : state) {
        filter_core::LadderSection ladder(48000.0f);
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
                sink += ladder.process(x[2 * i]).low_pass[3];
            } else {
                sink += ladder.process_f32(x[2 * i]).low_pass[3];
            }
            step_sum += ladder.last_iteration_count();
        }
        benchmark::DoNotOptimize(sink);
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
        auto y = pair.low_cut.process({f.left, f.right}, true);
        y = pair.high_cut.process(y, false);
        return StereoFrame{static_cast<float>(y.left), static_cast<float>(y.right)};
    });
}
BENCHMARK(BM_CutFilterPair)->Unit(benchmark::kMillisecond);

fx_core::TrackEffectsSettings processing_strip() {
    fx_core::TrackEffectsSettings s;
    s.low_shelf_gain = 3.0f;
    s.middle_gain = -2.0f;
    s.high_shelf_gain = 4.0f;
    s.compressor = {-18.0f, 4.0f, 10.0f, 120.0f, 6.0f, 2.0f, true};
    s.bypass = false;
    return s;
}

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
    fx_core::BusCompressorSettings s;
    s.on = true;
    s.threshold = -18.0f;
    fx_core::BusCompressorKernel kernel(s, 48000.0f);
    run_stereo(state, [&](StereoFrame f) { return kernel.process_frame(f); });
}
BENCHMARK(BM_BusCompressor)->Unit(benchmark::kMillisecond);

void BM_OutputPitchShifter(benchmark::State& state) {
    fx_core::OutputPitchShifter left(48000.0f);
    fx_core::OutputPitchShifter right(48000.0f);
    left.set_semitones(12.0f);
    right.set_semitones(12.0f);
    run_stereo(state, [&](StereoFrame f) { return StereoFrame{left.process_sample(f.left), right.process_sample(f.right)}; });
}
BENCHMARK(BM_OutputPitchShifter)->Unit(benchmark::kMillisecond);

// ---- libsox: the same clip through an in-memory effects chain ----

struct SoxSource {
    const std::vector<sox_sample_t>* samples;
    std::size_t position;
};

const std::vector<sox_sample_t>& music_as_sox() {
    static const std::vector<sox_sample_t> converted = [] {
        std::vector<sox_sample_t> out;
        out.reserve(music().size());
        for (const float v : music()) {
            out.push_back(static_cast<sox_sample_t>(std::lrint(static_cast<double>(v) * 2147483647.0)));
        }
        return out;
    }();
    return converted;
}

SoxSource* source_of(sox_effect_t* effect) { return *static_cast<SoxSource**>(effect->priv); }

int source_drain(sox_effect_t* effect, sox_sample_t* out, size_t* count) {
    SoxSource* source = source_of(effect);
    const std::size_t left = source->samples->size() - source->position;
    const std::size_t n = std::min(*count - *count % 2, left);
    std::copy_n(source->samples->data() + source->position, n, out);
    source->position += n;
    *count = n;
    return n == 0 ? SOX_EOF : SOX_SUCCESS;
}

int sink_flow(sox_effect_t*, const sox_sample_t* in, sox_sample_t*, size_t* in_count, size_t* out_count) {
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < *in_count; ++i) {
        sum += in[i];
    }
    benchmark::DoNotOptimize(sum);
    *out_count = 0;
    return SOX_SUCCESS;
}

const sox_effect_handler_t kSourceHandler = {"lorvane-source", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, nullptr,
                                             source_drain, nullptr, nullptr, sizeof(SoxSource*)};
const sox_effect_handler_t kSinkHandler = {"lorvane-sink", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, sink_flow,
                                           nullptr, nullptr, nullptr, 0};

bool sox_ready() {
    static const bool ready = [] {
        sox_get_globals()->verbosity = 0;
        return sox_init() == SOX_SUCCESS;
    }();
    return ready;
}

// Runs the clip through `effects` (each a name and its arguments).
bool run_sox_chain(const std::vector<std::vector<const char*>>& effects) {
    sox_signalinfo_t signal{kRate, 2, 32, static_cast<sox_uint64_t>(2 * kFrames), nullptr};
    sox_encodinginfo_t encoding{};
    encoding.encoding = SOX_ENCODING_SIGN2;
    encoding.bits_per_sample = 32;
    sox_effects_chain_t* chain = sox_create_effects_chain(&encoding, &encoding);
    SoxSource source{&music_as_sox(), 0};
    sox_effect_t* input = sox_create_effect(&kSourceHandler);
    *static_cast<SoxSource**>(input->priv) = &source;
    bool ok = sox_add_effect(chain, input, &signal, &signal) == SOX_SUCCESS;
    free(input);
    for (const auto& words : effects) {
        sox_effect_t* effect = sox_create_effect(sox_find_effect(words[0]));
        std::vector<char*> args;
        for (std::size_t i = 1; i < words.size(); ++i) {
            args.push_back(const_cast<char*>(words[i]));
        }
        ok = ok && sox_effect_options(effect, static_cast<int>(args.size()), args.data()) == SOX_SUCCESS &&
             sox_add_effect(chain, effect, &signal, &signal) == SOX_SUCCESS;
        free(effect);
    }
    sox_effect_t* output = sox_create_effect(&kSinkHandler);
    ok = ok && sox_add_effect(chain, output, &signal, &signal) == SOX_SUCCESS;
    free(output);
    if (ok) {
        sox_flow_effects(chain, nullptr, nullptr);
    }
    sox_delete_effects_chain(chain);
    return ok && source.position == music_as_sox().size();
}

void run_sox(benchmark::State& state, const std::vector<std::vector<const char*>>& effects) {
    if (!sox_ready()) {
        state.SkipWithError("libsox did not initialise");
        return;
    }
    for (auto _ : state) {
        if (!run_sox_chain(effects)) {
            state.SkipWithError("the libsox chain was refused");
            return;
        }
    }
    report_realtime(state);
}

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
