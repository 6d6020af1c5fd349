// TempoDirection: a tempo mark placed in a measure (metronome text and/or a
// playback tempo), and the tempo it stands for.
//
// Positions and offsets are division units; tempos are quarter notes per
// minute. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace score_core {

struct TempoDirection {
    std::optional<std::string> beat_unit;  // MusicXML note type; absent: no metronome
    std::string per_minute;                // the metronome number as shown
    bool print_object_no = false;
    bool parentheses = false;
    std::uint8_t beat_unit_dots = 0;
    std::optional<float> sound_tempo;  // playback tempo
    std::optional<std::int32_t> sound_offset;
    std::uint32_t position = 0;  // time in the measure
    std::int32_t offset = 0;     // 0 means none
    bool offset_sound = false;   // the offset applies to playback too
    bool placement_below = false;

    friend bool operator==(const TempoDirection&, const TempoDirection&) = default;
};

// Beat unit length in quarters x the per-minute number x (2 - 0.5^dots);
// kept only when finite and within 1..1000. None for an unknown unit or a
// per-minute text that is not a number.
std::optional<float> metronome_tempo(const TempoDirection& direction);

struct TempoChange {
    std::uint32_t time = 0;
    float tempo = 0.0f;

    friend bool operator==(const TempoChange&, const TempoChange&) = default;
};

// The sound tempo, else the metronome tempo, at position + the sound offset
// (or the offset when offset_sound is set), clamped to 0..2^32-1.
std::optional<TempoChange> direction_tempo_change(const TempoDirection& direction);

}  // namespace score_core
