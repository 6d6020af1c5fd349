// The filter and shaping nodes: the state-variable Filter, the binary64
// StateVariableFilter, the LadderFilter, the FilterBank and the
// antiderivative Wavefolder. Each state is built once with the voice's node
// storage; its tick reads inputs, controls and outputs by fixed positions
// (a slice shorter than the tick needs stops the program). The cores are
// filter_core's sections; the nodes add key tracking, modulation inputs,
// gains, taps and mixing. Nothing here allocates after construction.
#pragma once

#include <cstdint>
#include <span>

#include "filter_core/band_bank.hpp"
#include "filter_core/ladder_section.hpp"
#include "filter_core/svf_section.hpp"
#include "filter_core/svf_section_f32.hpp"

namespace synth_core::modular {

// The key-tracking offset s in semitones and 2^(s/12), recalculated only
// when the bit pattern of s changes.
struct KeyTrackingCache {
    std::uint64_t semitone_bits = 0;  // s = +0.0
    double ratio = 1.0;

    // s = (key - 60) x tracking + offset clamped to [-192, 192]; returns
    // the ratio. A NaN s counts as 0.
    double ratio_for(double key, double tracking, double offset);
};

// 10^(dB/20), recalculated only when the exact value of dB changes.
struct DecibelCache {
    double decibels = 0.0;
    double factor = 1.0;

    double factor_for(double db);
};

struct SvfNodeRuntime {
    KeyTrackingCache pitch;
    filter_core::SvfSectionF32 section{48000.0f};
    std::uint8_t mode = 0;  // 0 low-pass, 1 band-pass, any other high-pass
};

struct StateVariableRuntime {
    KeyTrackingCache pitch;
    filter_core::SvfSection section{48000.0f};
    DecibelCache input_gain;
    DecibelCache output_gain;
};

struct LadderRuntime {
    filter_core::LadderSection section{48000.0f};
    KeyTrackingCache pitch;
    DecibelCache output_gain;
    std::uint8_t mode = 0;  // 0 low-pass row, 1 high-pass row
};

struct FilterBankRuntime {
    filter_core::BandBank bank{48000.0f};
    DecibelCache output_gain;
};

struct WavefolderSettings {
    double drive = 2.0;
    double bias = 0.0;
    double threshold = 1.0;
    double mix = 1.0;
    double output_gain = 1.0;
    double output_offset = 0.0;

    // drive, bias, threshold, mix, output gain, output offset: each
    // non-finite value takes its default above, then is clamped.
    static WavefolderSettings from_controls(double drive, double bias, double threshold, double mix, double gain,
                                            double offset);
};

struct WavefolderRuntime {
    WavefolderSettings settings;
    double x_prev = 0.0;
    double u_prev = 0.0;
    bool reset_latch = false;
};

// The fold (a triangle of period 4 through the origin) and its
// antiderivative.
double wavefolder_fold(double v);
double wavefolder_fold_integral(double v);
// The mean of the fold over [from, to] (the value at `to` when equal).
double wavefolder_mean(double from, double to);

SvfNodeRuntime make_svf_node(std::uint8_t mode, float sample_rate);
StateVariableRuntime make_state_variable_node(float sample_rate);
LadderRuntime make_ladder_node(std::uint8_t mode, float sample_rate);
FilterBankRuntime make_filter_bank_node(float sample_rate);
WavefolderRuntime make_wavefolder_node(std::span<const float> controls);

// `key` is the voice's pitch (performance value 1).
void svf_node_tick(SvfNodeRuntime& state, float key, std::span<const float> inputs, std::span<const float> controls,
                   std::span<float> outputs);
void state_variable_tick(StateVariableRuntime& state, float key, std::span<const float> inputs,
                         std::span<const float> controls, std::span<float> outputs);
void state_variable_tick_precise(StateVariableRuntime& state, double key, std::span<const double> inputs,
                                 std::span<const double> controls, std::span<double> outputs);
void ladder_tick(LadderRuntime& state, float key, std::span<const float> inputs, std::span<const float> controls,
                 std::span<float> outputs);
void ladder_tick_precise(LadderRuntime& state, double key, std::span<const double> inputs,
                         std::span<const double> controls, std::span<double> outputs);
void filter_bank_tick(FilterBankRuntime& state, float key, std::span<const float> inputs,
                      std::span<const float> controls, std::span<float> outputs);
void wavefolder_tick(WavefolderRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                     std::span<float> outputs);

// Note start ("Reset folding history on note", control 6, on) and reset.
void wavefolder_clear_history(WavefolderRuntime& state);

}  // namespace synth_core::modular
