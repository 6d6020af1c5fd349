#include "resample_core/playback_resample.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "fallible_vector.hpp"
#include "frame_counts.hpp"
#include "pcm_core/precondition.hpp"
#include "sinc_converter.hpp"

namespace resample_core {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

namespace {

constexpr std::size_t playback_chunk = 4096;

// Input frames per converter call: a whole chunk when converting down, and
// fewer when converting up, so that one call's output (its workspace) stays
// near a chunk whatever the ratio: the memory follows the output's length,
// never the ratio of the rates.
std::size_t input_chunk_frames(std::uint32_t source, std::uint32_t target) {
    if (target <= source) {
        return playback_chunk;
    }
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(
        static_cast<std::uint64_t>(playback_chunk) * source / target, 1, playback_chunk));
}

// Stereo pairs of source frames first .. first + count - 1 into left[] and
// right[] (a single channel into left[] alone when right is null); the
// caller keeps the range inside the buffer.
void fold_frames(const AudioBuffer& buffer, std::size_t first, std::size_t count, float* left, float* right) {
    const std::vector<float>& s = buffer.samples;
    const std::size_t n = buffer.channels();
    const std::size_t len = s.size();
    if (n == 1) {
        std::copy(s.begin() + first, s.begin() + first + count, left);
        if (right != nullptr) {
            std::copy(s.begin() + first, s.begin() + first + count, right);
        }
        return;
    }
    if (buffer.layout.kind() == PcmLayout::Kind::Stereo) {
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t i = first + j;
            left[j] = buffer.planar ? s[i] : s[2 * i];
            right[j] = buffer.planar ? s[len / 2 + i] : s[2 * i + 1];
        }
        return;
    }
    // Multi(n), n >= 2: channel k of frame i is s[i n + k] interleaved and
    // s[k (len / n) + i] planar.
    const std::size_t plane = len / n;
    const float left_count = static_cast<float>((n + 1) / 2);
    const float right_count = static_cast<float>(n / 2);
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t i = first + j;
        float even = 0.0f;
        float odd = 0.0f;
        for (std::size_t k = 0; k < n; ++k) {
            const float v = buffer.planar ? s[k * plane + i] : s[i * n + k];
            if (k % 2 == 0) {
                even += v;
            } else {
                odd += v;
            }
        }
        left[j] = even / left_count;
        right[j] = odd / right_count;
    }
}

std::expected<void, ResampleError> check_source(const AudioBuffer& buffer) {
    if (buffer.sample_rate == 0) {
        return std::unexpected(unsupported_sample_rate(0));
    }
    if (buffer.channels() == 0) {
        return std::unexpected(unsupported_channel_layout("playback needs at least one source channel"));
    }
    return {};
}

// Appends the first min(produced, wanted - have) frames of the workspaces.
void append(PlaybackChannels& out, const std::vector<float>& left, const std::vector<float>& right,
            std::size_t produced, std::uint64_t wanted) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(produced, wanted - out.left.size()));
    out.left.insert(out.left.end(), left.begin(), left.begin() + take);
    if (!right.empty()) {
        out.right.insert(out.right.end(), right.begin(), right.begin() + take);
    }
}

}  // namespace

std::expected<void, ResampleError> check_playback_source_channels(const AudioBuffer& buffer) {
    return check_source(buffer);
}

StereoFrame playback_source_frame(const AudioBuffer& buffer, std::size_t frame) {
    pcm_core::require(frame < buffer.frames(), "playback source frame index is past the end of the buffer");
    StereoFrame pair{};
    fold_frames(buffer, frame, 1, &pair.left, &pair.right);
    return pair;
}

std::expected<PlaybackChannels, ResampleError> prepare_playback_resampled(const AudioBuffer& buffer,
                                                                          std::uint32_t device_rate) {
    const std::uint32_t target = device_rate == 0 ? 1 : device_rate;
    if (auto checked = check_source(buffer); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const std::uint32_t source = buffer.sample_rate;
    const std::size_t frames = buffer.frames();
    const u128 wanted = playback_frame_count(frames, source, target);
    if (wanted > std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(allocation_failed("prepared playback frames", wanted * 8));
    }
    const auto total = static_cast<std::uint64_t>(wanted);

    // A single source channel stays one: the right is the left.
    const bool mono = buffer.channels() == 1;
    PlaybackChannels out;
    if (!try_reserve(out.left, total)) {
        return std::unexpected(allocation_failed("left playback channel", wanted * float_bytes));
    }
    if (!mono && !try_reserve(out.right, total)) {
        return std::unexpected(allocation_failed("right playback channel", wanted * float_bytes));
    }

    if (target == source) {
        out.left.resize(frames);
        out.right.resize(mono ? 0 : frames);
        fold_frames(buffer, 0, frames, out.left.data(), mono ? nullptr : out.right.data());
        return out;
    }

    const std::size_t channels = mono ? 1 : 2;
    const std::size_t chunk = input_chunk_frames(source, target);
    auto converter = SincConverter::create(source, target, channels, chunk);
    if (!converter) {
        return std::unexpected(resample_failed(std::move(converter.error())));
    }
    auto left_in = try_zeros(chunk);
    if (!left_in) {
        return std::unexpected(allocation_failed("resampler left input workspace", chunk * float_bytes));
    }
    auto right_in = try_zeros(mono ? 0 : chunk);
    if (!right_in) {
        return std::unexpected(allocation_failed("resampler right input workspace", chunk * float_bytes));
    }
    const std::size_t room = converter->max_output_frames();
    auto left_out = try_zeros(room);
    if (!left_out) {
        return std::unexpected(allocation_failed("resampler left output workspace", room * float_bytes));
    }
    auto right_out = try_zeros(mono ? 0 : room);
    if (!right_out) {
        return std::unexpected(allocation_failed("resampler right output workspace", room * float_bytes));
    }
    const float* in[2] = {left_in->data(), right_in->data()};
    float* const conv_out[2] = {left_out->data(), right_out->data()};
    const auto convert = [&] {
        return converter->process(std::span<const float* const>(in, channels),
                                  std::span<float* const>(conv_out, channels), 1, room);
    };

    std::size_t position = 0;
    while (position < frames && out.left.size() < total) {
        const std::size_t count = std::min(chunk, frames - position);
        fold_frames(buffer, position, count, left_in->data(), mono ? nullptr : right_in->data());
        std::fill(left_in->begin() + count, left_in->end(), 0.0f);
        std::fill(right_in->begin() + std::min(count, right_in->size()), right_in->end(), 0.0f);
        append(out, *left_out, *right_out, convert(), total);
        position += count;
    }

    // Calls over zeros, a chunk's worth of frames in all, supply the
    // look-ahead the last chunk lacked; they stop once every frame is there.
    // Converting up, the calls are smaller than a chunk and their output
    // stays within the workspace, so the flush needs no further check.
    const double ratio = converter->ratio();
    const auto next_output_frames = static_cast<std::uint64_t>(static_cast<double>(playback_chunk) * ratio) + 10;
    const bool flush = chunk < playback_chunk || can_flush_tail(next_output_frames, ratio);
    if (out.left.size() < total && flush) {
        std::fill(left_in->begin(), left_in->end(), 0.0f);
        std::fill(right_in->begin(), right_in->end(), 0.0f);
        for (std::size_t fed = 0; fed < playback_chunk && out.left.size() < total; fed += chunk) {
            append(out, *left_out, *right_out, convert(), total);
        }
    }
    if (out.left.size() != total) {
        return std::unexpected(
            resample_failed(fmt::format("resampler produced {} of {} required frames", out.left.size(), total)));
    }
    return out;
}

}  // namespace resample_core
