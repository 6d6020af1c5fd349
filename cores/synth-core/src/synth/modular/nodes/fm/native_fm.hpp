// The binary64 tuning law of the binary64 oscillators and the native
// binary64 FM source in its point-sampled form.
#pragma once

#include <cstdint>
#include <span>

#include "synth_core/modular_graph.hpp"

namespace synth_core::modular {

// semitones = control 2 / 100 + (input 1 + control 1), clamped to
// [-192, 192]; frequency = fma(control 0 x input 0, 2^(semitones / 12),
// input 2) with one rounding. 2^x is evaluated only when the key changes.
struct Binary64Tuning {
    std::uint64_t key_bits = ~std::uint64_t{0};  // a NaN that equals nothing
    double ratio = 1.0;

    double frequency_wide(std::span<const double> inputs, std::span<const double> controls);
    double frequency_mixed(std::span<const double> inputs, std::span<const float> controls);
    double frequency(std::span<const float> inputs, std::span<const float> controls);
};

// The native FM source: a sine of the tuned frequency with phase
// modulation (input 3 x control 4) at level control 3.
class Fm64Source {
public:
    // LegacyPoint only: the reconstructed form needs a prepared plan, which
    // this program does not grant yet, and Moment20 is never granted (both
    // stop the program).
    static Fm64Source create(SourceLaw law, float sample_rate, double start_phase);

    // One sample from at least four inputs and five controls.
    double render_frame(std::span<const double> inputs, std::span<const double> controls);
    void copy_from(const Fm64Source& source);
    // The phase at a note start: the start phase modulo 1, a negative
    // remainder plus 1 (non-finite 0).
    void restart(double start_phase);

    double phase() const { return phase_; }
    const Binary64Tuning& tuning() const { return tuning_; }

private:
    double phase_ = 0.0;
    Binary64Tuning tuning_;
    float sample_rate_ = 48000.0f;
};

}  // namespace synth_core::modular
