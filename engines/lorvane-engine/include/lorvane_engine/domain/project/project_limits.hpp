// The fixed limits every project is held to, and the error of the check
// (Project::validate). The three display texts are whole sentences shown to
// the user unchanged. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace lorvane_engine {

class TempoClock;

struct ProjectLimits {
    static constexpr std::size_t min_title_bytes = 1;
    static constexpr std::size_t max_title_bytes = 1024;
    static constexpr std::size_t max_notes = 120000;
    static constexpr std::size_t max_chords = 120000;
    // end_tick by the clock: 30 minutes.
    static constexpr double max_seconds = 1800.0;
    // The piece fits in this many measures counted from tick 0.
    static constexpr std::size_t max_measures = 4096;
    static constexpr std::uint64_t max_next_id = std::numeric_limits<std::uint64_t>::max() - 2;
    // Staff split and note pitches: A0 .. C8.
    static constexpr std::uint8_t min_pitch = 21;
    static constexpr std::uint8_t max_pitch = 108;
    static constexpr std::uint8_t min_velocity = 1;
    static constexpr std::uint8_t max_velocity = 127;
    static constexpr std::size_t max_chord_label_bytes = 64;
    static constexpr std::uint8_t max_tonic = 11;
    static constexpr std::int8_t max_fifths = 7;
};

enum class ProjectValidationError : std::uint8_t {
    ExceedsLimits,      // size of the score: title, length, counts, ids, split
    InvalidNote,        // a note breaks its invariants
    InvalidChordOrKey,  // a chord breaks its invariants, or the key
};

std::string_view to_string(ProjectValidationError error);

// The greatest end tick that the length and measure limits accept under
// this clock: the last tick at or below max_seconds that also lies within
// the first max_measures measures from tick 0. Work over a project's ticks
// can stop here, since anything later cannot pass validation.
std::uint64_t limit_end_tick(const TempoClock& clock);

// The end tick of a recording `seconds` long under this clock: the nearest
// tick, at least 1. A length within max_seconds never ends past the last
// tick within it, so a recording of the longest accepted length is not
// refused when its time falls between two ticks and the nearest one lies
// beyond the limit; a longer one keeps its nearest tick (and fails the
// check).
std::uint64_t recording_end_tick(const TempoClock& clock, double seconds);

}  // namespace lorvane_engine
