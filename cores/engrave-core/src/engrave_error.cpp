/*
 * Maps an engraving error to one line of English: a fixed sentence for some kinds, the error's own
 * detail for the rest.
 */
#include "engrave_core/engrave_error.hpp"

namespace engrave_core {

std::string engrave_error_text(const EngraveError& error) {
    switch (error.kind) {
        case EngraveErrorKind::TwoStaffScoreRequired:
            return "A two-staff score is required for PDF export.";
        case EngraveErrorKind::TextFontUnusable:
            return "The PDF font cannot show characters in the score title or chords.";
        case EngraveErrorKind::Cancelled:
            return "Operation cancelled.";
        // The detail is returned as it stands, so it is empty when the error carries none.
        case EngraveErrorKind::MusicFontUnreadable:
        case EngraveErrorKind::WriterFailed:
            break;
    }
    return error.detail;
}

}  // namespace engrave_core
