// SmfExportError: why a score cannot be written as a Standard MIDI File.
//
// Invalid carries a fixed lower-case message naming the broken rule,
// TooLarge has none, Encoding carries the writer's text. display() gives
// "invalid SMF export: {}", "SMF export exceeds its supported size bounds"
// or "SMF encoding failed: {}". Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace midi_core {

class SmfExportError {
public:
    enum class Kind : std::uint8_t { Invalid, TooLarge, Encoding };

    static SmfExportError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }
    static SmfExportError too_large() { return {Kind::TooLarge, {}}; }
    static SmfExportError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The message of Invalid or the writer's text of Encoding; empty for TooLarge.
    const std::string& message() const { return message_; }

    std::string display() const;

    friend bool operator==(const SmfExportError&, const SmfExportError&) = default;

private:
    SmfExportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace midi_core
