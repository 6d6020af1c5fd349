// A fake device layer for tests: devices with the configurations they are
// given, streams that call back as fast as possible, at real time or by a
// script of frame counts and instants, capture every buffer, and fail where
// they are told to.
//
// Threads: each stream calls back on a thread of its own; the records a
// test reads (FakeStreamRecord) are locked and may be read at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "output_core/device_layer.hpp"

namespace output_core {

enum class FakePacing : std::uint8_t {
    AsFastAsPossible,
    RealTime,
    Scripted,
};

// One scripted call: its frame count and instants.
struct FakeCall {
    std::uint32_t frames = 0;
    StreamInstant callback;
    std::optional<StreamInstant> playback;
};

// A failure the stream reports after `after_calls` calls; the calls stop.
struct FakeFault {
    StreamFailureKind kind = StreamFailureKind::Backend;
    std::uint64_t after_calls = 0;
    std::string text;
};

struct FakeDeviceSetup {
    // None: reading the name fails.
    std::optional<std::string> name;
    // The name reads this many times, then fails.
    std::optional<std::uint64_t> name_reads;
    std::vector<SupportedOutputRange> ranges;
    // None: reading the default configuration fails.
    std::optional<SupportedOutputConfig> default_config;
    // Failures with these texts: listing the ranges, building any stream,
    // building a stream with a fixed buffer, play().
    std::optional<std::string> ranges_error;
    std::optional<std::string> open_error;
    std::optional<std::string> fixed_buffer_error;
    std::optional<std::string> play_error;
    FakePacing pacing = FakePacing::AsFastAsPossible;
    std::vector<FakeCall> script;
    // The period of a stream without a fixed buffer.
    std::uint32_t default_period_frames = 512;
    // Unscripted streams stop calling after this many calls.
    std::optional<std::uint64_t> call_limit;
    std::optional<FakeFault> fault;
    // Keep a copy of every buffer's bytes.
    bool capture = true;
};

// A device with one stereo range of `format` over 8..192 kHz with periods
// of 16..4096 frames, and 2 channels at 48 kHz as its default.
[[nodiscard]] FakeDeviceSetup fake_stereo_device(std::string name, SampleFormat format = SampleFormat::F32);

struct FakeHostSetup {
    std::vector<FakeDeviceSetup> devices;
    // The index of the default device; none: no default device.
    std::optional<std::size_t> default_device;
    // Enumeration fails with this text.
    std::optional<std::string> enumeration_error;
};

struct FakeCallRecord {
    std::uint32_t frames = 0;
    CallbackTiming timing;
    std::vector<std::byte> bytes;
};

// What one stream did, shared between its thread and the test.
class FakeStreamRecord {
public:
    FakeStreamRecord(std::size_t device, StreamConfig config, SampleFormat format, std::uint32_t period_frames);

    [[nodiscard]] std::size_t device() const { return device_; }
    [[nodiscard]] const StreamConfig& config() const { return config_; }
    [[nodiscard]] SampleFormat format() const { return format_; }
    [[nodiscard]] std::uint32_t period_frames() const { return period_frames_; }

    [[nodiscard]] std::vector<FakeCallRecord> calls() const;
    [[nodiscard]] std::uint64_t call_count() const;
    [[nodiscard]] bool playing() const;
    [[nodiscard]] bool closed() const;
    // Waits until at least `count` calls were made or the stream can make
    // no more; true when they were made.
    bool wait_for_calls(std::uint64_t count) const;

    // For the stream thread.
    void add_call(FakeCallRecord call);
    void set_playing();
    void set_finished();
    void set_closed();

private:
    std::size_t device_;
    StreamConfig config_;
    SampleFormat format_;
    std::uint32_t period_frames_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<FakeCallRecord> calls_;
    std::uint64_t call_count_ = 0;
    bool playing_ = false;
    bool finished_ = false;
    bool closed_ = false;
};

class FakeHost final : public OutputHost {
public:
    explicit FakeHost(FakeHostSetup setup);

    [[nodiscard]] std::expected<std::vector<std::unique_ptr<OutputDevice>>, LayerError> output_devices() override;
    [[nodiscard]] std::unique_ptr<OutputDevice> default_output_device() override;

    // Every stream built so far (a failed build leaves none), in order.
    [[nodiscard]] std::vector<std::shared_ptr<FakeStreamRecord>> streams() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace output_core
