// The MusicXML notes, rests and chords of one measure, lane by lane (a lane
// is one staff and voice), with the backup and forward moves that keep the
// document position right. Every line has six blanks of indentation.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "score_core/event_notation.hpp"
#include "score_core/score_measure.hpp"

namespace score_core {

// Appends the measure's note lines; nothing for a measure without events.
void write_measure_events(std::string& out, const ScoreMeasure& measure);

// The type, dot and time-modification elements of one event (possibly none).
void write_note_value(std::string& out, const ScoreMeasure& measure, std::uint64_t event_id,
                      std::uint32_t duration);

// One tuplet element per mark.
void write_tuplet_marks(std::string& out, std::span<const TupletMark> marks);

}  // namespace score_core
