/*
 * Turns an export error into display text; the invalid and encoding kinds show their message, the
 * size kind has a fixed sentence.
 */
#include "midi_core/smf_export_error.hpp"

#include <fmt/format.h>

namespace midi_core {

std::string SmfExportError::display() const {
    switch (kind_) {
    case Kind::Invalid: return fmt::format("invalid SMF export: {}", message_);
    case Kind::TooLarge: return "SMF export exceeds its supported size bounds";
    case Kind::Encoding: return fmt::format("SMF encoding failed: {}", message_);
    }
    return {};
}

}  // namespace midi_core
