// Which notes of a measure show an accidental, and in which column: the one
// decision that the staff view and the PDF engraving both draw from, so the
// two never disagree on what a player reads.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "score_core/score_measure.hpp"

namespace score_core {

struct AccidentalDecision {
    std::int8_t alteration = 0;
    std::uint8_t column = 0;  // 0 nearest the head, growing to the left
};

// Decisions per note id, sorted by id, viewed where they are kept: a caller
// that keeps the decisions of many measures lays them out in one array and
// looks each measure up through its part of it.
class AccidentalLookup {
public:
    using Entry = std::pair<std::uint64_t, AccidentalDecision>;

    AccidentalLookup() = default;
    // `entries` sorted by id.
    explicit AccidentalLookup(std::span<const Entry> entries) : entries_(entries) {}

    // The first decision for the id, or none.
    const AccidentalDecision* find(std::uint64_t id) const;
    std::span<const Entry> entries() const { return entries_; }

private:
    std::span<const Entry> entries_;
};

// Per note id, sorted by id once finished.
class AccidentalDecisions {
public:
    void add(std::uint64_t id, AccidentalDecision decision) { entries_.emplace_back(id, decision); }
    void clear() { entries_.clear(); }
    void finish();
    const AccidentalDecision* find(std::uint64_t id) const;
    std::size_t size() const { return entries_.size(); }
    // What find reads, valid until the decisions change or are destroyed.
    AccidentalLookup lookup() const { return AccidentalLookup(entries_); }

private:
    std::vector<std::pair<std::uint64_t, AccidentalDecision>> entries_;
};

// The accidentals of one measure. Notes are read in time order (then staff,
// pitch and voice), whatever their voice; a memory per staff and written
// position (letter and octave) starts at the key signature and lasts for
// the measure:
// - a note shows its alteration when the memory holds another one (or none);
// - notes of one position sounding together with different alterations
//   (C and C sharp) all show theirs, each in its own column, and leave the
//   memory unknown, so the next note there shows its accidental again;
// - a note tied over from before shows none; when its alteration differs
//   from the memory's the memory becomes unknown, so a later note of that
//   position in the measure is spelled out again.
// Columns count from 0 for every chord (onset and staff).
AccidentalDecisions decide_accidentals(const ScoreMeasure& measure);

// decide_accidentals with working lists kept from measure to measure: once
// they have held a measure at least as large, deciding one allocates only
// for the decisions it stores.
class AccidentalDecider {
public:
    // Replaces `out` with the decisions of `measure`.
    void decide(const ScoreMeasure& measure, AccidentalDecisions& out);

private:
    struct SortedNote {
        const NoteEvent* note;
        std::int32_t diatonic;
        std::uint8_t staff;
        std::uint32_t order;  // in the measure's events
    };
    std::vector<SortedNote> notes_;
    // A known alteration per (staff, position), or unknown.
    std::vector<std::pair<std::pair<std::uint8_t, std::int32_t>, int>> memory_;
};

}  // namespace score_core
