/*
 * Builds an import error from either a parse message or a system error code and turns it into
 * display text; a parse message goes through printable_text before it is shown.
 */
#include "midi_core/midi_file_error.hpp"

#include <fmt/format.h>

#include "text_core/utf8_text.hpp"

namespace midi_core {

MidiFileError MidiFileError::parse(std::string message) {
    return MidiFileError(Kind::Parse, std::move(message), {});
}

MidiFileError MidiFileError::io(std::error_code error) {
    return MidiFileError(Kind::Io, {}, error);
}

std::string MidiFileError::display() const {
    switch (kind_) {
    case Kind::Parse: return fmt::format("midi parse failed: {}", text_core::printable_text(message_));
    case Kind::Io: return fmt::format("io error: {}", io_error_.message());
    }
    return {};
}

}  // namespace midi_core
