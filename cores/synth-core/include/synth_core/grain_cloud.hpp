// GrainCloud: a stream of short, windowed, individually randomised grains
// read from a prepared sample. Each output sample it may launch a grain (on
// a trigger, a note start, and at a density while the gate is held), draws
// the grain's length, position, pitch, direction, pan and gain from a seeded
// xorshift32 sequence, reads every active grain at its own rate, windows it
// and sums the grains into one stereo frame (no normalisation). Grains live
// in a fixed slot array; a launch without a free slot is dropped and
// counted. One cloud per voice of a granular node, called once per output
// sample on the render thread; nothing allocates after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "synth_core/grain_window.hpp"
#include "synth_core/prepared_sample.hpp"

namespace synth_core {

// The control block; sanitize_grain_controls gives non-finite values these
// defaults and clamps to the ranges noted.
struct GrainControls {
    float region_start = 0.0f;         // 0..1 of the frame count
    float region_end = 1.0f;           // 0..1
    float scan_position = 0.5f;        // 0..1 of the region: where grains are born
    float scan_rate = 0.0f;            // -4..4 region lengths per second
    float density = 40.0f;             // 0..1000 grains per second while the gate is held
    float launch_spread = 0.0f;        // 0..1
    float duration_ms = 100.0f;        // 1..2000
    float duration_spread = 0.0f;      // 0..1
    float position_spread = 0.0f;      // 0..1
    float pitch_spread = 0.0f;         // 0..2400 cents
    float reverse_probability = 0.0f;  // 0..1
    float balance = 0.0f;              // -1..1
    float pan_spread = 0.0f;           // 0..1
    float gain_spread = 0.0f;          // 0..24 dB
    float window_width = 0.5f;         // 0.05..1
    float window_peak = 0.5f;          // 0.05..0.95
    std::uint32_t seed = 0;
    std::uint8_t window_shape = 0;  // GrainWindowShape
    std::uint8_t boundary = 0;      // 0 clamp, 1 wrap, 2 reflect
    bool restart_on_note = true;
    bool freeze = false;
    bool operator==(const GrainControls&) const = default;
};

GrainControls sanitize_grain_controls(const GrainControls& controls);

struct GrainSlot {
    std::uint64_t boundary = 0;
    double region_start = 0.0;
    double limit = 0.0;   // clamp: last frame; wrap: region length; reflect: span
    double period = 0.0;  // reflect: 2 x span
    double position = 0.0;
    double offset = 0.0;  // position - region start at birth; reflect: place on the cycle
    GrainWindow window;
    std::uint64_t age = 0;
    double rate_factor = 1.0;  // negative for a reversed grain
    double gain = 1.0;
    double left_gain = 1.0;  // sqrt(1 - pan)
    double right_gain = 1.0;  // sqrt(1 + pan)
    bool active = false;
};

// count inactive slots with neutral contents.
std::vector<GrainSlot> build_grain_slots(std::uint64_t count);

// Saturating counters, then the grains now sounding.
struct GrainStats {
    std::uint64_t launched = 0;
    std::uint64_t completed = 0;
    std::uint64_t cleared = 0;  // removed by a note restart
    std::uint64_t dropped = 0;  // launches without a free slot
    std::uint64_t active = 0;
};

struct CloudFrame {
    std::uint64_t active = 0;
    double scan = 0.0;
    float left = 0.0f;
    float right = 0.0f;
    bool dropped = false;
};

struct GrainCloud {
    // slots must hold exactly layout.slot_count entries ("consumed grain
    // storage layout"); the sample must have frames. The output rate is
    // 48000 when not finite, else clamped to 8000..1536000.
    GrainCloud(std::shared_ptr<const PreparedSample> sample, const GrainStorageLayout& layout,
               std::vector<GrainSlot> slots, std::uint32_t seed_base, GrainWindowBinding binding, double output_rate);

    // Copies the whole state of a twin with equal table sizes.
    static void copy_checkpoint(GrainCloud& target, const GrainCloud& source);

    GrainWindowCache window_cache;
    GrainControls controls;  // the last applied (sanitised) copy
    std::shared_ptr<const PreparedSample> sample;
    std::vector<GrainSlot> slots;
    double output_rate = 48000.0;
    double rate_ratio = 1.0;
    double launch_accumulator = 0.0;
    double launch_compensation = 0.0;
    double launch_threshold = 1.0;
    double scan_phase = 0.0;
    double scan = 0.0;
    GrainStats stats;
    std::uint32_t seed_base = 0;
    std::uint32_t seed = 0;
    std::uint32_t random_state = 1;
    bool started = false;
    bool note_pending = false;  // a note start from outside, taken by the next call
    bool previous_gate = false;
    bool previous_trigger = false;
};

// One output sample. speed: source frames per output frame before the
// cloud's rate ratio (not finite: 0, clamped to +-1e6).
CloudFrame grain_cloud_render(GrainCloud& cloud, const GrainControls& controls, bool gate, bool trigger,
                              double speed);

// Back to the state of a new cloud under the last applied controls: every
// grain idle with neutral contents, the launch and scan state cleared and
// the random generator restarted from the seed. The counters of completed
// launches are kept; nothing allocates.
void grain_cloud_reset(GrainCloud& cloud);

// Launches one grain with the sanitised controls: (dropped, next threshold).
std::pair<bool, double> launch_grain(GrainCloud& cloud, const GrainControls& controls);

}  // namespace synth_core
