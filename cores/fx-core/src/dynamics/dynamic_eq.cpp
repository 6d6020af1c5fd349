#include "fx_core/dynamics/dynamic_eq.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernel_values.hpp"

namespace fx_core {
namespace {

enum Slot : std::size_t {
    kFrequency,
    kQ,
    kStaticGain,
    kRange,
    kThreshold,
    kRatio,
    kKnee,
    kAttack,
    kRelease,
    kBlend,
    kRmsTime,
    kLink,
    kListen,
};

std::span<const double> checked(std::span<const double> values) {
    return descriptor_values(values, DynamicEqKernel::kParameterCount, "dynamic EQ descriptor shape");
}

float time_coefficient(double ms, float rate) {
    return static_cast<float>(-std::expm1(-1000.0 / (ms * static_cast<double>(rate))));
}

}  // namespace

DynamicEqKernel::DynamicEqKernel(std::span<const double> values, float rate)
    : bands_{DynamicEqBand(rate), DynamicEqBand(rate)}, sample_rate_hz_(rate) {
    values_.fill(std::numeric_limits<double>::quiet_NaN());
    apply_settings(values);
}

void DynamicEqKernel::apply_settings(std::span<const double> raw) {
    const std::span<const double> v = checked(raw);
    if (changed(v[kFrequency], values_[kFrequency]) || changed(v[kQ], values_[kQ])) {
        for (DynamicEqBand& band : bands_) {
            band.detector.set(v[kFrequency], v[kQ]);
        }
    }
    if (changed(v[kRatio], values_[kRatio])) {
        ratio_factor_ = 1.0f - 1.0f / static_cast<float>(v[kRatio]);
    }
    if (changed(v[kAttack], values_[kAttack])) {
        attack_coefficient_ = time_coefficient(v[kAttack], sample_rate_hz_);
    }
    if (changed(v[kRelease], values_[kRelease])) {
        release_coefficient_ = time_coefficient(v[kRelease], sample_rate_hz_);
    }
    if (changed(v[kRmsTime], values_[kRmsTime])) {
        rms_coefficient_ = static_cast<double>(time_coefficient(v[kRmsTime], sample_rate_hz_));
    }
    std::copy(v.begin(), v.end(), values_.begin());
}

double DynamicEqKernel::detect(DynamicEqBand& band, double x) {
    const double d = band.detector.k() * band.detector.tick(x).band;
    band.mean_square = flush_subnormal(band.mean_square + rms_coefficient_ * (d * d - band.mean_square));
    const double range = values_[kRange];
    float target = 0.0f;
    if (range != 0.0 && ratio_factor_ != 0.0f) {
        const double blend = values_[kBlend];
        const double magnitude = std::fabs(d);
        const auto level = static_cast<float>(
            blend == 0.0 ? magnitude : magnitude + blend * (std::sqrt(band.mean_square) - magnitude));
        const float over = 20.0f * std::log10(std::max(level, 1e-6f)) - static_cast<float>(values_[kThreshold]);
        const auto knee = static_cast<float>(values_[kKnee]);
        float raw = 0.0f;
        if (knee > 0.0f && std::fabs(over) < knee / 2.0f) {
            const float into = over + knee / 2.0f;
            raw = ratio_factor_ * (into * into) / (2.0f * knee);
        } else if (over > 0.0f) {
            raw = ratio_factor_ * over;
        }
        const auto limit = static_cast<float>(std::fabs(range));
        target = std::isnan(raw) ? limit : std::min(raw, limit);
    }
    const float c = target > band.amount_db ? attack_coefficient_ : release_coefficient_;
    band.amount_db = flush_subnormal(band.amount_db + (target - band.amount_db) * c);
    // The sections flush their own subnormal states on every step.
    return d;
}

float DynamicEqBand::process_channel(const DynamicEqKernel& kernel, double linked_amount, double x, double d) {
    const std::array<double, DynamicEqKernel::kParameterCount>& v = kernel.values();
    const double own = amount_db;
    const double a = own + (linked_amount - own) * v[kLink];
    const double range = v[kRange];
    const double change = std::isnan(a) ? range : std::copysign(std::min(std::fabs(range), a), range);
    const double bell_gain = v[kStaticGain] + change;
    const double lift = bell.set_bell(v[kFrequency], v[kQ], bell_gain);
    const double y = x + lift * bell.k() * bell.tick(x).band;
    return static_cast<float>(y + (d - y) * v[kListen]);
}

StereoFrame DynamicEqKernel::process_frame(StereoFrame frame) {
    frame = {finite_or_zero(frame.left), finite_or_zero(frame.right)};
    const double x[2] = {frame.left, frame.right};
    const double d[2] = {detect(bands_[0], x[0]), detect(bands_[1], x[1])};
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
    return std::all_of(bands_.begin(), bands_.end(),
                       [](const DynamicEqBand& b) { return b.detector.is_silent() && b.bell.is_silent(); });
}

}  // namespace fx_core
