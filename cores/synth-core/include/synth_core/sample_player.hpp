// SamplePlayer: a per-sample cursor over a region of a prepared sample that
// plays it once, loops it forward with an overlap crossfade, or plays it back
// and forth (ping-pong). One player per voice of the sample node; one call
// per output sample. Calls allocate nothing and take no locks.
#pragma once

#include <cstdint>
#include <memory>

#include "synth_core/prepared_sample.hpp"

namespace synth_core {

// Given on every call. Fractions are of the frame count (region) or of the
// region's span (note start); values that are not finite take the defaults.
struct SamplePlayerControls {
    float region_start = 0.0f;   // 0..1
    float region_end = 1.0f;     // 0..1; not above the start: one frame
    float note_start = 0.0f;     // 0..1, where a reset puts the cursor
    float overlap_ms = 0.0f;     // 0..2000 ms of source time, at most half the region
    float overlap_shape = 1.0f;  // 0 linear .. 1 raised cosine
    std::uint8_t mode = 0;       // 0 one shot, 1 forward loop, 2 and above ping-pong
    bool restart_on_note = true;
    bool freeze = false;
};

// The region [start, end) of a recording of `frames` frames (at least 1)
// from two fractions (not finite: 0 and 1; clamped to 0..1): start =
// min(floor(start x frames), frames - 1); an end not above the start gives
// the single frame at the start. The sample player and the grains share it.
struct SampleRegion {
    std::uint64_t start = 0;
    std::uint64_t end = 1;
};
SampleRegion sample_region(std::uint64_t frames, float start_fraction, float end_fraction);

// The Euclidean remainder of a by m > 0, in [0, m).
double euclidean_remainder(double a, double m);

struct PlayerFrame {
    double position = 0.0;  // the cursor this frame was read at
    float left = 0.0f;
    float right = 0.0f;
    bool finished = false;  // as it stood before this call advanced the cursor
};

struct SamplePlayer {
    // A player over the whole sample, not started. rate_ratio is the source
    // rate over the output rate (not finite or not above 0: 1). Precondition:
    // the sample has frames ("prepared sample has frames").
    SamplePlayer(std::shared_ptr<const PreparedSample> sample, double rate_ratio);

    std::uint64_t region_start = 0;
    std::uint64_t region_end = 0;
    double rate_ratio = 1.0;
    double position = 0.0;
    // The cursor relative to the region start; in ping-pong the place on the
    // back-and-forth cycle of length 2 x span.
    double phase = 0.0;
    std::shared_ptr<const PreparedSample> sample;
    std::uint8_t mode = 0;
    bool started = false;
    bool finished = false;
    // The next call counts as a note start whatever its gate.
    bool resync = false;
    bool previous_gate = false;
    bool previous_trigger = false;
};

// Back to the state of a new player: the cursor at the start of the whole
// sample, not started, no gate or trigger seen. Nothing allocates.
void sample_player_reset(SamplePlayer& player);

// One output sample. A rising trigger always resets the cursor; a note start
// (rising gate, or resync) resets it with restart_on_note or before the first
// reset. speed is in source frames per output frame before rate_ratio (not
// finite: 0, clamped to +-1e6); displacement offsets the read in units of the
// region's span (clamped to -4..4).
PlayerFrame sample_player_render(SamplePlayer& player, const SamplePlayerControls& controls, bool gate, bool trigger,
                                 double speed, float displacement);

}  // namespace synth_core
