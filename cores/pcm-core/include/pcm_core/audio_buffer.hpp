// AudioBuffer: the one in-memory form of sampled audio passed around Lorvane.
//
// Samples are 32-bit floats in one vector, nominally -1..1 (values outside
// are kept). A buffer is either interleaved (frame after frame, channel 0, 1,
// ... inside each frame) or planar (all of channel 0, then all of channel 1).
// Nothing is enforced at construction; check_pcm is the one shape and content
// test. Operations here are pure: they read a buffer and return a new one,
// allocating the result once at its final size. Any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace pcm_core {

// Channel layout of a buffer. Multi carries its own count, which may be 0 or 1.
class PcmLayout {
public:
    enum class Kind : std::uint8_t { Mono, Stereo, Multi };

    static constexpr PcmLayout mono() { return PcmLayout(Kind::Mono, 1); }
    static constexpr PcmLayout stereo() { return PcmLayout(Kind::Stereo, 2); }
    static constexpr PcmLayout multi(std::size_t channels) { return PcmLayout(Kind::Multi, channels); }
    // 1 -> Mono, 2 -> Stereo, any other n -> Multi(n).
    static constexpr PcmLayout from_channel_count(std::size_t channels) {
        return channels == 1 ? mono() : channels == 2 ? stereo() : multi(channels);
    }

    constexpr Kind kind() const { return kind_; }
    constexpr std::size_t channel_count() const { return channels_; }

    friend constexpr bool operator==(PcmLayout, PcmLayout) = default;

private:
    constexpr PcmLayout(Kind kind, std::size_t channels) : kind_(kind), channels_(channels) {}
    Kind kind_;
    std::size_t channels_;
};

enum class PcmError : std::uint8_t {
    InvalidFormat,
    NonfiniteSample,
    RangeOutOfBounds,
    FormatMismatch,
    InvalidGain,
    OutOfMemory,
};

std::string_view to_string(PcmError error);

struct AudioBuffer {
    PcmLayout layout = PcmLayout::mono();
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;  // Hz
    bool planar = false;

    std::size_t channels() const { return layout.channel_count(); }
    // floor(samples / channels); 0 for a zero-channel layout.
    std::size_t frames() const;

    // Success for a mono or stereo buffer with a rate above 0, whole frames
    // and finite samples; the planar flag does not enter the check.
    [[nodiscard]] std::expected<void, PcmError> check_pcm() const;

    // Mean of the channels of each frame, as a Mono interleaved buffer. A Mono
    // buffer is copied as it is, planar flag included.
    AudioBuffer downmix_to_mono() const;
    // Mono doubled, Multi folded (even channels left, odd right, each averaged);
    // a Stereo buffer is copied as it is.
    AudioBuffer to_stereo() const;
    // Same layout, interleaved. An incomplete trailing planar frame becomes zeros.
    AudioBuffer to_interleaved() const;
    // Moves an interleaved buffer out unchanged; converts a planar one.
    AudioBuffer into_interleaved() &&;
};

// The sample for output channel `channel` of a device with `device_channels`
// channels, from one stereo frame: mono devices get the mean, channels past
// the second get silence; non-finite values become 0, the result is clamped
// to -1..1. Real-time safe.
float device_channel_sample(std::size_t channel, std::size_t device_channels, float left, float right);

}  // namespace pcm_core
