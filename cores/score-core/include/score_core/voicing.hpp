// How the voices of one measure share their staves, and where the heads
// of a chord lie against its stem: the one reading that the staff view and
// the PDF engraving both draw from.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>
#include <optional>

#include "score_core/score_measure.hpp"

namespace score_core {

// How the voices of one measure share their staves, per note id:
// - on a staff with several voices the highest-sounding voice (by its mean
//   position; on equal means the lower voice number) has its stems up and
//   the other voices down; on a staff with one voice no direction is fixed;
// - voices move sideways only where they meet: at an onset where notes of
//   the upper voice and of another voice lie a second or less apart (or
//   cross), the upper voice's chord moves right and the other left;
// - `close` marks a note whose chord has another note a second or a unison
//   away (one of the two heads crosses the stem).
struct NoteVoicing {
    std::optional<bool> stem_up;
    std::int8_t shift = 0;  // -1 left, +1 right, 0 none
    bool close = false;
};
// The voicing of one measure's notes as (id, voicing) sorted by id, viewed
// where it is kept: a caller that keeps the voicing of many measures lays
// them out in one array and looks each measure up through its part of it.
class VoicingLookup {
public:
    using Entry = std::pair<std::uint64_t, NoteVoicing>;

    VoicingLookup() = default;
    // `entries` sorted by id, each id once.
    explicit VoicingLookup(std::span<const Entry> entries) : entries_(entries) {}

    // The voicing of a note among the entries; the default (no direction,
    // no shift, not close) for any other id.
    NoteVoicing find(std::uint64_t id) const;
    std::span<const Entry> entries() const { return entries_; }

private:
    std::span<const Entry> entries_;
};

// The voicing of one measure, looked up by note id. Voicing a measure into
// a record that has held one at least as large allocates nothing, so a
// caller that walks many measures keeps one record for all of them.
class MeasureVoicing {
public:
    // The voicing of a note of the measure last voiced; the default (no
    // direction, no shift, not close) for any other id.
    NoteVoicing find(std::uint64_t id) const;

    // Replaces the record with the voicing of `measure`.
    void assign(const ScoreMeasure& measure);
    // A copy that keeps only what find reads (one allocation), for a caller
    // that keeps the voicing of many measures.
    MeasureVoicing lookup_copy() const;
    // What find reads, valid until the record is voiced again or destroyed:
    // a caller that keeps many measures copies its entries into an array of
    // its own.
    VoicingLookup lookup() const { return VoicingLookup(voiced_); }

private:
    struct Entry {
        std::uint8_t staff;
        std::uint16_t voice;
        std::uint32_t start;
        std::int32_t diatonic;
        std::uint64_t id;
        std::uint32_t order;  // place in the (staff, voice, start, position) order
        bool written;         // direction and shift set by a voice sharing the staff
        NoteVoicing voicing;
    };
    struct Chord {
        std::size_t first;  // into entries_
        std::size_t end;
    };
    struct Voice {
        std::uint8_t staff;
        std::uint16_t voice;
        std::size_t first_chord;  // into chords_
        std::size_t end_chord;
        double position_sum;
        double count;
    };
    std::vector<Entry> entries_;
    std::vector<Chord> chords_;
    std::vector<Voice> voices_;
    std::vector<std::pair<std::uint64_t, NoteVoicing>> voiced_;  // by id
};
MeasureVoicing measure_voicing(const ScoreMeasure& measure);

}  // namespace score_core
