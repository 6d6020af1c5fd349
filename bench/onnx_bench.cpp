// Model runtime figures on the shipped ONNX Runtime 1.26.0 library.
//
//   OrtFirstBind            measuring (SHA-256 of the 37 MB file) plus the
//                           dynamic load and environment creation; happens
//                           once per process, so it is timed once
//   OrtRebind               every later bind: the file measured again and
//                           compared, the state checked (one per model load)
//   ConvSessionCreateAndRun session options, a session made from the model's
//                           bytes, and one run of a small convolutional
//                           network (1x1x128x128 input, three 3x3 convolutions
//                           with 16 channels)
//   ConvRun                 the run alone, for reference
//   LargeModelLoadPeak      the peak resident memory added by reading a
//                           64 MiB model once and making its session (counter
//                           peak_mib beside model_mib)
#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "process_memory.hpp"
#include "onnx_core/runtime_binding.hpp"
#include "onnx_core/session.hpp"
#include "onnx_core/verified_model.hpp"

namespace {

const std::filesystem::path runtime_library =
    std::filesystem::path(LORVANE_SOURCE_DIR) / "third-party/onnxruntime/linux-x64/libonnxruntime.so.1.26.0";

std::filesystem::path bench_model(const char* name) { return std::filesystem::path(LORVANE_BENCH_MODELS_DIR) / name; }

bool bind(benchmark::State& state) {
    const auto identity = onnx_core::identify_runtime_library(runtime_library);
    if (!identity) {
        state.SkipWithError(to_string(identity.error()).c_str());
        return false;
    }
    if (const auto bound = onnx_core::bind_verified_onnx_runtime(*identity); !bound) {
        state.SkipWithError(to_string(bound.error()).c_str());
        return false;
    }
    return true;
}

void OrtFirstBind(benchmark::State& state) {
    for (auto _ : state) {
        if (onnx_core::bound_runtime_version()) {
            state.SkipWithError("the runtime was bound before this benchmark ran");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        if (!bind(state)) {
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(OrtFirstBind)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void OrtRebind(benchmark::State& state) {
    if (!bind(state)) {
        return;
    }
    const auto identity = onnx_core::identify_runtime_library(runtime_library).value();
    for (auto _ : state) {
        const auto bound = onnx_core::bind_verified_onnx_runtime(identity);
        benchmark::DoNotOptimize(bound.has_value());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * identity.bytes));
}
BENCHMARK(OrtRebind)->Unit(benchmark::kMillisecond);

struct ConvModel {
    std::vector<std::byte> bytes;
    std::vector<float> input = std::vector<float>(128 * 128);
    ConvModel() {
        // A model that cannot be read leaves no bytes, and making its
        // session then fails with the runtime's text.
        if (auto verified = onnx_core::read_verified_model_bytes(bench_model("conv_small.onnx"))) {
            bytes = std::move(verified->bytes);
        }
        for (std::size_t i = 0; i < input.size(); ++i) {
            input[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f - 0.5f;
        }
    }
    std::vector<onnx_core::TensorInput> inputs() const {
        return {onnx_core::TensorInput::of<float>("x", input, {1, 1, 128, 128})};
    }
};

void ConvSessionCreateAndRun(benchmark::State& state) {
    if (!bind(state)) {
        return;
    }
    const ConvModel model;
    for (auto _ : state) {
        auto session = onnx_core::load_onnx_session_from_bytes(onnx_core::new_session_builder(1).value(), model.bytes);
        if (!session) {
            state.SkipWithError(to_string(session.error()).c_str());
            return;
        }
        auto outputs = session->run(model.inputs());
        benchmark::DoNotOptimize(outputs.has_value());
    }
}
BENCHMARK(ConvSessionCreateAndRun)->Unit(benchmark::kMillisecond);

void ConvRun(benchmark::State& state) {
    if (!bind(state)) {
        return;
    }
    const ConvModel model;
    auto session = onnx_core::load_onnx_session_from_bytes(onnx_core::new_session_builder(1).value(), model.bytes);
    if (!session) {
        state.SkipWithError(to_string(session.error()).c_str());
        return;
    }
    for (auto _ : state) {
        auto outputs = session->run(model.inputs());
        benchmark::DoNotOptimize(outputs.has_value());
    }
}
BENCHMARK(ConvRun)->Unit(benchmark::kMillisecond);


void LargeModelLoadPeak(benchmark::State& state) {
    if (!bind(state)) {
        return;
    }
    double peak = 0, model_bytes = 0;
    for (auto _ : state) {
        bench::reset_peak();
        const double before = bench::resident_mib();
        auto model = onnx_core::read_verified_model_bytes(bench_model("large_weights.onnx"));
        if (!model) {
            state.SkipWithError("large model could not be read");
            return;
        }
        model_bytes = static_cast<double>(model->bytes.size());
        auto session = onnx_core::load_onnx_session_from_bytes(onnx_core::new_session_builder(1).value(), model->bytes);
        if (!session) {
            state.SkipWithError(to_string(session.error()).c_str());
            return;
        }
        peak = std::max(peak, bench::peak_mib() - before);
    }
    state.counters["model_mib"] = model_bytes / (1 << 20);
    state.counters["peak_mib"] = peak;
}
BENCHMARK(LargeModelLoadPeak)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
