/*
 * Turns a decoder frame's raw layout fields into a view the sample converter can read. The sample
 * format is settled first, since an unmapped one ends the work; then the plane pointers go into
 * the caller's vector, and the buffer size in bytes becomes a frame capacity.
 */
#include "ffmpeg_frame.hpp"

#include <algorithm>

#include "ffmpeg_library.hpp"

namespace codec_core {
namespace {

std::optional<PcmSampleFormat> sample_format_of(AVSampleFormat format) {
    // Planar variants fold into their packed twin, so S16P and S16 both reach the S16 case; the
    // layout is asked for separately.
    switch (ff().av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            return PcmSampleFormat::U8;
        case AV_SAMPLE_FMT_S16:
            return PcmSampleFormat::S16;
        case AV_SAMPLE_FMT_S32:
            return PcmSampleFormat::S32;
        case AV_SAMPLE_FMT_FLT:
            return PcmSampleFormat::F32;
        case AV_SAMPLE_FMT_DBL:
            return PcmSampleFormat::F64;
        case AV_SAMPLE_FMT_S64:
            return PcmSampleFormat::S64;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::optional<DecodedPacket> packet_of_frame(const AVFrame& frame, std::vector<const void*>& planes) {
    const auto av_format = static_cast<AVSampleFormat>(frame.format);
    const auto format = sample_format_of(av_format);
    if (!format || frame.nb_samples < 0 || frame.ch_layout.nb_channels < 0) {
        return std::nullopt;
    }
    const auto channels = static_cast<std::size_t>(frame.ch_layout.nb_channels);
    const bool planar = ff().av_sample_fmt_is_planar(av_format) != 0;
    const std::size_t plane_count = planar ? channels : 1;
    // `extended_data` reaches every channel, where the frame's fixed `data` array holds just the
    // first eight. With no channels the list stays empty.
    planes.assign(frame.extended_data, frame.extended_data + (channels == 0 ? 0 : plane_count));

    // linesize[0] is the allocated size of each plane in bytes; a packed plane
    // holds all channels of a frame.
    const std::size_t bytes_per_frame = sample_size_bytes(*format) * (planar || channels == 0 ? 1 : channels);
    // Packed S16 stereo takes 2 x 2 = 4 bytes per frame, so a `linesize[0]` of 8192 gives room for
    // 2048 frames.
    const std::size_t allocated_frames =
        frame.linesize[0] > 0 ? static_cast<std::size_t>(frame.linesize[0]) / bytes_per_frame : 0;

    DecodedPacket packet;
    packet.sample_rate = frame.sample_rate > 0 ? static_cast<std::uint32_t>(frame.sample_rate) : 0;
    packet.frame_capacity = std::max<std::uint64_t>(allocated_frames, static_cast<std::uint64_t>(frame.nb_samples));
    packet.samples.format = *format;
    packet.samples.channels = channels;
    packet.samples.frames = static_cast<std::size_t>(frame.nb_samples);
    packet.samples.planar = planar;
    // A span over `planes`: the next call refills that vector, so this packet must be consumed
    // before it.
    packet.samples.planes = planes;
    return packet;
}

}  // namespace codec_core
