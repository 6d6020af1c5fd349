#include "fx_core/spatial/chorus_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

// 1 - exp(-1 / (seconds x max(rate, 1))), or 1 when that time is at most
// 2^-23 samples.
float coefficient_f32(float seconds, float rate) {
    const float samples = seconds * std::max(rate, 1.0f);
    return samples <= 0x1p-23f ? 1.0f : 1.0f - std::exp(-1.0f / samples);
}

ChorusSettings sanitised(ChorusSettings s) {
    s.voices = std::clamp<std::uint64_t>(s.voices, 1, 4);
    s.rate_hz = clamped_or(s.rate_hz, 0.8f, 0.01f, 16.0f);
    s.depth = clamped_or(s.depth, 0.5f, 0.0f, 1.0f);
    s.phase_spread = clamped_or(s.phase_spread, 0.7f, 0.0f, 1.0f);
    s.dry_wet = clamped_or(s.dry_wet, 0.35f, 0.0f, 1.0f);
    s.base_delay_ms = clamped_or(s.base_delay_ms, 14.0f, 1.0f, 30.0f);
    s.excursion_ms = clamped_or(s.excursion_ms, 6.0f, 0.0f, 12.0f);
    return s;
}

// fmod(x, 2 pi) in f32. For 2 pi <= x < 4 pi the remainder is x - 2 pi,
// which f32 holds exactly (the operands are within a factor of two), so the
// subtraction gives fmod's own result without its division loop.
float wrapped_phase(float x) {
    if (x >= 0.0f && x < kTwoPiF) {
        return x;
    }
    if (x >= kTwoPiF && x < 2.0f * kTwoPiF) {
        return x - kTwoPiF;
    }
    return std::fmod(x, kTwoPiF);
}

}  // namespace

ChorusKernel::ChorusKernel(std::uint64_t line_length, float sample_rate_hz, const ChorusSettings& settings)
    : line_(SpatialBuffer::zeroed(line_length)), sample_rate_hz_(sample_rate_hz) {
    depth_.coefficient = coefficient_f32(0.025f, sample_rate_hz);
    dry_wet_.coefficient = coefficient_f32(0.015f, sample_rate_hz);
    apply_settings(settings);
    depth_.current = depth_.target;
    dry_wet_.current = dry_wet_.target;
}

void ChorusKernel::apply_settings(const ChorusSettings& settings) {
    settings_ = sanitised(settings);
    depth_.target = settings_.depth;
    dry_wet_.target = settings_.dry_wet;
}

void ChorusKernel::process_channel(std::span<float> samples) {
    for (float& x : samples) {
        x = process_sample(x);
    }
}

// A sample that is not finite goes into the line as 0.
void ChorusKernel::begin_sample(float x) {
    line_.write(finite_or_zero(x));
    depth_.current = depth_.current + (depth_.target - depth_.current) * depth_.coefficient;
}

// Reads count from the sample just written (delay 0).
ChorusKernel::VoiceDelays ChorusKernel::voice_delays() const {
    const ChorusSettings& s = settings_;
    const auto voices = static_cast<float>(s.voices);
    const float longest = static_cast<float>(line_.length()) - 4.0f;
    VoiceDelays delays{};
    for (std::uint64_t k = 0; k < s.voices; ++k) {
        const auto kf = static_cast<float>(k);
        const float delay_ms = std::sin(phase_ + kf * s.phase_spread * kTwoPiF / voices) * s.excursion_ms *
                                   depth_.current +
                               (1.0f + 0.27f * kf) * s.base_delay_ms;
        delays[k] = std::clamp(delay_ms * sample_rate_hz_ / 1000.0f, 2.0f, longest);
    }
    return delays;
}

bool ChorusKernel::same_voice_delays(const ChorusKernel& other) const {
    const auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
    const ChorusSettings& s = settings_;
    const ChorusSettings& o = other.settings_;
    return s.voices == o.voices && line_.length() == other.line_.length() && same(phase_, other.phase_) &&
           same(depth_.current, other.depth_.current) && same(s.phase_spread, o.phase_spread) &&
           same(s.excursion_ms, o.excursion_ms) && same(s.base_delay_ms, o.base_delay_ms) &&
           same(sample_rate_hz_, other.sample_rate_hz_);
}

namespace {

// The dry/wet blend of one output sample.
float chorus_mixed(float x, float wet, float mix) {
    return mix == 0.0f ? x : wet * mix + (1.0f - mix) * finite_or_zero(x);
}

}  // namespace

// After the write the sample just written is delay 1 of the line, so a
// voice delay d reads at d + 1.
float ChorusKernel::voices_read(const VoiceDelays& delays) const {
    const ChorusSettings& s = settings_;
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < s.voices; ++k) {
        sum += line_.read_delayed(static_cast<double>(delays[k]) + 1.0);
    }
    return sum / static_cast<float>(s.voices);
}

float ChorusKernel::step_controls() {
    phase_ = wrapped_phase(phase_ + kTwoPiF * settings_.rate_hz / sample_rate_hz_);
    if (phase_ < 0.0f) {
        phase_ += kTwoPiF;
    }
    dry_wet_.current = dry_wet_.current + (dry_wet_.target - dry_wet_.current) * dry_wet_.coefficient;
    return dry_wet_.current;
}

float ChorusKernel::finish_sample(float x, const VoiceDelays& delays) {
    const float wet = voices_read(delays);
    return chorus_mixed(x, wet, step_controls());
}

float ChorusKernel::process_sample(float x) {
    begin_sample(x);
    return finish_sample(x, voice_delays());
}

StereoFrame ChorusKernel::process_pair(ChorusKernel& left, ChorusKernel& right, StereoFrame frame) {
    left.begin_sample(frame.left);
    right.begin_sample(frame.right);
    const VoiceDelays l = left.voice_delays();
    const VoiceDelays r = left.same_voice_delays(right) ? l : right.voice_delays();
    return {left.finish_sample(frame.left, l), right.finish_sample(frame.right, r)};
}

namespace {

constexpr std::size_t kChorusChunk = 64;

// Four f32 lanes (SSE2 on x86-64), one voice each.
using ChorusLanes = float __attribute__((vector_size(16)));
using ChorusLaneBits = std::uint32_t __attribute__((vector_size(16)));

ChorusLanes chorus_lanes(float x) { return ChorusLanes{x, x, x, x}; }

}  // namespace

namespace {

// voice_delays() with the per-voice terms that depend on the settings alone
// worked out once for a chunk (the settings do not change within one) and
// the rest in lanes: the same operations per voice in the same order.
struct ChorusDelayTerms {
    using VoiceDelays = std::array<float, 4>;

    std::array<float, 4> phase_offset{};  // k x spread x 2 pi / voices
    ChorusLanes base{};                   // (1 + 0.27 k) x base delay
    ChorusLanes excursion{};
    ChorusLanes rate{};
    ChorusLanes longest{};
    ChorusLaneBits in_use{};  // all ones in the voices' lanes
    std::uint64_t voices = 0;

    ChorusDelayTerms(const ChorusSettings& s, std::uint64_t line_length, float sample_rate_hz)
        : excursion(chorus_lanes(s.excursion_ms)),
          rate(chorus_lanes(sample_rate_hz)),
          longest(chorus_lanes(static_cast<float>(line_length) - 4.0f)),
          voices(s.voices) {
        const auto count = static_cast<float>(s.voices);
        for (std::uint64_t k = 0; k < 4; ++k) {
            const auto kf = static_cast<float>(k);
            phase_offset[k] = kf * s.phase_spread * kTwoPiF / count;
            base[k] = (1.0f + 0.27f * kf) * s.base_delay_ms;
            in_use[k] = k < s.voices ? ~std::uint32_t{0} : 0u;
        }
    }

    VoiceDelays delays(float phase, float depth) const {
        ChorusLanes sine{};
        for (std::uint64_t k = 0; k < voices; ++k) {
            sine[k] = std::sin(phase + phase_offset[k]);
        }
        const ChorusLanes delay_ms = sine * excursion * chorus_lanes(depth) + base;
        const ChorusLanes samples = delay_ms * rate / chorus_lanes(1000.0f);
        // std::clamp(samples, 2, longest), NaN passing through as there.
        const ChorusLanes low = chorus_lanes(2.0f);
        const ChorusLanes held = samples < low ? low : (longest < samples ? longest : samples);
        // The voices' lanes as they are, the others +0 (as voice_delays()
        // leaves them).
        return std::bit_cast<VoiceDelays>(std::bit_cast<ChorusLaneBits>(held) & in_use);
    }
};

}  // namespace

// The LFOs, depths and dry/wets do not depend on the signal, so a chunk's
// delays and dry/wets are stepped first (in the frame rule's order), then
// each channel's samples run at them.
void ChorusKernel::process_pair_block(ChorusKernel& left, ChorusKernel& right, const float* in_left,
                                      const float* in_right, float* out_left, float* out_right, std::size_t n) {
    std::array<VoiceDelays, kChorusChunk> left_delays;   // NOLINT: each frame's entry is written before it is read
    std::array<VoiceDelays, kChorusChunk> right_delays;  // NOLINT: as left_delays
    std::array<float, kChorusChunk> left_mixes;          // NOLINT: as left_delays
    std::array<float, kChorusChunk> right_mixes;         // NOLINT: as left_delays
    for (std::size_t at = 0; at < n; at += kChorusChunk) {
        const std::size_t m = std::min(kChorusChunk, n - at);
        bool shared = true;  // every frame's delays shared (same voices and line length too)
        const ChorusDelayTerms left_terms(left.settings_, left.line_.length(), left.sample_rate_hz_);
        const ChorusDelayTerms right_terms(right.settings_, right.line_.length(), right.sample_rate_hz_);
        for (std::size_t t = 0; t < m; ++t) {
            for (ChorusKernel* kernel : {&left, &right}) {
                SmoothedParameterF32& depth = kernel->depth_;
                depth.current = depth.current + (depth.target - depth.current) * depth.coefficient;
            }
            left_delays[t] = left_terms.delays(left.phase_, left.depth_.current);
            const bool same = left.same_voice_delays(right);
            shared = shared && same;
            right_delays[t] = same ? left_delays[t] : right_terms.delays(right.phase_, right.depth_.current);
            left_mixes[t] = left.step_controls();
            right_mixes[t] = right.step_controls();
        }
        ChorusKernel* kernels[2] = {&left, &right};
        const float* in[2] = {in_left + at, in_right + at};
        float* out[2] = {out_left + at, out_right + at};
        const float* mixes[2] = {left_mixes.data(), right_mixes.data()};
        if (shared && left.line_.write_index() == right.line_.write_index()) {
            // Equal delays, lengths and write indices: one set of read slots.
            render_chunk(kernels, 2, in, out, left_delays.data(), mixes, m);
        } else {
            render_chunk(kernels, 1, in, out, left_delays.data(), mixes, m);
            render_chunk(kernels + 1, 1, in + 1, out + 1, right_delays.data(), mixes + 1, m);
        }
    }
}

// While every delay d of the chunk keeps d + 1 below L - n, no write of the
// chunk lands on a slot that an earlier frame of it reads (frame t reads at
// most d + 3 behind its write, the later writes at most n - 1 ahead), so the
// chunk's samples go into the line first and the frames' reads, each the
// Catmull-Rom read of read_delayed() with its operations in their order,
// run side by side. Otherwise frame by frame.
void ChorusKernel::render_chunk(ChorusKernel* const* kernels, std::size_t count, const float* const* in,
                                float* const* out, const VoiceDelays* delays, const float* const* mixes,
                                std::size_t n) {
    const std::uint64_t length = kernels[0]->line_.length();
    const std::uint64_t voices = kernels[0]->settings_.voices;
    const double limit = static_cast<double>(length) - static_cast<double>(n) - 1.0;
    bool whole = n <= kChorusChunk;
    for (std::size_t t = 0; t < n && whole; ++t) {
        for (std::uint64_t k = 0; k < voices; ++k) {
            const float d = delays[t][k];
            whole = whole && d >= 2.0f && static_cast<double>(d) < limit;
        }
    }
    if (!whole) {
        for (std::size_t c = 0; c < count; ++c) {
            ChorusKernel& kernel = *kernels[c];
            for (std::size_t t = 0; t < n; ++t) {
                kernel.line_.write(finite_or_zero(in[c][t]));
                const float wet = kernel.voices_read(delays[t]);
                out[c][t] = chorus_mixed(in[c][t], wet, mixes[c][t]);
            }
        }
        return;
    }
    const std::uint64_t start = kernels[0]->line_.write_index();
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t t = 0; t < n; ++t) {
            kernels[c]->line_.write(finite_or_zero(in[c][t]));
        }
    }
    std::array<std::array<float, kChorusChunk>, 2> sum;  // NOLINT: the first n entries are set below
    std::array<std::uint64_t, kChorusChunk> slot;         // NOLINT: as sum (delay a's slot)
    std::array<std::uint64_t, kChorusChunk> before;       // NOLINT: as sum (delay a - 1)
    std::array<std::uint64_t, kChorusChunk> after;        // NOLINT: as sum (delay a + 1)
    std::array<std::uint64_t, kChorusChunk> after2;       // NOLINT: as sum (delay a + 2)
    std::array<float, kChorusChunk> frac;                 // NOLINT: as sum
    std::array<float, kChorusChunk> ym1;                  // NOLINT: as sum
    std::array<float, kChorusChunk> y0;                   // NOLINT: as sum
    std::array<float, kChorusChunk> y1;                   // NOLINT: as sum
    std::array<float, kChorusChunk> y2;                   // NOLINT: as sum
    for (std::size_t c = 0; c < count; ++c) {
        std::fill_n(sum[c].begin(), n, 0.0f);
    }
    for (std::uint64_t k = 0; k < voices; ++k) {
        std::uint64_t w = start + 1 == length ? 0 : start + 1;  // the write index after frame t's write
        for (std::size_t t = 0; t < n; ++t) {
            const double delay = static_cast<double>(delays[t][k]) + 1.0;
            // 3 <= delay < 2^53: the signed conversions give whole_delay()'s
            // count and its value.
            const auto whole_part = static_cast<std::int64_t>(delay);
            const auto a = static_cast<std::uint64_t>(whole_part);
            frac[t] = static_cast<float>(delay - static_cast<double>(whole_part));
            const std::uint64_t i0 = w >= a ? w - a : w + length - a;
            slot[t] = i0;
            before[t] = i0 + 1 == length ? 0 : i0 + 1;
            after[t] = i0 == 0 ? length - 1 : i0 - 1;
            after2[t] = after[t] == 0 ? length - 1 : after[t] - 1;
            w = w + 1 == length ? 0 : w + 1;
        }
        for (std::size_t c = 0; c < count; ++c) {
            const float* line = kernels[c]->line_.line().samples().data();
            for (std::size_t t = 0; t < n; ++t) {
                ym1[t] = line[before[t]];
                y0[t] = line[slot[t]];
                y1[t] = line[after[t]];
                y2[t] = line[after2[t]];
            }
            float* s = sum[c].data();
            for (std::size_t t = 0; t < n; ++t) {
                const float m0 = 0.5f * (y1[t] - ym1[t]);
                const float m1 = 0.5f * (y2[t] - y0[t]);
                const float u = frac[t];
                s[t] += y0[t] + u * (m0 + u * (3.0f * (y1[t] - y0[t]) - 2.0f * m0 - m1 +
                                               u * (m0 + m1 - 2.0f * (y1[t] - y0[t]))));
            }
        }
    }
    const auto voice_count = static_cast<float>(voices);
    for (std::size_t c = 0; c < count; ++c) {
        for (std::size_t t = 0; t < n; ++t) {
            out[c][t] = chorus_mixed(in[c][t], sum[c][t] / voice_count, mixes[c][t]);
        }
    }
}

void ChorusKernel::reset() {
    line_.clear();
    phase_ = 0.0f;
    for (SmoothedParameterF32* value : {&depth_, &dry_wet_}) {
        if (std::isfinite(value->target)) {
            value->current = value->target;
        }
    }
}

}  // namespace fx_core
