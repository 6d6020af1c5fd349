/*
 * Equalises one bell-shaped band whose gain moves with the level found in that same band. Each
 * channel runs detect, which filters the input, measures it and smooths an unsigned amount in dB;
 * process_channel then links the two amounts, gives the result the sign of the range and retunes
 * the bell before filtering the sample. Both channels must be detected before either is processed,
 * because linking needs both amounts. DynamicEqBand holds the per-channel state, while the kernel
 * holds the shared settings and coefficients.
 */
#include "fx_core/dynamics/dynamic_eq.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

enum DynamicEqSlot : std::size_t {
    kDynamicEqFrequency,
    kDynamicEqQ,
    kDynamicEqStaticGain,
    kDynamicEqRange,
    kDynamicEqThreshold,
    kDynamicEqRatio,
    kDynamicEqKnee,
    kDynamicEqAttack,
    kDynamicEqRelease,
    kDynamicEqBlend,
    kDynamicEqRmsTime,
    kDynamicEqLink,
    kDynamicEqListen,
};

std::span<const double> dynamic_eq_values(std::span<const double> values) {
    return descriptor_values(values, DynamicEqKernel::kParameterCount, "dynamic EQ descriptor shape");
}

// Share of the remaining distance covered per sample, 1 - e^(-1000 / (ms * rate)). A time of 0 ms
// makes the exponent minus infinity and the result 1, so the follower jumps at once.
float time_coefficient(double ms, float rate) {
    return static_cast<float>(-std::expm1(-1000.0 / (ms * static_cast<double>(rate))));
}

}  // namespace

DynamicEqKernel::DynamicEqKernel(std::span<const double> values, float rate)
    : bands_{DynamicEqBand(rate), DynamicEqBand(rate)}, sample_rate_hz_(rate) {
    // NaN differs from any setting, so the first apply_settings call fills in every derived
    // coefficient.
    values_.fill(std::numeric_limits<double>::quiet_NaN());
    apply_settings(values);
}

void DynamicEqKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double> v = dynamic_eq_values(raw);
    if (changed(v[kDynamicEqFrequency], values_[kDynamicEqFrequency]) ||
        changed(v[kDynamicEqQ], values_[kDynamicEqQ])) {
        for (DynamicEqBand& band : bands_) {
            // Just the detector is tuned here; the bell is retuned for each sample in
            // process_channel because its gain keeps moving.
            band.detector.set(v[kDynamicEqFrequency], v[kDynamicEqQ]);
        }
    }
    if (changed(v[kDynamicEqRatio], values_[kDynamicEqRatio])) {
        // Decibels of change per decibel over the threshold: ratio 4 gives 0.75, and ratio 1 gives
        // 0, which detect takes as no dynamic change.
        ratio_factor_ = 1.0f - 1.0f / static_cast<float>(v[kDynamicEqRatio]);
    }
    if (changed(v[kDynamicEqAttack], values_[kDynamicEqAttack])) {
        attack_coefficient_ = time_coefficient(v[kDynamicEqAttack], sample_rate_hz_);
    }
    if (changed(v[kDynamicEqRelease], values_[kDynamicEqRelease])) {
        release_coefficient_ = time_coefficient(v[kDynamicEqRelease], sample_rate_hz_);
    }
    if (changed(v[kDynamicEqRmsTime], values_[kDynamicEqRmsTime])) {
        rms_coefficient_ = static_cast<double>(time_coefficient(v[kDynamicEqRmsTime], sample_rate_hz_));
    }
    std::copy(v.begin(), v.end(), values_.begin());
}

double DynamicEqKernel::detect(DynamicEqBand& band, double x) {
    const double d = band.detector.k() * band.detector.tick(x).band;
    band.mean_square = flush_subnormal(band.mean_square + rms_coefficient_ * (d * d - band.mean_square));
    const double range = values_[kDynamicEqRange];
    float target = 0.0f;
    // With no range or a ratio of 1 the target stays 0, so an amount already built up still fades
    // out at the release rate.
    if (range != 0.0 && ratio_factor_ != 0.0f) {
        const double blend = values_[kDynamicEqBlend];
        const double magnitude = std::fabs(d);
        // Blend 0 uses the instantaneous magnitude and skips the square root; blend 1 uses the
        // running RMS.
        const auto level = static_cast<float>(
            blend == 0.0 ? magnitude : magnitude + blend * (std::sqrt(band.mean_square) - magnitude));
        const float over =
            20.0f * std::log10(std::max(level, 1e-6f)) - static_cast<float>(values_[kDynamicEqThreshold]);
        const auto knee = static_cast<float>(values_[kDynamicEqKnee]);
        float raw = 0.0f;
        if (knee > 0.0f && std::fabs(over) < knee / 2.0f) {
            // Quadratic knee that meets the straight line at its upper edge. With knee 6 and
            // factor 0.75, over = 0 gives 0.75 * 9 / 12 = 0.56 dB, and over = 3 gives 2.25 dB, the
            // same as 0.75 * 3.
            const float into = over + knee / 2.0f;
            raw = ratio_factor_ * (into * into) / (2.0f * knee);
        } else if (over > 0.0f) {
            raw = ratio_factor_ * over;
        }
        const auto limit = static_cast<float>(std::fabs(range));
        // A NaN result counts as full range.
        target = std::isnan(raw) ? limit : std::min(raw, limit);
    }
    // Attack applies while the amount grows and release while it shrinks, whether the range boosts
    // or cuts.
    const float c = target > band.amount_db ? attack_coefficient_ : release_coefficient_;
    band.amount_db = flush_subnormal(band.amount_db + (target - band.amount_db) * c);
    // The sections flush their own subnormal states on every step.
    return d;
}

float DynamicEqBand::process_channel(const DynamicEqKernel& kernel, double linked_amount, double x, double d) {
    const std::array<double, DynamicEqKernel::kParameterCount>& v = kernel.values();
    const double own = amount_db;
    const double a = own + (linked_amount - own) * v[kDynamicEqLink];
    const double range = v[kDynamicEqRange];
    // The smoothed amount can still exceed a range that was just lowered, so it is capped again
    // here. The range supplies the sign: range -6 with amount 4 gives -4 dB.
    const double change = std::isnan(a) ? range : std::copysign(std::min(std::fabs(range), a), range);
    const double bell_gain = v[kDynamicEqStaticGain] + change;
    // Has to run before k() and tick below, which use the bell as tuned for this sample.
    const double lift = bell.set_bell(v[kDynamicEqFrequency], v[kDynamicEqQ], bell_gain);
    const double y = x + lift * bell.k() * bell.tick(x).band;
    return static_cast<float>(y + (d - y) * v[kDynamicEqListen]);
}

StereoFrame DynamicEqKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    const double x[2] = {frame.left, frame.right};
    const double d[2] = {detect(bands_[0], x[0]), detect(bands_[1], x[1])};
    // fmax takes the other channel's amount if one is NaN.
    const double linked = std::fmax(bands_[0].amount_db, bands_[1].amount_db);
    const float left = bands_[0].process_channel(*this, linked, x[0], d[0]);
    const float right = bands_[1].process_channel(*this, linked, x[1], d[1]);
    return {left, right};
}

void DynamicEqKernel::reset() {
    for (DynamicEqBand& band : bands_) {
        band.detector.clear();
        band.bell.clear();
        band.mean_square = 0.0;
        band.amount_db = 0.0f;
    }
}

bool DynamicEqKernel::is_silent() const {
    // Only filter memory is checked. A leftover amount merely scales the bell, so it makes no
    // sound without input.
    return std::all_of(bands_.begin(), bands_.end(),
                       [](const DynamicEqBand& b) { return b.detector.is_silent() && b.bell.is_silent(); });
}

}  // namespace fx_core
