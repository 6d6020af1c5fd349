// TempoClock: the project's clock, ticks per quarter note with a tempo map
// (ticks <-> seconds) and a meter map (ticks -> measures).
//
// A thin layer over midi_core::TempoMap, which validates the points and does
// the exact arithmetic. A clock is an immutable value, copied with its
// project; every query may run on any thread. Only measures() and
// to_clock_data() allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "lorvane_engine/domain/clock/clock_data.hpp"
#include "lorvane_engine/domain/clock/measure.hpp"
#include "midi_core/midi_file_error.hpp"
#include "midi_core/tempo_map.hpp"

namespace lorvane_engine {

class TempoClock {
public:
    // Ticks per quarter note of every clock that single_tempo builds.
    static constexpr std::uint16_t default_ppq = 960;
    // A measure layout never holds more measures than this.
    static constexpr std::size_t max_measures = 4096;

    // Builds the tempo map from the points. The error displays as
    // "midi parse failed: " followed by the map's message.
    [[nodiscard]] static std::expected<TempoClock, midi_core::MidiFileError> create(
        std::uint16_t ppq, std::span<const Tempo> tempos, std::span<const Meter> meters);
    [[nodiscard]] static std::expected<TempoClock, midi_core::MidiFileError> from_clock_data(const ClockData& data);

    // 960 ticks per quarter, one tempo and one meter point at tick 0. A tempo
    // that is not finite counts as 120 BPM, others are clamped to 24..300. A
    // meter the map refuses (0 beats, a unit that is not a power of two)
    // drops tempo and meter together: the result is then 120 BPM in 4/4.
    static TempoClock single_tempo(std::uint8_t beats, std::uint8_t unit, float bpm);

    // Every point, opening points at tick 0 included; create() of the result
    // gives an equal clock.
    ClockData to_clock_data() const;

    std::uint16_t ppq() const { return map_.ppq(); }
    std::span<const midi_core::TempoSegment> tempos() const { return map_.tempo_points(); }
    std::span<const midi_core::MeterSegment> meters() const { return map_.meter_points(); }

    double tick_to_seconds(std::uint64_t tick) const { return map_.seconds_at_tick(tick); }
    // 0 for a time the map refuses (negative, not finite, or past the last
    // representable tick).
    std::uint64_t seconds_to_tick(double seconds) const;
    // 60000000 / microseconds per quarter of the tempo in force at the tick.
    float bpm_at(std::uint64_t tick) const;

    // The measures laid from `first` on (not from the meter point), each
    // measure's end computed from the start of its meter run so that
    // fractional lengths do not drift; a measure ends early at a meter change
    // and is then cut short. The layout stops before a measure that starts at
    // or after `end` once it holds one measure, and at max_measures.
    std::vector<Measure> measures(std::uint64_t first, std::uint64_t end) const;

    friend bool operator==(const TempoClock&, const TempoClock&) = default;

private:
    explicit TempoClock(midi_core::TempoMap map) : map_(std::move(map)) {}

    midi_core::TempoMap map_;
};

}  // namespace lorvane_engine
