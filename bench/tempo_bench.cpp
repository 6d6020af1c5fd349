// Tempo analysis figures on 10 minutes of mono 44.1 kHz audio (26,460,000
// samples): a click every 0.5 s (120 BPM, 1.5 ms decaying 2 kHz bursts) over
// white noise at -32 dBFS RMS, framed as the track analysis does: 2,048-
// sample frames, hop 512, 51,677 frames.
//
//   TempoStft             compute_stft, the shared magnitude spectrogram
//   TempoOnsets           energy-flux, spectral-flux and HFC onsets and their
//                         consensus vote (spectrogram made beforehand)
//   TempoNovelty          spectral-flux, energy-flux and HFC novelty curves
//                         and their conditioned combination
//   TempoTempogram        the tempogram estimate without options (full band)
//   TempoTempogramBands   the same with the band and mel variants the track
//                         analysis turns on by default
//   TempoLegacy           the legacy estimate (autocorrelation and comb
//                         filter) over the consensus onsets
//   TempoMultiResolution  the multi-resolution tempo analysis (three
//                         spectrograms at hops 256, 512, 1024 and their
//                         tempograms, with the analysis' default options)
//   TempoBeatTracking     beat grid of the consensus onsets at 120 BPM
//   TempoKeyStage         the key stage at its defaults: 8192-point STFT
//                         every 512 samples streamed through the harmonic
//                         mask into the peak chroma, smoothing, frame
//                         weights and the sliding-window key vote
//
// For the last three, added_mib is the peak minus the resident memory at
// the start of the benchmark (what the stage itself needs).
// peak_mib is the peak resident memory of the process during the benchmark
// (VmHWM after resetting it through /proc/self/clear_refs); it includes the
// 101 MiB signal and, but for TempoStft, the 202 MiB spectrogram.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
#include "quorbel_dsp/features/beat_tracking/beat_grid.hpp"
#include "quorbel_dsp/features/chroma/stft.hpp"
#include "quorbel_dsp/features/onset/consensus.hpp"
#include "quorbel_dsp/features/onset/energy_flux.hpp"
#include "quorbel_dsp/features/onset/hfc.hpp"
#include "quorbel_dsp/features/onset/spectral_flux.hpp"
#include "quorbel_dsp/features/period/legacy_bpm.hpp"
#include "quorbel_dsp/features/period/novelty.hpp"
#include "quorbel_dsp/features/period/multi_resolution.hpp"
#include "quorbel_dsp/features/period/tempogram.hpp"
#include "quorbel_dsp/key_stage.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::size_t kFrame = 2048;
constexpr std::size_t kHop = 512;

const std::vector<float>& click_track() {
    static const std::vector<float> signal = [] {
        std::vector<float> v(static_cast<std::size_t>(kRate) * 600);
        std::mt19937 rng(23);
        std::normal_distribution<float> noise(0.0f, 0.025f);
        for (float& x : v) {
            x = noise(rng);
        }
        const std::size_t period = kRate / 2;
        const std::size_t click = kRate * 3 / 2000;
        for (std::size_t start = 0; start + click < v.size(); start += period) {
            for (std::size_t i = 0; i < click; ++i) {
                const double t = static_cast<double>(i) / kRate;
                v[start + i] +=
                    static_cast<float>(0.8 * std::exp(-t * 2000.0) * std::sin(2.0 * std::numbers::pi * 2000.0 * t));
            }
        }
        return v;
    }();
    return signal;
}

const quorbel::Spectrogram& spectrogram() {
    static const quorbel::Spectrogram frames = *quorbel::compute_stft(click_track(), kFrame, kHop);
    return frames;
}

std::vector<std::size_t> to_samples(const std::vector<std::size_t>& frames) {
    std::vector<std::size_t> out;
    for (const std::size_t f : frames) {
        if (f * kHop < click_track().size()) {
            out.push_back(f * kHop);
        }
    }
    return out;
}

std::vector<std::size_t> consensus_onsets() {
    const auto& samples = click_track();
    auto energy = *quorbel::detect_energy_flux_onsets(samples, kFrame, kHop, -20.0f);
    const auto spectral = to_samples(*quorbel::detect_spectral_flux_onsets(spectrogram(), 0.8f));
    const auto hfc = to_samples(*quorbel::detect_hfc_onsets(spectrogram(), kRate, 0.8f));
    const auto candidates = *quorbel::vote_onsets({energy, spectral, hfc, {}}, {0.25f, 0.25f, 0.25f, 0.25f}, 50, kRate);
    std::vector<std::size_t> strong;
    for (const auto& c : candidates) {
        if (c.method_count >= 2) {
            strong.push_back(c.position);
        }
    }
    std::sort(strong.begin(), strong.end());
    strong.erase(std::unique(strong.begin(), strong.end()), strong.end());
    return strong.empty() ? energy : strong;
}

void finish(benchmark::State& state) {
    state.counters["peak_mib"] = bench::peak_mib();
    state.counters["audio_s"] = 600.0;
}

void TempoStft(benchmark::State& state) {
    const auto& samples = click_track();
    bench::reset_peak();
    for (auto _ : state) {
        auto frames = quorbel::compute_stft(samples, kFrame, kHop);
        benchmark::DoNotOptimize(frames->data());
    }
    finish(state);
}

void TempoOnsets(benchmark::State& state) {
    spectrogram();
    std::size_t count = 0;
    bench::reset_peak();
    for (auto _ : state) {
        count = consensus_onsets().size();
        benchmark::DoNotOptimize(count);
    }
    state.counters["onsets"] = static_cast<double>(count);
    finish(state);
}

void TempoNovelty(benchmark::State& state) {
    const auto& frames = spectrogram();
    bench::reset_peak();
    for (auto _ : state) {
        const auto spectral = *quorbel::spectral_flux_novelty(frames, 4);
        const auto energy = *quorbel::energy_flux_novelty(frames);
        const auto hfc = *quorbel::hfc_novelty(frames, kRate);
        auto combined = quorbel::combined_novelty(spectral, energy, hfc, 0.5f, 0.3f, 0.2f, 16, 5);
        benchmark::DoNotOptimize(combined.data());
    }
    finish(state);
}

quorbel::TempogramOptions analysis_options() {
    quorbel::TempogramOptions o;
    o.mel_band_count = 40;
    o.mel_max_filter_bins = 2;
    o.novelty_local_mean_window = 16;
    o.novelty_smoothing_window = 5;
    o.debug_top_n = 5;
    o.flux_max_filter_bins = 4;
    o.low_band_max_hz = 200.0f;
    o.mid_band_max_hz = 2000.0f;
    o.high_band_max_hz = 8000.0f;
    o.full_weight = 0.4f;
    o.low_weight = 0.25f;
    o.mid_weight = 0.2f;
    o.high_weight = 0.15f;
    o.support_threshold = 0.25f;
    o.support_bonus = 0.08f;
    o.mel_min_hz = 30.0f;
    o.mel_max_hz = 8000.0f;
    o.mel_weight = 0.15f;
    o.spectral_flux_weight = 0.3f;
    o.energy_flux_weight = 0.35f;
    o.hfc_weight = 0.35f;
    o.enable_band_variants = true;
    o.score_full_band_only = true;
    o.enable_mel_variant = true;
    return o;
}

void tempogram(benchmark::State& state, const std::optional<quorbel::TempogramOptions>& options) {
    const auto& frames = spectrogram();
    float bpm = 0.0f;
    bench::reset_peak();
    for (auto _ : state) {
        const auto estimate = quorbel::estimate_tempogram_bpm(frames, kRate, kHop, options, 40.0f, 240.0f, 1.0f);
        bpm = estimate ? estimate->bpm : 0.0f;
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["bpm"] = bpm;
    finish(state);
}

void TempoTempogram(benchmark::State& state) { tempogram(state, std::nullopt); }
void TempoTempogramBands(benchmark::State& state) { tempogram(state, analysis_options()); }

void TempoLegacy(benchmark::State& state) {
    const auto onsets = consensus_onsets();
    float bpm = 0.0f;
    bench::reset_peak();
    for (auto _ : state) {
        const auto estimate = quorbel::estimate_bpm(onsets, kRate, kHop, quorbel::LegacyGuardrails{}, 40.0f, 240.0f,
                                                    1.0f, click_track().size());
        bpm = estimate && *estimate ? (*estimate)->bpm : 0.0f;
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["bpm"] = bpm;
    state.counters["onsets"] = static_cast<double>(onsets.size());
    finish(state);
}

void TempoMultiResolution(benchmark::State& state) {
    const auto& samples = click_track();
    const std::optional<quorbel::TempogramOptions> options = analysis_options();
    float bpm = 0.0f;
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        const auto estimate = quorbel::estimate_multi_resolution_bpm(samples, kRate, kFrame, 25, 40.0f, 240.0f, 1.0f,
                                                                     0.45f, 0.35f, 0.2f, 0.85f, 0.92f, 0.08f, false,
                                                                     options);
        bpm = estimate ? estimate->bpm : 0.0f;
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["bpm"] = bpm;
    state.counters["added_mib"] = bench::peak_mib() - base;
    finish(state);
}

void TempoBeatTracking(benchmark::State& state) {
    std::vector<float> times;
    for (const std::size_t p : consensus_onsets()) {
        times.push_back(static_cast<float>(p) / static_cast<float>(kRate));
    }
    std::size_t beats = 0;
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        const auto grid = quorbel::generate_beat_grid(times, kRate, 120.0f, 0.8f);
        beats = grid ? grid->beats.size() : 0;
        benchmark::DoNotOptimize(beats);
    }
    state.counters["beats"] = static_cast<double>(beats);
    state.counters["added_mib"] = bench::peak_mib() - base;
    finish(state);
}

void TempoKeyStage(benchmark::State& state) {
    const auto& samples = click_track();
    const quorbel::TrackAnalysisSettings settings;
    float clarity = 0.0f;
    const double base = bench::resident_mib();
    bench::reset_peak();
    for (auto _ : state) {
        const auto key = quorbel::run_key_stage(samples, kRate, {}, {}, settings);
        clarity = key ? key->clarity : -1.0f;
        benchmark::DoNotOptimize(clarity);
    }
    state.counters["clarity"] = clarity;
    state.counters["added_mib"] = bench::peak_mib() - base;
    finish(state);
}

}  // namespace

BENCHMARK(TempoStft)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoOnsets)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoNovelty)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoTempogram)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoTempogramBands)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoMultiResolution)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(TempoBeatTracking)->Unit(benchmark::kMillisecond);
BENCHMARK(TempoKeyStage)->Unit(benchmark::kMillisecond)->Iterations(1);
