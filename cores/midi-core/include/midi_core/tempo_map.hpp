// TempoMap: the exact tick <-> seconds arithmetic behind the project clock.
//
// A piecewise-constant tempo (microseconds per quarter note) over MIDI ticks,
// plus the meter segments. Running time is kept in microsecond-ticks
// (ticks x microseconds per quarter) as exact 128-bit integers, so each
// conversion rounds only once: t microsecond-ticks are t / (ppq * 1e6)
// seconds. A map is built complete by build_tempo_map and never changed;
// queries allocate nothing and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "midi_core/meter_map.hpp"
#include "midi_core/midi_file_error.hpp"

namespace midi_core {

// One tempo point as the project document stores it.
struct Tempo {
    std::uint64_t tick = 0;
    std::uint32_t micros = 500000;  // microseconds per quarter note

    friend bool operator==(const Tempo&, const Tempo&) = default;
};

// Largest tempo a Standard MIDI File tempo event holds (24 bits).
inline constexpr std::uint32_t max_tempo_micros = 0xFFFFFF;

struct TempoSegment {
    std::uint64_t tick = 0;
    std::uint32_t micros = 500000;  // 1..=max_tempo_micros
    // Running time at `tick` in microsecond-ticks: the sum over the earlier
    // segments of (length in ticks x micros); 0 for the first segment.
    unsigned __int128 elapsed = 0;

    friend bool operator==(const TempoSegment&, const TempoSegment&) = default;
};

class TempoMap {
public:
    // Segments in tick order; the first of each list starts at tick 0.
    std::span<const TempoSegment> tempo_points() const { return tempos_; }
    std::span<const MeterSegment> meter_points() const { return meters_; }
    std::uint16_t ppq() const { return ppq_; }

    // Seconds at a tick through the segment in force. Never fails.
    double seconds_at_tick(std::uint64_t tick) const;

    // The tick at a time, rounded to the nearest tick (halves away from zero).
    // Fails for a negative, infinite or NaN time (both zeros pass) and when
    // the tick would not fit in 64 bits.
    [[nodiscard]] std::expected<std::uint64_t, MidiFileError> tick_at_seconds(double seconds) const;

    friend bool operator==(const TempoMap&, const TempoMap&) = default;

private:
    friend std::expected<TempoMap, MidiFileError> build_tempo_map(
        std::uint16_t, std::span<const Tempo>, std::span<const Meter>);

    TempoMap(std::vector<TempoSegment> tempos, std::vector<MeterSegment> meters, std::uint16_t ppq)
        : tempos_(std::move(tempos)), meters_(std::move(meters)), ppq_(ppq) {}

    std::vector<TempoSegment> tempos_;
    std::vector<MeterSegment> meters_;
    std::uint16_t ppq_;
};

// Checks, in this order: ppq in 1..=32767; tempo ticks not decreasing; every
// micros in 1..=max_tempo_micros; then the meters (build_meter_map). The
// tempo list opens with (0, 500000); a point on the tick of the last segment
// replaces its micros, any other opens a new segment (equal tempos are not
// merged). Lists must arrive in tick order and may be empty.
[[nodiscard]] std::expected<TempoMap, MidiFileError> build_tempo_map(
    std::uint16_t ppq, std::span<const Tempo> tempos, std::span<const Meter> meters);

}  // namespace midi_core
