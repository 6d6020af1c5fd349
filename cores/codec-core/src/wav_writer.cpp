/*
 * Encodes a PCM buffer as a RIFF WAVE file into a ByteSink, as 16-bit or 24-bit integers,
 * optionally dithered, or as 32-bit floats. write_wav_asset validates first, writes a header that
 * declares no data, streams the samples in chunks, then seeks back to patch both size fields, so
 * the sink must support seeking. The header layout is computed once and used for both writing and
 * patching, which keeps the patched offsets in step with the bytes written. Every return path
 * closes the sink.
 */
#include "codec_core/wav_writer.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace codec_core {
namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
// 12 bytes of RIFF/WAVE, 8 + 16 of format chunk and 8 of data chunk header make 44; the extensible
// format chunk holds 40 instead of 16, hence 68. header_bytes must emit exactly these counts.
constexpr std::size_t kBasicHeaderBytes = 44;
constexpr std::size_t kExtensibleHeaderBytes = 68;
constexpr std::size_t kChunkBytes = 64 * 1024;

unsigned bytes_per_sample(WavSampleFormat format) {
    switch (format) {
    case WavSampleFormat::Int16: return 2;
    case WavSampleFormat::Int24: return 3;
    case WavSampleFormat::Float32: return 4;
    }
    return 4;
}

// SplitMix64: advance by the golden-ratio increment, then mix.
std::uint64_t splitmix64_next(DitherState& dither) {
    dither.state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = dither.state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double's significand holds, so the result is exact and lies
// in [0, 1).
double unit_uniform(DitherState& dither) {
    return static_cast<double>(splitmix64_next(dither) >> 11) * 0x1.0p-53;
}

class LittleEndianBytes {
public:
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void tag(const char (&text)[5]) { bytes_.insert(bytes_.end(), text, text + 4); }
    void raw(std::span<const std::uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    std::span<const std::uint8_t> view() const { return bytes_; }

private:
    void put(std::uint64_t v, int count) {
        for (int i = 0; i < count; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    std::vector<std::uint8_t> bytes_;
};

struct HeaderShape {
    bool extensible;
    std::size_t header_bytes;
    std::uint64_t riff_size_field_offset = 4;
    std::uint64_t data_size_field_offset;
};

// 16-bit mono or stereo gets the 44-byte header; 24-bit, float or more than two channels get the
// extensible one. The data size is the header's last field, so it sits at offset 40 or 64.
HeaderShape header_shape(WavSampleFormat format, std::size_t channels) {
    const bool extensible = bytes_per_sample(format) * 8 > 16 || channels > 2;
    const std::size_t header = extensible ? kExtensibleHeaderBytes : kBasicHeaderBytes;
    return HeaderShape{extensible, header, 4, header - 4};
}

std::vector<std::uint8_t> header_bytes(const HeaderShape& shape, WavSampleFormat format, std::uint32_t channels,
                                       std::uint32_t rate, std::uint32_t payload) {
    const std::uint32_t bps = bytes_per_sample(format);
    LittleEndianBytes out;
    out.tag("RIFF");
    // The RIFF size leaves out its own tag and size field: payload + 36 or payload + 60. finalise
    // must use the same sum.
    out.u32(payload + static_cast<std::uint32_t>(shape.header_bytes - 8));
    out.tag("WAVE");
    out.tag("fmt ");
    out.u32(shape.extensible ? 40 : 16);
    out.u16(shape.extensible ? 0xFFFE : 1);
    out.u16(static_cast<std::uint16_t>(channels));
    out.u32(rate);
    // Cannot wrap once check_riff_limits has accepted the rate and channel count.
    out.u32(rate * channels * bps);
    out.u16(static_cast<std::uint16_t>(channels * bps));
    out.u16(static_cast<std::uint16_t>(bps * 8));
    if (shape.extensible) {
        out.u16(22);
        out.u16(static_cast<std::uint16_t>(format == WavSampleFormat::Int24 ? 24 : 32));
        // Claims the lowest speaker positions, one per channel: 6 channels give 0x3F, 18 or more
        // give 0x3FFFF.
        const std::uint32_t mask_bits = channels < 18 ? channels : 18;
        out.u32(mask_bits >= 32 ? 0xFFFFFFFFu : (1u << mask_bits) - 1u);
        std::array<std::uint8_t, 16> guid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        if (format == WavSampleFormat::Float32) {
            guid[0] = 0x03;
        }
        out.raw(guid);
    }
    out.tag("data");
    out.u32(payload);
    return {out.view().begin(), out.view().end()};
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// Patches the two size fields and flushes.
std::expected<void, std::string> finalise(ByteSink& sink, const HeaderShape& shape, std::uint32_t payload) {
    if (auto r = sink.seek(shape.riff_size_field_offset); !r) return r;
    if (auto r = sink.write(le32(payload + static_cast<std::uint32_t>(shape.header_bytes - 8))); !r) return r;
    if (auto r = sink.seek(shape.data_size_field_offset); !r) return r;
    if (auto r = sink.write(le32(payload)); !r) return r;
    return sink.flush();
}

// Encodes frames into fixed-size chunks and hands each chunk to the sink.
std::expected<void, std::string> write_samples(ByteSink& sink, const pcm_core::AudioBuffer& buffer,
                                               WavSampleFormat format, std::optional<DitherState> dither,
                                               std::uint64_t& payload_written) {
    const std::size_t channels = buffer.channels();
    const std::size_t frames = buffer.frames();
    const unsigned bps = bytes_per_sample(format);
    const unsigned bits = bps * 8;
    // The generator advances this function's own copy of the state, so equal seeds give equal
    // output.
    DitherState* generator = dither ? &*dither : nullptr;
    std::vector<std::uint8_t> chunk;
    chunk.reserve(kChunkBytes + 16);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < channels; ++k) {
            // Planar buffers hold each channel as a run of `frames` samples. Both layouts are
            // visited frame by frame, so the dither sequence does not depend on the layout.
            const float s = buffer.samples[buffer.planar ? f + k * frames : f * channels + k];
            std::uint32_t word;
            if (format == WavSampleFormat::Float32) {
                std::memcpy(&word, &s, 4);
            } else {
                // The cast keeps the two's complement bits, so the low bytes are the stored
                // sample: -1 in 24 bits becomes FF FF FF.
                word = static_cast<std::uint32_t>(quantize_pcm_sample(bits, generator, s));
            }
            for (unsigned b = 0; b < bps; ++b) {
                chunk.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
            }
        }
        // Tested only between frames, so no frame is split across writes and a chunk may run
        // slightly over: 24-bit stereo flushes at 10923 frames, 65538 bytes.
        if (chunk.size() >= kChunkBytes) {
            if (auto r = sink.write(chunk); !r) return r;
            // Counted only after the write succeeds, since a failed run's header is patched from
            // this total.
            payload_written += chunk.size();
            chunk.clear();
        }
    }
    if (!chunk.empty()) {
        if (auto r = sink.write(chunk); !r) return r;
        payload_written += chunk.size();
    }
    return {};
}

}  // namespace

std::int32_t quantize_pcm_sample(unsigned bits, DitherState* dither, float sample) {
    const double scale = std::ldexp(1.0, static_cast<int>(bits) - 1);
    double d = 0.0;
    if (dither != nullptr) {
        const double first = unit_uniform(*dither);
        const double second = unit_uniform(*dither);
        // The difference of two uniform draws has a triangular distribution around 0, within one
        // quantisation step either way.
        d = first - second;
    }
    const double v = std::round(static_cast<double>(sample) * scale + d);  // halves away from zero
    // Must precede the conversion: NaN passes both range tests below, and casting it to an integer
    // is undefined. Infinities are caught by the clamps.
    if (std::isnan(v)) {
        return 0;
    }
    if (v < -scale) return static_cast<std::int32_t>(-scale);
    if (v > scale - 1.0) return static_cast<std::int32_t>(scale - 1.0);
    return static_cast<std::int32_t>(v);
}

// `sample_count` counts samples over all channels, not frames. The margin of 128 exceeds the
// longest header, so the RIFF size, payload + 60 at most, still fits in 32 bits.
std::expected<void, AudioError> check_riff_limits(std::uint64_t channels, std::uint64_t sample_rate,
                                                  std::uint64_t sample_count, WavSampleFormat format) {
    const u128 bps = bytes_per_sample(format);
    const u128 byte_rate = static_cast<u128>(sample_rate) * channels * bps;
    const u128 payload = static_cast<u128>(sample_count) * bps;
    if (byte_rate > kU32Max || payload + 128 > kU32Max) {
        return std::unexpected(invalid_input("PCM payload or rate exceeds RIFF limits"));
    }
    return {};
}

std::expected<void, AudioError> write_wav_asset(std::unique_ptr<ByteSink> sink, const pcm_core::AudioBuffer& buffer,
                                                WavSampleFormat format, std::optional<std::uint64_t> dither_seed) {
    // Used before anything is written; the close result is dropped so that the caller sees the
    // reason for the refusal.
    auto refuse = [&](AudioError error) -> std::expected<void, AudioError> {
        (void)sink->close();
        return std::unexpected(std::move(error));
    };
    if (auto pcm = buffer.check_pcm(); !pcm) {
        return refuse(invalid_input(std::string(pcm_core::to_string(pcm.error()))));
    }
    if (format == WavSampleFormat::Float32 && dither_seed) {
        return refuse(invalid_input("dither is only defined for integer PCM"));
    }
    const std::size_t channels = buffer.channels();
    const std::uint64_t sample_count = static_cast<std::uint64_t>(buffer.frames()) * channels;
    if (auto limits = check_riff_limits(channels, buffer.sample_rate, sample_count, format); !limits) {
        return refuse(limits.error());
    }

    const HeaderShape shape = header_shape(format, channels);
    // The narrowing loses nothing because the limits were checked above.
    const auto payload = static_cast<std::uint32_t>(sample_count * bytes_per_sample(format));
    std::optional<DitherState> dither;
    if (dither_seed) {
        dither = DitherState{*dither_seed};
    }

    auto written = sink->write(header_bytes(shape, format, static_cast<std::uint32_t>(channels), buffer.sample_rate, 0));
    std::uint64_t payload_written = 0;
    if (written) {
        written = write_samples(*sink, buffer, format, dither, payload_written);
    }
    if (!written) {
        // Make the header describe what did reach the file; the caller
        // decides what becomes of the partial file.
        (void)finalise(*sink, shape, static_cast<std::uint32_t>(payload_written));
        (void)sink->close();
        // Reports the first failure, not one from the patching or closing that followed.
        return std::unexpected(io_error(written.error()));
    }
    if (auto done = finalise(*sink, shape, payload); !done) {
        (void)sink->close();
        return std::unexpected(io_error(done.error()));
    }
    // A sink may fail only on closing, so success is reported after that.
    if (auto closed = sink->close(); !closed) {
        return std::unexpected(io_error(closed.error()));
    }
    return {};
}

}  // namespace codec_core
