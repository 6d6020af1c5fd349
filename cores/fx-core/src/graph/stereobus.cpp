/*
 * Splits stereo input into mid and side, removes the low end of the side, shelves and widens it,
 * and rebuilds left and right. Raw values become bounded settings in from_parameters;
 * apply_settings compares these with the last applied ones and recomputes only what changed.
 * process_frame steps four ramps, then takes either a short float path or the full double path.
 * The constructor relies on this order: defaults first, then the given values, then a reset.
 */
#include "fx_core/graph/stereobus.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// Damping of the three crossover sections: one second-order Butterworth
// (12 dB/octave) and the pair of a fourth-order one (24 dB/octave).
constexpr double kCrossoverDamping[3] = {kSqrt2, 1.8477590650225735, 0.7653668647301795};
// The largest finite float, held as a double, so that a result clamped to it cannot become
// infinite in the cast back to float.
constexpr double kLargestFloat = 3.4028234663852886e38;

// The value at `index`, or NaN when it is missing.
double value_at(std::span<const double> values, std::size_t index) {
    return index < values.size() ? values[index] : std::numeric_limits<double>::quiet_NaN();
}

// A trim or gain in dB: 0 below 1e-9 in magnitude or when not finite.
double trim_db(double value, double low, double high) {
    return !std::isfinite(value) || std::fabs(value) < 1e-9 ? 0.0 : std::clamp(value, low, high);
}

// Decibels to an amplitude factor: 0 gives exactly 1, which the short path tests for, and 6 gives
// about 1.995.
double db_gain(double db) { return std::pow(10.0, db * 0.05); }

// The section starts with g at 0; apply_settings sets a working g before process_frame has a use
// for it.
filter_core::SvfSection section(float rate, double k) {
    filter_core::SvfSection s(rate);
    s.set_coefficients(0.0, k);
    return s;
}

}  // namespace

StereoBusImagerSettings StereoBusImagerSettings::from_parameters(std::span<const double> values,
                                                                 double sample_rate_hz) {
    StereoBusImagerSettings s;
    const double monitor = value_at(values, 6);
    // Mode 0 gives normal stereo, 1 puts the mid on both outputs and 2 puts the side on both. A
    // missing or non-finite value counts as 0, and 1.6 rounds to 2.
    const double mode = std::isfinite(monitor) ? std::clamp(std::round(monitor), 0.0, 2.0) : 0.0;
    s.monitor_left = mode == 0.0 ? 1.0 : 0.0;
    s.monitor_mid = mode == 2.0 ? 1.0 : 0.0;
    s.width = clamped_or(value_at(values, 0), 1.0, 0.0, 2.0);
    const double cutoff = value_at(values, 1);
    // 0 means the bass section is off. A tiny but real cutoff such as 0.1 is raised to 0.25
    // instead.
    s.bass_cutoff_hz = std::isfinite(cutoff) && cutoff >= 1e-6 ? std::clamp(cutoff, 0.25, 600.0) : 0.0;
    const double slope = value_at(values, 2);
    s.slope = std::isfinite(slope) ? std::clamp(std::round(slope), 0.0, 1.0) : 0.0;
    s.mid_trim_db = trim_db(value_at(values, 3), -24.0, 12.0);
    // The upper bound follows the rate: 3600 Hz at 8000 Hz, and 12000 Hz from about 26.7 kHz up.
    // The constructor's lowest rate of 8000 keeps it above the lower bound of 500.
    s.shelf_frequency_hz = clamped_or(value_at(values, 4), 3500.0, 500.0, std::min(0.45 * sample_rate_hz, 12000.0));
    s.shelf_gain_db = trim_db(value_at(values, 5), -12.0, 12.0);
    s.output_trim_db = trim_db(value_at(values, 7), -24.0, 12.0);
    return s;
}

StereoBusImagerKernel::StereoBusImagerKernel(std::span<const double> values, float sample_rate_hz)
    : sample_rate_hz_(static_cast<float>(
          std::isfinite(sample_rate_hz) ? std::clamp(static_cast<double>(sample_rate_hz), 8000.0, 384000.0) : 48000.0)),
      crossover_{section(sample_rate_hz_, kCrossoverDamping[0]), section(sample_rate_hz_, kCrossoverDamping[1]),
                 section(sample_rate_hz_, kCrossoverDamping[2])},
      shelf_(section(sample_rate_hz_, kSqrt2)) {
    // apply_settings skips whatever equals applied_, so the members' starting values must agree
    // with these defaults, or a default setting would never take effect.
    constexpr double kDefaults[8] = {1, 0, 0, 0, 3500, 0, 0, 0};
    applied_ = StereoBusImagerSettings::from_parameters(kDefaults, sample_rate_hz_);
    monitor_left_ = {1.0, 1.0, 0};
    // 8 ms in frames, 384 at 48 kHz.
    ramp_length_ = static_cast<std::uint32_t>(
        std::min(saturate_to_u64(std::round(0.008 * static_cast<double>(sample_rate_hz_))), std::uint64_t{4294967295u}));
    apply_settings(values);
    // Settles the ramps that apply_settings may just have started, so a new kernel begins at its
    // settings instead of fading to them.
    reset();
}

void StereoBusImagerKernel::apply_settings(std::span<const double> values) {
    const StereoBusImagerSettings next = StereoBusImagerSettings::from_parameters(values, sample_rate_hz_);
    if (next == applied_) {
        return;
    }
    const double rate = sample_rate_hz_;
    if (next.width != applied_.width) {
        width_f32_ = std::clamp(static_cast<float>(next.width), 0.0f, 2.0f);
    }
    // When the cutoff drops to 0 the old coefficients stay, because the sections keep running
    // while the bass blend fades out. A move between two cutoffs leaves the target at 1 and starts
    // no ramp.
    if (next.bass_cutoff_hz != applied_.bass_cutoff_hz) {
        double target = 0.0;
        if (next.bass_cutoff_hz > 0.0) {
            const double g = std::tan(std::numbers::pi * next.bass_cutoff_hz / rate);
            for (std::size_t i = 0; i < 3; ++i) {
                crossover_[i].set_coefficients(g, kCrossoverDamping[i]);
            }
            target = 1.0;
        }
        if (target != bass_.target) {
            bass_.target = target;
            bass_.steps = ramp_length_;
        }
    }
    if (next.shelf_frequency_hz != applied_.shelf_frequency_hz || next.shelf_gain_db != applied_.shelf_gain_db) {
        // The square root of the shelf's linear gain: 12 dB gives about 1.995, and its square,
        // 3.98, is the gain at high frequencies. 0 dB gives exactly 1, which process_frame reads
        // as shelf off.
        shelf_a_ = std::pow(10.0, 0.025 * next.shelf_gain_db);
        if (next.shelf_gain_db != 0.0) {
            shelf_.set_coefficients(std::tan(std::numbers::pi * next.shelf_frequency_hz / rate) * std::sqrt(shelf_a_),
                                    kSqrt2);
        } else {
            // process_frame stops ticking the shelf at 0 dB, so its old state would otherwise
            // return when the gain is next raised.
            shelf_.clear();
        }
    }
    if (next.mid_trim_db != applied_.mid_trim_db) {
        mid_gain_ = db_gain(next.mid_trim_db);
    }
    if (next.output_trim_db != applied_.output_trim_db) {
        output_gain_ = db_gain(next.output_trim_db);
    }
    if (next.slope != slope_.target) {
        slope_.target = next.slope;
        slope_.steps = ramp_length_;
    }
    if (next.monitor_left != monitor_left_.target || next.monitor_mid != monitor_mid_.target) {
        monitor_left_.target = next.monitor_left;
        monitor_mid_.target = next.monitor_mid;
        monitor_left_.steps = monitor_mid_.steps = ramp_length_;
    }
    applied_ = next;
}

filter_core::StereoFrame StereoBusImagerKernel::process_frame(float left, float right) {
    // Kept to notice the one frame in which the fade-out reaches 0; the sections are cleared then,
    // and the next fade-in starts from empty state.
    const double bass_before = bass_.current;
    bass_.step();
    slope_.step();
    monitor_left_.step();
    monitor_mid_.step();
    const double e = bass_.current;
    const double l = monitor_left_.current;
    const double m = monitor_mid_.current;
    const float in_left = finite_or_zero(left);
    const float in_right = finite_or_zero(right);

    if (e == 0.0) {
        if (bass_before != 0.0) {
            for (filter_core::SvfSection& s : crossover_) {
                s.clear();
            }
        }
        // With no filter, trim or monitor change active, only the width matters and float
        // arithmetic is enough. If the float sum overflows, the frame falls through to the double
        // path, which clamps.
        if (shelf_a_ == 1.0 && mid_gain_ == 1.0 && l == 1.0 && m == 0.0 && output_gain_ == 1.0) {
            const float mid = (in_left + in_right) * 0.5f;
            const float side = (in_left - in_right) * 0.5f * width_f32_;
            const float out_left = mid + side;
            const float out_right = mid - side;
            if (std::isfinite(out_left) && std::isfinite(out_right)) {
                return {out_left, out_right};
            }
        }
    }

    double mid = (static_cast<double>(in_left) + in_right) * 0.5;
    double side = (static_cast<double>(in_left) - in_right) * 0.5;
    if (e != 0.0) {
        const double s = slope_.current;
        // Sections 1 and 2 in series give the steep slope, section 0 the gentle one. All three run
        // whatever the slope is, so a slope change blends two outputs whose states are up to date.
        const double h2 = crossover_[1].tick(side).high;
        const double h1 = crossover_[0].tick(side).high;
        const double h3 = crossover_[2].tick(h2).high;
        const double h = (1.0 - s) * h1 + s * h3;
        side = e * h + (1.0 - e) * side;
    }
    mid *= mid_gain_;
    if (shelf_a_ != 1.0) {
        const filter_core::SvfOutputs o = shelf_.tick(side);
        side = side + (shelf_a_ - 1.0) * kSqrt2 * o.band + (shelf_a_ * shelf_a_ - 1.0) * o.high;
    }
    side *= applied_.width;
    const double c = m * side + (1.0 - m) * mid;
    const double out_left = std::clamp((c + l * side) * output_gain_, -kLargestFloat, kLargestFloat);
    const double out_right = std::clamp((c - l * side) * output_gain_, -kLargestFloat, kLargestFloat);
    return {static_cast<float>(out_left), static_cast<float>(out_right)};
}

void StereoBusImagerKernel::reset() {
    for (filter_core::SvfSection& s : crossover_) {
        s.clear();
    }
    shelf_.clear();
    bass_.settle();
    slope_.settle();
    monitor_left_.settle();
    monitor_mid_.settle();
}

// Only the filters hold past audio; the ramps shape the input but produce nothing by themselves.
bool StereoBusImagerKernel::is_silent() const {
    return crossover_[0].is_silent() && crossover_[1].is_silent() && crossover_[2].is_silent() && shelf_.is_silent();
}

}  // namespace fx_core
