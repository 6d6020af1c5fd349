#include "stream_headers.hpp"

#include <algorithm>
#include <array>

namespace codec_core {
namespace {

constexpr std::size_t kStreamInfoBytes = 34;

std::uint32_t big_endian_32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
    return bytes.size() >= at + 4 && std::equal(tag, tag + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

// The fields of an MPEG audio frame header: sync (11 bits), version (2: 0
// MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1), layer (2: 0 reserved, 1 III,
// 2 II, 3 I), protection, bitrate index (4: 0 free format, 15 invalid),
// rate index (2, 3 reserved), padding, private, channel mode (2: 3 mono),
// mode extension, copyright, original, emphasis.
struct MpegHeaderFields {
    std::uint32_t version = 0;
    std::uint32_t layer = 0;
    std::uint32_t bitrate_index = 0;
    std::uint32_t rate_index = 0;
    std::uint32_t padding = 0;
    bool mono = false;
    std::uint32_t sample_rate = 0;
};

std::optional<MpegHeaderFields> mpeg_header_fields(std::span<const std::uint8_t> frame) {
    if (frame.size() < 4) {
        return std::nullopt;
    }
    const std::uint32_t h = big_endian_32(frame, 0);
    MpegHeaderFields f;
    f.version = (h >> 19) & 0x3u;
    f.layer = (h >> 17) & 0x3u;
    f.bitrate_index = (h >> 12) & 0xFu;
    f.rate_index = (h >> 10) & 0x3u;
    if ((h & 0xFFE00000u) != 0xFFE00000u || f.version == 1 || f.layer == 0 || f.bitrate_index == 15 ||
        f.rate_index == 3) {
        return std::nullopt;
    }
    f.padding = (h >> 9) & 0x1u;
    f.mono = ((h >> 6) & 0x3u) == 3;
    constexpr std::array<std::uint32_t, 3> mpeg1_rates = {44100, 48000, 32000};
    const std::uint32_t divisor = f.version == 3 ? 1 : (f.version == 2 ? 2 : 4);
    f.sample_rate = mpeg1_rates[f.rate_index] / divisor;
    return f;
}

}  // namespace

std::optional<StreamHeader> flac_stream_info(std::span<const std::uint8_t> extradata) {
    // In Matroska and some older muxers the block follows the "fLaC" marker
    // and its 4-byte metadata block header.
    if (tag_at(extradata, 0, "fLaC")) {
        extradata = extradata.size() >= 8 ? extradata.subspan(8) : std::span<const std::uint8_t>();
    }
    if (extradata.size() < kStreamInfoBytes) {
        return std::nullopt;
    }
    // Bytes 10..17: sample rate (20 bits), channels - 1 (3), bits per
    // sample - 1 (5), total samples per channel (36).
    const std::uint32_t rate = static_cast<std::uint32_t>(extradata[10]) << 12 |
                               static_cast<std::uint32_t>(extradata[11]) << 4 | extradata[12] >> 4;
    if (rate == 0) {
        return std::nullopt;
    }
    StreamHeader header;
    header.sample_rate = rate;
    header.channels = ((extradata[12] >> 1) & 0x7u) + 1;
    const std::uint64_t total = static_cast<std::uint64_t>(extradata[13] & 0x0Fu) << 32 | big_endian_32(extradata, 14);
    if (total != 0) {
        header.total_frames = total;
    }
    return header;
}

std::uint64_t id3v2_tag_bytes(std::span<const std::uint8_t> head) {
    // "ID3", version (2 bytes, never 0xFF), flags, size as four 7-bit bytes.
    if (head.size() < 10 || !(head[0] == 'I' && head[1] == 'D' && head[2] == '3') || head[3] == 0xFF ||
        head[4] == 0xFF || (head[6] | head[7] | head[8] | head[9]) & 0x80) {
        return 0;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(head[6]) << 21 | static_cast<std::uint64_t>(head[7]) << 14 |
                               static_cast<std::uint64_t>(head[8]) << 7 | head[9];
    // Only version 2.4 knows the footer its flag 0x10 announces; earlier
    // versions use that bit otherwise (2.3: experimental).
    const bool footer = head[3] == 4 && (head[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

std::optional<StreamHeader> mpeg_audio_header(std::span<const std::uint8_t> frame) {
    const auto fields = mpeg_header_fields(frame);
    if (!fields) {
        return std::nullopt;
    }
    const std::uint32_t version = fields->version;
    const std::uint32_t layer = fields->layer;
    const bool mono = fields->mono;
    StreamHeader header;
    header.sample_rate = fields->sample_rate;
    header.channels = mono ? 1 : 2;

    std::uint64_t samples_per_frame = 1152;
    if (layer == 3) {
        samples_per_frame = 384;
    } else if (layer == 1 && version != 3) {
        samples_per_frame = 576;
    }
    // A Xing or Info frame follows the side information of layer III; its
    // flags' lowest bit says that the frame count comes next.
    if (layer == 1) {
        const std::size_t side_info = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const std::size_t at = 4 + side_info;
        if ((tag_at(frame, at, "Xing") || tag_at(frame, at, "Info")) && frame.size() >= at + 12 &&
            (big_endian_32(frame, at + 4) & 0x1u) != 0) {
            if (const std::uint32_t frames = big_endian_32(frame, at + 8); frames != 0) {
                header.total_frames = frames * samples_per_frame;
            }
            return header;
        }
        // VBRI: 32 bytes after the header; version, delay, quality (2 each)
        // and the byte count (4) come before the frame count.
        if (tag_at(frame, 36, "VBRI") && frame.size() >= 54) {
            if (const std::uint32_t frames = big_endian_32(frame, 50); frames != 0) {
                header.total_frames = frames * samples_per_frame;
            }
        }
    }
    return header;
}

std::uint32_t mpeg_audio_frame_bytes(std::span<const std::uint8_t> frame) {
    const auto fields = mpeg_header_fields(frame);
    if (!fields || fields->bitrate_index == 0) {
        return 0;
    }
    // kbit/s by MPEG-1 or not, layer I, II, III and bitrate index.
    constexpr std::uint16_t kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    const bool mpeg1 = fields->version == 3;
    const std::uint32_t layer_number = 4 - fields->layer;
    const std::uint32_t kbps = kBitrates[mpeg1 ? 0 : 1][layer_number - 1][fields->bitrate_index];
    const std::uint32_t rate = fields->sample_rate;
    if (layer_number == 1) {
        return (12000 * kbps / rate + fields->padding) * 4;
    }
    // Layer III frames of MPEG-2 and 2.5 hold half the samples.
    const std::uint32_t divisor = layer_number == 3 && !mpeg1 ? 2 * rate : rate;
    return 144000 * kbps / divisor + fields->padding;
}

bool continues_mpeg_audio_stream(std::span<const std::uint8_t> first, std::span<const std::uint8_t> next) {
    const auto a = mpeg_header_fields(first);
    const auto b = mpeg_header_fields(next);
    return a && b && a->bitrate_index != 0 && b->bitrate_index != 0 && a->version == b->version &&
           a->layer == b->layer && a->rate_index == b->rate_index && a->mono == b->mono;
}

std::optional<std::uint64_t> wav_data_end(std::span<const std::uint8_t> head) {
    const auto u32_at = [&](std::size_t at) {
        return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
               static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
    };
    const auto id_at = [&](std::size_t at, const char (&id)[5]) {
        return std::equal(id, id + 4, head.begin() + static_cast<std::ptrdiff_t>(at),
                          [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    };
    if (head.size() < 12 || !id_at(0, "RIFF") || !id_at(8, "WAVE")) {
        return std::nullopt;
    }
    // Chunks: a four-byte id, a little-endian size, the payload and a pad
    // byte after an odd size.
    std::uint64_t at = 12;
    while (at + 8 <= head.size()) {
        const std::uint32_t size = u32_at(static_cast<std::size_t>(at) + 4);
        if (id_at(static_cast<std::size_t>(at), "data")) {
            if (size == 0 || size == 0xFFFFFFFFu) {
                return std::nullopt;
            }
            return at + 8 + size;
        }
        at += 8 + static_cast<std::uint64_t>(size) + (size & 1u);
    }
    return std::nullopt;
}

}  // namespace codec_core
