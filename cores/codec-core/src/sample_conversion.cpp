/*
 * Converts a decoded packet to interleaved float samples. The public entry picks a template
 * instance by sample format, which fixes the stored type and the scaling function at compile time,
 * so the inner loops carry no format test. The template then chooses a loop by layout and channel
 * count.
 */
#include "sample_conversion.hpp"

#include <cstring>

namespace codec_core {
namespace {

template <typename T>
T load(const void* plane, std::size_t index) {
    // Copying the bytes puts no alignment demand on the plane and keeps within the aliasing rules,
    // which reading through a cast `T*` might not.
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(plane) + index * sizeof(T), sizeof(T));
    return value;
}

// The format is dispatched once per packet; the loops below are specialised
// for the sample type and for mono and stereo, the common channel counts.
template <typename T, float (*Convert)(T)>
void convert_packet(const SampleView& view, float* out) {
    const std::size_t channels = view.channels;
    const std::size_t frames = view.frames;
    // A single planar channel is laid out just like packed data, so both take one straight run
    // over plane 0.
    if (!view.planar || channels == 1) {
        const void* plane = view.planes[0];
        const std::size_t count = frames * channels;
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = Convert(load<T>(plane, i));
        }
        return;
    }
    if (channels == 2) {
        const void* left = view.planes[0];
        const void* right = view.planes[1];
        for (std::size_t f = 0; f < frames; ++f) {
            out[2 * f] = Convert(load<T>(left, f));
            out[2 * f + 1] = Convert(load<T>(right, f));
        }
        return;
    }
    // One plane at a time, stepping through the output by `channels`: with 6 channels, frame 2 of
    // channel 3 lands at 2 x 6 + 3 = 15.
    for (std::size_t c = 0; c < channels; ++c) {
        const void* plane = view.planes[c];
        for (std::size_t f = 0; f < frames; ++f) {
            out[f * channels + c] = Convert(load<T>(plane, f));
        }
    }
}

}  // namespace

std::size_t sample_size_bytes(PcmSampleFormat format) {
    switch (format) {
        case PcmSampleFormat::U8:
        case PcmSampleFormat::S8:
            return 1;
        case PcmSampleFormat::U16:
        case PcmSampleFormat::S16:
            return 2;
        case PcmSampleFormat::U24:
        case PcmSampleFormat::U32:
        case PcmSampleFormat::S24:
        case PcmSampleFormat::S32:
        case PcmSampleFormat::F32:
            return 4;
        case PcmSampleFormat::F64:
        case PcmSampleFormat::S64:
            return 8;
    }
    // Reached for a value outside the enumeration; a caller that divides by the size needs a
    // listed format.
    return 0;
}

void convert_interleaved_f32(const SampleView& view, float* out) {
    // Must come before the dispatch: a view without channels may have no planes, and the loops
    // read `planes[0]` unchecked.
    if (view.channels == 0 || view.frames == 0) {
        return;
    }
    switch (view.format) {
        case PcmSampleFormat::U8:
            return convert_packet<std::uint8_t, sample_from_u8>(view, out);
        case PcmSampleFormat::U16:
            return convert_packet<std::uint16_t, sample_from_u16>(view, out);
        case PcmSampleFormat::U24:
            // U24 and U32 share a stored type, so the converter alone sets them apart: 8388608 is
            // 0.0 as U24 but about -0.996 as U32.
            return convert_packet<std::uint32_t, sample_from_u24>(view, out);
        case PcmSampleFormat::U32:
            return convert_packet<std::uint32_t, sample_from_u32>(view, out);
        case PcmSampleFormat::S8:
            return convert_packet<std::int8_t, sample_from_s8>(view, out);
        case PcmSampleFormat::S16:
            return convert_packet<std::int16_t, sample_from_s16>(view, out);
        case PcmSampleFormat::S24:
            return convert_packet<std::int32_t, sample_from_s24>(view, out);
        case PcmSampleFormat::S32:
            return convert_packet<std::int32_t, sample_from_s32>(view, out);
        case PcmSampleFormat::F32:
            return convert_packet<float, sample_from_f32>(view, out);
        case PcmSampleFormat::F64:
            return convert_packet<double, sample_from_f64>(view, out);
        case PcmSampleFormat::S64:
            return convert_packet<std::int64_t, sample_from_s64>(view, out);
    }
}

}  // namespace codec_core
