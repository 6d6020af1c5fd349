/*
 * Reads stereo frames from a player track at a fractional position. direct_frame_format works out
 * once how the samples are laid out, read_direct_frame uses that to fetch and fold down one whole
 * frame, and TrackReader interpolates between two neighbouring frames. A track resampled
 * beforehand is read from its own channel vectors instead. Positions outside the material give
 * silence, so callers may mix tracks of different lengths.
 */
#include <algorithm>
#include <cmath>

#include "playback_core/player_track.hpp"

namespace playback_core {

using pcm_core::PcmLayout;

DirectFrameFormat direct_frame_format(const pcm_core::AudioBuffer& buffer) {
    return direct_frame_format(buffer, buffer.samples.size());
}

// The sample count is passed apart from the buffer because the samples to be played may be held
// elsewhere, with a size of their own.
DirectFrameFormat direct_frame_format(const pcm_core::AudioBuffer& buffer, std::uint64_t samples) {
    const std::uint64_t n = buffer.channels();
    DirectFrameFormat format;
    format.channels = n;
    if (buffer.layout.kind() == PcmLayout::Kind::Mono || n == 1) {
        format.layout = FrameLayout::Mono;
        format.channels = 1;
        format.frames = samples;
    } else if (buffer.layout.kind() == PcmLayout::Kind::Stereo || n == 2) {
        format.layout = buffer.planar ? FrameLayout::StereoPlanar : FrameLayout::StereoInterleaved;
        format.channels = 2;
        // Integer division drops an incomplete last frame: 7 samples make 3 frames.
        format.frames = samples / 2;
    } else if (n == 0) {
        format.layout = FrameLayout::Mono;
        format.frames = 0;
    } else {
        format.layout = buffer.planar ? FrameLayout::MultiPlanar : FrameLayout::MultiInterleaved;
        format.frames = samples / n;
        // Even channels go left and odd ones right, each side averaged. With 5 channels the left
        // takes 3 at weight 1/3 and the right takes 2 at weight 1/2.
        format.weight_left = 1.0f / static_cast<float>(n - n / 2);
        format.weight_right = 1.0f / static_cast<float>(std::max<std::uint64_t>(n / 2, 1));
    }
    return format;
}

namespace {

// Does no bounds check: k must be below format.frames, or the index runs past the samples. Shaping
// is applied to each sample before any folding down.
template <typename Shape>
StereoFrame read_frame(const DirectFrameFormat& format, const float* s, std::uint64_t k, const Shape& shape) {
    switch (format.layout) {
        case FrameLayout::Mono: {
            const float v = shape(s[k]);
            return {v, v};
        }
        case FrameLayout::StereoInterleaved:
            return {shape(s[2 * k]), shape(s[2 * k + 1])};
        case FrameLayout::StereoPlanar:
            return {shape(s[k]), shape(s[k + format.frames])};
        case FrameLayout::MultiInterleaved:
        case FrameLayout::MultiPlanar: {
            const bool planar = format.layout == FrameLayout::MultiPlanar;
            float even = 0.0f;
            float odd = 0.0f;
            for (std::uint64_t c = 0; c < format.channels; ++c) {
                // Planar data holds one whole channel after another, so channel c starts at c x
                // frames; interleaved data keeps a frame's channels side by side.
                const float v = shape(planar ? s[k + c * format.frames] : s[k * format.channels + c]);
                (c % 2 == 0 ? even : odd) += v;
            }
            return {format.weight_left * even, format.weight_right * odd};
        }
    }
    return {};
}

}  // namespace

StereoFrame read_direct_frame(const DirectFrameFormat& format, const float* s, std::uint64_t k,
                              const SampleShaping& shaping) {
    if (shaping) {
        return read_frame(format, s, k, shaping);
    }
    return read_frame(format, s, k, [](float x) { return x; });
}

namespace {

// Frames 0 ..< frames are readable at p, and floor(p) when it is.
bool readable_position(double p, std::uint64_t frames) {
    // NaN fails every comparison; -0 counts as 0.
    return frames != 0 && p >= 0.0 && p < static_cast<double>(frames);
}

struct TrackReader {
    double p;
    StereoFrame operator()(const DirectTrack& track) const {
        const DirectFrameFormat& format = track.format;
        const std::uint64_t n = format.frames;
        if (!readable_position(p, n)) {
            return {};
        }
        const std::uint64_t whole = static_cast<std::uint64_t>(p);
        const std::uint64_t k = std::min(whole, n - 1);
        // Separately held samples take the place of the buffer's; the format must have been made
        // from that same count.
        const float* samples = track.zeroed ? track.zeroed->data() : track.buffer->samples.data();
        const StereoFrame a = read_direct_frame(format, samples, k, track.shaping);
        const auto f = static_cast<float>(p - static_cast<double>(k));
        // A whole position reads its own frame alone, so a non-finite
        // neighbour never leaks into it (for finite frames the result is
        // the same).
        if (whole >= n - 1 || f == 0.0f) {
            return a;
        }
        const StereoFrame b = read_direct_frame(format, samples, k + 1, track.shaping);
        // Linear interpolation: position 10.25 gives frame 10 plus a quarter of the step to frame
        // 11.
        return {a.left + f * (b.left - a.left), a.right + f * (b.right - a.right)};
    }
    StereoFrame operator()(const ResampledTrack& resampled) const {
        const ResampledChannels& track = *resampled.channels;
        const std::uint64_t n = track.left.size();
        if (!readable_position(p, n)) {
            return {};
        }
        const std::uint64_t k = std::min(static_cast<std::uint64_t>(p), n - 1);
        const std::uint64_t k1 = std::min(k + 1, n - 1);
        const auto f = static_cast<float>(p - static_cast<double>(k));
        // An empty right vector marks a mono track, and the left one then serves both sides.
        const std::vector<float>& right = track.right.empty() ? track.left : track.right;
        // A whole position skips the blend because 0 times a non-finite neighbour is NaN, which
        // would spoil the frame.
        if (f == 0.0f) {
            return {track.left[k], right[k]};
        }
        return {(1.0f - f) * track.left[k] + f * track.left[k1], (1.0f - f) * right[k] + f * right[k1]};
    }
};

}  // namespace

StereoFrame read_track_frame(const PlayerTrack& track, double position) {
    return std::visit(TrackReader{position}, track);
}

std::uint64_t track_frames(const PlayerTrack& track) {
    if (const auto* direct = std::get_if<DirectTrack>(&track)) {
        return direct->format.frames;
    }
    // The left channel alone gives the length, so a right channel that is present must not be
    // shorter.
    return std::get<ResampledTrack>(track).channels->left.size();
}

std::uint64_t track_ready_frames(const PlayerTrack& track) {
    // Only a direct track can play while its render is still running. A resampled one was made
    // from finished material, so all its frames count as ready.
    if (const auto* direct = std::get_if<DirectTrack>(&track); direct != nullptr && direct->progress) {
        return direct->progress->ready(direct->format.frames);
    }
    return track_frames(track);
}

}  // namespace playback_core
