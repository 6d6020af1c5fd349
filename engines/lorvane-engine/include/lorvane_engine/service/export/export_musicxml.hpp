// The MusicXML export of a project: its notation written as a MusicXML 3.1
// document with the project's chords as harmony marks.
//
// Functions of their arguments (and the cancellation token); they allocate
// the returned values and run on the caller's thread (the export job's
// worker).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "lorvane_engine/service/jobs/cancel_token.hpp"
#include "score_core/musicxml_writer.hpp"
#include "score_core/score_timeline.hpp"

namespace lorvane_engine {

// A note name read from the front of a chord label.
struct ChordRoot {
    std::uint8_t step = 7;  // A = 0 .. G = 6; 7 means the text has no note name
    std::int8_t alter = 0;  // -1, 0 or +1
    std::string_view rest;  // the text after the letter and its accidental
};

// White space trimmed; a letter A..G in either case, then an optional #, ♯
// (sharp) or b, ♭ (flat). Step 7 for an empty text or another first letter.
ChordRoot parse_chord_root(std::string_view text);

// The harmony mark of a chord: placed by its start tick in the notation's
// timeline (none when the tick lies past every measure), root and bass read
// from the label (a letter A..G in either case with an optional #, ♯, b or
// ♭; a bass after the first "/"), the kind from the parsed quality. None
// when the label does not parse as a chord name.
std::optional<score_core::HarmonyMark> harmony_mark_from_chord(
    std::span<const score_core::TimelineMeasure> timeline, const Chord& chord);

// Builds the notation, stores the program's lowest byte as its part's
// 0-based General MIDI program (the writer prints 128 for 127 and above),
// adds one harmony mark per chord that gives one (in chord order), and
// writes the document. Without chord symbols the marks are present but not
// printed. A score above the engraving bound is refused before anything is
// built (notation_within_engraving_bound); the token is read between measures, and
// once it is set the export ends with "Operation cancelled.".
[[nodiscard]] std::expected<std::string, std::string> export_musicxml(const Project& project, std::int32_t program,
                                                                      bool chord_symbols,
                                                                      const CancelToken& cancel = CancelToken());

}  // namespace lorvane_engine
