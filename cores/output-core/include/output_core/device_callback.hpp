// The device callback: each call renders the studio renderer's stereo mix in
// chunks of at most `capacity` frames, shifts its pitch, maps it onto the
// device's channels and converts it to the stream's sample format.
//
// Threads: the context is built on the output worker and handed to the
// stream in a CallbackContextCell; the first data call claims it and from
// then on only the stream thread touches it. The callback never allocates,
// locks or waits (the probe tries the slot's lock once per call).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fx_core/stretch/vocoder.hpp"
#include "output_core/device_layer.hpp"
#include "playback_core/studio_renderer.hpp"
#include "sync_core/clock_probe.hpp"
#include "sync_core/playback_error.hpp"
#include "sync_core/playback_records.hpp"

namespace output_core {

struct CallbackContext {
    playback_core::StudioRenderer renderer;
    fx_core::OutputPitchShifter left_shifter;
    fx_core::OutputPitchShifter right_shifter;
    std::shared_ptr<sync_core::PitchCell> pitch;
    std::optional<sync_core::ClockProbe> probe;
    std::vector<float> left;   // scratch, `capacity` frames
    std::vector<float> right;
    std::uint64_t channels = 1;
    std::uint64_t capacity = 0;  // frames per render chunk
    // When the current chunk's first frame will be heard (kept, read by
    // nothing yet).
    std::optional<StreamInstant> output_time;
};

// The renderer with two pitch shifters at `sample_rate`, the pitch cell,
// zeroed scratch buffers of `buffer_frames` frames and the probe.
[[nodiscard]] CallbackContext make_callback_context(playback_core::StudioRenderer renderer, std::uint32_t sample_rate,
                                                    std::uint64_t channels, std::uint32_t buffer_frames,
                                                    std::shared_ptr<sync_core::PitchCell> pitch,
                                                    std::optional<sync_core::ClockProbe> probe);

// The context as handed to a stream: the first data call claims it.
class CallbackContextCell {
public:
    explicit CallbackContextCell(CallbackContext context)
        : context_(std::make_unique<CallbackContext>(std::move(context))) {}

    // The context for the first caller; null for every later one.
    [[nodiscard]] CallbackContext* claim() {
        std::uint8_t expected = 0;
        return taken_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel) ? context_.get() : nullptr;
    }
    [[nodiscard]] bool taken() const { return taken_.load(std::memory_order_acquire) != 0; }
    // For tests and the worker once the stream is closed.
    [[nodiscard]] CallbackContext& context() { return *context_; }

private:
    std::atomic<std::uint8_t> taken_{0};
    std::unique_ptr<CallbackContext> context_;
};

// The conversion of one mapped sample (-1..1, 0 when not finite) into each
// format; NaN gives silence, values beyond +-1 saturate.
[[nodiscard]] float convert_to_f32(float s);
[[nodiscard]] double convert_to_f64(float s);
[[nodiscard]] std::int8_t convert_to_i8(float s);
[[nodiscard]] std::uint8_t convert_to_u8(float s);
[[nodiscard]] std::int16_t convert_to_i16(float s);
[[nodiscard]] std::uint16_t convert_to_u16(float s);
[[nodiscard]] std::int32_t convert_to_i32(float s);
[[nodiscard]] std::uint32_t convert_to_u32(float s);
[[nodiscard]] std::int64_t convert_to_i64(float s);
[[nodiscard]] std::uint64_t convert_to_u64(float s);

// Fills an interleaved device buffer of the context's channel count: the
// probe step (at `now`, the layer's callback instant), then chunk by chunk
// render, pitch shift, channel mapping and conversion; a trailing partial
// frame is zeros. `base` is when the buffer's first frame will be heard.
void fill_device_buffer(std::span<float> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<double> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::int8_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::uint8_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::int16_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::uint16_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::int32_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::uint32_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::int64_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);
void fill_device_buffer(std::span<std::uint64_t> out, CallbackContext& context, std::optional<StreamInstant> base,
                        std::uint32_t sample_rate, StreamInstant now);

// Builds a stream of `format` whose data callback claims the cell's context
// (a stream that finds it taken plays silence) and whose error callback
// records the failure's kind in `errors`. Errors: Stream with the layer's
// text.
[[nodiscard]] std::expected<std::unique_ptr<OutputStream>, sync_core::StreamStartError> build_output_stream(
    OutputDevice& device, const StreamConfig& config, SampleFormat format,
    std::shared_ptr<CallbackContextCell> cell, std::shared_ptr<sync_core::StreamErrorSlot> errors);

}  // namespace output_core
