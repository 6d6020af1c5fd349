/*
 * Checks that an FFmpeg audio frame, packed or planar, is described correctly by packet_of_frame
 * and comes out of convert_interleaved_f32 as the expected interleaved floats. For each sample
 * format the test allocates a real AVFrame, fills it through store and put, then compares the
 * packet's fields and the converted samples. One expected vector serves all formats, because the
 * test values survive every encoding without rounding.
 */
#include "ffmpeg_frame.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

namespace codec_core {
namespace {

// Sample of channel c in frame f: quarter steps, exact in every format.
double test_value(int channel, int frame) { return (frame - 1) * 0.25 * (channel == 0 ? 1.0 : -1.0); }

template <typename T>
void put(std::uint8_t* plane, int index, T value) {
    // The index counts samples of T, not bytes. Copying bytes avoids writing through a cast
    // pointer.
    std::memcpy(plane + static_cast<std::size_t>(index) * sizeof(T), &value, sizeof(T));
}

void store(AVSampleFormat format, std::uint8_t* plane, int index, double v) {
    // Reducing to the packed variant lets a planar format share its case; the caller has already
    // picked the plane and index. Integer scaling needs v below 1.0, since full scale would not
    // fit: 0.25 becomes 160 in U8 and 8192 in S16.
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            return put(plane, index, static_cast<std::uint8_t>(128 + v * 128));
        case AV_SAMPLE_FMT_S16:
            return put(plane, index, static_cast<std::int16_t>(v * 32768));
        case AV_SAMPLE_FMT_S32:
            return put(plane, index, static_cast<std::int32_t>(v * 2147483648.0));
        case AV_SAMPLE_FMT_FLT:
            return put(plane, index, static_cast<float>(v));
        case AV_SAMPLE_FMT_DBL:
            return put(plane, index, v);
        case AV_SAMPLE_FMT_S64:
            return put(plane, index, static_cast<std::int64_t>(v * 9223372036854775808.0));
        default:
            FAIL() << "unexpected format";
    }
}

TEST(FfmpegFrame, MapsEveryPackedAndPlanarFormat) {
    const AVSampleFormat formats[] = {AV_SAMPLE_FMT_U8,  AV_SAMPLE_FMT_S16,  AV_SAMPLE_FMT_S32,  AV_SAMPLE_FMT_FLT,
                                      AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_S64,  AV_SAMPLE_FMT_U8P,  AV_SAMPLE_FMT_S16P,
                                      AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_S64P};
    constexpr int kChannels = 2;
    constexpr int kFrames = 3;
    // Frame by frame, channel 0 first: -0.25, 0.25, 0, -0, 0.25, -0.25.
    std::vector<float> expected;
    for (int f = 0; f < kFrames; ++f) {
        for (int c = 0; c < kChannels; ++c) {
            expected.push_back(static_cast<float>(test_value(c, f)));
        }
    }
    for (const AVSampleFormat format : formats) {
        SCOPED_TRACE(av_get_sample_fmt_name(format));
        AVFrame* frame = av_frame_alloc();
        ASSERT_NE(frame, nullptr);
        frame->format = format;
        frame->nb_samples = kFrames;
        frame->sample_rate = 32000;
        av_channel_layout_default(&frame->ch_layout, kChannels);
        // Format, sample count and channel layout must be set first, as they determine the buffer
        // size.
        ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        for (int f = 0; f < kFrames; ++f) {
            for (int c = 0; c < kChannels; ++c) {
                if (planar) {
                    store(format, frame->extended_data[c], f, test_value(c, f));
                } else {
                    // Packed channels share plane 0, so frame 2 of channel 1 lands at index 5.
                    store(format, frame->extended_data[0], f * kChannels + c, test_value(c, f));
                }
            }
        }

        std::vector<const void*> planes;
        const auto packet = packet_of_frame(*frame, planes);
        ASSERT_TRUE(packet.has_value());
        EXPECT_EQ(packet->sample_rate, 32000u);
        EXPECT_EQ(packet->samples.channels, 2u);
        EXPECT_EQ(packet->samples.frames, 3u);
        EXPECT_EQ(packet->samples.planar, planar);
        // The buffer's allocation, which FFmpeg rounds up, bounds the capacity.
        const auto bytes_per_frame = static_cast<std::uint64_t>(av_get_bytes_per_sample(format)) *
                                     (planar ? 1 : kChannels);
        // linesize[0] covers one channel when planar and both when packed, so an S16 frame takes 2
        // or 4 bytes.
        EXPECT_EQ(packet->frame_capacity, static_cast<std::uint64_t>(frame->linesize[0]) / bytes_per_frame);
        EXPECT_GE(packet->frame_capacity, 3u);

        std::vector<float> out(expected.size());
        convert_interleaved_f32(packet->samples, out.data());
        // Exact comparison works here, and the expected -0 equals the plain 0 that integer formats
        // yield.
        EXPECT_EQ(out, expected);
        av_frame_free(&frame);
    }
}

}  // namespace
}  // namespace codec_core
