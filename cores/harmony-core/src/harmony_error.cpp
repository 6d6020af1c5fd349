/*
 * Turns a HarmonyError into one line of display text: a fixed prefix chosen by the alternative the
 * error holds, then the text stored in it, copied unchanged. An empty text leaves the prefix with
 * its trailing space.
 */
#include "harmony_core/harmony_error.hpp"

#include <fmt/format.h>

namespace harmony_core {

std::string to_string(const HarmonyError& error) {
    struct Visitor {
        std::string operator()(const HarmonyError::InvalidRoot& e) const {
            return fmt::format("invalid root: {}", e.text);
        }
        std::string operator()(const HarmonyError::InvalidChordName& e) const {
            return fmt::format("invalid chord name: {}", e.text);
        }
        std::string operator()(const HarmonyError::UnsupportedChordQuality& e) const {
            return fmt::format("unsupported chord quality: {}", e.text);
        }
        std::string operator()(const HarmonyError::InvalidDegree& e) const {
            return fmt::format("invalid degree: {}", e.text);
        }
        std::string operator()(const HarmonyError::InvalidScale& e) const {
            return fmt::format("invalid scale: {}", e.text);
        }
        std::string operator()(const HarmonyError::InvalidPitch& e) const {
            return fmt::format("invalid pitch: {}", e.text);
        }
        std::string operator()(const HarmonyError::InvalidMelodyTargets& e) const {
            return fmt::format("invalid melody targets: {}", e.text);
        }
    };
    // std::visit must be able to call the visitor with every alternative of error.value, so an
    // error kind added without a matching overload above stops the build instead of printing
    // nothing.
    return std::visit(Visitor{}, error.value);
}

}  // namespace harmony_core
