// A ByteSource presented to FFmpeg as a custom AVIOContext with a 65536-byte
// read-ahead buffer, seekable, whose size is the source's length. When a
// read or seek of the source fails, the source's own text is kept so that
// the decoder's error reports say what went wrong rather than FFmpeg's
// generic code. One thread at a time.
#pragma once

#include <optional>
#include <string>

#include "byte_source.hpp"

struct AVIOContext;

namespace codec_core {

class AvioSource {
public:
    static constexpr int kBufferBytes = 65536;

    // The source must outlive this object. Returns nothing when FFmpeg cannot
    // allocate the context.
    static std::optional<AvioSource> create(ByteSource& source);

    AvioSource(AvioSource&& other) noexcept;
    AvioSource& operator=(AvioSource&&) = delete;
    ~AvioSource();

    AVIOContext* context() const { return context_; }

    // The text of the last failed read or refused seek, if no seek has
    // succeeded since.
    const std::optional<std::string>& failure() const { return state_->failure; }

private:
    struct State {
        ByteSource* source;
        std::optional<std::string> failure;
    };
    static int read_packet(void* opaque, unsigned char* buffer, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    AvioSource(AVIOContext* context, State* state) : context_(context), state_(state) {}

    AVIOContext* context_;
    State* state_;
};

}  // namespace codec_core
