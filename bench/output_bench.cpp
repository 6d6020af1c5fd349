// The audio device layer: ten minutes of a 48 kHz stereo i16 tone pushed
// through an ALSA stream into the null device (no playback clock, so the
// figure is the layer's own cost), beside `aplay -D null` playing the same
// tone from a WAV file in the same run; and the output device choice over
// every device of this machine, by name and for a name that is not there.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "output_core/alsa_host.hpp"
#include "output_core/device_choice.hpp"

namespace {

constexpr std::uint32_t kOutputRate = 48000;
constexpr std::uint64_t kOutputFrames = std::uint64_t{kOutputRate} * 600;

// One cycle of a 1 kHz sine at -6 dBFS (48 frames at 48 kHz), both channels.
std::vector<std::int16_t> output_tone_cycle() {
    std::vector<std::int16_t> cycle;
    for (int n = 0; n < 48; ++n) {
        const double s = 0.5 * std::sin(2.0 * std::numbers::pi * n / 48.0);
        cycle.push_back(static_cast<std::int16_t>(s * 32767));
        cycle.push_back(static_cast<std::int16_t>(s * 32767));
    }
    return cycle;
}

void BM_OutputStreamNullTenMinutes(benchmark::State& state) {
    // The cycle repeated past one period, so each call copies from an offset.
    const auto cycle = output_tone_cycle();
    std::vector<std::int16_t> repeated;
    while (repeated.size() < (2048 + 48) * 2) {
        repeated.insert(repeated.end(), cycle.begin(), cycle.end());
    }
    auto host = output_core::make_alsa_host();
    auto device = output_core::choose_output_device(*host, "null");
    if (!device) {
        state.SkipWithError(sync_core::to_string(device.error()).c_str());
        return;
    }
    for (auto _ : state) {
        std::atomic<std::uint64_t> written{0};
        std::atomic<bool> failed{false};
        auto stream = (*device)->build_output_stream(
            {2, kOutputRate, 2048}, output_core::SampleFormat::I16,
            [&](const output_core::OutputBuffer& buffer, const output_core::CallbackTiming&) {
                const std::uint64_t first = written.load(std::memory_order_relaxed);
                auto samples = buffer.as<std::int16_t>();
                const std::size_t offset = (first % 48) * 2;
                std::copy_n(repeated.begin() + static_cast<std::ptrdiff_t>(offset),
                            std::min(samples.size(), repeated.size() - offset), samples.begin());
                written.store(first + samples.size() / 2, std::memory_order_release);
                written.notify_all();
            },
            [&](const output_core::StreamFailure&) {
                failed = true;
                written.store(kOutputFrames);
                written.notify_all();
            });
        if (!stream || !(*stream)->play()) {
            state.SkipWithError("could not start a stream on the null device");
            return;
        }
        for (std::uint64_t seen = written.load(); seen < kOutputFrames; seen = written.load()) {
            written.wait(seen);
        }
        (*stream)->close();
        if (failed) {
            state.SkipWithError("the stream failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOutputFrames));
}
BENCHMARK(BM_OutputStreamNullTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tone as a 16-bit stereo WAV file in a temporary directory.
class OutputToneWav {
public:
    OutputToneWav() {
        char pattern[] = "/tmp/lorvane-output-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            return;
        }
        directory_ = pattern;
        const auto cycle = output_tone_cycle();
        std::ofstream out(directory_ / "tone.wav", std::ios::binary);
        const auto put32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        const auto put16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        const std::uint32_t data_bytes = static_cast<std::uint32_t>(kOutputFrames * 4);
        out.write("RIFF", 4);
        put32(36 + data_bytes);
        out.write("WAVEfmt ", 8);
        put32(16);
        put16(1);
        put16(2);
        put32(kOutputRate);
        put32(kOutputRate * 4);
        put16(4);
        put16(16);
        out.write("data", 4);
        put32(data_bytes);
        std::vector<std::int16_t> block;
        for (int i = 0; i < 1000; ++i) {
            block.insert(block.end(), cycle.begin(), cycle.end());
        }
        for (std::uint64_t frames = 0; frames < kOutputFrames; frames += block.size() / 2) {
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
        }
        path_ = directory_ / "tone.wav";
    }
    ~OutputToneWav() {
        std::error_code ignored;
        if (!directory_.empty()) {
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path directory_;
    std::filesystem::path path_;
};

void BM_AplayNullTenMinutes(benchmark::State& state) {
    static const OutputToneWav wav;
    if (wav.path().empty()) {
        state.SkipWithError("could not write the tone");
        return;
    }
    const std::string command = "aplay -q -D null '" + wav.path().string() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("aplay failed (scripts/setup installs alsa-utils)");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kOutputFrames));
}
BENCHMARK(BM_AplayNullTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every device of this machine chosen by its name, one choice per item.
void BM_ChooseOutputDeviceEveryDevice(benchmark::State& state) {
    auto host = output_core::make_alsa_host();
    std::vector<std::string> names;
    {
        const output_core::AlsaErrorSilence silence;
        if (auto devices = host->output_devices()) {
            for (const auto& device : *devices) {
                if (auto name = device->name()) {
                    names.push_back(*name);
                }
            }
        }
    }
    for (auto _ : state) {
        for (const auto& name : names) {
            benchmark::DoNotOptimize(output_core::choose_output_device(*host, name));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
    state.counters["devices"] = static_cast<double>(names.size());
}
BENCHMARK(BM_ChooseOutputDeviceEveryDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

// A name that is not there: every device walked, eight probed and listed.
void BM_ChooseOutputDeviceMissing(benchmark::State& state) {
    auto host = output_core::make_alsa_host();
    for (auto _ : state) {
        benchmark::DoNotOptimize(output_core::choose_output_device(*host, "lorvane-no-such-device"));
    }
}
BENCHMARK(BM_ChooseOutputDeviceMissing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
