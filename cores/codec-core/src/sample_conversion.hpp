// Conversion of decoded integer and float samples to 32-bit float, and the
// interleaving of a decoded packet into the output vector. Pure functions,
// no allocation, any thread.
//
// Integer formats map their full range onto -1..1 with a power-of-two
// divisor: signed x / 2^(bits-1), unsigned x / 2^(bits-1) - 1 (so the
// unsigned midpoint, e.g. 128 for 8 bits, is 0.0). 24-bit samples are held in
// 32-bit containers and clamped to their 24-bit range first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace codec_core {

// The sample formats a decoded packet may carry. S64 is the decoder
// library's 64-bit integer format, which the ten others do not cover.
enum class PcmSampleFormat : std::uint8_t { U8, U16, U24, U32, S8, S16, S24, S32, F32, F64, S64 };

// Bytes of one sample of `format` as it is stored (24-bit in 4 bytes).
std::size_t sample_size_bytes(PcmSampleFormat format);

// 8-, 16- and 24-bit values are converted to float first and scaled in float:
// a multiplication by the power-of-two reciprocal, then the subtraction of 1
// for unsigned formats. 32- and 64-bit integers are divided in double and the
// quotient rounded to float.
inline float sample_from_u8(std::uint8_t x) { return static_cast<float>(x) * (1.0f / 128.0f) - 1.0f; }
inline float sample_from_u16(std::uint16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f) - 1.0f; }
inline float sample_from_u24(std::uint32_t x) {
    return static_cast<float>(std::min<std::uint32_t>(x, 16777215u)) * (1.0f / 8388608.0f) - 1.0f;
}
inline float sample_from_u32(std::uint32_t x) {
    return static_cast<float>(static_cast<double>(x) / 2147483648.0 - 1.0);
}
inline float sample_from_s8(std::int8_t x) { return static_cast<float>(x) * (1.0f / 128.0f); }
inline float sample_from_s16(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float sample_from_s24(std::int32_t x) {
    return static_cast<float>(std::clamp<std::int32_t>(x, -8388608, 8388607)) * (1.0f / 8388608.0f);
}
inline float sample_from_s32(std::int32_t x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
inline float sample_from_f32(float x) { return x; }
inline float sample_from_f64(double x) { return static_cast<float>(x); }
inline float sample_from_s64(std::int64_t x) {
    return static_cast<float>(static_cast<double>(x) / 9223372036854775808.0);
}

// The samples of one decoded packet. Planar: one plane per channel, each
// `frames` samples long. Packed: a single plane, already interleaved,
// frames x channels samples long. Samples are in native byte order.
struct SampleView {
    PcmSampleFormat format = PcmSampleFormat::F32;
    std::size_t channels = 0;
    std::size_t frames = 0;
    bool planar = false;
    std::span<const void* const> planes;
};

// Writes frames x channels floats to `out`, frame after frame and channel 0,
// 1, ... inside each frame. `out` must have room for all of them.
void convert_interleaved_f32(const SampleView& view, float* out);

}  // namespace codec_core
