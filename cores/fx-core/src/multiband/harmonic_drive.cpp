/*
 * Distorts a stereo signal in three frequency bands and sums them again. For every frame
 * HarmonicDriveKernel splits both channels, runs the six band signals side by side through 4x
 * oversampled shapers, then removes DC, blends in a delayed dry copy and applies level, parallel
 * mix and monitor weights. DriveBand holds one band's gains and running state, and the delay rings
 * of the three bands share the kernel's ring_index_. Settings are applied between frames: they are
 * compared with the last ones to recompute what changed, while curve and monitor choices fade
 * through weights stepped once per frame.
 */
#include "fx_core/multiband/harmonic_drive.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "kernel_values.hpp"

namespace fx_core {
namespace {

using filter_core::flush_state;

// current = target = 1 for `choice`, 0 elsewhere.
template <std::size_t N>
void one_hot_targets(std::array<SmoothedParameter, N>& weights, std::uint64_t choice) {
    for (std::size_t i = 0; i < N; ++i) {
        // Just the target is written; current keeps its value, so weight_step fades from wherever
        // the weight stands, even in the middle of an earlier fade.
        weights[i].target = i == choice ? 1.0 : 0.0;
    }
}

// One step of a crossfade weight: the smoothing step, then a snap once
// within 1e-7 of a finite target.
double weight_step(SmoothedParameter& w) {
    w.step();
    // Without the snap a weight could hover just beside 0 or 1, and shape, which tests for exact
    // values, would go on evaluating all three curves after the fade.
    if (std::isfinite(w.target) && std::fabs(w.target - w.current) <= 1e-7) {
        w.current = w.target;
    }
    return w.current;
}

// Starts settled, with current equal to target, so a new kernel doesn't fade in. A choice of N or
// more matches no index and leaves every weight at 0.
template <std::size_t N>
std::array<SmoothedParameter, N> weights(double coefficient, std::uint64_t choice) {
    std::array<SmoothedParameter, N> w{};
    for (std::size_t i = 0; i < N; ++i) {
        const double v = i == choice ? 1.0 : 0.0;
        w[i] = {v, v, coefficient};
    }
    return w;
}

DriveBandSettings band_from(std::span<const double> v, std::size_t first) {
    return {v[first], v[first + 1], v[first + 2], v[first + 3], v[first + 4]};
}

// The band's shaper: the weighted curves, or the one curve alone when its
// weight is exactly 1 and the others exactly 0.
float shape(const std::array<float, 3>& w, float u) {
    if (w[0] == 1.0f && w[1] == 0.0f && w[2] == 0.0f) {
        return drive_curve_smooth(u);
    }
    if (w[0] == 0.0f && w[1] == 1.0f && w[2] == 0.0f) {
        return drive_curve_cubic(u);
    }
    if (w[0] == 0.0f && w[1] == 0.0f && w[2] == 1.0f) {
        return drive_curve_asymmetric(u);
    }
    return w[0] * drive_curve_smooth(u) + w[1] * drive_curve_cubic(u) + w[2] * drive_curve_asymmetric(u);
}

// Compares at float precision, since most of a band's values are stored as floats: a change too
// small to alter the float doesn't count. A NaN equals nothing, so a band holding one is
// recomputed on each call that gets this far.
bool same_band(const DriveBandSettings& a, const DriveBandSettings& b) {
    const auto f = [](double v) { return static_cast<float>(v); };
    return f(a.drive_db) == f(b.drive_db) && f(a.curve) == f(b.curve) && f(a.mix) == f(b.mix) &&
           f(a.level_db) == f(b.level_db) && f(a.transient_protection) == f(b.transient_protection);
}

// Compares at full double precision, unlike same_band. A NaN in either set makes the sets differ,
// so apply_settings then goes on to its finer checks.
bool same_settings(const HarmonicDriveSettings& a, const HarmonicDriveSettings& b) {
    const auto same = [](double x, double y) { return x == y; };
    if (!same(a.low_crossover_hz, b.low_crossover_hz) || !same(a.high_crossover_hz, b.high_crossover_hz) ||
        !same(a.parallel_mix, b.parallel_mix) || !same(a.output_gain_db, b.output_gain_db) ||
        !same(a.drive_compensation, b.drive_compensation) || !same(a.drive_monitor, b.drive_monitor)) {
        return false;
    }
    for (std::size_t i = 0; i < 3; ++i) {
        const DriveBandSettings& p = a.bands[i];
        const DriveBandSettings& q = b.bands[i];
        if (!same(p.drive_db, q.drive_db) || !same(p.curve, q.curve) || !same(p.mix, q.mix) ||
            !same(p.level_db, q.level_db) || !same(p.transient_protection, q.transient_protection)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The order is fixed: six global values, then five per band starting at 6, 11 and 16, which makes
// 21.
HarmonicDriveSettings HarmonicDriveSettings::from_parameters(std::span<const double> values) {
    const std::span<const double> v = descriptor_values(values, 21, "harmonic drive descriptor shape");
    return {v[0], v[1], v[2], v[3], v[4], v[5], {band_from(v, 6), band_from(v, 11), band_from(v, 16)}};
}

// Odd and bounded by -1 and 1, with slope 1 at 0; an input of 1 gives about 0.707.
float drive_curve_smooth(float u) { return u / std::sqrt(u * u + 1.0f); }

float drive_curve_cubic(float u) {
    // The clamp sits where the slope 1 - f * f reaches 0, so the curve runs into its flat ends
    // without a corner. The ends are at plus and minus 2/3: for u = 1, 1 - 1/3.
    const float f = std::clamp(u, -1.0f, 1.0f);
    return f - f * f * f / 3.0f;
}

float drive_curve_asymmetric(float u) {
    // 0.38723248 is the curve's value at 0 and 1.2759466 = (1 + 0.42^2)^1.5
    // its slope there, so it passes through 0 with slope 1.
    const float v = u + 0.42f;
    // The offset makes the two sides saturate differently, near 0.78 above and -1.77 below. That
    // shifts the mean of a symmetric input, which the DC stage in process_frame takes out again.
    return (v / std::sqrt(v * v + 1.0f) - 0.38723248f) * 1.2759466f;
}

// The makeup gain undoes a share of the drive: 12 dB of drive with a compensation of 0.5 gives -6
// dB. The followers use 0.6 ms and 24 ms, curve changes fade with a 4 ms constant, and the DC
// tracker is a one-pole at 5 Hz, as 10 pi is 2 pi times 5.
DriveBand::DriveBand(const DriveBandSettings& s, float sample_rate_hz, double drive_compensation)
    : curve_weights(weights<3>(SmoothedParameter::smoothing_coefficient(4.0, sample_rate_hz), saturate_to_u64(s.curve))),
      curve(saturate_to_u64(s.curve)),
      drive_db(static_cast<float>(s.drive_db)),
      drive_gain(static_cast<float>(decibels_to_gain(s.drive_db))),
      makeup_gain(static_cast<float>(decibels_to_gain(-s.drive_db * drive_compensation))),
      mix(static_cast<float>(s.mix)),
      level_gain(static_cast<float>(decibels_to_gain(s.level_db))),
      transient_protection(static_cast<float>(s.transient_protection)),
      fast_coefficient(static_cast<float>(time_coefficient(0.6, sample_rate_hz))),
      slow_coefficient(static_cast<float>(time_coefficient(24.0, sample_rate_hz))),
      dc_coefficient(static_cast<float>(-std::expm1(-10.0 * std::numbers::pi / sample_rate_hz))) {}

// The crossovers are built from frequencies_, so the class has to declare that member before
// crossovers_; members are initialized in declaration order, not in the order written here.
HarmonicDriveKernel::HarmonicDriveKernel(const HarmonicDriveSettings& s, float sample_rate_hz)
    : bands_{DriveBand(s.bands[0], sample_rate_hz, s.drive_compensation),
             DriveBand(s.bands[1], sample_rate_hz, s.drive_compensation),
             DriveBand(s.bands[2], sample_rate_hz, s.drive_compensation)},
      frequencies_(crossover_frequencies(sample_rate_hz, s.low_crossover_hz, s.high_crossover_hz)),
      crossovers_{ThreeBandCrossover(frequencies_, sample_rate_hz), ThreeBandCrossover(frequencies_, sample_rate_hz)},
      monitor_weights_(weights<5>(SmoothedParameter::smoothing_coefficient(4.0, sample_rate_hz), saturate_to_u64(s.drive_monitor))),
      last_(s),
      sample_rate_hz_(sample_rate_hz),
      parallel_mix_(static_cast<float>(s.parallel_mix)),
      output_gain_(static_cast<float>(decibels_to_gain(s.output_gain_db))) {}

// Takes effect from the next frame. Gains and mixes jump to their new values, while the curve and
// monitor selections move only their targets and fade.
void HarmonicDriveKernel::apply_settings(const HarmonicDriveSettings& s) {
    if (same_settings(s, last_)) {
        return;
    }
    if (changed(s.low_crossover_hz, last_.low_crossover_hz) || changed(s.high_crossover_hz, last_.high_crossover_hz)) {
        const CrossoverFrequencies f = crossover_frequencies(sample_rate_hz_, s.low_crossover_hz, s.high_crossover_hz);
        // Different requests can clamp to the same pair of frequencies, for example two values
        // above the upper limit, and then the filters are left alone.
        if (!(f == frequencies_)) {
            for (ThreeBandCrossover& crossover : crossovers_) {
                crossover.retune(f);
            }
            frequencies_ = f;
        }
    }
    parallel_mix_ = static_cast<float>(s.parallel_mix);
    if (changed(s.output_gain_db, last_.output_gain_db)) {
        output_gain_ = static_cast<float>(decibels_to_gain(s.output_gain_db));
    }
    if (changed(s.drive_monitor, last_.drive_monitor)) {
        one_hot_targets(monitor_weights_, saturate_to_u64(s.drive_monitor));
    }
    for (std::size_t b = 0; b < bands_.size(); ++b) {
        const DriveBandSettings& n = s.bands[b];
        // The compensation feeds the makeup gain of all three bands, so a change to it updates
        // each of them even if its own settings stayed the same.
        if (s.drive_compensation == last_.drive_compensation && same_band(n, last_.bands[b])) {
            continue;
        }
        DriveBand& band = bands_[b];
        if (const std::uint64_t curve = saturate_to_u64(n.curve); curve != band.curve) {
            one_hot_targets(band.curve_weights, curve);
            band.curve = curve;
        }
        if (static_cast<float>(n.drive_db) != band.drive_db) {
            band.drive_gain = static_cast<float>(decibels_to_gain(n.drive_db));
            band.drive_db = static_cast<float>(n.drive_db);
        }
        // Depends on both the drive and the compensation, so it is computed outside the drive_db
        // test above.
        band.makeup_gain = static_cast<float>(decibels_to_gain(-n.drive_db * s.drive_compensation));
        band.mix = static_cast<float>(n.mix);
        band.transient_protection = static_cast<float>(n.transient_protection);
        band.level_gain = static_cast<float>(decibels_to_gain(n.level_db));
    }
    // Comes last because the comparisons above, including those in the band loop, need the
    // previous settings.
    last_ = s;
}

filter_core::StereoFrame HarmonicDriveKernel::process_frame(filter_core::StereoFrame frame) {
    const std::array<ThreeBands, 2> split{crossovers_[0].split(finite_or_zero(frame.left)),
                                          crossovers_[1].split(finite_or_zero(frame.right))};
    std::array<double, 5> monitor{};
    for (std::size_t i = 0; i < monitor.size(); ++i) {
        // Stepped here once per frame, outside the band loop, so that both channels and all bands
        // see the same weights.
        monitor[i] = weight_step(monitor_weights_[i]);
    }
    // Per band: followers, the delayed transient and dry values and the curve
    // weights; then the six band channels through their oversampled shapers
    // side by side; then each band's DC blocker and mix.
    const std::size_t i = ring_index_;
    std::array<float, 3> mixes{};
    std::array<std::array<float, 2>, 3> drys{};
    std::array<std::array<float, 3>, 3> curve_weights{};
    std::array<float, 6> inputs{};
    std::array<OversamplingChannel*, 6> oversamplers{};
    for (std::size_t b = 0; b < bands_.size(); ++b) {
        DriveBand& band = bands_[b];
        const auto band_of = [b](const ThreeBands& bands) {
            // Band 0 is low, 1 middle and 2 high, the order that the settings and the solo weights
            // also follow.
            return static_cast<float>(b == 0 ? bands.low : b == 1 ? bands.middle : bands.high);
        };
        const std::array<float, 2> x{band_of(split[0]), band_of(split[1])};

        // Transient protection: the fast follower's excess over the slow
        // one, delayed like the wet path.
        const float peak = std::isnan(x[0]) ? std::fabs(x[1]) : std::max(std::fabs(x[0]), std::fabs(x[1]));
        band.fast = flush_state(band.fast + band.fast_coefficient * (peak - band.fast));
        band.slow = flush_state(band.slow + band.slow_coefficient * (peak - band.slow));
        // The share of the fast follower that the slow one hasn't caught up with: fast 0.5 and
        // slow 0.2 give 0.3 / 0.51, about 0.59. The added 0.01 avoids 0 / 0 in silence and keeps
        // very quiet signals from counting as strong transients.
        const float transient = std::max(band.fast - band.slow, 0.0f) / (band.fast + 0.01f);
        // Each slot is read before it is overwritten, so it yields the value stored
        // kOversamplingLatency frames earlier. Swapping the two steps would remove the delay.
        const float delayed_transient = band.transient_ring[i];
        band.transient_ring[i] = transient;
        // A strong transient pulls the band towards its dry signal: with the 0.59 above and full
        // protection, 0.41 of the mix remains.
        mixes[b] = (1.0f - delayed_transient * band.transient_protection) * band.mix;
        drys[b] = band.dry_ring[i];
        band.dry_ring[i] = x;
        for (std::size_t k = 0; k < 3; ++k) {
            curve_weights[b][k] = static_cast<float>(weight_step(band.curve_weights[k]));
        }
        for (std::size_t c = 0; c < 2; ++c) {
            // Lanes run band by band with left first, so the right channel of the middle band is
            // lane 3; lane / 2 gives back the band.
            inputs[2 * b + c] = x[c];
            oversamplers[2 * b + c] = &band.oversamplers[c];
        }
    }
    std::array<std::array<float, 4>, 6> samples{};
    upsample4_lanes<6>(oversamplers, inputs, samples);
    for (std::size_t lane = 0; lane < samples.size(); ++lane) {
        const DriveBand& band = bands_[lane / 2];
        const std::array<float, 3>& w = curve_weights[lane / 2];
        for (float& u : samples[lane]) {
            // The drive is applied at the oversampled rate, just before the curve, and the frame's
            // curve weights hold for all four samples.
            u = shape(w, band.drive_gain * u);
        }
    }
    const std::array<float, 6> wets = downsample4_lanes<6>(oversamplers, samples);

    std::array<double, 2> sum{};
    for (std::size_t b = 0; b < bands_.size(); ++b) {
        DriveBand& band = bands_[b];
        // Monitor 0 is the full output, 1 the difference the effect makes, and 2 to 4 solo one
        // band. A larger choice has no weight at all and fades to silence.
        const double solo = monitor[2 + b];
        for (std::size_t c = 0; c < 2; ++c) {
            float wet = wets[2 * b + c];
            if (band.dc_coefficient != 0.0f) {
                band.dc_states[c] = flush_state(band.dc_states[c] + band.dc_coefficient * (wet - band.dc_states[c]));
                wet -= band.dc_states[c];
            } else {
                // With the tracker off its state is held at 0; a leftover value would keep
                // is_silent false.
                band.dc_states[c] = 0.0f;
            }
            const float dry = drys[b][c];
            // A mix of 0 leaves the dry value times the level gain. For example dry 0.5, wet after
            // makeup 0.3, mix 0.5 and level 1 give 0.4.
            const float out = ((wet * band.makeup_gain - dry) * mixes[b] + dry) * band.level_gain;
            // The effect is kept as a difference from dry, so a parallel mix of 0 cancels the
            // band's level gain too. In the example above d is -0.1 at full parallel mix: the main
            // output gets 0.4, the difference monitor -0.1.
            const float d = parallel_mix_ * (out - dry);
            sum[c] += d * monitor[1] + (monitor[0] + solo) * (dry + d);
        }
    }
    // Advanced after all bands have used the same slot.
    ring_index_ = (ring_index_ + 1) % kOversamplingLatency;
    return {static_cast<float>(sum[0] * output_gain_), static_cast<float>(sum[1] * output_gain_)};
}

// Drops the signal history but keeps the settings and gains. Fades under way are finished at once,
// and a weight without a finite target keeps its value.
void HarmonicDriveKernel::reset() {
    for (ThreeBandCrossover& crossover : crossovers_) {
        crossover.clear();
    }
    for (DriveBand& band : bands_) {
        for (OversamplingChannel& o : band.oversamplers) {
            o.clear();
        }
        band.dry_ring = {};
        band.transient_ring = {};
        band.dc_states = {};
        band.fast = band.slow = 0.0f;
        for (SmoothedParameter& w : band.curve_weights) {
            if (std::isfinite(w.target)) {
                w.current = w.target;
            }
        }
    }
    for (SmoothedParameter& w : monitor_weights_) {
        if (std::isfinite(w.target)) {
            w.current = w.target;
        }
    }
    ring_index_ = 0;
}

bool HarmonicDriveKernel::is_silent() const {
    if (!crossovers_[0].is_silent() || !crossovers_[1].is_silent()) {
        return false;
    }
    // The followers and the transient ring aren't checked, since they only scale the mix and carry
    // no signal to the output.
    return std::all_of(bands_.begin(), bands_.end(), [](const DriveBand& band) {
        return oversampler_is_silent(band.oversamplers[0]) && oversampler_is_silent(band.oversamplers[1]) &&
               std::all_of(band.dry_ring.begin(), band.dry_ring.end(), [](const auto& p) { return all_zero(p); }) &&
               all_zero(band.dc_states);
    });
}

}  // namespace fx_core
