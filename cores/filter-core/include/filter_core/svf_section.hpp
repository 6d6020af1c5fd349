// SvfSection: the trapezoidal (topology-preserving) state-variable filter in
// double precision, the workhorse mono section of the effect kernels.
//
// A section keeps its sample rate (48000 Hz when not finite, else at least
// 8000 Hz, no upper bound) and recomputes its coefficients only when the
// cutoff or the damping really change: tan() runs only on a cutoff change, so
// callers may set the same cutoff every sample. Set operations hold the
// cutoff to 20 .. 0.45 x rate Hz (1000 Hz when not finite) and q to
// 0.25 .. 32 (1 when not finite); they never touch the states.
//
// tick() costs five multiplications, never allocates and flushes each new
// integrator state below 2^-126 in magnitude to +0. Derived outputs: notch =
// low + high, all-pass = low + high - k band (= x - 2k band), bell = x +
// (A^2 - 1) k band with the value set_bell() returns. One owner, one thread.
#pragma once

#include "filter_core/state_flush.hpp"

namespace filter_core {

struct SvfOutputs {
    double low = 0.0;
    double band = 0.0;
    double high = 0.0;
};

class SvfSection {
public:
    // Cutoff min(0.45 x rate, 1000) Hz, k = 1, states 0.
    explicit SvfSection(float sample_rate_hz);

    // k = 1/q.
    void set(double cutoff_hz, double q);
    // The cutoff widened and treated as in set(); q defaulted and clamped in
    // f32; k = 1/q formed in f64.
    void set_f32(float cutoff_hz, float q);
    // Bell set-up: gain 0 dB when not finite, held to -48 .. +48 dB;
    // A = 10^(gain/40), k = 1/(q A). Returns A^2 - 1.
    double set_bell(double cutoff_hz, double q, double gain_db);
    // Coefficients from a prewarped g = tan(pi fc / rate) that the caller
    // formed itself (cutoffs outside the set() range, a shelf's scaled g),
    // and the damping k. The next set() retunes in full.
    void set_coefficients(double g, double k);

    // Inline: the crossovers and band banks run several sections a sample.
    SvfOutputs tick(double x) {
        const double u = x - ic2eq_;
        const double band = a1_ * ic1eq_ + a2_ * u;
        const double low = ic2eq_ + a2_ * ic1eq_ + a3_ * u;
        ic1eq_ = flush_state(2.0 * band - ic1eq_);
        ic2eq_ = flush_state(2.0 * low - ic2eq_);
        return {low, band, x - k_ * band - low};
    }
    void clear() { ic1eq_ = ic2eq_ = 0.0; }
    bool is_silent() const { return ic1eq_ == 0.0 && ic2eq_ == 0.0; }

    double sample_rate_hz() const { return sample_rate_hz_; }
    double cutoff_hz() const { return cutoff_hz_; }
    double k() const { return k_; }
    double g() const { return g_; }
    double a1() const { return a1_; }
    double a2() const { return a2_; }
    double a3() const { return a3_; }
    double ic1eq() const { return ic1eq_; }
    double ic2eq() const { return ic2eq_; }

private:
    void retune(double cutoff_hz, double k);
    double clamped_cutoff(double cutoff_hz) const;

    double sample_rate_hz_;
    double cutoff_hz_;
    double k_ = 1.0;
    double g_;
    double a1_;
    double a2_;
    double a3_;
    double ic1eq_ = 0.0;
    double ic2eq_ = 0.0;
};

}  // namespace filter_core
