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

// sin x for x in [-pi, pi] in f64, to about 1e-9: folded to [-pi/2, pi/2],
// then the odd Taylor series to x^13.
double plate_sine(double x) {
    constexpr double half_pi = 1.5707963267948966;
    constexpr double pi = 3.141592653589793;
    const double folded = x > half_pi ? pi - x : x < -half_pi ? -pi - x : x;
    const double x2 = folded * folded;
    return folded * (1.0 + x2 * (-1.0 / 6.0 +
                                 x2 * (1.0 / 120.0 +
                                       x2 * (-1.0 / 5040.0 +
                                             x2 * (1.0 / 362880.0 +
                                                   x2 * (-1.0 / 39916800.0 + x2 * (1.0 / 6227020800.0)))))));
}

}  // namespace

std::uint64_t plate_lfo_offset(float phase, float increment, std::uint64_t excursion, std::uint64_t& hold) {
    const auto e = static_cast<float>(excursion);
    hold = 0;
    const auto exact = [&] {
        return std::min(excursion, saturate_to_u64(std::round((std::sin(phase) + 1.0f) * 0.5f * e)));
    };
    if (!(phase >= 0.0f && phase <= kTwoPiF) || !(increment >= 0.0f && increment < 1.0f) || excursion > 64) {
        return exact();
    }
    // sin(phase) = -sin(phase - pi), with phase - pi in [-pi, pi].
    const double w = (1.0 - plate_sine(static_cast<double>(phase) - 3.141592653589793)) * 0.5 * e;
    const double below = std::floor(w);
    const double from_half = std::abs(w - below - 0.5);
    const double margin = 1e-5 * (1.0 + e);
    if (from_half < margin) {
        return exact();
    }
    // |dw / dphase| <= E / 2; a frame moves the phase by the increment, its
    // rounding and the 32-bit 2 pi's error at a wrap (all below 1e-6 more).
    const double step = 0.5 * e * (static_cast<double>(increment) + 1e-6);
    hold = static_cast<std::uint64_t>(std::min((from_half - margin) / step, 1e6));
    const double rounded = w - below > 0.5 ? below + 1.0 : below;
    return std::min(excursion, static_cast<std::uint64_t>(std::max(rounded, 0.0)));
}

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

std::uint64_t PlateReverbKernel::modulation_offset(std::size_t i, float phase) {
    if (lfo_hold_[i] > 0) {
        --lfo_hold_[i];
        return lfo_offset_[i];
    }
    lfo_offset_[i] = plate_lfo_offset(phase, lfo_increment_[i], excursion_, lfo_hold_[i]);
    return lfo_offset_[i];
}

filter_core::StereoFrame PlateReverbKernel::process_frame(float left, float right) {
    filter_core::StereoFrame out;
    process_chunk(&left, &right, &out.left, &out.right, 1);
    return out;
}

// Stage by stage over chunks no longer than the shortest tank line: every
// tank sample a chunk reads was written before the chunk, so each stage can
// run over the whole chunk before the next (each line is still read and
// written in frame order), with the frame rule's arithmetic throughout.
void PlateReverbKernel::process_block(const float* in_left, const float* in_right, float* out_left, float* out_right,
                                      std::size_t n) {
    constexpr std::size_t chunk_limit = 64;
    std::uint64_t shortest = tank_delays_[0].length();
    for (const DelayBuffer& line : tank_delays_) {
        shortest = std::min(shortest, line.length());
    }
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_limit, shortest));
    for (std::size_t at = 0; at < n; at += chunk) {
        process_chunk(in_left + at, in_right + at, out_left + at, out_right + at, std::min(chunk, n - at));
    }
}

void PlateReverbKernel::process_chunk(const float* in_left, const float* in_right, float* out_left, float* out_right,
                                      std::size_t n) {
    constexpr std::size_t chunk_limit = 64;
    std::array<float, chunk_limit> x;   // NOLINT: each stage writes every frame before the next reads it
    std::array<float, chunk_limit> g1;  // NOLINT: as x
    std::array<float, chunk_limit> g2;  // NOLINT: as x
    std::array<float, chunk_limit> gt;  // NOLINT: as x
    std::array<std::array<float, chunk_limit>, 4> y;  // NOLINT: as x
    std::array<float, chunk_limit> wet_left;   // NOLINT: as x
    std::array<float, chunk_limit> wet_right;  // NOLINT: as x
    active_ = true;

    const std::uint64_t ring = predelay_.length();
    for (std::size_t t = 0; t < n; ++t) {
        predelay_.store(predelay_position_, flush_subnormal((in_left[t] + in_right[t]) / 2.0f));
        const std::uint64_t d = std::min(ring - 1, saturate_to_u64(predelay_ms * sample_rate_hz_ / 1000.0f));
        x[t] = predelay_.samples()[predelay_position_ >= d ? predelay_position_ - d : predelay_position_ + ring - d];
        predelay_position_ = advance(predelay_position_, ring);
        input_diffusion += (input_diffusion_target - input_diffusion) * input_smoothing_;
        g1[t] = 0.75f * input_diffusion;
        g2[t] = 0.625f * input_diffusion;
        tank_diffusion += (tank_diffusion_target - tank_diffusion) * tank_smoothing_;
        gt[t] = 0.618f * tank_diffusion;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        PlateAllPass& diffuser = input_diffusers_[k];
        const float* g = k < 2 ? g1.data() : g2.data();
        for (std::size_t t = 0; t < n; ++t) {
            diffuser.coefficient = g[t];
            x[t] = diffuser.step(x[t]);
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        DelayBuffer& line = tank_delays_[i];
        PlateAllPass& allpass = tank_allpasses_[i];
        const std::uint64_t line_length = line.length();
        const std::uint64_t length = allpass.buffer.length();
        std::uint64_t read = tank_positions_[i];
        for (std::size_t t = 0; t < n; ++t) {
            const float v = line.samples()[read];
            read = advance(read, line_length);
            damping_state_[i] = flush_subnormal(damping_state_[i] + (v - damping_state_[i]) * damping_coefficient_);
            dc_state_[i] = flush_subnormal(dc_state_[i] + (damping_state_[i] - dc_state_[i]) * dc_coefficient_);
            const float b = damping_state_[i] - dc_state_[i];

            const float phase = lfo_phase_[i];
            const float next = phase + lfo_increment_[i];
            lfo_phase_[i] = next > kTwoPiF ? next - kTwoPiF : next;
            const std::uint64_t delay = base_delays_[i] + modulation_offset(i, phase);

            allpass.coefficient = gt[t];
            const std::uint64_t p = allpass.position;
            y[i][t] = allpass.buffer.samples()[p >= delay ? p - delay : p + length - delay] - gt[t] * b;
            allpass.buffer.store(p, flush_subnormal(b + gt[t] * y[i][t]));
            allpass.position = advance(p, length);
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        const float s = (y[0][t] + y[1][t] + y[2][t] + y[3][t]) / 2.0f;
        const std::array<float, 4> feedback = {decay_ * (s - y[0][t]) + x[t], decay_ * (s - y[1][t]),
                                               decay_ * (s - y[2][t]) + x[t], decay_ * (s - y[3][t])};
        for (std::size_t i = 0; i < 4; ++i) {
            tank_delays_[i].store(tank_positions_[i], flush_subnormal(feedback[i]));
            tank_positions_[i] = advance(tank_positions_[i], tank_delays_[i].length());
        }
        wet_left[t] = 0.7f * (y[0][t] + y[1][t]);
        wet_right[t] = 0.7f * (y[2][t] + y[3][t]);
    }
    for (std::size_t k = 0; k < 2; ++k) {
        PlateAllPass& to_left = output_diffusers_[k];
        PlateAllPass& to_right = output_diffusers_[2 + k];
        for (std::size_t t = 0; t < n; ++t) {
            wet_left[t] = to_left.step(wet_left[t]);
            wet_right[t] = to_right.step(wet_right[t]);
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        const float left = in_left[t];
        const float right = in_right[t];
        const filter_core::StereoFrame wet = cut_filters.process_frame(wet_left[t], wet_right[t]);
        out_left[t] = mix * wet.left + (1.0f - mix) * left;
        out_right[t] = mix * wet.right + (1.0f - mix) * right;
    }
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
    lfo_hold_ = {};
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
