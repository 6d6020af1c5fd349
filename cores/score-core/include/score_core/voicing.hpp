// How the voices of one measure share their staves, and where the heads
// of a chord lie against its stem: the one reading that the staff view and
// the PDF engraving both draw from.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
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
class MeasureVoicing {
public:
    NoteVoicing& at(std::uint64_t id) { return entries_[id]; }
    NoteVoicing find(std::uint64_t id) const;

private:
    std::map<std::uint64_t, NoteVoicing> entries_;
};
MeasureVoicing measure_voicing(const ScoreMeasure& measure);

}  // namespace score_core
