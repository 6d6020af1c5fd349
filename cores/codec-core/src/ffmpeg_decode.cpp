#include "ffmpeg_decode.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "avio_source.hpp"
#include "decode_state.hpp"
#include "ffmpeg_frame.hpp"
#include "stream_headers.hpp"

#include "ffmpeg_library.hpp"

namespace codec_core {
namespace {

struct FormatCloser {
    void operator()(AVFormatContext* context) const { ff().avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { ff().avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { ff().av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { ff().av_frame_free(&frame); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, text, sizeof text);
    return text;
}

// FFmpeg's text for `code`, or the source's own when a read or seek of the
// source failed on the way (a refused seek, an I/O error).
std::string failure_text(const AvioSource& io, int code) { return io.failure() ? *io.failure() : av_error_text(code); }

// Demuxers that reference other files (playlists, concatenation lists)
// would open them through here; the decoder reads nothing but its source.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// FFmpeg's best audio stream; it only considers streams whose rate and
// channel count are already known, which raw MP3, ADTS and FLAC streams only
// learn from their first packets. Without stream-info probing (which would
// decode packets before the limits are checked) the first audio stream then
// serves.
int default_audio_stream(AVFormatContext& format) {
    const int best = ff().av_find_best_stream(&format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (best >= 0) {
        return best;
    }
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Takes the rate, channel count and length of a stream header where the
// container declared no rate; what the container did declare stays.
void declare_from_header(DeclaredTrack& declared, const StreamHeader& header) {
    if (declared.sample_rate) {
        return;
    }
    declared.sample_rate = header.sample_rate;
    declared.rate_from_stream_header = true;
    if (!declared.channels) {
        declared.channels = header.channels;
        declared.channels_from_stream_header = true;
    }
    if (header.total_frames && !declared.total_frames) {
        declared.total_frames = header.total_frames;
    }
}

// Reads up to out.size() bytes at `offset` and puts the source back where it
// was, so the buffered stream FFmpeg reads through is not disturbed. The
// count read, or nothing when a read or seek fails.
std::optional<std::size_t> read_at(ByteSource& source, std::uint64_t offset, std::span<std::uint8_t> out) {
    const auto position = source.seek(SeekOrigin::Current, 0);
    if (!position || offset > static_cast<std::uint64_t>(INT64_MAX) ||
        !source.seek(SeekOrigin::Start, static_cast<std::int64_t>(offset))) {
        return std::nullopt;
    }
    std::size_t got = 0;
    bool failed = false;
    while (got < out.size()) {
        const auto n = source.read(out.subspan(got));
        if (!n) {
            failed = true;
            break;
        }
        if (*n == 0) {
            break;
        }
        got += *n;
    }
    if (!source.seek(SeekOrigin::Start, static_cast<std::int64_t>(*position)) || failed) {
        return std::nullopt;
    }
    return got;
}

// The header of the first MPEG audio frame, right after the ID3v2 tags at
// the start of the stream, where the frame after it carries a header of the
// same stream. FFmpeg's raw MPEG audio demuxer searches further for such a
// pair, past junk that may look like a header; when the first frame is not
// confirmed, or past a few dozen tags, nothing is declared and the packets
// decide.
std::optional<StreamHeader> first_mpeg_audio_header(ByteSource& source) {
    constexpr int kMostTags = 64;
    std::uint64_t offset = 0;
    std::array<std::uint8_t, 10> tag{};
    for (int tags = 0;; ++tags) {
        if (tags == kMostTags) {
            return std::nullopt;
        }
        const auto got = read_at(source, offset, tag);
        if (!got) {
            return std::nullopt;
        }
        const std::uint64_t skip = id3v2_tag_bytes(std::span(tag).first(*got));
        if (skip == 0) {
            break;
        }
        offset += skip;
    }
    std::array<std::uint8_t, kMpegAudioHeadBytes> frame{};
    const auto got = read_at(source, offset, frame);
    if (!got) {
        return std::nullopt;
    }
    const std::span<const std::uint8_t> head = std::span(frame).first(*got);
    const std::uint32_t frame_bytes = mpeg_audio_frame_bytes(head);
    if (frame_bytes == 0) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> next{};
    const auto got_next = read_at(source, offset + frame_bytes, next);
    if (!got_next || !continues_mpeg_audio_stream(head, std::span(next).first(*got_next))) {
        return std::nullopt;
    }
    return mpeg_audio_header(head);
}

struct DefaultTrack {
    FormatPtr format;
    int stream_index = -1;
    DeclaredTrack declared;
};

std::expected<DefaultTrack, AudioError> probe(AvioSource& io, const std::optional<std::string>& extension_hint) {
    AVFormatContext* raw = ff().avformat_alloc_context();
    if (raw == nullptr) {
        return std::unexpected(decode_error("Probe failed: cannot allocate the format context"));
    }
    raw->pb = io.context();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_nested_open;
    // The probe looks at the name's extension only; the bytes come from `pb`.
    const std::string url = extension_hint ? "input." + *extension_hint : std::string();
    AVDictionary* options = nullptr;
    // Keep every sample the MP4 reader would trim through its edit list.
    ff().av_dict_set(&options, "ignore_editlist", "1", 0);
    const int opened = ff().avformat_open_input(&raw, url.c_str(), nullptr, &options);
    ff().av_dict_free(&options);
    if (opened < 0) {
        // avformat_open_input has freed the context on failure.
        return std::unexpected(decode_error(fmt::format("Probe failed: {}", failure_text(io, opened))));
    }
    DefaultTrack track;
    track.format.reset(raw);

    const int index = default_audio_stream(*raw);
    if (index < 0) {
        return std::unexpected(decode_error("No default track"));
    }
    track.stream_index = index;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        if (static_cast<int>(i) != index) {
            raw->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    const AVStream* stream = raw->streams[index];
    const AVCodecParameters* parameters = stream->codecpar;
    DeclaredTrack& declared = track.declared;
    if (parameters->sample_rate > 0) {
        declared.sample_rate = static_cast<std::uint32_t>(parameters->sample_rate);
    }
    if (parameters->ch_layout.nb_channels > 0) {
        declared.channels = static_cast<std::uint64_t>(parameters->ch_layout.nb_channels);
    }
    // The stream's duration is in its time base; only a demuxer that read it
    // from the container sets it, since stream-info estimation never runs.
    if (declared.sample_rate && stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
        const AVRational frame_base{1, parameters->sample_rate};
        declared.total_frames =
            static_cast<std::uint64_t>(ff().av_rescale_q(stream->duration, stream->time_base, frame_base));
    }
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        declared.duration_seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
    if (parameters->frame_size > 0) {
        declared.max_frames_per_packet = static_cast<std::uint64_t>(parameters->frame_size);
    }
    if (parameters->codec_id == AV_CODEC_ID_FLAC && parameters->extradata != nullptr &&
        parameters->extradata_size > 0) {
        if (const auto info = flac_stream_info(
                std::span<const std::uint8_t>(parameters->extradata, static_cast<std::size_t>(parameters->extradata_size)))) {
            declare_from_header(declared, *info);
        }
    }
    return track;
}

std::expected<CodecPtr, AudioError> open_decoder(const AVStream& stream) {
    const AVCodec* codec = ff().avcodec_find_decoder(stream.codecpar->codec_id);
    if (codec == nullptr) {
        return std::unexpected(decode_error(fmt::format("Decoder creation failed: no decoder for codec '{}'",
                                                        ff().avcodec_get_name(stream.codecpar->codec_id))));
    }
    CodecPtr decoder(ff().avcodec_alloc_context3(codec));
    if (!decoder) {
        return std::unexpected(decode_error("Decoder creation failed: cannot allocate the codec context"));
    }
    int status = ff().avcodec_parameters_to_context(decoder.get(), stream.codecpar);
    if (status >= 0) {
        decoder->pkt_timebase = stream.time_base;
        // Skip-samples side data (encoder delay, padding) is exported, not
        // applied: every decoded sample is kept.
        decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
        status = ff().avcodec_open2(decoder.get(), codec, nullptr);
    }
    if (status < 0) {
        return std::unexpected(decode_error(fmt::format("Decoder creation failed: {}", av_error_text(status))));
    }
    return decoder;
}

class PacketLoop {
public:
    PacketLoop(AvioSource& io, AVFormatContext& format, int stream_index, AVCodecContext& decoder, DecodeState& state)
        : io_(io), format_(format), stream_index_(stream_index), decoder_(decoder), state_(state) {}

    std::expected<void, AudioError> run() {
        PacketPtr packet(ff().av_packet_alloc());
        frame_.reset(ff().av_frame_alloc());
        if (!packet || !frame_) {
            return std::unexpected(decode_error("Packet error: cannot allocate packet and frame"));
        }
        for (;;) {
            const int status = ff().av_read_frame(&format_, packet.get());
            if (status == AVERROR_EOF) {
                break;
            }
            if (status < 0) {
                return std::unexpected(decode_error(fmt::format("Packet error: {}", failure_text(io_, status))));
            }
            if (packet->stream_index != stream_index_) {
                ff().av_packet_unref(packet.get());
                continue;
            }
            auto sent = send(packet.get());
            ff().av_packet_unref(packet.get());
            if (!sent) {
                return sent;
            }
        }
        // End of stream: drain the frames the decoder still holds back.
        return send(nullptr);
    }

private:
    // Hands one packet (nullptr: end of stream) to the decoder and appends
    // every frame it gives back. A packet the decoder finds damaged
    // (AVERROR_INVALIDDATA) is dropped.
    std::expected<void, AudioError> send(const AVPacket* packet) {
        for (;;) {
            const int status = ff().avcodec_send_packet(&decoder_, packet);
            if (status == AVERROR(EAGAIN)) {
                // The decoder wants its output taken first; then resend.
                if (auto drained = receive(); !drained) {
                    return drained;
                }
                continue;
            }
            if (status == AVERROR_INVALIDDATA) {
                return receive();
            }
            if (status < 0 && status != AVERROR_EOF) {
                return std::unexpected(decode_error(fmt::format("Decode error: {}", av_error_text(status))));
            }
            return receive();
        }
    }

    std::expected<void, AudioError> receive() {
        for (;;) {
            const int status = ff().avcodec_receive_frame(&decoder_, frame_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF || status == AVERROR_INVALIDDATA) {
                return {};
            }
            if (status < 0) {
                return std::unexpected(decode_error(fmt::format("Decode error: {}", av_error_text(status))));
            }
            auto appended = append_frame();
            ff().av_frame_unref(frame_.get());
            if (!appended) {
                return appended;
            }
        }
    }

    std::expected<void, AudioError> append_frame() {
        const auto packet = packet_of_frame(*frame_, planes_);
        if (!packet) {
            const char* name = ff().av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame_->format));
            return std::unexpected(decode_error(
                fmt::format("Decode error: unsupported sample format {}", name != nullptr ? name : "unknown")));
        }
        return state_.append_decoded_packet(*packet);
    }

    AvioSource& io_;
    AVFormatContext& format_;
    int stream_index_;
    AVCodecContext& decoder_;
    DecodeState& state_;
    FramePtr frame_;
    std::vector<const void*> planes_;
};

}  // namespace

std::expected<pcm_core::AudioBuffer, AudioError> decode_audio_source(ByteSource& source,
                                                                     const std::optional<std::string>& extension_hint,
                                                                     const AudioDecodeLimits& limits,
                                                                     DecodeReport* report) {
    if (const auto& library = ffmpeg_library(); !library) {
        return std::unexpected(AudioError{AudioError::BackendUnavailable{library.error()}});
    }
    auto io = AvioSource::create(source);
    if (!io) {
        return std::unexpected(decode_error("Probe failed: cannot allocate the input stream"));
    }
    auto track = probe(*io, extension_hint);
    if (!track) {
        return std::unexpected(track.error());
    }
    const AVCodecID codec = track->format->streams[track->stream_index]->codecpar->codec_id;
    if (!track->declared.sample_rate &&
        (codec == AV_CODEC_ID_MP3 || codec == AV_CODEC_ID_MP2 || codec == AV_CODEC_ID_MP1) &&
        track->format->iformat != nullptr && std::string_view(track->format->iformat->name) == "mp3") {
        if (const auto header = first_mpeg_audio_header(source)) {
            declare_from_header(track->declared, *header);
        }
    }
    if (auto ok = check_declared_track(track->declared, limits); !ok) {
        return std::unexpected(ok.error());
    }
    if (report != nullptr && track->format->iformat != nullptr &&
        std::string_view(track->format->iformat->name) == "wav") {
        std::vector<std::uint8_t> head(kWavHeadBytes);
        if (const auto got = read_at(source, 0, head)) {
            const auto end = wav_data_end(std::span(head).first(*got));
            report->shorter_than_header = end && *end > source.length();
        }
    }
    auto decoder = open_decoder(*track->format->streams[track->stream_index]);
    if (!decoder) {
        return std::unexpected(decoder.error());
    }
    track->declared.encoded_bytes = source.length();
    DecodeState state(limits, track->declared);
    PacketLoop loop(*io, *track->format, track->stream_index, **decoder, state);
    if (auto ran = loop.run(); !ran) {
        return std::unexpected(ran.error());
    }
    return std::move(state).finish_decoded_audio();
}

}  // namespace codec_core
