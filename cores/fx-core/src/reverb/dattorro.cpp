#include "fx_core/reverb/dattorro.hpp"

#include <algorithm>
#include <bit>
#include <limits>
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

// A slot written now is read again only a whole ring later, so while the
// run is no longer than the ring every read sees a sample from before it:
// each stretch up to the ring's end is read, then written at once (the same
// values step() would give, in lanes where the compiler can). `g` null
// keeps the coefficient.
void PlateAllPass::run(float* x, const float* g, std::size_t n) {
    if (n == 0) {
        return;
    }
    const std::uint64_t length = buffer.length();
    if (n > length || n == 1) {
        for (std::size_t t = 0; t < n; ++t) {
            coefficient = g != nullptr ? g[t] : coefficient;
            x[t] = step(x[t]);
        }
        return;
    }
    constexpr std::size_t kStretch = 64;
    std::array<float, kStretch> written;  // NOLINT: each stretch writes the slots it stores
    const float fixed = coefficient;
    for (std::size_t t = 0; t < n;) {
        const auto stretch =
            static_cast<std::size_t>(std::min<std::uint64_t>({n - t, length - position, kStretch}));
        const float* v = buffer.samples().data() + position;
        float* xs = x + t;
        if (g != nullptr) {
            const float* gs = g + t;
            for (std::size_t i = 0; i < stretch; ++i) {
                const float y = v[i] - gs[i] * xs[i];
                written[i] = flush_subnormal(xs[i] + gs[i] * y);
                xs[i] = y;
            }
        } else {
            for (std::size_t i = 0; i < stretch; ++i) {
                const float y = v[i] - fixed * xs[i];
                written[i] = flush_subnormal(xs[i] + fixed * y);
                xs[i] = y;
            }
        }
        buffer.store_run(position, written.data(), stretch);
        position += stretch;
        if (position == length) {
            position = 0;
        }
        t += stretch;
    }
    if (g != nullptr) {
        coefficient = g[n - 1];
    }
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
    // No longer than the shortest tank line, nor than the shortest base
    // delay of the modulated all-passes (their writes wait for the chunk's
    // end, see process_chunk), and at least one frame.
    std::uint64_t shortest = tank_delays_[0].length();
    for (std::size_t i = 0; i < 4; ++i) {
        shortest = std::min({shortest, tank_delays_[i].length(), base_delays_[i]});
    }
    const std::size_t chunk =
        static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_limit, shortest)));
    for (std::size_t at = 0; at < n; at += chunk) {
        process_chunk(in_left + at, in_right + at, out_left + at, out_right + at, std::min(chunk, n - at));
    }
}

namespace {

// Four f32 lanes (SSE2 on x86-64): the plate's four tank branches side by
// side, each lane with exactly its branch's operations.
using Lanes = float __attribute__((vector_size(16)));
using LaneBits = std::uint32_t __attribute__((vector_size(16)));

Lanes lanes_of(float x) { return Lanes{x, x, x, x}; }

// flush_subnormal in each lane: |v| below the smallest normal (and -0)
// becomes +0, anything else (NaN too) stays.
Lanes flush_lanes(Lanes v) {
    const auto bits = std::bit_cast<LaneBits>(v);
    constexpr std::uint32_t magnitude_mask = 0x7FFFFFFFu;
    const auto magnitude = std::bit_cast<Lanes>(bits & LaneBits{magnitude_mask, magnitude_mask, magnitude_mask,
                                                                 magnitude_mask});
    const auto tiny = std::bit_cast<LaneBits>(magnitude < lanes_of(std::numeric_limits<float>::min()));
    return std::bit_cast<Lanes>(bits & ~tiny);
}

// Lane `lane` of values[0 .. n) into `line` from `position` on, wrapping at
// its end, as n store() calls; returns the position after them.
std::uint64_t store_lane(DelayBuffer& line, std::uint64_t position, const Lanes* values, std::size_t lane,
                         std::size_t n) {
    if (n == 1) {
        line.store(position, values[0][lane]);
        return advance(position, line.length());
    }
    constexpr std::size_t kMost = 64;
    std::array<float, kMost> run;  // NOLINT: the first n entries are set below
    const std::uint64_t length = line.length();
    for (std::size_t at = 0; at < n;) {
        const auto stretch = static_cast<std::size_t>(std::min<std::uint64_t>({n - at, length - position, kMost}));
        for (std::size_t t = 0; t < stretch; ++t) {
            run[t] = values[at + t][lane];
        }
        line.store_run(position, run.data(), stretch);
        position += stretch;
        if (position == length) {
            position = 0;
        }
        at += stretch;
    }
    return position;
}

// n steps of value += (target - value) x k, each scaled into out[t]. A
// step that changes no bit makes every later one the same no-op, so from
// there on the scaled value is repeated.
void smooth_into(float& value, float target, float k, float scale, float* out, std::size_t n) {
    std::size_t t = 0;
    for (; t < n; ++t) {
        const float next = value + (target - value) * k;
        if (std::bit_cast<std::uint32_t>(next) == std::bit_cast<std::uint32_t>(value)) {
            break;
        }
        value = next;
        out[t] = scale * value;
    }
    if (t < n) {
        std::fill(out + t, out + n, scale * value);
    }
}

}  // namespace

// The frame rule, stage by stage over the chunk (n <= 64 and, for the
// stages that run whole, no longer than their lines, see process_block):
// the predelay and smoothed diffusions, the four input all-passes, then
// frame by frame the tank with its four branches in lanes (damping, dc,
// modulated all-pass and the feedback), then the output all-passes and the
// cut pair with the mix. The tank's writes go in at the chunk's end: a tank
// line is read only at the slot about to be written, and a modulated
// all-pass at least its base delay (>= n) behind its writes, so no read of
// the chunk meets a slot that the chunk writes.
void PlateReverbKernel::process_chunk(const float* in_left, const float* in_right, float* out_left, float* out_right,
                                      std::size_t n) {
    constexpr std::size_t chunk_limit = 64;
    std::array<float, chunk_limit> x;   // NOLINT: each stage writes every frame before the next reads it
    std::array<float, chunk_limit> g1;  // NOLINT: as x
    std::array<float, chunk_limit> g2;  // NOLINT: as x
    std::array<float, chunk_limit> gt;  // NOLINT: as x
    std::array<std::array<std::uint64_t, chunk_limit>, 4> taps;   // NOLINT: as x
    std::array<std::array<std::uint64_t, chunk_limit>, 4> reads;  // NOLINT: as x
    std::array<Lanes, chunk_limit> allpass_written;                // NOLINT: as x
    std::array<Lanes, chunk_limit> tank_written;                   // NOLINT: as x
    std::array<float, chunk_limit> wet_left;   // NOLINT: as x
    std::array<float, chunk_limit> wet_right;  // NOLINT: as x
    active_ = true;

    const std::uint64_t ring = predelay_.length();
    const std::uint64_t d = std::min(ring - 1, saturate_to_u64(predelay_ms * sample_rate_hz_ / 1000.0f));
    for (std::size_t t = 0; t < n; ++t) {
        predelay_.store(predelay_position_, flush_subnormal((in_left[t] + in_right[t]) / 2.0f));
        x[t] = predelay_.samples()[predelay_position_ >= d ? predelay_position_ - d : predelay_position_ + ring - d];
        predelay_position_ = advance(predelay_position_, ring);
    }
    {
        // g1 and g2 both follow the input diffusion; g2 from a second pass
        // over the same values.
        const float start = input_diffusion;
        smooth_into(input_diffusion, input_diffusion_target, input_smoothing_, 0.75f, g1.data(), n);
        float again = start;
        smooth_into(again, input_diffusion_target, input_smoothing_, 0.625f, g2.data(), n);
        smooth_into(tank_diffusion, tank_diffusion_target, tank_smoothing_, 0.618f, gt.data(), n);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        input_diffusers_[k].run(x.data(), k < 2 ? g1.data() : g2.data(), n);
    }

    // Each branch's modulated read slot per frame (the LFO and its offsets
    // do not depend on the signal): the four phases step in lanes, then each
    // branch takes a new offset only where its hold runs out.
    std::array<Lanes, chunk_limit> phases;  // NOLINT: as x
    {
        Lanes phase{lfo_phase_[0], lfo_phase_[1], lfo_phase_[2], lfo_phase_[3]};
        const Lanes increment{lfo_increment_[0], lfo_increment_[1], lfo_increment_[2], lfo_increment_[3]};
        const Lanes two_pi = lanes_of(kTwoPiF);
        for (std::size_t t = 0; t < n; ++t) {
            phases[t] = phase;
            const Lanes next = phase + increment;
            phase = next > two_pi ? next - two_pi : next;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            lfo_phase_[i] = phase[i];
        }
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t length = tank_allpasses_[i].buffer.length();
        std::uint64_t p = tank_allpasses_[i].position;
        const std::uint64_t line_length = tank_delays_[i].length();
        std::uint64_t read = tank_positions_[i];
        std::uint64_t hold = lfo_hold_[i];
        std::uint64_t offset = lfo_offset_[i];
        for (std::size_t t = 0; t < n; ++t) {
            if (hold > 0) {
                --hold;
            } else {
                offset = plate_lfo_offset(phases[t][i], lfo_increment_[i], excursion_, hold);
            }
            const std::uint64_t delay = base_delays_[i] + offset;
            taps[i][t] = p >= delay ? p - delay : p + length - delay;
            p = advance(p, length);
            reads[i][t] = read;
            read = advance(read, line_length);
        }
        lfo_hold_[i] = hold;
        lfo_offset_[i] = offset;
    }
    Lanes damping{damping_state_[0], damping_state_[1], damping_state_[2], damping_state_[3]};
    Lanes dc{dc_state_[0], dc_state_[1], dc_state_[2], dc_state_[3]};
    const Lanes damping_coefficient = lanes_of(damping_coefficient_);
    const Lanes dc_coefficient = lanes_of(dc_coefficient_);
    const Lanes decay = lanes_of(decay_);
    for (std::size_t t = 0; t < n; ++t) {
        const Lanes v{tank_delays_[0].samples()[reads[0][t]], tank_delays_[1].samples()[reads[1][t]],
                      tank_delays_[2].samples()[reads[2][t]], tank_delays_[3].samples()[reads[3][t]]};
        damping = flush_lanes(damping + (v - damping) * damping_coefficient);
        dc = flush_lanes(dc + (damping - dc) * dc_coefficient);
        const Lanes b = damping - dc;
        const Lanes g = lanes_of(gt[t]);
        const Lanes tapped{tank_allpasses_[0].buffer.samples()[taps[0][t]],
                           tank_allpasses_[1].buffer.samples()[taps[1][t]],
                           tank_allpasses_[2].buffer.samples()[taps[2][t]],
                           tank_allpasses_[3].buffer.samples()[taps[3][t]]};
        const Lanes y = tapped - g * b;
        const Lanes written = flush_lanes(b + g * y);
        const float s = (y[0] + y[1] + y[2] + y[3]) / 2.0f;
        Lanes feedback = decay * (lanes_of(s) - y);
        feedback[0] = feedback[0] + x[t];
        feedback[2] = feedback[2] + x[t];
        feedback = flush_lanes(feedback);
        allpass_written[t] = written;
        tank_written[t] = feedback;
        wet_left[t] = 0.7f * (y[0] + y[1]);
        wet_right[t] = 0.7f * (y[2] + y[3]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        damping_state_[i] = damping[i];
        dc_state_[i] = dc[i];
        PlateAllPass& allpass = tank_allpasses_[i];
        allpass.position = store_lane(allpass.buffer, allpass.position, allpass_written.data(), i, n);
        tank_positions_[i] = store_lane(tank_delays_[i], tank_positions_[i], tank_written.data(), i, n);
        if (n > 0) {
            allpass.coefficient = gt[n - 1];
        }
    }
    for (std::size_t k = 0; k < 2; ++k) {
        output_diffusers_[k].run(wet_left.data(), nullptr, n);
        output_diffusers_[2 + k].run(wet_right.data(), nullptr, n);
    }
    // Both cuts off and at rest and the width settled at 1: the cut pair
    // would give every frame back unchanged (through f64 and back).
    const bool cuts_pass = cut_filters.low_cut.idle() && cut_filters.high_cut.idle() &&
                           cut_filters.width.current == 1.0 && cut_filters.width.target == 1.0;
    if (cuts_pass) {
        cut_filters.processing_started = true;
    } else {
        for (std::size_t t = 0; t < n; ++t) {
            const filter_core::StereoFrame wet = cut_filters.process_frame(wet_left[t], wet_right[t]);
            wet_left[t] = wet.left;
            wet_right[t] = wet.right;
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        const float left = in_left[t];
        const float right = in_right[t];
        out_left[t] = mix * wet_left[t] + (1.0f - mix) * left;
        out_right[t] = mix * wet_right[t] + (1.0f - mix) * right;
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
