// Chord analysis figures on rendered keyboard music at 44.1 kHz: 3 and 10
// minutes of a four-chord progression (C, Am, F, G, two seconds each, bass
// and three chord notes struck every second), rendered by the tone
// generator of the chord tests (harmonic partials under decaying
// envelopes).
//
//   AnalyzeChords/180, /600   analyze_chords with the engine's settings, no
//                             key segments and no posterior frames
//
// Counters: rtf is the real-time factor (seconds of audio analysed per
// second; the goal is at least 30 on one core), max_rss_mb the process's
// peak resident memory after the run (getrusage; it includes the cached
// input signals, given as input_mb), frames the analysis frames.

#include <map>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
#include "../cores/tonality-core/tests/tone_synth.hpp"
#include "tonality_core/chord_analyzer.hpp"

namespace {

constexpr std::uint32_t kRate = 44100;

const std::vector<float>& rendered(int seconds) {
    static std::map<int, std::vector<float>> cache;
    auto it = cache.find(seconds);
    if (it == cache.end()) {
        std::vector<tonality_core::test::Note> notes;
        const std::initializer_list<int> progression[] = {{48, 60, 64, 67}, {45, 60, 64, 69}, {41, 60, 65, 69},
                                                          {43, 59, 62, 67}};
        for (int t = 0, i = 0; t < seconds; t += 2, ++i) {
            tonality_core::test::add_chord(notes, progression[i % 4], t, 2.0);
        }
        it = cache.emplace(seconds, tonality_core::test::render_notes(notes, seconds, kRate, 6)).first;
    }
    return it->second;
}

void AnalyzeChords(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const auto& audio = rendered(seconds);
    const auto input = tonality_core::spectral_input_new(audio, std::nullopt, kRate, static_cast<float>(seconds));
    std::size_t segments = 0;
    for (auto _ : state) {
        auto result = tonality_core::analyze_chords(*input, {}, {}, {});
        if (!result) {
            state.SkipWithError("analyze_chords failed");
            return;
        }
        segments = result->segments.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rtf"] = benchmark::Counter(static_cast<double>(seconds),
                                               benchmark::Counter::kIsIterationInvariantRate);
    state.counters["max_rss_mb"] = bench::lifetime_peak_mib();
    double input_mb = 0.0;
    for (const int s : {180, 600}) {
        input_mb += s <= seconds ? static_cast<double>(s) * kRate * sizeof(float) / (1024.0 * 1024.0) : 0.0;
    }
    state.counters["input_mb"] = input_mb;
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(AnalyzeChords)->Arg(180)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
