/*
 * Wraps a tempo map built from tempo and meter points and answers questions about ticks, tempo and
 * barlines. Construction runs through `create`, which passes on the map builder's error, so a
 * clock exists only when its map was built. `to_clock_data` copies the points back out, and
 * `from_clock_data` builds a clock from such data. Tempo lookups and the measure layout both walk
 * the map's segments in tick order.
 */
#include "lorvane_engine/domain/clock/tempo_clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pcm_core/precondition.hpp"

namespace lorvane_engine {

std::expected<TempoClock, midi_core::MidiFileError> TempoClock::create(std::uint16_t ppq,
                                                                       std::span<const Tempo> tempos,
                                                                       std::span<const Meter> meters) {
    auto map = midi_core::build_tempo_map(ppq, tempos, meters);
    if (!map) {
        return std::unexpected(std::move(map.error()));
    }
    return TempoClock(std::move(*map));
}

std::expected<TempoClock, midi_core::MidiFileError> TempoClock::from_clock_data(const ClockData& data) {
    return create(data.ppq, data.tempos, data.meters);
}

// A non-finite bpm is replaced before the clamp because NaN would pass through `std::clamp`
// unchanged. 120 BPM gives 60000000 / 120 = 500000 us. If the map rejects the points, the default
// clock without any is returned instead.
TempoClock TempoClock::single_tempo(std::uint8_t beats, std::uint8_t unit, float bpm) {
    const float tempo = std::isfinite(bpm) ? std::clamp(bpm, 24.0f, 300.0f) : 120.0f;
    // 200000 us at 300 BPM .. 2500000 us at 24 BPM: always inside u32, so the
    // saturation below only guards the conversion.
    const float micros = std::round(60000000.0f / tempo);
    const auto saturated = micros >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max()
                                                   : static_cast<std::uint32_t>(micros);
    const Tempo tempo_point{0, saturated};
    const Meter meter_point{0, beats, unit};
    if (auto clock = create(default_ppq, std::span(&tempo_point, 1), std::span(&meter_point, 1))) {
        return std::move(*clock);
    }
    auto fallback = create(default_ppq, {}, {});
    pcm_core::require(fallback.has_value(), "valid default clock");
    return std::move(*fallback);
}

ClockData TempoClock::to_clock_data() const {
    ClockData data;
    data.ppq = ppq();
    data.tempos.reserve(tempos().size());
    for (const midi_core::TempoSegment& s : tempos()) {
        data.tempos.push_back(Tempo{s.tick, s.micros});
    }
    data.meters.reserve(meters().size());
    for (const midi_core::MeterSegment& s : meters()) {
        data.meters.push_back(Meter{s.tick, s.beats, s.unit});
    }
    return data;
}

std::uint64_t TempoClock::seconds_to_tick(double seconds) const {
    return map_.tick_at_seconds(seconds).value_or(0);
}

// Searches from the back, so the first segment at or before `tick` is the one in force; 120 is the
// answer when none is.
float TempoClock::bpm_at(std::uint64_t tick) const {
    const auto segments = tempos();
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        if (it->tick <= tick) {
            return 60000000.0f / static_cast<float>(it->micros);
        }
    }
    return 120.0f;
}

// Lays measures end to end from `first`, which counts as a barline even in the middle of a
// measure. The last one may run past `end`, and an empty range still gets one measure unless
// `first` is the largest tick.
std::vector<Measure> TempoClock::measures(std::uint64_t first, std::uint64_t end) const {
    using u128 = unsigned __int128;
    constexpr std::uint64_t last_tick = std::numeric_limits<std::uint64_t>::max();

    std::vector<Measure> layout;
    const auto points = meters();
    if (points.empty()) {
        return layout;
    }
    // Meter in force at `first`: the last point at or before it.
    std::size_t current = 0;
    while (current + 1 < points.size() && points[current + 1].tick <= first) {
        ++current;
    }

    std::uint64_t base = first;
    std::uint64_t k = 0;
    std::uint64_t start = first;
    while (!(start >= end && !layout.empty()) && layout.size() < max_measures && start < last_tick) {
        const midi_core::MeterSegment& meter = points[current];
        // A whole measure is beats x 4 x ppq / unit ticks; measure k of a run
        // ends at base + floor((k + 1) x beats x 4 x ppq / unit).
        const u128 whole_times_unit = static_cast<u128>(meter.beats) * 4 * ppq();
        // Counting from `base` keeps rounding from adding up: 3/8 at ppq 1 is 1.5 ticks, so the
        // measures end at 1, 3, 4 and 6.
        const u128 full = static_cast<u128>(base) + (k + 1) * whole_times_unit / meter.unit;
        std::uint64_t measure_end = full > last_tick ? last_tick : static_cast<std::uint64_t>(full);
        // A measure shorter than one tick would round to nothing and stall the loop.
        measure_end = std::max(measure_end, start + 1);

        bool cut_short = false;
        bool meter_changes = false;
        // With 1920-tick measures from 0, a change at 2400 cuts the second to 1920..2400, while
        // one at 3840 falls on its barline and leaves it whole; both restart the count there.
        if (current + 1 < points.size() && points[current + 1].tick <= measure_end) {
            const std::uint64_t change = points[current + 1].tick;
            cut_short = change < measure_end;
            measure_end = change;
            meter_changes = true;
        }
        layout.push_back(Measure{start, measure_end, meter.tick, meter.beats, meter.unit, cut_short});
        start = measure_end;
        if (meter_changes) {
            ++current;
            base = start;
            k = 0;
        } else {
            ++k;
        }
    }
    return layout;
}

}  // namespace lorvane_engine
