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

// After the write the sample just written is delay 1 of the line, so a
// voice delay d reads at d + 1.
float ChorusKernel::finish_sample(float x, const VoiceDelays& delays) {
    const ChorusSettings& s = settings_;
    float sum = 0.0f;
    for (std::uint64_t k = 0; k < s.voices; ++k) {
        sum += line_.read_delayed(static_cast<double>(delays[k]) + 1.0);
    }
    const float wet = sum / static_cast<float>(s.voices);
    phase_ = wrapped_phase(phase_ + kTwoPiF * s.rate_hz / sample_rate_hz_);
    if (phase_ < 0.0f) {
        phase_ += kTwoPiF;
    }
    dry_wet_.current = dry_wet_.current + (dry_wet_.target - dry_wet_.current) * dry_wet_.coefficient;
    const float mix = dry_wet_.current;
    return mix == 0.0f ? x : wet * mix + (1.0f - mix) * finite_or_zero(x);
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
