/*
 * Builds a project's notation under the note limit max_engraved_notes and turns a refusal into a
 * message with its note and measure counts, so the MusicXML and PDF exports reject an overlong
 * score alike.
 */
#include "lorvane_engine/service/export/engraving_bound.hpp"

#include <fmt/format.h>

#include "lorvane_engine/domain/notation/build_notation.hpp"

namespace lorvane_engine {

std::expected<Notation, std::string> notation_within_engraving_bound(const Project& project) {
    auto notation = build_notation_within(project, max_engraved_notes);
    if (!notation) {
        return std::unexpected(fmt::format("The score is too long to engrave: {} notes in {} measures.",
                                           notation.error().note_events, notation.error().measures));
    }
    return std::move(*notation);
}

}  // namespace lorvane_engine
