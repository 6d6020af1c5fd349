/*
 * Turns tick-ordered meter points into segments that cover the timeline from tick 0, opening in
 * 4/4 and adding a segment only where the signature changes.
 */
#include "midi_core/meter_map.hpp"

#include <bit>

namespace midi_core {

namespace {

constexpr const char* meter_message = "MIDI meters need ordered ticks and a representable signature";

}  // namespace

std::expected<std::vector<MeterSegment>, MidiFileError> build_meter_map(std::uint16_t /*ppq*/,
                                                                        std::span<const Meter> meters) {
    // Every tick is checked before any signature.
    for (std::size_t i = 1; i < meters.size(); ++i) {
        if (meters[i].tick < meters[i - 1].tick) {
            return std::unexpected(MidiFileError::parse(meter_message));
        }
    }
    for (const Meter& m : meters) {
        // The single-bit test refuses a unit of 0 as well as one such as 6.
        if (m.beats == 0 || !std::has_single_bit(m.unit)) {
            return std::unexpected(MidiFileError::parse(meter_message));
        }
    }

    std::vector<MeterSegment> segments{MeterSegment{0, 4, 4}};
    std::size_t i = 0;
    while (i < meters.size()) {
        // Of a group of points on one tick only the last counts.
        std::size_t last = i;
        while (last + 1 < meters.size() && meters[last + 1].tick == meters[i].tick) {
            ++last;
        }
        const Meter& m = meters[last];
        MeterSegment& current = segments.back();
        // Rewriting the opening segment in place keeps its start at tick 0.
        if (m.tick == 0) {
            current.beats = m.beats;
            current.unit = m.unit;
        } else if (m.beats != current.beats || m.unit != current.unit) {
            // A point restating the signature in force adds nothing: 3/4 at 0 and again at 960
            // stays one segment.
            segments.push_back(MeterSegment{m.tick, m.beats, m.unit});
        }
        i = last + 1;
    }
    return segments;
}

}  // namespace midi_core
