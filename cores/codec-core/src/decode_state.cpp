/*
 * Gathers decoded packets into one interleaved float vector while holding the stream to the
 * caller's limits. Declared values can be tested before decoding; each packet is then tested
 * again, because declarations may be absent or differ from the frames. append_decoded_packet()
 * runs its checks first, then reserves storage, converts the samples and updates the frame count.
 * After the last packet, finish_decoded_audio() moves the vector out, so it is called once, at the
 * end.
 */
#include "decode_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "pcm_core/huge_pages.hpp"

namespace codec_core {
namespace {

constexpr std::uint32_t kDefaultSampleRate = 44100;
constexpr std::uint64_t kDefaultChannels = 2;

// Both bounds are inclusive: a rate equal to the minimum or maximum passes.
std::expected<void, AudioError> check_sample_rate(std::uint32_t rate, const AudioDecodeLimits& limits) {
    if (rate < limits.min_sample_rate || rate > limits.max_sample_rate) {
        return std::unexpected(invalid_input(fmt::format("decoded sample rate {} Hz is outside {}..={} Hz", rate,
                                                         limits.min_sample_rate, limits.max_sample_rate)));
    }
    return {};
}

// Zero is refused separately, since an upper limit alone would let it through.
std::expected<void, AudioError> check_channel_count(std::uint64_t channels, const AudioDecodeLimits& limits) {
    if (channels == 0) {
        return std::unexpected(invalid_input("decoded audio contains no channels"));
    }
    if (channels > limits.max_channels) {
        return std::unexpected(limit_exceeded("decoded channel count", channels, limits.max_channels));
    }
    return {};
}

// The frame limit that the duration limit implies at `rate`, exact in 128 bits.
u128 duration_frame_limit(std::uint32_t rate, const AudioDecodeLimits& limits) {
    return static_cast<u128>(rate) * limits.max_duration_seconds;
}

// A declared frame count (in total or per packet) against the frame, duration
// and sample limits, the last two only where rate and channels are declared.
std::expected<void, AudioError> check_declared_frames(std::uint64_t frames, const DeclaredTrack& track,
                                                      const AudioDecodeLimits& limits) {
    if (frames > limits.max_frames) {
        return std::unexpected(limit_exceeded("decoded frame count", frames, limits.max_frames));
    }
    if (track.sample_rate) {
        // With a limit of 10 seconds at 44100 Hz, 441000 frames pass and 441001 fail.
        const u128 limit = duration_frame_limit(*track.sample_rate, limits);
        if (frames > limit) {
            return std::unexpected(limit_exceeded("decoded duration frame count", frames, limit));
        }
    }
    if (track.channels) {
        // Two 64-bit factors always fit 128 bits, so the product cannot wrap to a small number and
        // slip under the limit.
        const u128 samples = static_cast<u128>(frames) * *track.channels;
        if (samples > limits.max_samples) {
            return std::unexpected(limit_exceeded("decoded sample count", samples, limits.max_samples));
        }
    }
    return {};
}

// Moves the samples into new storage of exactly `capacity` samples; false
// when the memory cannot be had (or its byte size overflows).
bool grow_to(std::vector<float>& samples, std::uint64_t capacity) {
    const u128 bytes = static_cast<u128>(capacity) * sizeof(float);
    // Tested before the narrowing casts below, which would otherwise cut a huge capacity down to a
    // small one.
    if (bytes > std::numeric_limits<std::size_t>::max() || capacity > samples.max_size()) {
        return false;
    }
    try {
        // Not reserve: the new storage is marked for huge pages before the
        // old samples are copied in.
        std::vector<float> larger;
        larger.reserve(static_cast<std::size_t>(capacity));
        pcm_core::advise_huge_pages(larger.data(), static_cast<std::size_t>(bytes));
        larger.insert(larger.end(), samples.begin(), samples.end());
        // The old storage leaves with the local vector. Until this point `samples` is untouched,
        // so a failed attempt leaves it usable and the caller may try a smaller size.
        samples.swap(larger);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

}  // namespace

// Rate and channel count come first because the frame checks multiply by them. The first failure
// is returned and the rest are not tested.
std::expected<void, AudioError> check_declared_track(const DeclaredTrack& track, const AudioDecodeLimits& limits) {
    if (track.sample_rate) {
        if (auto ok = check_sample_rate(*track.sample_rate, limits); !ok) {
            return ok;
        }
    }
    if (track.channels) {
        if (auto ok = check_channel_count(*track.channels, limits); !ok) {
            return ok;
        }
    }
    if (track.total_frames) {
        if (auto ok = check_declared_frames(*track.total_frames, track, limits); !ok) {
            return ok;
        }
    }
    // One packet of the declared size must fit the same limits as the whole stream.
    if (track.max_frames_per_packet) {
        if (auto ok = check_declared_frames(*track.max_frames_per_packet, track, limits); !ok) {
            return ok;
        }
    }
    return {};
}

std::expected<void, AudioError> reserve_decoded_samples(std::vector<float>& samples, std::uint64_t needed,
                                                        std::uint32_t sample_rate, std::uint64_t channels,
                                                        const AudioDecodeLimits& limits, std::uint64_t size_hint) {
    // Frames the limits allow at this rate; a duration product past 64 bits
    // is no tighter than max_frames.
    const u128 duration_frames = duration_frame_limit(sample_rate, limits);
    const std::uint64_t duration_limit = duration_frames > std::numeric_limits<std::uint64_t>::max()
                                             ? limits.max_frames
                                             : static_cast<std::uint64_t>(duration_frames);
    const u128 frame_ceiling = std::min(duration_limit, limits.max_frames);
    // The tightest of three limits, in samples. At 44100 Hz, 2 channels and 10 seconds the
    // duration allows 882000; a smaller max_frames or max_samples lowers that.
    const std::uint64_t ceiling =
        static_cast<std::uint64_t>(std::min<u128>(frame_ceiling * channels, limits.max_samples));
    // Past this test the ceiling is at least `needed`, so capping the growth at the ceiling still
    // leaves enough room.
    if (ceiling < needed) {
        return std::unexpected(limit_exceeded("decoded sample capacity", needed, ceiling));
    }
    const std::uint64_t capacity = samples.capacity();
    if (capacity >= needed) {
        return {};
    }
    // Doubling keeps the number of copies small as packets arrive.
    const u128 doubled = static_cast<u128>(capacity) * 2;
    const auto grown_to = [&](u128 wanted) {
        // From capacity 1000 with 1500 needed, doubling wants 2000; a ceiling of 1800 makes it
        // 1800. From capacity 0 the result is `needed` itself.
        return static_cast<std::uint64_t>(std::min<u128>(std::max<u128>(wanted, needed), ceiling));
    };
    const std::uint64_t grown = grown_to(doubled);
    const std::uint64_t hinted = grown_to(std::max<u128>(doubled, size_hint));
    // Without a useful hint both sizes are equal and this attempt is skipped. A failed attempt is
    // no error, as the smaller size is tried next.
    if (hinted > grown && grow_to(samples, hinted)) {
        return {};
    }
    if (!grow_to(samples, grown)) {
        return std::unexpected(allocation_failed("decoded audio samples", static_cast<u128>(grown) * sizeof(float)));
    }
    return {};
}

// A header flag counts only if its value is present, so overrule_stream_header() may dereference
// the optional whenever the flag is set.
DecodeState::DecodeState(const AudioDecodeLimits& limits, const DeclaredTrack& declared)
    : limits_(limits),
      sample_rate_(declared.sample_rate),
      channels_(declared.channels),
      rate_from_header_(declared.rate_from_stream_header && declared.sample_rate),
      channels_from_header_(declared.channels_from_stream_header && declared.channels),
      declared_frames_(declared.total_frames),
      declared_packet_frames_(declared.max_frames_per_packet),
      declared_seconds_(declared.duration_seconds),
      encoded_bytes_(declared.encoded_bytes) {}

namespace {
constexpr double kMaxHintSamplesPerEncodedByte = 64.0;
}  // namespace

// Works in double because the result is only an estimate; reserve_decoded_samples() still caps it
// at the ceiling.
std::uint64_t DecodeState::first_allocation_hint(std::uint32_t rate, std::uint64_t channels) const {
    double frames = 0.0;
    // An exact frame count is preferred over a length in seconds, which has to be multiplied by
    // the packet's rate and rounded up.
    if (declared_frames_) {
        frames = static_cast<double>(*declared_frames_);
    } else if (declared_seconds_ && std::isfinite(*declared_seconds_) && *declared_seconds_ > 0.0) {
        frames = std::ceil(*declared_seconds_ * rate);
    }
    // Nothing declared, or a declared length of zero: growth follows the doubling rule alone.
    if (frames <= 0.0) {
        return 0;
    }
    // Room for what the declaration leaves out: encoder delay and padding,
    // which are kept, and rounding in the container's time base.
    frames += frames / 512.0 + 16384.0;
    double samples = frames * static_cast<double>(channels);
    // No codec here yields more than 64 samples per encoded byte on real
    // material; beyond that the doubling rule takes over.
    if (encoded_bytes_) {
        // A 1000-byte input gets a hint of at most 64000 samples, whatever length it declares.
        samples = std::min(samples, static_cast<double>(*encoded_bytes_) * kMaxHintSamplesPerEncodedByte);
    }
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values,
    // infinity included, become the maximum first.
    return samples >= 0x1p64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(samples);
}

std::expected<void, AudioError> DecodeState::overrule_stream_header(std::uint32_t rate, std::uint64_t channels) {
    // The flag is tested first, which guarantees that the optional holds a value.
    const bool rate_differs = rate_from_header_ && *sample_rate_ != rate;
    const bool channels_differ = channels_from_header_ && *channels_ != channels;
    // Cleared whether or not anything differs, so only the first packet to get this far can
    // replace header values; later differences are errors.
    rate_from_header_ = false;
    channels_from_header_ = false;
    if (!rate_differs && !channels_differ) {
        return {};
    }
    if (rate_differs) {
        sample_rate_ = rate;
    }
    if (channels_differ) {
        channels_ = channels;
    }
    // The same declared length can break a limit at the new rate: 480000 frames are exactly 10
    // seconds at 48000 Hz but exceed the 441000 allowed at 44100 Hz. Seconds and encoded size are
    // left out because the check does not read them.
    DeclaredTrack redeclared;
    redeclared.sample_rate = sample_rate_;
    redeclared.channels = channels_;
    redeclared.total_frames = declared_frames_;
    redeclared.max_frames_per_packet = declared_packet_frames_;
    return check_declared_track(redeclared, limits_);
}

std::expected<void, AudioError> DecodeState::append_decoded_packet(const DecodedPacket& packet) {
    const std::uint64_t channels = packet.samples.channels;
    const std::uint64_t frames = packet.samples.frames;
    // The packet's own values are tested before they may replace the header's.
    if (auto ok = check_sample_rate(packet.sample_rate, limits_); !ok) {
        return ok;
    }
    if (auto ok = check_channel_count(channels, limits_); !ok) {
        return ok;
    }
    if (auto ok = overrule_stream_header(packet.sample_rate, channels); !ok) {
        return ok;
    }
    // Runs after the header values were replaced, so what still differs is a value not read from a
    // header, or one set by an earlier packet.
    if ((sample_rate_ && *sample_rate_ != packet.sample_rate) || (channels_ && *channels_ != channels)) {
        return std::unexpected(decode_error("decoded stream changed sample rate or channel count between packets"));
    }
    // Fills in what was not declared; from here on each packet must match these values.
    sample_rate_ = packet.sample_rate;
    channels_ = channels;

    std::uint64_t capacity_samples = 0;
    // The capacity is tested apart from the frame count, because a packet's buffer may have room
    // for more frames than it holds.
    if (__builtin_mul_overflow(packet.frame_capacity, channels, &capacity_samples)) {
        return std::unexpected(invalid_input("decoded packet capacity multiplication overflowed"));
    }
    if (packet.frame_capacity > limits_.max_frames) {
        return std::unexpected(
            limit_exceeded("decoded packet frame capacity", packet.frame_capacity, limits_.max_frames));
    }
    if (capacity_samples > limits_.max_samples) {
        return std::unexpected(limit_exceeded("decoded packet sample capacity", capacity_samples, limits_.max_samples));
    }

    std::uint64_t packet_samples = 0;
    std::uint64_t total_frames = 0;
    std::uint64_t total_samples = 0;
    if (__builtin_mul_overflow(frames, channels, &packet_samples)) {
        return std::unexpected(invalid_input("decoded packet frame/channel multiplication overflowed"));
    }
    // Sums are kept in locals, and frames_ changes only once the samples are in place.
    if (__builtin_add_overflow(frames_, frames, &total_frames)) {
        return std::unexpected(invalid_input("decoded frame count overflowed"));
    }
    if (__builtin_add_overflow(static_cast<std::uint64_t>(samples_.size()), packet_samples, &total_samples)) {
        return std::unexpected(invalid_input("decoded sample count overflowed"));
    }

    if (total_frames > limits_.max_frames) {
        return std::unexpected(limit_exceeded("decoded frame count", total_frames, limits_.max_frames));
    }
    // Uses the total including this packet, so the limit covers the whole stream and not each
    // packet alone.
    const u128 duration_limit = duration_frame_limit(packet.sample_rate, limits_);
    if (total_frames > duration_limit) {
        return std::unexpected(limit_exceeded("decoded duration frame count", total_frames, duration_limit));
    }
    const u128 total_product = static_cast<u128>(total_frames) * channels;
    if (total_product > limits_.max_samples) {
        return std::unexpected(limit_exceeded("decoded sample count", total_product, limits_.max_samples));
    }
    if (total_samples > limits_.max_samples) {
        return std::unexpected(limit_exceeded("decoded sample count", total_samples, limits_.max_samples));
    }

    // The hint matters only while nothing is reserved. A packet with zero frames reserves nothing,
    // so the next one asks for the hint again.
    const std::uint64_t hint = samples_.capacity() == 0 ? first_allocation_hint(packet.sample_rate, channels) : 0;
    if (auto ok = reserve_decoded_samples(samples_, total_samples, packet.sample_rate, channels, limits_, hint); !ok) {
        return ok;
    }
    // Taken before the resize, as it marks where this packet's samples begin.
    const std::size_t start = samples_.size();
    // Within the reserved capacity: no allocation.
    samples_.resize(static_cast<std::size_t>(total_samples));
    convert_interleaved_f32(packet.samples, samples_.data() + start);
    frames_ = total_frames;
    return {};
}

// Callable only on an rvalue, because the samples are moved out of the state.
std::expected<pcm_core::AudioBuffer, AudioError> DecodeState::finish_decoded_audio() && {
    const std::uint32_t rate = sample_rate_.value_or(kDefaultSampleRate);
    const std::uint64_t channels = channels_.value_or(kDefaultChannels);
    // The defaults go through the same checks, so an empty stream fails if the limits exclude
    // 44100 Hz or 2 channels. A stream without packets also gets its declared values tested here.
    if (auto ok = check_sample_rate(rate, limits_); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check_channel_count(channels, limits_); !ok) {
        return std::unexpected(ok.error());
    }
    // A declaration far above what the stream held leaves storage that plain
    // doubling would never have reserved; give it back.
    if (samples_.capacity() / 2 >= samples_.size() && samples_.capacity() > 0) {
        try {
            samples_.shrink_to_fit();
        } catch (const std::bad_alloc&) {
            // Keeping the larger storage is harmless.
        }
    }
    return pcm_core::AudioBuffer{pcm_core::PcmLayout::from_channel_count(static_cast<std::size_t>(channels)),
                                 std::move(samples_), rate, false};
}

}  // namespace codec_core
