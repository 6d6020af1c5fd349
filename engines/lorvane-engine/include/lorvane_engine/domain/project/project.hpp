// Project: the score document of one open file (notes, chord symbols, key,
// clock, end of the piece, staff split and quantize grid).
//
// A plain value that owns everything it holds; the editing session shares
// it read-only once installed and every edit works on a copy. All positions
// are ticks of `clock`; a span [start, end) holds its start, not its end.
// Operations run on the calling thread; the type has no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lorvane_engine/domain/clock/measure.hpp"
#include "lorvane_engine/domain/clock/tempo_clock.hpp"
#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/grid_resolution.hpp"
#include "lorvane_engine/domain/project/note.hpp"
#include "lorvane_engine/domain/project/project_limits.hpp"
#include "lorvane_engine/domain/project/tonal_key.hpp"

namespace lorvane_engine {

struct Project {
    std::string title;  // UTF-8, 1..1024 bytes
    TempoClock clock;
    std::vector<Note> notes;    // sorted by start, pitch, id after normalize()
    std::vector<Chord> chords;  // sorted by start, not overlapping
    std::optional<TonalKey> key;
    std::uint64_t end_tick = 0;      // every note and chord ends at or before it
    std::uint64_t score_origin = 0;  // measures are laid from here; below end_tick
    std::uint8_t split = 60;         // staff split pitch, 21..108
    GridResolution grid = GridResolution::Sixteenth;
    std::uint64_t next_id = 1;  // id of the next added note; above every id

    // An empty project: 4/4 at 120 BPM and 960 ticks per quarter, end tick
    // 32 quarters (30720), origin 0, split 60, sixteenth grid, next id 1. The
    // title is taken as it is.
    static Project create(std::string title);

    // Gives the note the id next_id, advances next_id and appends the note.
    // Nothing is sorted or checked; callers normalize and validate after.
    std::uint64_t add_note(Note note);
    std::uint64_t add_note_with(std::uint64_t start, std::uint64_t end, std::uint8_t pitch, NoteHand hand,
                                std::uint8_t velocity);

    // The first note with that id (a linear scan), or null.
    const Note* note(std::uint64_t id) const;
    // The chord whose span holds the tick, or null; relies on sorted chords.
    const Chord* chord_at(std::uint64_t tick) const;

    double end_seconds() const { return clock.tick_to_seconds(end_tick); }

    // The clock's measures from score_origin to end_tick. When the first note
    // starts before the origin, the measures from tick 0 come first, the last
    // of them cut at the origin. At most 2 x TempoClock::max_measures.
    std::vector<Measure> measures() const;

    // Sorts the notes by start, pitch and id (stable) and raises end_tick to
    // the latest note end. Chords, key, title and clock stay as they are.
    void normalize();

    // Checks the project against ProjectLimits; the first failing group of
    // rules decides the error. Reads only.
    [[nodiscard]] std::expected<void, ProjectValidationError> validate() const;

    // Replaces key and chords with those derived from the notes (sorted as
    // normalize() leaves them): a key from duration-weighted pitch classes,
    // a chord per eighth-note window (counted from each barline of
    // measures()), merged and smoothed. Never fails; the windows stop at
    // limit_end_tick().
    void detect_harmony();

    friend bool operator==(const Project&, const Project&) = default;
};

}  // namespace lorvane_engine
