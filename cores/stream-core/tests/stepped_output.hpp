// A device layer for playback tests whose one stereo f32 device calls back
// only when the test steps it, on the test's own thread (or a number of
// times inside play(), on the output worker), so that blocks happen exactly
// where a test wants them. Its host can hold the worker before the device is
// opened, its stream's close can be held, and stream builds fail on request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "output_core/device_layer.hpp"
#include "stream_core/output_worker.hpp"
#include "stream_core/realtime_service.hpp"

namespace stepped_output {

struct SteppedState {
    std::mutex mutex;
    std::condition_variable changed;
    // Setup.
    std::optional<std::string> name = std::string("stepped");
    std::optional<std::string> fixed_buffer_error;
    std::optional<std::string> default_buffer_error;
    std::uint32_t calls_on_play = 0;
    std::uint32_t frames_per_play_call = 64;
    bool hold_open = false;
    bool hold_close = false;
    // What happened.
    std::uint64_t host_opens = 0;
    std::uint64_t streams_built = 0;
    std::optional<std::uint32_t> fixed_frames;  // the built stream's request
    bool playing = false;
    bool closed = false;
    bool closing = false;
    std::vector<std::vector<float>> calls;  // interleaved samples of each call
    output_core::DataCallback data;
};

// Waits for `ready` under the state's lock (at most 10 s).
template <typename Ready>
bool wait_stepped(SteppedState& state, Ready ready) {
    std::unique_lock lock(state.mutex);
    return state.changed.wait_for(lock, std::chrono::seconds(10), ready);
}

// One call of `frames` frames; none when no stream plays. Under the lock,
// so close() never overlaps a call.
inline std::optional<std::vector<float>> call_locked(SteppedState& state, std::uint32_t frames) {
    if (!state.playing || !state.data) {
        return std::nullopt;
    }
    std::vector<float> samples(std::size_t{frames} * 2, 0.0f);
    const auto now = std::chrono::steady_clock::now();
    state.data(output_core::OutputBuffer{samples.data(), samples.size(), output_core::SampleFormat::F32},
               output_core::CallbackTiming{now, now});
    state.calls.push_back(samples);
    return samples;
}

inline std::optional<std::vector<float>> step(SteppedState& state, std::uint32_t frames) {
    const std::lock_guard lock(state.mutex);
    return call_locked(state, frames);
}

inline void release(SteppedState& state, bool SteppedState::*hold) {
    const std::lock_guard lock(state.mutex);
    state.*hold = false;
    state.changed.notify_all();
}

class SteppedStream final : public output_core::OutputStream {
public:
    explicit SteppedStream(std::shared_ptr<SteppedState> state) : state_(std::move(state)) {}
    ~SteppedStream() override { close(); }
    std::expected<void, output_core::LayerError> play() override {
        const std::lock_guard lock(state_->mutex);
        state_->playing = true;
        for (std::uint32_t i = 0; i < state_->calls_on_play; ++i) {
            (void)call_locked(*state_, state_->frames_per_play_call);
        }
        state_->changed.notify_all();
        return {};
    }
    void close() override {
        std::unique_lock lock(state_->mutex);
        if (state_->closed) {
            return;
        }
        state_->closing = true;
        state_->playing = false;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return !state_->hold_close; });
        state_->data = nullptr;  // the callback's context goes with the stream
        state_->closed = true;
        state_->changed.notify_all();
    }

private:
    std::shared_ptr<SteppedState> state_;
};

class SteppedDevice final : public output_core::OutputDevice {
public:
    explicit SteppedDevice(std::shared_ptr<SteppedState> state) : state_(std::move(state)) {}
    std::expected<std::string, output_core::LayerError> name() const override {
        const std::lock_guard lock(state_->mutex);
        if (!state_->name) {
            return std::unexpected(output_core::LayerError{"name unreadable"});
        }
        return *state_->name;
    }
    std::expected<std::vector<output_core::SupportedOutputRange>, output_core::LayerError> supported_output_ranges()
        override {
        return std::vector{output_core::SupportedOutputRange{2, 8000, 192000, output_core::FrameRange{16, 4096},
                                                             output_core::SampleFormat::F32}};
    }
    std::expected<output_core::SupportedOutputConfig, output_core::LayerError> default_output_config() override {
        return output_core::SupportedOutputConfig{2, 48000, output_core::SampleFormat::F32,
                                                  output_core::FrameRange{16, 4096}};
    }
    std::expected<std::unique_ptr<output_core::OutputStream>, output_core::LayerError> build_output_stream(
        const output_core::StreamConfig& config, output_core::SampleFormat, output_core::DataCallback data,
        output_core::ErrorCallback) override {
        const std::lock_guard lock(state_->mutex);
        const auto& refusal = config.fixed_buffer_frames ? state_->fixed_buffer_error : state_->default_buffer_error;
        if (refusal) {
            return std::unexpected(output_core::LayerError{*refusal});
        }
        ++state_->streams_built;
        state_->fixed_frames = config.fixed_buffer_frames;
        state_->data = std::move(data);
        state_->closed = false;
        state_->closing = false;
        return std::make_unique<SteppedStream>(state_);
    }

private:
    std::shared_ptr<SteppedState> state_;
};

class SteppedHost final : public output_core::OutputHost {
public:
    explicit SteppedHost(std::shared_ptr<SteppedState> state) : state_(std::move(state)) {}
    std::expected<std::vector<std::unique_ptr<output_core::OutputDevice>>, output_core::LayerError> output_devices()
        override {
        std::vector<std::unique_ptr<output_core::OutputDevice>> devices;
        devices.push_back(std::make_unique<SteppedDevice>(state_));
        return devices;
    }
    std::unique_ptr<output_core::OutputDevice> default_output_device() override {
        return std::make_unique<SteppedDevice>(state_);
    }

private:
    std::shared_ptr<SteppedState> state_;
};

// The stepped layer, with a real-time service that records promotions.
inline stream_core::PlaybackPlatform stepped_platform(std::shared_ptr<SteppedState> state) {
    return {[state] {
                std::unique_lock lock(state->mutex);
                ++state->host_opens;
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return !state->hold_open; });
                return std::unique_ptr<output_core::OutputHost>(std::make_unique<SteppedHost>(state));
            },
            [] { return std::unique_ptr<stream_core::RealtimeService>(std::make_unique<stream_core::FakeRealtimeService>()); }};
}

// The threads of this process.
inline std::size_t process_task_count() {
    std::size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

// The count once the runtime's own helper threads exist (a sanitizer
// starts one with the first thread of the process). A joined thread's entry
// in /proc can outlast the join for a moment on a loaded machine: the count
// is taken once it has gone (or, should a helper of the runtime have started
// meanwhile, after two seconds).
inline std::size_t settled_task_count() {
    std::size_t while_running = 0;
    std::thread([&while_running] { while_running = process_task_count(); }).join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::size_t count = process_task_count();
    while (count >= while_running && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        count = process_task_count();
    }
    return count;
}

// Waits up to 10 s for the process to have at most `count` threads again
// (a detached thread of an earlier case may end meanwhile).
inline bool tasks_return_to(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process_task_count() > count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace stepped_output
