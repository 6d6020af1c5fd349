// CompressorCore: the single-precision downward compressor that the track
// strip, the bus compressor, the graph and multiband compressors and the
// de-esser share. It holds the sanitised settings, the coefficients derived
// from them at its sample rate, and the gain state; an owner measures a
// level in dB per frame and runs gain_step(), which returns the linear gain
// to apply. Hold, reduction limit and program-dependent release are off (0)
// unless the owner sets them after construction.
//
// Settings (a non-finite value takes the default, then every value is
// clamped): threshold -120 .. 0 dBFS (-20), ratio 1 .. 100 (4), attack
// 0.01 .. 1000 ms (10), release 1 .. 5000 ms (120), knee 0 .. 48 dB (6),
// makeup -24 .. 48 dB (0). The rate is at least 1000 Hz (1000 when NaN).
//
// Nothing allocates or fails; a core belongs to one owner on one thread.
#pragma once

#include <cstdint>

namespace fx_core {

struct CompressorSettings {
    float threshold_db = -20.0f;
    float ratio = 4.0f;
    float attack_ms = 10.0f;
    float release_ms = 120.0f;
    float knee_db = 6.0f;
    float makeup_db = 0.0f;

    // Defaults for non-finite values, then the clamps above.
    CompressorSettings sanitized() const;
    friend bool operator==(const CompressorSettings&, const CompressorSettings&) = default;
};

struct CompressorCore {
    // Sanitises, derives every coefficient and zeroes the state.
    CompressorCore(const CompressorSettings& settings, float sample_rate_hz);

    // Sanitises, stores and derives the attack, release, slow release and
    // program coefficients and the linear makeup again at the stored rate;
    // the gain state, hold, limit and program amount stay.
    void apply_settings(const CompressorSettings& settings);

    // One frame at `level_db`: the static curve with its soft knee, the
    // reduction limit, program-dependent release, hold and the one-pole
    // ballistics on the reduction in dB; returns 10^(gain_db/20) x makeup.
    float gain_step(float level_db);

    // Zeroes the smoothed reduction, the hold counter and the program state.
    void clear_state();

    CompressorSettings settings;
    std::uint64_t hold_samples = 0;    // gain hold after an attack; 0 = off
    std::uint64_t hold_remaining = 0;  // frames of hold left
    float reduction_limit_db = 0.0f;   // largest reduction; 0 = off
    float program_release = 0.0f;      // 0 .. 1; 0 = off
    float program_depth = 0.0f;        // smoothed depth of compression, 0 .. 1
    float depth_smoothing = 0.0f;      // 120 ms one-pole
    float slow_release_coefficient = 0.0f;
    float sample_rate_hz = 1000.0f;
    float attack_coefficient = 0.0f;
    float release_coefficient = 0.0f;
    float makeup_gain = 1.0f;          // 10^(makeup_db/20)
    float gain_db = 0.0f;              // smoothed gain change, 0 or negative

private:
    void derive();
};

// The peak detector of the track strip and the bus compressor: the larger
// magnitude of the pair (a NaN side gives way to the other) in dB,
// 20 log10(max(peak, 1e-6)), and -120 dB when the peak is infinite or NaN.
float peak_level_db(float left, float right);

}  // namespace fx_core
