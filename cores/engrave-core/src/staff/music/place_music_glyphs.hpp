// The contents of one measure of the PDF grand staff, drawn after its staff
// lines, clefs and signatures: measure number, chord symbols, tempo text,
// rests, and per chord its noteheads, ledger lines, accidentals, dots,
// ties, stem and flag. Times map linearly to x inside the measure; no
// beams; ties stay inside the measure. Runs on the engraving thread.
#pragma once

#include <cstdint>
#include <span>

#include "draw/pdf_canvas.hpp"
#include "engrave_core/chord_mark.hpp"
#include "score_core/note_value.hpp"
#include "score_core/score_measure.hpp"
#include "staff/staff_frame.hpp"

namespace engrave_core {

void place_music_glyphs(PdfCanvas& canvas, const score_core::ScoreMeasure& measure,
                        std::span<const ChordMark> marks, const StaffFrame& frame);

// The measure's note value of the event, or a plain quarter.
score_core::NoteValue event_note_value(const score_core::ScoreMeasure& measure, std::uint64_t event_id,
                                       std::uint32_t duration);

// U+E1E7 at (x + (0.87 + 0.55 i) s, y - 0.22 s) for each dot i.
void pdf_augmentation_dots(PdfCanvas& canvas, std::uint8_t dots, float x, float y, float s);

// A downward arc from (x1, y) to (x2, y) when x2 > x1 + 1.
void pdf_tie(PdfCanvas& canvas, float x1, float x2, float y);

}  // namespace engrave_core
