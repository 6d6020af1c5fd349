#include "filter_core/svf_section_f32.hpp"

#include <algorithm>
#include <cmath>

#include "filter_core/state_flush.hpp"
#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

constexpr float kPi = 3.1415927f;

float f32_section_rate(float sample_rate_hz) {
    return std::isfinite(sample_rate_hz) ? std::max(sample_rate_hz, 8000.0f) : 48000.0f;
}

}  // namespace

SvfSectionF32::SvfSectionF32(float sample_rate_hz)
    : sample_rate_hz_(f32_section_rate(sample_rate_hz)),
      g_(0.0f),
      cutoff_hz_(std::min(0.45f * sample_rate_hz_, 1000.0f)) {
    g_ = std::tan(kPi * cutoff_hz_ / sample_rate_hz_);
    a1_ = 1.0f / ((k_ + g_) * g_ + 1.0f);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

void SvfSectionF32::set_cutoff_q(float cutoff_hz, float q) {
    const float clamped = clamped_or(q, 1.0f, 0.25f, 32.0f);
    retune(cutoff_hz, 1.0f / clamped);
}

void SvfSectionF32::set_coefficients(float cutoff, float k) {
    if (cutoff != cutoff_hz_) {
        cutoff_hz_ = cutoff;
        g_ = std::tan(kPi * cutoff / sample_rate_hz_);
    }
    k_ = k;
    a1_ = 1.0f / ((k_ + g_) * g_ + 1.0f);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

void SvfSectionF32::low_pass_run(const float* x, const float* cutoff_hz, float amount, float* low, std::size_t n) {
    // The coefficients always hold a1 = 1 / ((k + g) g + 1), a2 = a1 g,
    // a3 = a1 g g of the held g and k, so forming them again for a sample
    // whose cutoff and k are unchanged gives the values retune() keeps. They
    // do not wait on the integrators, so the tangent and the division of
    // the next samples run while the integrators' chain works.
    const float k = 2.0f - 1.9f * clamped_or(amount, 0.0f, 0.0f, 1.0f);
    const float limit = 0.45f * sample_rate_hz_;
    float held_cutoff = cutoff_hz_;
    float g = g_;
    float a1 = a1_;
    float a2 = a2_;
    float a3 = a3_;
    float ic1 = ic1eq_;
    float ic2 = ic2eq_;
    for (std::size_t i = 0; i < n; ++i) {
        const float cutoff = clamped_or(cutoff_hz[i], 1000.0f, 20.0f, limit);
        if (cutoff != held_cutoff) {
            held_cutoff = cutoff;
            g = std::tan(kPi * cutoff / sample_rate_hz_);
        }
        a1 = 1.0f / ((k + g) * g + 1.0f);
        a2 = a1 * g;
        a3 = a1 * g * g;
        const float u = x[i] - ic2;
        const float band = a1 * ic1 + a2 * u;
        const float out = ic2 + a2 * ic1 + a3 * u;
        ic1 = flush_state(2.0f * band - ic1);
        ic2 = flush_state(2.0f * out - ic2);
        low[i] = out;
    }
    if (n == 0) {
        return;
    }
    cutoff_hz_ = held_cutoff;
    g_ = g;
    k_ = k;
    a1_ = a1;
    a2_ = a2;
    a3_ = a3;
    ic1eq_ = ic1;
    ic2eq_ = ic2;
}

void SvfSectionF32::flush_states_below(float tiny) {
    ic1eq_ = flush_below(ic1eq_, tiny);
    ic2eq_ = flush_below(ic2eq_, tiny);
}

}  // namespace filter_core
