// SvfSectionF32: the single-precision twin of SvfSection, for the band bank,
// the modular filter nodes and the instruments. The same trapezoidal step in
// f32 (pi as 3.1415927), with an output-mode field the modular filter node
// reads; it starts with k = 2, unlike the f64 section's 1.
//
// Rate: 48000 Hz when not finite, else at least 8000 Hz. Cutoffs are held to
// 20 .. 0.45 x rate Hz (1000 Hz when not finite). tick() never allocates and
// flushes subnormal states to +0. One owner, one thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "filter_core/finite_values.hpp"
#include "filter_core/state_flush.hpp"

namespace filter_core {

struct SvfOutputsF32 {
    float low = 0.0f;
    float band = 0.0f;
    float high = 0.0f;
};

class SvfSectionF32 {
public:
    explicit SvfSectionF32(float sample_rate_hz);

    // Resonance amount 0 .. 1 (0 when not finite): k = 2 - 1.9 x amount.
    // Inline with tick: the instruments call both every sample.
    void set_cutoff_amount(float cutoff_hz, float amount) {
        const float clamped = clamped_or(amount, 0.0f, 0.0f, 1.0f);
        retune(cutoff_hz, 2.0f - 1.9f * clamped);
    }
    // q 0.25 .. 32 (1 when not finite): k = 1/q.
    void set_cutoff_q(float cutoff_hz, float q);

    SvfOutputsF32 tick(float x) {
        const float u = x - ic2eq_;
        const float band = a1_ * ic1eq_ + a2_ * u;
        const float low = ic2eq_ + a2_ * ic1eq_ + a3_ * u;
        ic1eq_ = flush_state(2.0f * band - ic1eq_);
        ic2eq_ = flush_state(2.0f * low - ic2eq_);
        return {low, band, x - k_ * band - low};
    }
    // set_cutoff_amount(cutoff_hz[i], amount) then tick(x[i]).low for each
    // of n samples, the low-pass outputs into low (which may be x): the same
    // values, with the state in registers and the tangent taken only where
    // the held cutoff changes.
    void low_pass_run(const float* x, const float* cutoff_hz, float amount, float* low, std::size_t n);
    // The same with the cutoffs from cutoff_at(i), called once for each i
    // in order: an owner that forms them as it goes lets that work run
    // while the integrators' chain waits.
    template <class CutoffAt>
        requires std::invocable<CutoffAt&, std::size_t>
    void low_pass_run(const float* x, CutoffAt&& cutoff_at, float amount, float* low, std::size_t n);
    void clear() { ic1eq_ = ic2eq_ = 0.0f; }
    // Integrator states, for owners that flush harder than subnormals.
    void flush_states_below(float tiny);

    float sample_rate_hz() const { return sample_rate_hz_; }
    float g() const { return g_; }
    float cutoff_hz() const { return cutoff_hz_; }
    float k() const { return k_; }
    float a1() const { return a1_; }
    float a2() const { return a2_; }
    float a3() const { return a3_; }
    float ic1eq() const { return ic1eq_; }
    float ic2eq() const { return ic2eq_; }

    // 0 low-pass, 1 band-pass, any other value high-pass: which output the
    // modular filter node reads. 0 after construction.
    std::uint8_t output_mode = 0;

private:
    // Nothing to do when the held cutoff and k are unchanged.
    void retune(float cutoff_hz, float k) {
        const float cutoff = clamped_or(cutoff_hz, 1000.0f, 20.0f, 0.45f * sample_rate_hz_);
        if (cutoff == cutoff_hz_ && k == k_) {
            return;
        }
        set_coefficients(cutoff, k);
    }
    void set_coefficients(float cutoff, float k);

    static constexpr float kPiF32 = 3.1415927f;

    float sample_rate_hz_;
    float g_;
    float cutoff_hz_;
    float k_ = 2.0f;
    float a1_;
    float a2_;
    float a3_;
    float ic1eq_ = 0.0f;
    float ic2eq_ = 0.0f;
};

template <class CutoffAt>
    requires std::invocable<CutoffAt&, std::size_t>
void SvfSectionF32::low_pass_run(const float* x, CutoffAt&& cutoff_at, float amount, float* low, std::size_t n) {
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
        const float cutoff = clamped_or(static_cast<float>(cutoff_at(i)), 1000.0f, 20.0f, limit);
        if (cutoff != held_cutoff) {
            held_cutoff = cutoff;
            g = std::tan(kPiF32 * cutoff / sample_rate_hz_);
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

}  // namespace filter_core
