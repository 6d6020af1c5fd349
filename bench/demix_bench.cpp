// Six-stem separation around the model: three minutes of stereo 44.1 kHz
// audio through the tiny gain model (so the figures are the cost of packing,
// overlap-add, 16-bit conversion and the streaming WAV writes, not of a
// network). Reports the time per run and the process's peak resident size;
// the run should stay streaming, its memory bounded by the segment (about
// 40 MiB of buffers) beyond the input itself. Compare the 1-, 3- and
// 6-minute rows: the peak should grow by no more than the input (about
// 20 MiB per stereo minute); most of it is the runtime and its threads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "process_memory.hpp"
#include "demix_core/stem_separation.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/runtime_expectation.hpp"

namespace {

bool bind_runtime() {
    static const bool bound = [] {
        auto expectation = onnx_core::identify_runtime_library(
            std::filesystem::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0");
        return expectation && onnx_core::bind_verified_onnx_runtime(*expectation).has_value();
    }();
    return bound;
}

void BM_SixStemSeparation(benchmark::State& state) {
    if (!bind_runtime()) {
        state.SkipWithError("runtime not bound");
        return;
    }
    const std::size_t frames = static_cast<std::size_t>(state.range(0)) * 60 * 44'100;
    pcm_core::AudioBuffer audio;
    audio.layout = pcm_core::PcmLayout::stereo();
    audio.sample_rate = 44'100;
    audio.samples.resize(frames * 2);
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (float& v : audio.samples) v = dist(engine);

    std::string dir = (std::filesystem::temp_directory_path() / "demix-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const auto model = demix_core::stem_model_identity(std::filesystem::path(LORVANE_BENCH_STEM_MODELS_DIR) / "six_stem_gains.onnx");
    demix_core::SeparationRequest request;
    request.output_sample_rate = 44'100;
    for (auto _ : state) {
        auto entries = demix_core::run_stem_separation(model, dir, audio, request);
        if (!entries) {
            state.SkipWithError(to_string(entries.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(entries->size());
    }
    state.counters["peak_rss_MiB"] = bench::lifetime_peak_mib();
    state.counters["input_MiB"] = static_cast<double>(audio.samples.size() * sizeof(float)) / (1024.0 * 1024.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SixStemSeparation)->Arg(1)->Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
