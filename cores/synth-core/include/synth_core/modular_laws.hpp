// The laws the modular synthesizer's nodes share: set-up and per-sample
// rules with their clamps and defaults. The envelope law (binary64 form, or
// the binary32 AdsrEnvelope), the tuning law (parameters and pitch inputs to
// Hz), the slew law and the rate-limited or one-pole step under it, the
// band-limited oscillator's frequency, phase and shape law, the comb
// resonator's loop law and the contour envelope's control clamp.
//
// Controls are binary32 values from parameter arrays; non-finite means NaN or
// an infinity. Nothing here allocates; any thread may call it on its own
// state. A broken precondition stops the program.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <variant>

#include "synth_core/envelope.hpp"
#include "synth_core/modular_parameters.hpp"

namespace synth_core::modular {

// ----- Envelope law -------------------------------------------------------

enum class EnvelopeForm : std::uint8_t { Binary64, Binary32 };

// The binary64 form: compensated one-pole steps toward each stage's target.
struct WideEnvelope {
    double sample_rate = 48000.0;
    float attack_ms = 5.0f;
    float decay_ms = 150.0f;
    float sustain = 0.7f;
    float release_ms = 250.0f;
    double value = 0.0;
    double compensation = 0.0;
    double attack_coefficient = 1.0;
    double decay_coefficient = 1.0;
    double sustain_coefficient = 1.0;
    double release_coefficient = 1.0;
    EnvelopeStage stage = EnvelopeStage::Idle;

    // From the stored controls and rate.
    void prepare_coefficients();
    void step();
};

// One envelope in either form. The binary32 form is the model voices'
// AdsrEnvelope, record and rule alike. Gate handling is the caller's:
// gate_on on a rising edge (the attack starts from the current level),
// gate_off on a falling one.
struct EnvelopeLaw {
    std::variant<WideEnvelope, AdsrEnvelope> state;

    // Rate: non-finite 48000, else raised to at least 8000 (no upper bound).
    // The controls are sanitised and written back.
    static EnvelopeLaw create(AdsrSettings& controls, EnvelopeForm form, double sample_rate);
    // Sanitised controls (written back) and new coefficients; level and stage
    // are kept.
    void set_controls(AdsrSettings& controls);
    // One sample; the level clamped to [0, 1].
    float step();
    void gate_on();
    void gate_off();
    EnvelopeStage stage() const;
    double value() const;
};

// ----- Tuning law ---------------------------------------------------------

// The last clamped semitone value (its bit pattern) and 2^(semitones / 12).
struct TuningCache {
    std::uint32_t semitone_bits = 0;  // +0.0
    float power = 1.0f;
};

// semitones = parameter 2 / 100 + parameter 1 + input 1, clamped to
// [-192, 192]; result input 2 + parameter 0 x input 0 x 2^(semitones / 12).
// Needs at least three inputs and three parameters.
float tuning_law_frequency(TuningCache& cache, std::span<const float> inputs, std::span<const float> parameters);

// ----- Slew law -----------------------------------------------------------

enum class StepLawMode : std::uint8_t { OnePole, RateLimited };

// One step from current toward target: a one-pole step with `rate` as its
// coefficient, or at most `rate` per call with the rounding error carried in
// `error` to the next step. Never overshoots the target.
inline double step_toward_target(double rate, StepLawMode mode, double& error, double current, double target) {
    const double d = target - current;
    if (d == 0.0) {
        return target;
    }
    const double lo = std::isnan(current) ? target : std::min(current, target);
    const double hi = std::isnan(current) ? target : std::max(current, target);
    // A NaN step lands on the lower bound (the target when current is NaN).
    const auto bounded = [lo, hi](double x) { return !(x >= lo) ? lo : (x > hi ? hi : x); };
    if (mode == StepLawMode::OnePole) {
        return bounded(current + d * rate);
    }
    if (rate == 0.0) {
        return current;
    }
    if (rate >= std::abs(d)) {
        error = 0.0;
        return target;
    }
    const double s = std::copysign(rate, d) - error;
    const double g = current + s;
    error = (g - current) - s;
    const double result = bounded(g);
    if (result == target || result != g) {
        error = 0.0;
    }
    return result;
}

struct SlewControls {
    float rise = 24.0f;  // units per second (rates) or ms (time constants)
    float fall = 36.0f;
    float reset_value = 0.0f;
};

struct SlewFlags {
    bool reset = false;
    bool jump = false;
    bool hold = false;
};

struct SlewStep {
    double change = 0.0;
    double value = 0.0;
};

struct SlewState {
    double rise_coefficient = 0.0;
    float rise_used = 0.0f;
    double fall_coefficient = 0.0;
    float fall_used = 0.0f;
    double sample_rate = 48000.0;
    double value = 0.0;
    double remainder = 0.0;
    float rise = 0.0f;
    float fall = 0.0f;
    float reset_value = 0.0f;
    SlewMode mode = SlewMode::Linear;
    bool reset_held = false;

    // Coefficients again only for a control whose clamped value changed.
    void prepare(const SlewControls& controls);
    void set_mode(SlewMode new_mode, const SlewControls& controls);
    SlewStep step(float target, SlewFlags flags);
    // The binary64 path's step: the target clamped to [-1e6, 1e6] in
    // binary64 (non-finite 0).
    SlewStep step_wide(double target, SlewFlags flags);

private:
    SlewStep step_toward(double goal, SlewFlags flags);
};

// Rate: non-finite 48000, clamped to [1, 1536000]. The value starts at the
// reset value.
SlewState prepare_slew_law(SlewMode mode, const SlewControls& controls, double sample_rate);

// ----- Oscillator shape law -----------------------------------------------

// The requested frequency limited to [0, 0.45 x rate] (NaN and infinities
// give 440 Hz), the limit formed in binary32. The binary32 oscillator
// (BlepOscillator::set_frequency) takes its frequency through this.
float oscillator_frequency(float hz, float sample_rate);

struct ShapeLaw {
    double sample_rate = 48000.0;
    double phase_hi = 0.0;  // the phase, a double-double in [0, period)
    double phase_lo = 0.0;
    double period = 48000.0;  // the sample rate: the phase advances by f per sample
    double frequency_hz = 0.0;
    double normalised_frequency = 0.0;
    double pulse_width = 0.5;
    double triangle = -1.0;
    double triangle_compensation = 0.0;
    double leak_rate = 0.0;
    OscillatorShape shape = OscillatorShape::Sine;

    // Rate: non-finite 48000, clamped to [8000, 1536000]; phase 0.
    static ShapeLaw create(double sample_rate, OscillatorShape shape);
    void set_frequency(float hz);
    void set_frequency_f64(double hz);
    // The phase in cycles (non-finite 0), wrapped into [0, 1) exactly; the
    // triangle integrator is placed on the triangle wave there.
    void set_phase(double cycles);
    void set_phase_f32(float cycles);
    // A change to Triangle seeds the integrator from the current phase.
    void set_shape(OscillatorShape new_shape);
};

// ----- Comb loop law ------------------------------------------------------

// The comb's controls, already clamped: frequency in Hz, signed feedback,
// damping [0, 0.95] and decay time [50, 60000] ms.
struct CombLoopControls {
    double frequency_hz = 440.0;
    float feedback = 0.8f;
    float damping = 0.25f;
    float decay_ms = 1000.0f;
};

struct CombLoop {
    double sample_rate = 48000.0;
    double requested_hz = 440.0;
    double frequency_hz = 440.0;
    std::uint64_t delay = 0;     // whole samples
    double interpolation = 0.0;  // A of (1 - A) x[k - n] + A x[k - n - 1]
    double feedback = 0.0;       // clamped to [-0.999999, 0.999999]
    double damping = 0.0;
    double decay_ms = 0.0;
    double decay_factor = 1.0;  // per sample
    double raw_feedback = 0.0;
    bool clipped = false;
};

// A loop delay, interpolation and feedback that put a resonance exactly at
// the frequency, and for the decay modes a gain of 1 at the decaying
// fundamental with a fall of 60 dB over the decay time.
CombLoop solve_comb_loop(double sample_rate, const CombLoopControls& controls, CombMode mode, double requested_hz);

// ----- Contour controls ---------------------------------------------------

struct ContourSettings {
    float delay_ms = 0.0f;
    float attack_ms = 5.0f;
    float hold_ms = 0.0f;
    float decay_ms = 150.0f;
    float sustain = 0.7f;
    float release_ms = 250.0f;
    float attack_curvature = 0.0f;
    float decay_curvature = 0.0f;
    float release_curvature = 0.0f;

    // Each control clamped to its range; non-finite ones take the defaults
    // above.
    static ContourSettings sanitise(const ContourSettings& controls);
};

}  // namespace synth_core::modular
