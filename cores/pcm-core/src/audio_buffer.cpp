/*
 * Checks sample buffers, turns them into mono, stereo or interleaved form, and picks the value for
 * one channel of an output device. The conversions leave their source as it is and return a new
 * buffer, apart from the rvalue form, which may pass on the source's own storage. They do not run
 * check_pcm first, so they cope with zero channels and a cut-off last frame themselves. The planar
 * stride is the count of whole frames.
 */
#include "pcm_core/audio_buffer.hpp"

#include <bit>
#include <cmath>

namespace pcm_core {

std::string_view to_string(PcmError error) {
    switch (error) {
    case PcmError::InvalidFormat: return "PCM needs a sample rate and complete mono or stereo frames";
    case PcmError::NonfiniteSample: return "PCM contains a nonfinite sample";
    case PcmError::RangeOutOfBounds: return "range is outside the PCM buffer";
    case PcmError::FormatMismatch: return "PCM formats must share a sample rate and channel layout";
    case PcmError::InvalidGain: return "gain is nonfinite or would overflow the PCM sample";
    case PcmError::OutOfMemory: return "edited PCM does not fit in memory";
    }
    return "unknown PCM error";
}

std::size_t AudioBuffer::frames() const {
    const std::size_t c = channels();
    return c == 0 ? 0 : samples.size() / c;
}

std::expected<void, PcmError> AudioBuffer::check_pcm() const {
    if (sample_rate == 0 || layout.kind() == PcmLayout::Kind::Multi) {
        return std::unexpected(PcmError::InvalidFormat);
    }
    // Mono needs no such test, as one sample is a whole frame. Both shape tests come before the
    // scan, so a buffer with a bad shape and a bad sample reports InvalidFormat.
    if (layout.kind() == PcmLayout::Kind::Stereo && samples.size() % 2 != 0) {
        return std::unexpected(PcmError::InvalidFormat);
    }
    // Judged on the bit pattern: exponent all ones means NaN or infinity.
    for (const float s : samples) {
        // The mask drops the sign, so -infinity (0xff800000) becomes 0x7f800000 and fails as
        // +infinity does; NaNs lie above that, and the largest finite float is 0x7f7fffff.
        if ((std::bit_cast<std::uint32_t>(s) & 0x7fffffffu) >= 0x7f800000u) {
            return std::unexpected(PcmError::NonfiniteSample);
        }
    }
    return {};
}

AudioBuffer AudioBuffer::downmix_to_mono() const {
    // Mono comes back with its planar flag kept, while the path below marks its result as
    // interleaved.
    if (layout.kind() == PcmLayout::Kind::Mono) {
        return *this;
    }
    AudioBuffer out{PcmLayout::mono(), {}, sample_rate, false};
    const std::size_t c = channels();
    if (c == 0 || samples.size() < c) {
        return out;
    }
    const std::size_t n = samples.size() / c;
    const float divisor = static_cast<float>(c);
    out.samples.resize(n);
    for (std::size_t f = 0; f < n; ++f) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < c; ++k) {
            // With 3 channels and 2 frames, channel 2 of frame 0 is at 0 + 2 * 2 = 4 when planar
            // and at 0 * 3 + 2 = 2 when interleaved.
            sum += samples[planar ? f + k * n : f * c + k];
        }
        out.samples[f] = sum / divisor;
    }
    return out;
}

AudioBuffer AudioBuffer::to_stereo() const {
    if (layout.kind() == PcmLayout::Kind::Stereo) {
        return *this;
    }
    AudioBuffer out{PcmLayout::stereo(), {}, sample_rate, false};
    if (layout.kind() == PcmLayout::Kind::Mono) {
        out.samples.resize(samples.size() * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            out.samples[2 * i] = samples[i];
            out.samples[2 * i + 1] = samples[i];
        }
        return out;
    }
    const std::size_t c = channels();
    if (c == 0) {
        return out;
    }
    const std::size_t n = samples.size() / c;
    // Even channels go left and odd ones right, so 3 channels give 2 and 1. With a single channel
    // the right count is 0, and the divisor of 1 keeps that side at 0 instead of 0/0.
    const std::size_t left_count = (c + 1) / 2;
    const std::size_t right_count = c / 2;
    const float left_divisor = static_cast<float>(left_count == 0 ? 1 : left_count);
    const float right_divisor = static_cast<float>(right_count == 0 ? 1 : right_count);
    out.samples.resize(n * 2);
    for (std::size_t f = 0; f < n; ++f) {
        float left = 0.0f;
        float right = 0.0f;
        for (std::size_t k = 0; k < c; ++k) {
            const float s = samples[planar ? f + k * n : f * c + k];
            if (k % 2 == 0) {
                left += s;
            } else {
                right += s;
            }
        }
        out.samples[2 * f] = left / left_divisor;
        out.samples[2 * f + 1] = right / right_divisor;
    }
    return out;
}

AudioBuffer AudioBuffer::to_interleaved() const {
    if (!planar) {
        return *this;
    }
    // The result keeps the full sample count, so samples beyond the last whole frame are left as
    // zeros rather than copied.
    AudioBuffer out{layout, std::vector<float>(samples.size(), 0.0f), sample_rate, false};
    const std::size_t c = channels();
    const std::size_t n = frames();
    for (std::size_t f = 0; f < n; ++f) {
        for (std::size_t k = 0; k < c; ++k) {
            out.samples[f * c + k] = samples[f + k * n];
        }
    }
    return out;
}

AudioBuffer AudioBuffer::into_interleaved() && {
    if (!planar) {
        return std::move(*this);
    }
    AudioBuffer out = to_interleaved();
    samples = {};
    return out;
}

float device_channel_sample(std::size_t channel, std::size_t device_channels, float left, float right) {
    float value = 0.0f;
    if (device_channels < 2) {
        value = (left + right) * 0.5f;
    } else if (channel == 0) {
        value = left;
    } else if (channel == 1) {
        value = right;
    }
    // Tested before the clamp: a NaN would pass both comparisons unchanged, and an infinity would
    // come out at full scale.
    if (!std::isfinite(value)) {
        return 0.0f;
    }
    return value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
}

}  // namespace pcm_core
