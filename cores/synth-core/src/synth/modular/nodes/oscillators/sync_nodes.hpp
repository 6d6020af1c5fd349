// The SyncOscillator and MultiWaveOscillator nodes: a leader oscillator
// whose wraps (or an external trigger) sync a follower, rendered by the
// sync laws (variant 2 the tent filter, variant 3 the cubic one with its
// correction history). The sync oscillator plays its waveform, the
// multi-wave oscillator all four. Ticks allocate nothing.
#pragma once

#include <cstdint>
#include <span>

#include "synth_core/modular_laws.hpp"
#include "synth_core/sync_laws.hpp"

namespace synth_core::modular {

struct SyncNodeRuntime {
    SyncOscillatorLaw sync_law;  // SyncOscillator
    MultiWaveLaw multi_law;      // MultiWaveOscillator
    float sample_rate = 48000.0f;
    bool multi_wave = false;
    std::uint8_t variant = 2;
    TuningCache main_tuning;    // controls 0-2, inputs 0-2
    TuningCache second_tuning;  // controls 7-9, inputs 0, 4, 5
    bool trigger_connected = false;  // input 8
    bool trigger_latch = false;
    bool restart_latch = false;
    bool free_next = false;  // the sample after a restart runs free too
};

// `variant` 2 or 3; `trigger_connected` whether input 8 has a source.
SyncNodeRuntime make_sync_node(bool multi_wave, OscillatorShape waveform, std::uint8_t variant, float sample_rate,
                               bool trigger_connected, std::span<const float> controls);
// Both phases back to their start phases (controls 5 and 10), direction +1,
// the law's history cleared: the restart trigger and the note start.
void sync_node_restart(SyncNodeRuntime& state, std::span<const float> controls);
// Inputs 0-11; outputs 9 (sync) or 11 (multi-wave).
void sync_node_tick(SyncNodeRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                    std::span<float> outputs);

}  // namespace synth_core::modular
