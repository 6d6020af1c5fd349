// engrave_pdf_pages: a two-staff score as the bytes of a PDF 1.7 file of
// A4 portrait pages. Measures break into grand-staff systems of at most
// five measures that fill the width, systems into pages; the music is
// drawn as outlines of the built-in Bravura font and every text (title,
// page and measure numbers, chord symbols, tempo) in a subset of the CJK
// fallback font, embedded.
//
// The same score and marks always give the same bytes. Each page is
// compressed as it is drawn, so the working memory follows the size of the
// file, not of the score. Runs on the caller's thread (the export job's
// worker); allocates the result.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "engrave_core/chord_mark.hpp"
#include "engrave_core/engrave_error.hpp"
#include "score_core/score_model.hpp"

namespace engrave_core {

// Only the first part is engraved; it needs a first measure with two
// staves. The marks are sorted by measure index (within a measure they are
// drawn in list order). A score without title prints "Untitled". When
// `cancelled` is given it is asked before every measure and every page;
// once it answers true the engraving ends with Cancelled.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, EngraveError> engrave_pdf_pages(
    const score_core::ScoreModel& score, std::span<const ChordMark> marks,
    const std::function<bool()>& cancelled = {});

}  // namespace engrave_core
