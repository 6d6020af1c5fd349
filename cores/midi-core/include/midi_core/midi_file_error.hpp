// MidiFileError: the one error value of the MIDI core.
//
// Parse carries a fixed message: the violated bound of a tempo or meter map,
// or why read_smf refuses a file ("invalid SMF data: {}" with the reader's
// text, format 2, timecode division, zero ticks per quarter); Io carries the
// operating-system error of a file read. display() gives the
// text shown to callers ("midi parse failed: {}" or "io error: {}").
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace midi_core {

class MidiFileError {
public:
    enum class Kind : std::uint8_t { Parse, Io };

    static MidiFileError parse(std::string message);
    static MidiFileError io(std::error_code error);

    Kind kind() const { return kind_; }
    // The Parse message without its prefix; empty for Io.
    const std::string& message() const { return message_; }
    // The operating-system error of Io; empty for Parse.
    std::error_code io_error() const { return io_error_; }

    std::string display() const;

    friend bool operator==(const MidiFileError&, const MidiFileError&) = default;

private:
    MidiFileError(Kind kind, std::string message, std::error_code io_error)
        : kind_(kind), message_(std::move(message)), io_error_(io_error) {}

    Kind kind_;
    std::string message_;
    std::error_code io_error_;
};

}  // namespace midi_core
