/*
 * Lets FFmpeg pull encoded bytes out of a ByteSource through two static callbacks. Each callback
 * gets the heap-allocated State back as its opaque pointer, so moving the AvioSource leaves that
 * pointer valid. A failing callback stores the source's text in State and returns a bare FFmpeg
 * code.
 */
#include "avio_source.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "ffmpeg_library.hpp"

namespace codec_core {

std::optional<AvioSource> AvioSource::create(ByteSource& source) {
    // FFmpeg may free or replace this buffer itself, so it must come from its own allocator.
    auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kBufferBytes));
    if (buffer == nullptr) {
        return std::nullopt;
    }
    auto* state = new State{&source, std::nullopt};
    AVIOContext* context = ff().avio_alloc_context(buffer, kBufferBytes, 0, state, &AvioSource::read_packet, nullptr,
                                              &AvioSource::seek);
    // No context took ownership, so both allocations are released here.
    if (context == nullptr) {
        ff().av_free(buffer);
        delete state;
        return std::nullopt;
    }
    context->seekable = AVIO_SEEKABLE_NORMAL;
    return AvioSource(context, state);
}

// Nulling the moved-from pointers keeps the temporary in create() from freeing what the returned
// object owns.
AvioSource::AvioSource(AvioSource&& other) noexcept : context_(other.context_), state_(other.state_) {
    other.context_ = nullptr;
    other.state_ = nullptr;
}

AvioSource::~AvioSource() {
    if (context_ != nullptr) {
        // FFmpeg may have replaced the buffer while probing: free the current one.
        ff().av_freep(&context_->buffer);
        ff().avio_context_free(&context_);
    }
    delete state_;
}

int AvioSource::read_packet(void* opaque, unsigned char* buffer, int size) {
    auto* state = static_cast<State*>(opaque);
    if (size <= 0) {
        return 0;
    }
    auto n = state->source->read(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(size)));
    if (!n) {
        state->failure = std::move(n.error());
        return AVERROR(EIO);
    }
    // FFmpeg expects an explicit end-of-file code, not a zero count.
    if (*n == 0) {
        return AVERROR_EOF;
    }
    return static_cast<int>(*n);
}

std::int64_t AvioSource::seek(void* opaque, std::int64_t offset, int whence) {
    auto* state = static_cast<State*>(opaque);
    // A size query, which must leave the position alone.
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<std::int64_t>(state->source->length());
    }
    SeekOrigin origin = SeekOrigin::Start;
    // AVSEEK_FORCE is only a hint and would hide the origin in the switch.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET:
            origin = SeekOrigin::Start;
            break;
        case SEEK_CUR:
            origin = SeekOrigin::Current;
            break;
        case SEEK_END:
            origin = SeekOrigin::End;
            break;
        default:
            return AVERROR(EINVAL);
    }
    auto position = state->source->seek(origin, offset);
    if (!position) {
        state->failure = std::move(position.error());
        return AVERROR(EINVAL);
    }
    // A seek that worked makes an earlier failure stale.
    state->failure.reset();
    if (*position > static_cast<std::uint64_t>(INT64_MAX)) {
        return AVERROR(EINVAL);  // not representable as an FFmpeg offset
    }
    return static_cast<std::int64_t>(*position);
}

}  // namespace codec_core
