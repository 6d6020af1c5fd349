// The PDF export of a project: its notation engraved on A4 pages, with the
// project's chords as chord symbols when they are asked for.
//
// Pure functions of their arguments; they allocate the returned values and
// run on the caller's thread (the export job's worker).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engrave_core/chord_mark.hpp"
#include "engrave_core/engrave_error.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "score_core/score_timeline.hpp"

namespace lorvane_engine {

// One mark per chord whose start lies inside the timeline's measures
// (measure index and offset from the measure start), sorted by measure
// and offset with equal keys in chord order. The labels are borrowed from
// the project.
std::vector<engrave_core::ChordMark> pdf_chord_marks(const Project& project,
                                                     std::span<const score_core::TimelineMeasure> timeline);

// Builds the notation, titled with the project's title, and engraves it,
// with the chord marks when chord_symbols is set. A score above the
// engraving bound is refused before anything is built (its text from
// notation_within_engraving_bound); the engraver's failures give their display texts.
// The token is read between measures and pages: once it is set the export
// ends with "Operation cancelled.".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> export_pdf(
    const Project& project, bool chord_symbols, const CancelToken& cancel = CancelToken());

}  // namespace lorvane_engine
