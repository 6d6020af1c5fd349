// FFmpeg's decoding functions, reached through libraries opened when the
// first file is decoded. Linked into the program, the three libraries and the
// codec libraries behind them (over a hundred) would be mapped and resolved
// at every start of every program that can decode, tens of milliseconds of
// a window's start, and every library loaded after them would be resolved
// through them as well.
#pragma once

#include <expected>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace codec_core {

// Every function the decoder calls, with the library that has it.
#define CODEC_CORE_FFMPEG_FUNCTIONS(X)         \
    X(avutil, avutil_version)                  \
    X(avutil, av_strerror)                     \
    X(avutil, av_dict_set)                     \
    X(avutil, av_dict_free)                    \
    X(avutil, av_rescale_q)                    \
    X(avutil, av_frame_alloc)                  \
    X(avutil, av_frame_free)                   \
    X(avutil, av_frame_unref)                  \
    X(avutil, av_get_sample_fmt_name)          \
    X(avutil, av_get_packed_sample_fmt)        \
    X(avutil, av_sample_fmt_is_planar)         \
    X(avutil, av_malloc)                       \
    X(avutil, av_free)                         \
    X(avutil, av_freep)                        \
    X(avcodec, avcodec_version)                \
    X(avcodec, avcodec_find_decoder)           \
    X(avcodec, avcodec_get_name)               \
    X(avcodec, avcodec_alloc_context3)         \
    X(avcodec, avcodec_free_context)           \
    X(avcodec, avcodec_parameters_to_context)  \
    X(avcodec, avcodec_open2)                  \
    X(avcodec, avcodec_send_packet)            \
    X(avcodec, avcodec_receive_frame)          \
    X(avcodec, av_packet_alloc)                \
    X(avcodec, av_packet_free)                 \
    X(avcodec, av_packet_unref)                \
    X(avformat, avformat_version)              \
    X(avformat, avformat_alloc_context)        \
    X(avformat, avformat_open_input)           \
    X(avformat, avformat_close_input)          \
    X(avformat, av_find_best_stream)           \
    X(avformat, av_read_frame)                 \
    X(avformat, avio_alloc_context)            \
    X(avformat, avio_context_free)

struct FfmpegLibrary {
#define CODEC_CORE_FFMPEG_MEMBER(library, name) decltype(&::name) name = nullptr;
    CODEC_CORE_FFMPEG_FUNCTIONS(CODEC_CORE_FFMPEG_MEMBER)
#undef CODEC_CORE_FFMPEG_MEMBER
};

// The libraries of the major versions these headers declare, opened once
// per process on the first call (any thread), and no older than the headers
// (a later minor version of a library only adds to its structures); a
// library or function that cannot be had, or one too old, is named in the
// error text.
const std::expected<FfmpegLibrary, std::string>& ffmpeg_library();

// The functions, once `ffmpeg_library()` has given them.
inline const FfmpegLibrary& ff() { return *ffmpeg_library(); }

}  // namespace codec_core
