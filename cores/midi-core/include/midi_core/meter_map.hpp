// Meter segments: the division of a timeline into time-signature spans.
//
// Ticks are MIDI ticks (ppq per quarter note). A measure of a segment lasts
// ppq * 4 * beats / unit ticks. build_meter_map allocates the segment list
// once; the result is plain data that any thread may read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "midi_core/midi_file_error.hpp"

namespace midi_core {

// One time-signature point as the project document stores it.
struct Meter {
    std::uint64_t tick = 0;
    std::uint8_t beats = 4;  // numerator
    std::uint8_t unit = 4;   // denominator: 1, 2, 4, ..., 128

    friend bool operator==(const Meter&, const Meter&) = default;
};

struct MeterSegment {
    std::uint64_t tick = 0;  // first tick of the segment
    std::uint8_t beats = 4;  // at least 1
    std::uint8_t unit = 4;   // a power of two from 1 to 128

    friend bool operator==(const MeterSegment&, const MeterSegment&) = default;
};

// Validates the points (ticks must not decrease, beats at least 1, unit a
// power of two) and builds the segments: 4/4 at tick 0 first; of points on
// one tick only the last counts; one at tick 0 replaces the opening 4/4, a
// later one equal to the meter in force is dropped. The points must arrive
// in tick order; they are not sorted here.
[[nodiscard]] std::expected<std::vector<MeterSegment>, MidiFileError> build_meter_map(
    std::uint16_t ppq, std::span<const Meter> meters);

}  // namespace midi_core
