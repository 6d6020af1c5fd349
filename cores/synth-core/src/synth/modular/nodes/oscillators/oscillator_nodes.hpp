// The oscillator nodes beyond the band-limited Oscillator law 0: the shape
// laws 1 to 3 of Oscillator (binary64 waveforms over a compensated phase,
// laws 2 and 3 tuned in binary64), the Lfo in its two laws and the Unison
// stack of band-limited voices. States are built once with the voice's
// node storage; ticks allocate nothing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "synth_core/compensated_phase.hpp"
#include "synth_core/modular_laws.hpp"
#include "synth_core/subtractive.hpp"

namespace synth_core::modular {

// One sample of the waveform at the law's phase (the value belongs to the
// phase at the start of the sample), then the phase advances by the
// frequency over one sample. The value is clamped to [-1, 1].
double shape_law_sample(ShapeLaw& law);

// The binary64 tuning law of the binary64 oscillators and the native FM
// source: x = (control 2 / 100 + (input 1 + control 1)) clamped to
// [-192, 192], over 12; frequency = fma(control 0 x input 0, 2^x, input 2)
// with one rounding. 2^x is evaluated only when x changes bit for bit; the
// key starts as a NaN that equals nothing. The members differ only in the
// precision of their inputs and controls (binary32 values are widened).
struct Binary64Tuning {
    std::uint64_t key_bits = ~std::uint64_t{0};
    double ratio = 1.0;

    double frequency_wide(std::span<const double> inputs, std::span<const double> controls);
    double frequency_mixed(std::span<const double> inputs, std::span<const float> controls);
    double frequency(std::span<const float> inputs, std::span<const float> controls);
};

struct ShapeOscillatorRuntime {
    ShapeLaw law;
    TuningCache tuning;
    Binary64Tuning wide_tuning;
    std::uint8_t oscillator_law = 1;  // 1, 2 or 3
};

// Laws 1 and 2 start at the binary32 phase, law 3 at the binary64 one.
ShapeOscillatorRuntime make_shape_oscillator(OscillatorShape shape, std::uint8_t oscillator_law, float sample_rate,
                                             double start_phase);
void shape_oscillator_tick(ShapeOscillatorRuntime& state, std::span<const float> inputs,
                           std::span<const float> controls, std::span<float> outputs);
// Laws 2 and 3 on the precise path: binary64 inputs and output, binary64
// (precise) or binary32 (mixed) controls; law 2 rounds the waveform to
// binary32, law 3 keeps it.
void shape_oscillator_tick_precise(ShapeOscillatorRuntime& state, std::span<const double> inputs,
                                   std::span<const double> controls, std::span<double> outputs);
void shape_oscillator_tick_mixed(ShapeOscillatorRuntime& state, std::span<const double> inputs,
                                 std::span<const float> controls, std::span<double> outputs);

struct LfoRuntime {
    std::uint8_t lfo_law = 0;
    // Law 0.
    float sample_rate = 48000.0f;
    float phase = 0.0f;
    float increment = 0.0f;
    // Law 1.
    CompensatedPhase accumulator;
    float rate_hz = 1.0f;
    bool triangle = false;
};

LfoRuntime make_lfo(LfoShape shape, std::uint8_t lfo_law, float sample_rate);
// Controls 0 "Rate", 1 "Depth", 2 "Offset"; output 0.
void lfo_tick(LfoRuntime& state, std::span<const float> controls, std::span<float> outputs);
// Note start with "Restart on note" on, and reset.
void lfo_restart(LfoRuntime& state);

struct UnisonSettings {
    float detune_cents = 15.0f;
    float spread = 0.6f;
    float normalisation = 1.0f;
    float level = 1.0f;
    float pulse_width = 0.5f;
    float start_phase = 0.0f;
    float phase_span = 0.0f;

    // Controls 7, 8, 10, 3, 4, 5 and 9, sanitised.
    static UnisonSettings from_controls(std::span<const float> controls);
    UnisonSettings sanitised() const;
};

struct UnisonOscillatorSettings {
    float ratio = 1.0f;
    float fine_cents = 0.0f;
    float level = 1.0f;
    float pan = 0.0f;
    float phase_offset = 0.0f;
    float width_offset = 0.0f;

    // Oscillator i's six controls from 11 + 6i; defaults past the slice.
    static UnisonOscillatorSettings from_controls(std::span<const float> controls, std::size_t i);
};

struct UnisonVoice {
    double position = 0.0;
    float cents = 0.0f;  // key of the cached ratio; NaN at first
    double cents_ratio = 1.0;
    float pan = 0.0f;  // NaN at first
    double left = 1.0;
    double right = 1.0;
    BlepOscillator oscillator;
};

struct UnisonRuntime {
    std::vector<UnisonVoice> voices;  // exactly the node's count
    float rate_limit = 0.45f * 48000.0f;
    float normalisation = 0.0f;  // NaN at first
    double normalisation_factor = 1.0;
    float pitch_key = 0.0f;  // NaN at first
    float pitch_ratio = 1.0f;
};

UnisonRuntime make_unison(UnisonWaveform waveform, std::uint8_t count, float sample_rate,
                          std::span<const float> controls);
// The phase restart of note start and reset: each voice at the wrap of its
// restart offset + note start phase + position x span / 2.
void unison_reset(UnisonRuntime& state, std::span<const float> controls);
// Inputs 0-5; outputs left, right and one per voice (exactly count + 2).
void unison_tick(UnisonRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                 std::span<float> outputs);

}  // namespace synth_core::modular
