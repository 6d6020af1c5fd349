/*
 * Turns cutoff and Q, or raw g and k, into the coefficients of a state-variable filter. The
 * setters clamp their arguments and go through retune, which skips the tangent while the cutoff is
 * unchanged; a1_, a2_ and a3_ must be rebuilt whenever g_ or k_ changes.
 */
#include "filter_core/svf_section.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "filter_core/state_flush.hpp"
#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

double section_rate(float sample_rate_hz) {
    return std::isfinite(sample_rate_hz) ? static_cast<double>(std::max(sample_rate_hz, 8000.0f)) : 48000.0;
}

}  // namespace

SvfSection::SvfSection(float sample_rate_hz)
    : sample_rate_hz_(section_rate(sample_rate_hz)),
      cutoff_hz_(std::min(0.45 * sample_rate_hz_, 1000.0)),
      g_(std::tan(std::numbers::pi * cutoff_hz_ / sample_rate_hz_)) {
    a1_ = 1.0 / ((k_ + g_) * g_ + 1.0);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

double SvfSection::clamped_cutoff(double cutoff_hz) const {
    return clamped_or(cutoff_hz, 1000.0, 20.0, 0.45 * sample_rate_hz_);
}

void SvfSection::set(double cutoff_hz, double q) {
    const double clamped_q = clamped_or(q, 1.0, 0.25, 32.0);
    retune(clamped_cutoff(cutoff_hz), 1.0 / clamped_q);
}

void SvfSection::set_f32(float cutoff_hz, float q) {
    const float clamped_q = clamped_or(q, 1.0f, 0.25f, 32.0f);
    retune(clamped_cutoff(static_cast<double>(cutoff_hz)), 1.0 / static_cast<double>(clamped_q));
}

double SvfSection::set_bell(double cutoff_hz, double q, double gain_db) {
    const double clamped_q = clamped_or(q, 1.0, 0.25, 32.0);
    const double gain = clamped_or(gain_db, 0.0, -48.0, 48.0);
    // The square root of the linear gain: +6 dB gives a = 1.4125, so k is 1 / (1.4125 q) and the
    // returned gain minus one is 0.9953. At 0 dB the result is 0.
    const double a = std::pow(10.0, 0.025 * gain);
    retune(clamped_cutoff(cutoff_hz), 1.0 / (clamped_q * a));
    return a * a - 1.0;
}

void SvfSection::set_coefficients(double g, double k) {
    // NaN compares unequal to everything, so the next retune cannot return early or keep this g_;
    // it recomputes the tangent.
    cutoff_hz_ = std::numeric_limits<double>::quiet_NaN();
    g_ = g;
    k_ = k;
    a1_ = 1.0 / ((k_ + g_) * g_ + 1.0);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

void SvfSection::retune(double cutoff_hz, double k) {
    if (cutoff_hz == cutoff_hz_ && k == k_) {
        return;
    }
    if (cutoff_hz != cutoff_hz_) {
        cutoff_hz_ = cutoff_hz;
        g_ = std::tan(std::numbers::pi * cutoff_hz / sample_rate_hz_);
    }
    k_ = k;
    a1_ = 1.0 / ((k_ + g_) * g_ + 1.0);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

}  // namespace filter_core
