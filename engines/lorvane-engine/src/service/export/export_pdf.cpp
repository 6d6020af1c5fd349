/*
 * Renders a project as the bytes of a PDF score. The bounded notation is built first, because its
 * timeline places the chords; chord marks are collected only on request, and the engraver then
 * receives the score, the marks and a cancellation check.
 */
#include "lorvane_engine/service/export/export_pdf.hpp"

#include "engrave_core/engrave_pdf_pages.hpp"
#include "lorvane_engine/domain/notation/build_notation.hpp"
#include "lorvane_engine/service/export/engraving_bound.hpp"
#include "lorvane_engine/service/harmony/cancel_check.hpp"
#include "lorvane_engine/service/lists/list_orders.hpp"

namespace lorvane_engine {

std::vector<engrave_core::ChordMark> pdf_chord_marks(const Project& project,
                                                     std::span<const score_core::TimelineMeasure> timeline) {
    std::vector<engrave_core::ChordMark> marks;
    for (const Chord& chord : project.chords) {
        // A chord whose start has no place in the timeline is skipped. The label is passed on as
        // written, so a name that the chord parser refuses still gets a mark here, though the
        // MusicXML export drops it.
        if (const auto location = notation_locate_tick(timeline, chord.start)) {
            // Offsets inside one measure fit in 32 bits.
            marks.push_back({chord.label, location->index, static_cast<std::uint32_t>(location->offset)});
        }
    }
    sort_chord_marks(std::span<engrave_core::ChordMark>(marks));
    return marks;
}

std::expected<std::vector<std::uint8_t>, std::string> export_pdf(const Project& project, bool chord_symbols,
                                                                 const CancelToken& cancel) {
    auto within = notation_within_engraving_bound(project);
    if (!within) {
        return std::unexpected(within.error());
    }
    Notation notation = std::move(*within);
    // The notation carries no title of its own; the printed score shows the
    // project's.
    notation.score.title = project.title;
    std::vector<engrave_core::ChordMark> marks;
    if (chord_symbols) {
        marks = pdf_chord_marks(project, notation.timeline);
    }
    auto pdf = engrave_core::engrave_pdf_pages(notation.score, marks, [&cancel] { return cancel.is_cancelled(); });
    if (!pdf) {
        // Cancellation is told apart from the engraver's other errors so that it gives the same
        // text as in the MusicXML export.
        return std::unexpected(pdf.error().kind == engrave_core::EngraveErrorKind::Cancelled
                                   ? std::string(operation_cancelled_text)
                                   : engrave_core::engrave_error_text(pdf.error()));
    }
    return std::move(*pdf);
}

}  // namespace lorvane_engine
