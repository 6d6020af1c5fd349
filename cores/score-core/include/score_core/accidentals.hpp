// Which notes of a measure show an accidental, and in which column: the one
// decision that the staff view and the PDF engraving both draw from, so the
// two never disagree on what a player reads.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "score_core/score_measure.hpp"

namespace score_core {

struct AccidentalDecision {
    std::int8_t alteration = 0;
    std::uint8_t column = 0;  // 0 nearest the head, growing to the left
};

// Per note id, sorted by id once finished.
class AccidentalDecisions {
public:
    void add(std::uint64_t id, AccidentalDecision decision) { entries_.emplace_back(id, decision); }
    void finish();
    const AccidentalDecision* find(std::uint64_t id) const;
    std::size_t size() const { return entries_.size(); }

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

}  // namespace score_core
