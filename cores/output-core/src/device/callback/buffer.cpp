/*
 * Turns a rendered stereo signal into the sample type an output device asks for, from inside the
 * device's data callback. build_output_stream hands the device a callback that tries once to claim
 * the shared context and then fills each buffer from it; a refused claim leaves the stream writing
 * zero bytes from then on. The fill renders floats in chunks no larger than the scratch vectors,
 * pitch-shifts them in place, spreads them over the device channels and converts each sample.
 * make_callback_context sizes those vectors beforehand, so the fill itself never grows them.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "output_core/device_callback.hpp"
#include "pcm_core/audio_buffer.hpp"

namespace output_core {

namespace {

// Only NaN is replaced, because std::clamp would hand it on and casting it to an integer is
// undefined. Infinities pass through, and the integer conversions then pin them to the ends of
// their range.
float finite_or_silence(float s) { return std::isnan(s) ? 0.0f : s; }

// Truncates s x scale toward zero within [-limit, limit - 1].
template <typename Int>
Int scaled_integer(float s, double scale) {
    const double value = static_cast<double>(finite_or_silence(s)) * scale;
    constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
    // Both range tests come before the cast, since casting an out-of-range double to an integer is
    // undefined. With 32 bits and a scale of 2147483648, 0.5 gives 1073741824, while 1.0 scales to
    // 2147483648 and returns 2147483647.
    if (value <= lowest) {
        return std::numeric_limits<Int>::min();
    }
    // For 64 bits the largest value is not a double; 2^63 stands for it.
    if (value >= -lowest) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

// These overloads let the fill template pick the conversion from the type of the output element,
// so one loop serves all ten formats.
void convert_into(float s, float& out) { out = convert_to_f32(s); }
void convert_into(float s, double& out) { out = convert_to_f64(s); }
void convert_into(float s, std::int8_t& out) { out = convert_to_i8(s); }
void convert_into(float s, std::uint8_t& out) { out = convert_to_u8(s); }
void convert_into(float s, std::int16_t& out) { out = convert_to_i16(s); }
void convert_into(float s, std::uint16_t& out) { out = convert_to_u16(s); }
void convert_into(float s, std::int32_t& out) { out = convert_to_i32(s); }
void convert_into(float s, std::uint32_t& out) { out = convert_to_u32(s); }
void convert_into(float s, std::int64_t& out) { out = convert_to_i64(s); }
void convert_into(float s, std::uint64_t& out) { out = convert_to_u64(s); }

// Fills the whole of out, whatever its length. The buffer may be longer than the scratch vectors;
// it is then rendered in several passes, each with its own output time and pitch value.
template <typename T>
void fill_device_samples(std::span<T> out, CallbackContext& context, std::optional<StreamInstant> base,
                         std::uint32_t sample_rate, StreamInstant now) {
    // At least 1, because the frame counts below divide by it.
    const std::uint64_t c = std::max<std::uint64_t>(context.channels, 1);
    sync_core::run_clock_probe(context.probe, now, out.size() / c, sample_rate);
    // The smallest of the three sizes bounds a pass, so the left and right spans can never run
    // past their vectors.
    const std::uint64_t capacity =
        std::min<std::uint64_t>({context.left.size(), context.right.size(), context.capacity});
    // With no scratch room a chunk would be 0 elements long and the loop below would never
    // advance.
    if (capacity == 0) {
        std::memset(out.data(), 0, out.size_bytes());
        return;
    }
    std::uint64_t chunk = 0;
    // If the product overflows, it is larger than any buffer, so a single pass covers everything
    // and still stays within capacity frames.
    if (__builtin_mul_overflow(capacity, c, &chunk)) {
        chunk = out.size();
    }
    const double frame_seconds = 1.0 / static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    std::size_t offset = 0;
    std::uint64_t k = 0;
    while (offset < out.size()) {
        const std::size_t e = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - offset, chunk));
        // Whole frames in this pass. With 1025 elements, 2 channels and a capacity of 512, the
        // first pass has 1024 elements and 512 frames, the second has 1 element and 0 frames, so
        // nothing is rendered for it.
        const std::size_t f = static_cast<std::size_t>(e / c);
        if (f >= 1) {
            if (base) {
                // Every pass before this one was full, so this one starts k * capacity frames into
                // the buffer. At 48000 Hz with a capacity of 512, the second pass lies about 10.67
                // ms after base.
                const std::chrono::duration<double> later(static_cast<double>(k * capacity) * frame_seconds);
                context.output_time = *base + std::chrono::duration_cast<StreamInstant::duration>(later);
            } else {
                context.output_time.reset();
            }
            // Read once per pass, so both channels shift by the same amount even if another thread
            // changes the pitch meanwhile. No pitch cell means no shift.
            const float semitones = context.pitch ? context.pitch->load() : 0.0f;
            context.left_shifter.set_semitones(semitones);
            context.right_shifter.set_semitones(semitones);
            const std::span<float> left(context.left.data(), f);
            const std::span<float> right(context.right.data(), f);
            playback_core::render_studio_block(context.renderer, left, right);
            for (float& sample : left) {
                sample = context.left_shifter.process_sample(sample);
            }
            for (float& sample : right) {
                sample = context.right_shifter.process_sample(sample);
            }
        }
        T* chunk_out = out.data() + offset;
        for (std::size_t i = 0; i < f; ++i) {
            for (std::uint64_t j = 0; j < c; ++j) {
                const float s = pcm_core::device_channel_sample(static_cast<std::size_t>(j),
                                                                static_cast<std::size_t>(c), context.left[i],
                                                                context.right[i]);
                convert_into(s, chunk_out[i * c + j]);
            }
        }
        // A trailing partial frame.
        std::memset(static_cast<void*>(chunk_out + f * c), 0, (e - f * c) * sizeof(T));
        offset += e;
        ++k;
    }
}

template <typename T>
void claim_and_fill(CallbackContextCell& cell, CallbackContext*& claimed, bool& refused, const OutputBuffer& buffer,
                    const CallbackTiming& timing, std::uint32_t sample_rate) {
    // claimed and refused live on between callbacks, so the cell is asked only once; after a
    // refusal it is not asked again.
    if (!claimed && !refused) {
        claimed = cell.claim();
        refused = claimed == nullptr;
    }
    if (!claimed) {
        const std::span<std::byte> bytes = buffer.bytes();
        std::memset(bytes.data(), 0, bytes.size());
        return;
    }
    std::optional<StreamInstant> base;
    // Works out to the playback instant itself. Without one, base stays empty and the renderer
    // sees no output time.
    if (timing.playback) {
        base = timing.callback + (*timing.playback - timing.callback);
    }
    fill_device_samples(buffer.as<T>(), *claimed, base, sample_rate, timing.callback);
}

// The state of one stream's data callback.
struct StreamCallbackState {
    std::shared_ptr<CallbackContextCell> cell;
    CallbackContext* claimed = nullptr;
    bool refused = false;
};

}  // namespace

float convert_to_f32(float s) { return finite_or_silence(s); }
double convert_to_f64(float s) { return static_cast<double>(finite_or_silence(s)); }
// Clamped before the cast: 0.5 gives 64, -1.0 gives -128, and 1.0 scales to 128 but is held at
// 127.
std::int8_t convert_to_i8(float s) { return static_cast<std::int8_t>(std::clamp(finite_or_silence(s) * 128.0f, -128.0f, 127.0f)); }
// Shifts the signed result up by half the range: -128 becomes 0, 0 becomes 128 and 127 becomes
// 255.
std::uint8_t convert_to_u8(float s) { return static_cast<std::uint8_t>(convert_to_i8(s) + 128); }
std::int16_t convert_to_i16(float s) {
    return static_cast<std::int16_t>(std::clamp(finite_or_silence(s) * 32768.0f, -32768.0f, 32767.0f));
}
// Flipping the top bit equals adding 32768: -32768 becomes 0, 0 becomes 0x8000 and 32767 becomes
// 0xFFFF. The 32 and 64 bit unsigned versions do the same with their own top bit.
std::uint16_t convert_to_u16(float s) { return static_cast<std::uint16_t>(static_cast<std::uint16_t>(convert_to_i16(s)) ^ 0x8000u); }
// Goes through double because a float cannot hold 2147483647; a float clamp limit would round up
// to 2147483648, which does not fit the result.
std::int32_t convert_to_i32(float s) { return scaled_integer<std::int32_t>(s, 2147483648.0); }
std::uint32_t convert_to_u32(float s) { return static_cast<std::uint32_t>(convert_to_i32(s)) ^ 0x80000000u; }
std::int64_t convert_to_i64(float s) { return scaled_integer<std::int64_t>(s, 9223372036854775808.0); }
std::uint64_t convert_to_u64(float s) {
    return static_cast<std::uint64_t>(convert_to_i64(s)) ^ (std::uint64_t{1} << 63);
}

CallbackContext make_callback_context(playback_core::StudioRenderer renderer, std::uint32_t sample_rate,
                                      std::uint64_t channels, std::uint32_t buffer_frames,
                                      std::shared_ptr<sync_core::PitchCell> pitch,
                                      std::optional<sync_core::ClockProbe> probe) {
    // The scratch vectors get buffer_frames elements each, and capacity records the same number. A
    // device that later asks for more frames is served in several passes; a count of 0 makes the
    // fill write only zero bytes.
    const float rate = static_cast<float>(sample_rate);
    return CallbackContext{
        .renderer = std::move(renderer),
        .left_shifter = fx_core::OutputPitchShifter(rate),
        .right_shifter = fx_core::OutputPitchShifter(rate),
        .pitch = std::move(pitch),
        .probe = std::move(probe),
        .left = std::vector<float>(buffer_frames, 0.0f),
        .right = std::vector<float>(buffer_frames, 0.0f),
        .channels = std::max<std::uint64_t>(channels, 1),
        .capacity = buffer_frames,
        .output_time = std::nullopt,
    };
}

// Stamps out one public, non-template overload per sample type, each forwarding to the template
// that stays private to this file.
#define LORVANE_FILL_DEVICE_BUFFER(T)                                                                         \
    void fill_device_buffer(std::span<T> out, CallbackContext& context, std::optional<StreamInstant> base,    \
                            std::uint32_t sample_rate, StreamInstant now) {                                   \
        fill_device_samples(out, context, base, sample_rate, now);                                            \
    }
LORVANE_FILL_DEVICE_BUFFER(float)
LORVANE_FILL_DEVICE_BUFFER(double)
LORVANE_FILL_DEVICE_BUFFER(std::int8_t)
LORVANE_FILL_DEVICE_BUFFER(std::uint8_t)
LORVANE_FILL_DEVICE_BUFFER(std::int16_t)
LORVANE_FILL_DEVICE_BUFFER(std::uint16_t)
LORVANE_FILL_DEVICE_BUFFER(std::int32_t)
LORVANE_FILL_DEVICE_BUFFER(std::uint32_t)
LORVANE_FILL_DEVICE_BUFFER(std::int64_t)
LORVANE_FILL_DEVICE_BUFFER(std::uint64_t)
#undef LORVANE_FILL_DEVICE_BUFFER

std::expected<std::unique_ptr<OutputStream>, sync_core::StreamStartError> build_output_stream(
    OutputDevice& device, const StreamConfig& config, SampleFormat format,
    std::shared_ptr<CallbackContextCell> cell, std::shared_ptr<sync_core::StreamErrorSlot> errors) {
    auto state = std::make_shared<StreamCallbackState>();
    state->cell = std::move(cell);
    const std::uint32_t rate = config.sample_rate;
    DataCallback data = [state, rate, format](const OutputBuffer& buffer, const CallbackTiming& timing) {
        CallbackContextCell& cell_ref = *state->cell;
        // The format is fixed when the stream is built and must be the one the device was opened
        // with, as it decides the element type through which the raw buffer is written.
        switch (format) {
        case SampleFormat::F32: return claim_and_fill<float>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::F64: return claim_and_fill<double>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::I8: return claim_and_fill<std::int8_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::U8: return claim_and_fill<std::uint8_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::I16: return claim_and_fill<std::int16_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::U16: return claim_and_fill<std::uint16_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::I32: return claim_and_fill<std::int32_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::U32: return claim_and_fill<std::uint32_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::I64: return claim_and_fill<std::int64_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        case SampleFormat::U64: return claim_and_fill<std::uint64_t>(cell_ref, state->claimed, state->refused, buffer, timing, rate);
        }
    };
    ErrorCallback error = [errors = std::move(errors)](const StreamFailure& failure) {
        // The slot is optional; without it failures are dropped. Of the failure itself only
        // whether the device is gone gets recorded, not its text.
        if (errors) {
            sync_core::record_stream_error(*errors, failure.kind == StreamFailureKind::DeviceGone);
        }
    };
    auto stream = device.build_output_stream(config, format, std::move(data), std::move(error));
    if (!stream) {
        return std::unexpected(sync_core::stream_error(stream.error().text));
    }
    return std::move(*stream);
}

}  // namespace output_core
