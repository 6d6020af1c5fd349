// EngraveError: why a PDF could not be engraved, with the sentence the
// export reports to the user (engrave_error_text). Plain value.
#pragma once

#include <string>

namespace engrave_core {

enum class EngraveErrorKind {
    TwoStaffScoreRequired,  // no part, no measure, or not two staves
    MusicFontUnreadable,    // detail: the parser's text
    TextFontUnusable,       // no CJK font, or it lacks a character of the set
    WriterFailed,           // detail: the PDF writer's text
    Cancelled,              // the caller asked to stop
};

struct EngraveError {
    EngraveErrorKind kind = EngraveErrorKind::WriterFailed;
    std::string detail;

    friend bool operator==(const EngraveError&, const EngraveError&) = default;
};

// "A two-staff score is required for PDF export.", "The PDF font cannot
// show characters in the score title or chords.", "Operation cancelled.",
// or the detail text.
std::string engrave_error_text(const EngraveError& error);

}  // namespace engrave_core
