// SvfSectionF32: the single-precision twin of SvfSection, for the band bank,
// the modular filter nodes and the instruments. The same trapezoidal step in
// f32 (pi as 3.1415927), with an output-mode field the modular filter node
// reads; it starts with k = 2, unlike the f64 section's 1.
//
// Rate: 48000 Hz when not finite, else at least 8000 Hz. Cutoffs are held to
// 20 .. 0.45 x rate Hz (1000 Hz when not finite). tick() never allocates and
// flushes subnormal states to +0. One owner, one thread.
#pragma once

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

}  // namespace filter_core
