// The contour law: a delay-attack-hold-decay-sustain-release envelope with
// curved segments, and the ContourEnvelope node that outputs it. A curve of
// curvature c over r samples is the recurrence x += m x + a from 0, with
// m = expm1(c / r) and a = m / expm1(c) (a straight line, m = 0 and
// a = 1 / r, for c = 0), summed with compensation; it reaches 1 after r
// samples. Times are in milliseconds, arithmetic binary64. Nothing here
// allocates; one owner, one thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "synth_core/modular_laws.hpp"

namespace synth_core::modular {

enum class ContourStage : std::uint8_t { Idle = 0, Delay = 1, Attack = 2, Hold = 3, Decay = 4, Sustain = 5, Release = 6 };

// Eight remembered curves, addressed by their curvature bits and length,
// and the one used last. It changes no value, only how often expm1 runs.
struct ContourCurveCache {
    struct Entry {
        double m = 0.0;
        double a = 0.0;
        std::uint64_t remaining = 0;  // 0: empty
        std::uint32_t curvature_bits = 0;
    };
    std::array<Entry, 8> entries{};
    Entry last;

    // (m, a) for curvature c over r >= 1 samples.
    Entry lookup(float curvature, std::uint64_t remaining);
};

// The nine settings in catalogue order from a control slice.
ContourSettings contour_settings_from(std::span<const float> controls);

struct ContourLaw {
    double sample_rate = 48000.0;
    double level = 0.0;
    std::uint64_t elapsed = 0;
    std::uint64_t length = 0;
    double start = 0.0;
    double target = 0.0;
    double x = 0.0;
    double compensation = 0.0;
    double m = 0.0;
    double a = 0.0;
    ContourSettings settings;
    ContourStage stage = ContourStage::Idle;
    bool gate = false;

    // Idle at level 0 with the settings sanitised.
    static ContourLaw create(double sample_rate, const ContourSettings& raw);
    // ceil(max(0, t x rate / 1000)) samples, saturating at 2^32.
    std::uint64_t stage_samples(float milliseconds) const;
    // Length, segment and curve of the current stage; x cleared.
    void start_stage(ContourCurveCache* cache);
    // To the next stage; elapsed cleared.
    void advance_stage(ContourCurveCache* cache);
    // Changed settings restart the stage that uses them (elapsed kept); a
    // changed sustain while sustaining glides along the decay.
    void refresh(ContourCurveCache* cache, const ContourSettings& raw);
    // The note-start gate-on: refresh, level 0 when `reset` >= 0.5, the
    // delay started, the gate latch set.
    void restart_on_note(ContourCurveCache* cache, const ContourSettings& raw, float reset);
    // Rising and falling edges of a gate value.
    void apply_gate(ContourCurveCache* cache, float gate_value, float reset);
    // One sample; returns the level.
    double step(ContourCurveCache* cache);
    // Idle, level 0, counters 0.
    void clear();
};

struct ContourRuntime {
    ContourLaw law;
    std::optional<ContourCurveCache> cache;
};

ContourRuntime make_contour_node(std::span<const float> controls, float sample_rate, bool curve_cache);
// Input 0 gate; controls 0-8 the settings, 9 "Reset envelope level on gate",
// 10 "Contour level"; output 0 = level x "Contour level".
void contour_tick(ContourRuntime& state, std::span<const float> inputs, std::span<const float> controls,
                  std::span<float> outputs);

}  // namespace synth_core::modular
