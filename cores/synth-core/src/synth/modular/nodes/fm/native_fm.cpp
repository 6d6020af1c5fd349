// The binary64 tuning law and the native FM source.
#include "native_fm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "pcm_core/precondition.hpp"

namespace synth_core::modular {
namespace {

// Turns note, tuning and modulation inputs into a binary64 frequency and renders a phase-modulated
// sine from it. The tuning overloads share one template and a cached octave ratio, so the power of
// two is recomputed only for a new key. A source is created with its sample rate and start phase;
// each frame then tunes, reads the sine at the current phase and advances that phase for the next
// frame.
template <class I, class C>
double tuned_wide_frequency(Binary64Tuning& tuning, std::span<const I> inputs, std::span<const C> controls) {
    pcm_core::require(inputs.size() >= 3 && controls.size() >= 3, "binary64 tuning needs three inputs and controls");
    // With control 2 at 50, input 1 at 11 and control 1 at 0.5 this gives 12 semitones, so key is
    // 1 and the ratio 2.
    const double semitones = static_cast<double>(controls[2]) / 100.0 +
                             (static_cast<double>(inputs[1]) + static_cast<double>(controls[1]));
    const double key = std::clamp(semitones, -192.0, 192.0) / 12.0;
    // The cache compares bit patterns, not values, so a repeated NaN key also hits it.
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(key);
    if (bits != tuning.key_bits) {
        tuning.key_bits = bits;
        tuning.ratio = std::exp2(key);
    }
    return std::fma(static_cast<double>(controls[0]) * static_cast<double>(inputs[0]), tuning.ratio,
                    static_cast<double>(inputs[2]));
}

double fm_start_phase(double start_phase) {
    // fmod keeps the sign of its argument: -1.25 leaves -0.25, which the next line turns into
    // 0.75.
    const double r = std::fmod(std::isfinite(start_phase) ? start_phase : 0.0, 1.0);
    return r < 0.0 ? r + 1.0 : r;
}

}  // namespace

double Binary64Tuning::frequency_wide(std::span<const double> inputs, std::span<const double> controls) {
    return tuned_wide_frequency(*this, inputs, controls);
}

double Binary64Tuning::frequency_mixed(std::span<const double> inputs, std::span<const float> controls) {
    return tuned_wide_frequency(*this, inputs, controls);
}

double Binary64Tuning::frequency(std::span<const float> inputs, std::span<const float> controls) {
    return tuned_wide_frequency(*this, inputs, controls);
}

Fm64Source Fm64Source::create(SourceLaw law, float sample_rate, double start_phase) {
    if (law == SourceLaw::Moment20) {
        pcm_core::precondition_failed("internal error: entered unreachable code: native FM does not grant Moment20");
    }
    if (law == SourceLaw::Reconstructed20) {
        pcm_core::precondition_failed("prepared native FM reconstruction plan");
    }
    Fm64Source source;
    source.sample_rate_ = sample_rate;
    source.restart(start_phase);
    return source;
}

void Fm64Source::restart(double start_phase) { phase_ = fm_start_phase(start_phase); }

double Fm64Source::render_frame(std::span<const double> inputs, std::span<const double> controls) {
    pcm_core::require(inputs.size() >= 4 && controls.size() >= 5, "native FM source slices");
    double frequency = tuning_.frequency_wide(inputs, controls);
    // A NaN or infinite frequency would otherwise carry into the stored phase.
    if (!std::isfinite(frequency)) {
        frequency = 440.0;
    }
    const double limit = 0.45 * static_cast<double>(sample_rate_);
    // std::clamp needs ordered bounds, which a negative or NaN sample rate would not give.
    pcm_core::require(!std::isnan(limit) && -limit <= limit, "native FM frequency bounds in order");
    frequency = std::clamp(frequency, -limit, limit);
    const double modulation = inputs[3] * controls[4];
    const double sample = controls[3] * std::sin(modulation + 2.0 * std::numbers::pi * phase_);
    double next = phase_ + frequency / static_cast<double>(sample_rate_);
    // The clamp holds a step to 0.45 cycles, so one subtraction or addition wraps it: 0.9 + 0.2
    // becomes 0.1. A phase already in range passes through the last branch unchanged, and a NaN
    // from a zero sample rate becomes 0 there.
    if (next >= 1.0 && next < 2.0) {
        next -= 1.0;
    } else if (next > -1.0 && next < 0.0) {
        next += 1.0;
    } else {
        next = fm_start_phase(next);
    }
    phase_ = next;
    return sample;
}

void Fm64Source::copy_from(const Fm64Source& source) {
    phase_ = source.phase_;
    tuning_ = source.tuning_;
    sample_rate_ = source.sample_rate_;
}

}  // namespace synth_core::modular
