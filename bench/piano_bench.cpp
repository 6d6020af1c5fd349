// Piano model figures: the cost that is ours around the piano transcription
// model and the passage classifier, with the tiny stand-in models of the
// test build (whose own compute is a few copies), for 10 minutes of 16 kHz
// mono audio.
//
//   PianoTranscriptionTenMinutes  the whole run: unpacking, session, 120
//                                 segments cut and fed, outputs read and
//                                 decoded (counter peak_mib: resident memory
//                                 added at the peak)
//   PianoDecoderTenMinutes        the note decoder alone over the 120 000
//                                 frames of 10 minutes (busy activations)
//   PianoContainerUnpack          unpacking and checking a 16 MiB packed
//                                 model, the step every run repeats (MiB/s)
//   PassageDetectionTenMinutes    the passage detector's 79 runs and its
//                                 smoothing (counter peak_mib)
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
#include "lvmp_pack/pack_model.hpp"
#include "onnx_core/cancel_token.hpp"
#include "onnx_core/packed_model.hpp"
#include "onnx_core/runtime_expectation.hpp"
#include "pitch_core/piano_note_decoder.hpp"
#include "pitch_core/piano_passages.hpp"
#include "pitch_core/piano_transcription.hpp"

namespace {

constexpr std::size_t ten_minutes = 16000 * 600;

onnx_core::RuntimeExpectation piano_bench_runtime() {
    const auto path = std::string(LORVANE_SOURCE_DIR) + "/third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";
    return onnx_core::identify_runtime_library(path).value_or(onnx_core::RuntimeExpectation{});
}


// A recording whose samples, read as the tiny model's activations, hold a
// note on some key every few frames.
pcm_core::AudioBuffer busy_recording(std::size_t samples) {
    pcm_core::AudioBuffer audio{pcm_core::PcmLayout::mono(), std::vector<float>(samples, 0.0F), 16000, false};
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t frame = i / 160;
        const std::size_t key = i % 160;
        if (key < 88 && (frame + key) % 12 < 6) {
            audio.samples[i] = (frame + key) % 12 == 0 ? 0.9F : 0.5F;
        }
    }
    return audio;
}

void PianoTranscriptionTenMinutes(benchmark::State& state) {
    const auto runtime = piano_bench_runtime();
    const auto audio = busy_recording(ten_minutes);
    double peak = 0;
    std::size_t notes = 0;
    for (auto _ : state) {
        bench::reset_peak();
        const double before = bench::resident_mib();
        auto result = pitch_core::run_piano_transcription(audio, runtime, onnx_core::CancelToken(), nullptr, 0.3F);
        if (!result) {
            state.SkipWithError(to_string(result.error()).c_str());
            return;
        }
        notes = result->size();
        peak = std::max(peak, bench::peak_mib() - before);
    }
    state.counters["notes"] = static_cast<double>(notes);
    state.counters["peak_mib"] = peak;
}
BENCHMARK(PianoTranscriptionTenMinutes)->Iterations(3)->Unit(benchmark::kMillisecond);

void PianoDecoderTenMinutes(benchmark::State& state) {
    // One segment's worth of activations, decoded 120 times at successive
    // frame offsets like the run does.
    std::vector<float> onset(1001 * 88, 0.0F), frame(1001 * 88, 0.0F), velocity(1001 * 88, 0.6F);
    for (std::size_t t = 0; t < 1001; ++t) {
        for (std::size_t b = 0; b < 88; ++b) {
            const std::size_t phase = (t + b) % 12;
            onset[t * 88 + b] = phase == 0 ? 0.9F : phase < 3 ? 0.2F : 0.0F;
            frame[t * 88 + b] = phase < 6 ? 0.5F : 0.0F;
        }
    }
    const pitch_core::PianoSegmentOutputs outputs{onset, onset, frame, velocity};
    std::size_t notes = 0;
    for (auto _ : state) {
        pitch_core::PianoNoteDecoder decoder(0.3F);
        for (std::uint64_t k = 0; k < 120; ++k) {
            decode_piano_notes(decoder, outputs, 500 * k, k == 0 ? 0 : 250, 750);
        }
        notes = finish_piano_notes(decoder, 600000).size();
        benchmark::DoNotOptimize(notes);
    }
    state.counters["notes"] = static_cast<double>(notes);
}
BENCHMARK(PianoDecoderTenMinutes)->Unit(benchmark::kMillisecond);

void PianoContainerUnpack(benchmark::State& state) {
    // Float-like weights: a smooth curve with noise in the low bytes.
    std::vector<float> weights(4 << 20);
    for (std::size_t i = 0; i < weights.size(); ++i) {
        weights[i] = std::sin(static_cast<float>(i) * 0.001F) * 0.05F + static_cast<float>(i % 97) * 1e-6F;
    }
    const auto container =
        lvmp_pack::pack_model(std::as_bytes(std::span(weights)), {.stride = 4, .level = 3, .frame_bytes = 0});
    if (!container) {
        state.SkipWithError(container.error().c_str());
        return;
    }
    for (auto _ : state) {
        auto model = onnx_core::unpack_packed_model(*container);
        benchmark::DoNotOptimize(model);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(weights.size() * sizeof(float)));
}
BENCHMARK(PianoContainerUnpack)->Unit(benchmark::kMillisecond);

void PassageDetectionTenMinutes(benchmark::State& state) {
    const auto runtime = piano_bench_runtime();
    const auto audio = busy_recording(ten_minutes);
    double peak = 0;
    for (auto _ : state) {
        bench::reset_peak();
        const double before = bench::resident_mib();
        auto mask = pitch_core::detect_piano_passages(audio, runtime, onnx_core::CancelToken());
        if (!mask) {
            state.SkipWithError(to_string(mask.error()).c_str());
            return;
        }
        benchmark::DoNotOptimize(mask);
        peak = std::max(peak, bench::peak_mib() - before);
    }
    state.counters["peak_mib"] = peak;
}
BENCHMARK(PassageDetectionTenMinutes)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
