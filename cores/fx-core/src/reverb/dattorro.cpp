#include "fx_core/reverb/dattorro.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

constexpr std::array<float, 4> kLfoStart = {0.0f, std::numbers::pi_v<float> / 3.0f,
                                            2.0f * std::numbers::pi_v<float> / 3.0f, std::numbers::pi_v<float>};

PlateAllPass allpass(std::uint64_t length, float coefficient) { return {DelayBuffer::zeroed(length), 0, coefficient}; }

std::array<PlateAllPass, 4> allpasses(const std::array<std::uint64_t, 4>& lengths,
                                      const std::array<float, 4>& coefficients) {
    return {allpass(lengths[0], coefficients[0]), allpass(lengths[1], coefficients[1]),
            allpass(lengths[2], coefficients[2]), allpass(lengths[3], coefficients[3])};
}

std::array<DelayBuffer, 4> lines(const std::array<std::uint64_t, 4>& lengths) {
    return {DelayBuffer::zeroed(lengths[0]), DelayBuffer::zeroed(lengths[1]), DelayBuffer::zeroed(lengths[2]),
            DelayBuffer::zeroed(lengths[3])};
}

// 1 - exp(-2 pi f / rate) in f32.
float corner_coefficient(float hz, float rate) { return 1.0f - std::exp(-kTwoPiF * hz / rate); }

// The 18 ms one-pole of the diffusion amounts; 1 when that time is at most
// 2^-23 samples.
float diffusion_smoothing(float rate) {
    const float samples = at_least(rate, 1.0f) * 0.018f;
    return samples <= 1.1920929e-7f ? 1.0f : 1.0f - std::exp(-1.0f / samples);
}

std::uint64_t advance(std::uint64_t position, std::uint64_t length) {
    return position + 1 == length ? 0 : position + 1;
}

}  // namespace

float PlateAllPass::step(float x) {
    const float v = buffer.samples()[position];
    const float y = v - coefficient * x;
    buffer.store(position, flush_subnormal(x + coefficient * y));
    position = advance(position, buffer.length());
    return y;
}

void PlateAllPass::clear() {
    buffer.clear();
    position = 0;
}

PlateReverbKernel::PlateReverbKernel(const PlateReverbLayout& layout)
    : cut_filters(layout.sample_rate_hz),
      predelay_(DelayBuffer::zeroed(layout.predelay_length)),
      input_diffusers_(allpasses(layout.input_diffuser_lengths, {0.75f, 0.75f, 0.625f, 0.625f})),
      tank_delays_(lines(layout.tank_delay_lengths)),
      tank_allpasses_(allpasses(layout.modulated_lengths, {0.618f, 0.618f, 0.618f, 0.618f})),
      base_delays_(layout.modulated_bases),
      output_diffusers_(allpasses({layout.tank_diffuser_lengths[0], layout.tank_diffuser_lengths[1],
                                   layout.tank_diffuser_lengths[0], layout.tank_diffuser_lengths[1]},
                                  {0.5f, 0.5f, 0.5f, 0.5f})),
      lfo_phase_(kLfoStart),
      lfo_increment_(layout.modulation_steps),
      excursion_(layout.modulation_headroom),
      sample_rate_hz_(layout.sample_rate_hz) {
    damping_coefficient_ = corner_coefficient(7200.0f, sample_rate_hz_);
    dc_coefficient_ = corner_coefficient(25.0f, sample_rate_hz_);
    input_smoothing_ = tank_smoothing_ = diffusion_smoothing(sample_rate_hz_);
}

void PlateReverbKernel::set_damping(float damping) {
    if (std::isfinite(damping)) {
        damping_ = std::clamp(damping, 0.0f, 0.999f);
    }
    damping_coefficient_ = corner_coefficient((1.0f - damping_) * 9500.0f + 1500.0f, sample_rate_hz_);
}

void PlateReverbKernel::set_decay(float decay) {
    if (std::isfinite(decay)) {
        decay_ = std::clamp(decay, 0.0f, 0.999f);
    }
}

filter_core::StereoFrame PlateReverbKernel::process_frame(float left, float right) {
    active_ = true;

    // Predelay: d = 0 reads back the sample just written.
    const std::uint64_t ring = predelay_.length();
    predelay_.store(predelay_position_, flush_subnormal((left + right) / 2.0f));
    const std::uint64_t d = std::min(ring - 1, saturate_to_u64(predelay_ms * sample_rate_hz_ / 1000.0f));
    float x = predelay_.samples()[predelay_position_ >= d ? predelay_position_ - d : predelay_position_ + ring - d];
    predelay_position_ = advance(predelay_position_, ring);

    input_diffusion += (input_diffusion_target - input_diffusion) * input_smoothing_;
    const float g1 = 0.75f * input_diffusion;
    const float g2 = 0.625f * input_diffusion;
    input_diffusers_[0].coefficient = input_diffusers_[1].coefficient = g1;
    input_diffusers_[2].coefficient = input_diffusers_[3].coefficient = g2;
    for (PlateAllPass& diffuser : input_diffusers_) {
        x = diffuser.step(x);
    }
    const float u = x;

    tank_diffusion += (tank_diffusion_target - tank_diffusion) * tank_smoothing_;
    const float gt = 0.618f * tank_diffusion;
    std::array<float, 4> y{};
    for (std::size_t i = 0; i < 4; ++i) {
        const float v = tank_delays_[i].samples()[tank_positions_[i]];
        damping_state_[i] = flush_subnormal(damping_state_[i] + (v - damping_state_[i]) * damping_coefficient_);
        dc_state_[i] = flush_subnormal(dc_state_[i] + (damping_state_[i] - dc_state_[i]) * dc_coefficient_);
        const float b = damping_state_[i] - dc_state_[i];

        const float phase = lfo_phase_[i];
        const float next = phase + lfo_increment_[i];
        lfo_phase_[i] = next > kTwoPiF ? next - kTwoPiF : next;
        const std::uint64_t offset =
            std::min(excursion_, saturate_to_u64(std::round((std::sin(phase) + 1.0f) * 0.5f * static_cast<float>(excursion_))));
        const std::uint64_t delay = base_delays_[i] + offset;

        PlateAllPass& allpass = tank_allpasses_[i];
        allpass.coefficient = gt;
        const std::uint64_t length = allpass.buffer.length();
        const std::uint64_t p = allpass.position;
        y[i] = allpass.buffer.samples()[p >= delay ? p - delay : p + length - delay] - gt * b;
        allpass.buffer.store(p, flush_subnormal(b + gt * y[i]));
        allpass.position = advance(p, length);
    }

    // Householder feedback: s - y_i is y_i reflected about the mean.
    const float s = (y[0] + y[1] + y[2] + y[3]) / 2.0f;
    const std::array<float, 4> feedback = {decay_ * (s - y[0]) + u, decay_ * (s - y[1]), decay_ * (s - y[2]) + u,
                                           decay_ * (s - y[3])};
    for (std::size_t i = 0; i < 4; ++i) {
        tank_delays_[i].store(tank_positions_[i], flush_subnormal(feedback[i]));
        tank_positions_[i] = advance(tank_positions_[i], tank_delays_[i].length());
    }

    const float wet_left = output_diffusers_[1].step(output_diffusers_[0].step(0.7f * (y[0] + y[1])));
    const float wet_right = output_diffusers_[3].step(output_diffusers_[2].step(0.7f * (y[2] + y[3])));
    const filter_core::StereoFrame wet = cut_filters.process_frame(wet_left, wet_right);
    return {mix * wet.left + (1.0f - mix) * left, mix * wet.right + (1.0f - mix) * right};
}

void PlateReverbKernel::reset() {
    active_ = false;
    if (std::isfinite(input_diffusion_target)) {
        input_diffusion = input_diffusion_target;
    }
    if (std::isfinite(tank_diffusion_target)) {
        tank_diffusion = tank_diffusion_target;
    }
    cut_filters.reset();
    predelay_.clear();
    predelay_position_ = 0;
    for (PlateAllPass& a : input_diffusers_) {
        a.clear();
    }
    for (PlateAllPass& a : tank_allpasses_) {
        a.clear();
    }
    for (PlateAllPass& a : output_diffusers_) {
        a.clear();
    }
    for (DelayBuffer& line : tank_delays_) {
        line.clear();
    }
    tank_positions_ = {};
    damping_state_ = {};
    dc_state_ = {};
    lfo_phase_ = kLfoStart;
}

bool PlateReverbKernel::is_silent() const {
    std::uint64_t held = predelay_.nonzero_count();
    for (std::size_t i = 0; i < 4; ++i) {
        held |= input_diffusers_[i].buffer.nonzero_count() | tank_allpasses_[i].buffer.nonzero_count() |
                tank_delays_[i].nonzero_count() | output_diffusers_[i].buffer.nonzero_count();
        if (damping_state_[i] != 0.0f || dc_state_[i] != 0.0f) {
            return false;
        }
    }
    return held == 0 && cut_filters.is_silent();
}

}  // namespace fx_core
