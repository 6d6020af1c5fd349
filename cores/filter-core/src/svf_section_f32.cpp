/*
 * Single-precision coefficients for a state-variable filter, with a low-pass run over per-sample
 * cutoffs and a flush for tiny states. As in the double section, a1_, a2_ and a3_ must follow
 * every change of g_ or k_.
 */
#include "filter_core/svf_section_f32.hpp"

#include <algorithm>
#include <cmath>

#include "filter_core/state_flush.hpp"
#include "filter_core/finite_values.hpp"

namespace filter_core {
namespace {

float f32_section_rate(float sample_rate_hz) {
    return std::isfinite(sample_rate_hz) ? std::max(sample_rate_hz, 8000.0f) : 48000.0f;
}

}  // namespace

SvfSectionF32::SvfSectionF32(float sample_rate_hz)
    : sample_rate_hz_(f32_section_rate(sample_rate_hz)),
      g_(0.0f),
      cutoff_hz_(std::min(0.45f * sample_rate_hz_, 1000.0f)) {
    g_ = std::tan(kPiF32 * cutoff_hz_ / sample_rate_hz_);
    a1_ = 1.0f / ((k_ + g_) * g_ + 1.0f);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

void SvfSectionF32::set_cutoff_q(float cutoff_hz, float q) {
    const float clamped = clamped_or(q, 1.0f, 0.25f, 32.0f);
    retune(cutoff_hz, 1.0f / clamped);
}

// Takes a cutoff in Hz, not g, and clamps neither argument. The tangent is recomputed only when
// the cutoff differs from the last one.
void SvfSectionF32::set_coefficients(float cutoff, float k) {
    if (cutoff != cutoff_hz_) {
        cutoff_hz_ = cutoff;
        g_ = std::tan(kPiF32 * cutoff / sample_rate_hz_);
    }
    k_ = k;
    a1_ = 1.0f / ((k_ + g_) * g_ + 1.0f);
    a2_ = a1_ * g_;
    a3_ = a1_ * g_ * g_;
}

// Wraps the array in a callable for the general overload; cutoff_hz must hold a value for each
// index that overload asks for.
void SvfSectionF32::low_pass_run(const float* x, const float* cutoff_hz, float amount, float* low, std::size_t n) {
    low_pass_run(x, [cutoff_hz](std::size_t i) { return cutoff_hz[i]; }, amount, low, n);
}

void SvfSectionF32::flush_states_below(float tiny) {
    ic1eq_ = flush_below(ic1eq_, tiny);
    ic2eq_ = flush_below(ic2eq_, tiny);
}

}  // namespace filter_core
