// The audio device layer: output devices of a host, their configurations,
// and output streams that call back once per period on a thread of their
// own. Two hosts implement it: ALSA (alsa_host.hpp) and a fake for tests
// (fake_host.hpp).
//
// Threads: a host, its devices and a stream are used from one thread at a
// time (the thread that owns them). A stream's data and error callbacks run
// on the stream's own thread; they must not block. Closing a stream (close()
// or its destruction) joins that thread, so neither callback runs after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace output_core {

// Interleaved samples in native byte order.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "i8", "i16", ... "f64".
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);
[[nodiscard]] std::optional<SampleFormat> parse_sample_format(std::string_view name);
[[nodiscard]] std::size_t sample_format_bytes(SampleFormat format);

// An inclusive range of period sizes in frames.
struct FrameRange {
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

// One format and channel count a device plays, over a range of rates.
// buffer_size is the period-size range; none when the device reports none.
struct SupportedOutputRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    std::optional<FrameRange> buffer_size;
    SampleFormat format = SampleFormat::F32;
    friend bool operator==(const SupportedOutputRange&, const SupportedOutputRange&) = default;
};

// One configuration: a range taken at one rate, or the device's default.
struct SupportedOutputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    std::optional<FrameRange> buffer_size;
    friend bool operator==(const SupportedOutputConfig&, const SupportedOutputConfig&) = default;
};

// The range at `sample_rate`, which the caller has checked it holds.
[[nodiscard]] SupportedOutputConfig config_at_rate(const SupportedOutputRange& range, std::uint32_t sample_rate);

// What a stream is built with. A fixed buffer is a period of that many
// frames (the layer keeps two periods, or the fewest more the device allows);
// none asks for the layer's default (a buffer near 100 ms).
struct StreamConfig {
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::optional<std::uint32_t> fixed_buffer_frames;
};

// An error of the layer: its own text (for ALSA, the system's error text).
struct LayerError {
    std::string text;
};

// Monotonic instants (CLOCK_MONOTONIC).
using StreamInstant = std::chrono::steady_clock::time_point;

// When a call happens and when its first frame will be heard; none when the
// layer cannot tell.
struct CallbackTiming {
    StreamInstant callback;
    std::optional<StreamInstant> playback;
};

// The device buffer of one call: `samples` interleaved samples of `format`.
struct OutputBuffer {
    void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;

    template <typename T>
    [[nodiscard]] std::span<T> as() const {
        return {static_cast<T*>(data), samples};
    }
    [[nodiscard]] std::span<std::byte> bytes() const {
        return {static_cast<std::byte*>(data), samples * sample_format_bytes(format)};
    }
};

// A stream that stopped: the device went away, or anything else the layer
// reports (its text then says what).
enum class StreamFailureKind : std::uint8_t { DeviceGone, Backend };
struct StreamFailure {
    StreamFailureKind kind = StreamFailureKind::Backend;
    std::string text;
};

using DataCallback = std::function<void(const OutputBuffer&, const CallbackTiming&)>;
using ErrorCallback = std::function<void(const StreamFailure&)>;

class OutputStream {
public:
    virtual ~OutputStream() = default;
    // Starts the calls.
    [[nodiscard]] virtual std::expected<void, LayerError> play() = 0;
    // Stops the calls, joins the stream thread and releases the device.
    // Idempotent; the destructor calls it.
    virtual void close() = 0;
};

class OutputDevice {
public:
    virtual ~OutputDevice() = default;
    [[nodiscard]] virtual std::expected<std::string, LayerError> name() const = 0;
    // One range per format and channel count the device plays.
    [[nodiscard]] virtual std::expected<std::vector<SupportedOutputRange>, LayerError> supported_output_ranges() = 0;
    [[nodiscard]] virtual std::expected<SupportedOutputConfig, LayerError> default_output_config() = 0;
    // A stream that waits for play(). The buffer holds silence before each
    // data call (on the fake, zero bytes), so an empty data callback plays
    // silence; the error callback may be empty.
    [[nodiscard]] virtual std::expected<std::unique_ptr<OutputStream>, LayerError> build_output_stream(
        const StreamConfig& config, SampleFormat format, DataCallback data, ErrorCallback error) = 0;
};

class OutputHost {
public:
    virtual ~OutputHost() = default;
    // Every output device in the host's order.
    [[nodiscard]] virtual std::expected<std::vector<std::unique_ptr<OutputDevice>>, LayerError> output_devices() = 0;
    // The system's default output device; null when there is none.
    [[nodiscard]] virtual std::unique_ptr<OutputDevice> default_output_device() = 0;
};

}  // namespace output_core
