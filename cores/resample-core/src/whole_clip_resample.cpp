#include "resample_core/whole_clip_resample.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "pcm_core/parallel_for.hpp"

#include <fmt/format.h>

#include "fallible_vector.hpp"
#include "frame_counts.hpp"
#include "sinc_converter.hpp"

namespace resample_core {

using pcm_core::AudioBuffer;
using pcm_core::PcmLayout;

namespace {

// Input frames per channel fed to the converter per call.
constexpr std::size_t piece_frames = 8192;
// Output frames per range when ranges are made side by side.
constexpr std::uint64_t parallel_range_frames = 65536;

std::expected<AudioBuffer, ResampleError> copy_of(const AudioBuffer& buffer) {
    try {
        return buffer;
    } catch (const std::bad_alloc&) {
        return std::unexpected(allocation_failed("resampled audio", buffer.samples.size() * float_bytes));
    }
}

// The folded layout of a Mono or Stereo target.
std::expected<AudioBuffer, ResampleError> change_layout(const AudioBuffer& buffer, PcmLayout layout) {
    if (layout.kind() == PcmLayout::Kind::Multi) {
        return std::unexpected(unsupported_channel_layout("Only Mono and Stereo target channels are supported"));
    }
    const bool mono = layout.kind() == PcmLayout::Kind::Mono;
    try {
        return mono ? buffer.downmix_to_mono() : buffer.to_stereo();
    } catch (const std::bad_alloc&) {
        const u128 samples = static_cast<u128>(buffer.frames()) * (mono ? 1 : 2);
        return std::unexpected(allocation_failed("channel layout conversion", samples * float_bytes));
    }
}

void normalize_peak(std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float s : samples) {
        peak = std::max(peak, std::abs(s));
    }
    if (static_cast<double>(peak) > 0.00001 && peak < 1.0f) {
        const float gain = 1.0f / peak;
        for (float& s : samples) {
            s *= gain;
        }
    }
}

}  // namespace

std::expected<AudioBuffer, ResampleError> resample_buffer(const ResampleTarget& target, const AudioBuffer& buffer) {
    // Work on the caller's buffer until a step produces a new one; the last
    // step copies if none did.
    std::optional<AudioBuffer> owned;
    if (target.layout && *target.layout != buffer.layout) {
        auto changed = change_layout(buffer, *target.layout);
        if (!changed) {
            return std::unexpected(std::move(changed.error()));
        }
        owned = std::move(*changed);
    }
    const AudioBuffer& current = owned ? *owned : buffer;
    if (target.sample_rate && *target.sample_rate != current.sample_rate) {
        auto converted = resample_finite(current, *target.sample_rate, target.workers);
        if (!converted) {
            return std::unexpected(std::move(converted.error()));
        }
        owned = std::move(*converted);
    }
    if (!owned) {
        auto copy = copy_of(buffer);
        if (!copy) {
            return std::unexpected(std::move(copy.error()));
        }
        owned = std::move(*copy);
    }
    if (target.normalize_peak && !owned->samples.empty()) {
        normalize_peak(owned->samples);
    }
    return std::move(*owned);
}

std::expected<AudioBuffer, ResampleError> resample_to_rate(const AudioBuffer& buffer, std::uint32_t target_rate) {
    return resample_finite(buffer, target_rate);
}

std::expected<AudioBuffer, ResampleError> resample_finite(const AudioBuffer& buffer, std::uint32_t target_rate,
                                                          unsigned workers) {
    const std::uint32_t source_rate = buffer.sample_rate;
    if (source_rate == 0 || target_rate == 0) {
        return std::unexpected(unsupported_sample_rate(0));
    }
    if (source_rate == target_rate) {
        return copy_of(buffer);
    }
    const std::size_t channels = buffer.channels();
    if (channels != 1 && channels != 2) {
        return std::unexpected(unsupported_channel_layout(
            fmt::format("the sample-rate converter only supports mono and stereo, not {} channels", channels)));
    }
    const std::size_t frames = buffer.samples.size() / channels;
    const u128 wanted = whole_clip_frame_count(frames, source_rate, target_rate);
    if (wanted > std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(resample_failed("output frame count overflow"));
    }
    if (wanted == 0) {
        return AudioBuffer{buffer.layout, {}, target_rate, false};
    }
    const auto n = static_cast<std::uint64_t>(wanted);

    // The clip is followed by ceil(source / target) + 258 zeros, which flush
    // the converter's look-ahead (128 samples, plus one output step's worth of
    // input and a margin), so that the input yields the whole converted clip.
    // The converter's output does not depend on how its input is divided, so
    // the padded clip goes through in pieces: no copy of the whole clip is
    // made, and each piece's output is appended straight to the result.
    const std::uint64_t step = (static_cast<std::uint64_t>(source_rate) + target_rate - 1) / target_rate;
    const std::uint64_t padded = frames + step + 258;
    auto converter = SincConverter::create(source_rate, target_rate, channels, piece_frames);
    if (!converter) {
        return std::unexpected(resample_failed(std::move(converter.error())));
    }

    const u128 output_samples = static_cast<u128>(n) * channels;
    if (workers > 1 && n >= 2 * parallel_range_frames) {
        // Each output frame is made from its own window of the clip, so
        // ranges of them are made side by side, the same values as below.
        std::vector<float> output;
        try {
            output.resize(static_cast<std::size_t>(output_samples));
            const auto ranges = static_cast<std::size_t>((n + parallel_range_frames - 1) / parallel_range_frames);
            pcm_core::parallel_for(ranges, workers, [&](std::size_t range) {
                const std::uint64_t first = static_cast<std::uint64_t>(range) * parallel_range_frames;
                const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(parallel_range_frames, n - first));
                std::vector<float> window;
                converter->convert_range(first, count, buffer.samples, frames, buffer.planar,
                                         output.data() + first * channels, window);
            });
        } catch (const std::bad_alloc&) {
            return std::unexpected(allocation_failed("resampled audio", output_samples * float_bytes));
        }
        return AudioBuffer{buffer.layout, std::move(output), target_rate, false};
    }
    std::vector<float> output;
    if (!try_reserve(output, output_samples)) {
        return std::unexpected(allocation_failed("resampled audio", output_samples * float_bytes));
    }
    auto input = try_zeros(channels * piece_frames);
    if (!input) {
        return std::unexpected(allocation_failed("resampler input", channels * piece_frames * float_bytes));
    }
    // Frames past n are dropped, so the output workspace never needs more.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(converter->max_output_frames(), n));
    auto scratch = try_zeros(static_cast<u128>(room) * channels);
    if (!scratch) {
        return std::unexpected(
            allocation_failed("resampler output", static_cast<u128>(room) * channels * float_bytes));
    }
    const float* in[SincConverter::max_channels] = {};
    float* out[SincConverter::max_channels] = {};
    for (std::size_t k = 0; k < channels; ++k) {
        in[k] = input->data() + k * piece_frames;
        out[k] = scratch->data() + k;  // interleaved: frame i of channel k at i x channels + k
    }

    for (std::uint64_t fed = 0; fed < padded && output.size() < output_samples; fed += piece_frames) {
        const std::size_t count = fed < frames ? std::min<std::size_t>(piece_frames, frames - fed) : 0;
        for (std::size_t k = 0; k < channels; ++k) {
            float* piece = input->data() + k * piece_frames;
            if (count > 0 && buffer.planar) {
                const float* source = buffer.samples.data() + k * frames + fed;
                std::copy(source, source + count, piece);
            } else if (count > 0) {
                const float* source = buffer.samples.data() + fed * channels + k;
                for (std::size_t i = 0; i < count; ++i) {
                    piece[i] = source[i * channels];
                }
            }
            std::fill(piece + count, piece + piece_frames, 0.0f);
        }
        const std::size_t remaining = static_cast<std::size_t>(n - output.size() / channels);
        const std::size_t produced = converter->process(std::span<const float* const>(in, channels),
                                                        std::span<float* const>(out, channels), channels,
                                                        std::min(room, remaining));
        output.insert(output.end(), scratch->data(), scratch->data() + produced * channels);
    }
    if (output.size() < output_samples) {
        return std::unexpected(resample_failed("resampler did not flush the complete output duration"));
    }
    return AudioBuffer{buffer.layout, std::move(output), target_rate, false};
}

}  // namespace resample_core
