/*
 * Builds the tempo map and converts between ticks and seconds. build_tempo_map stores in each
 * segment the running time at its start, so a conversion needs one binary search and one step
 * inside the segment found, not a sum over the list. Both directions rely on the first segment
 * starting at tick 0 with zero elapsed time, and on strictly increasing ticks after it.
 */
#include "midi_core/tempo_map.hpp"

#include <algorithm>
#include <cmath>

namespace midi_core {

namespace {

using u128 = unsigned __int128;

constexpr const char* tempo_message = "MIDI tempo points need ordered ticks and a representable tempo";

// 2^64 as a double, the first value that no u64 tick offset can hold.
constexpr double two_pow_64 = 18446744073709551616.0;

double ticks_to_seconds_divisor(std::uint16_t ppq) { return static_cast<double>(ppq) * 1000000.0; }

}  // namespace

std::expected<TempoMap, MidiFileError> build_tempo_map(std::uint16_t ppq, std::span<const Tempo> tempos,
                                                       std::span<const Meter> meters) {
    // Values from 32768 up turn negative in the signed cast, so one test refuses both them and
    // zero.
    if (static_cast<std::int16_t>(ppq) <= 0) {
        return std::unexpected(MidiFileError::parse("MIDI ticks per quarter must be in 1..=32767"));
    }
    // Every tick is checked before any tempo value.
    for (std::size_t i = 1; i < tempos.size(); ++i) {
        if (tempos[i].tick < tempos[i - 1].tick) {
            return std::unexpected(MidiFileError::parse(tempo_message));
        }
    }
    for (const Tempo& t : tempos) {
        if (t.micros == 0 || t.micros > max_tempo_micros) {
            return std::unexpected(MidiFileError::parse(tempo_message));
        }
    }

    std::vector<TempoSegment> segments{TempoSegment{0, 500000, 0}};
    segments.reserve(tempos.size() + 1);
    for (const Tempo& t : tempos) {
        TempoSegment& last = segments.back();
        if (t.tick == last.tick) {
            // Elapsed stays valid, because a segment's own micros only affects time after its
            // tick.
            last.micros = t.micros;
        } else {
            // The old segment's tempo covers the gap: 960 ticks at 500000 put the next segment at
            // 480000000 microsecond-ticks.
            const u128 elapsed = last.elapsed + static_cast<u128>(t.tick - last.tick) * last.micros;
            segments.push_back(TempoSegment{t.tick, t.micros, elapsed});
        }
    }

    auto meter_segments = build_meter_map(ppq, meters);
    if (!meter_segments) {
        return std::unexpected(std::move(meter_segments.error()));
    }
    return TempoMap(std::move(segments), std::move(*meter_segments), ppq);
}

double TempoMap::seconds_at_tick(std::uint64_t tick) const {
    // Last segment whose tick is at or before `tick`; the first starts at 0.
    const auto after = std::upper_bound(tempos_.begin(), tempos_.end(), tick,
                                        [](std::uint64_t t, const TempoSegment& s) { return t < s.tick; });
    // The iterator is past the beginning, since no tick lies before the first segment's 0.
    const TempoSegment& s = *(after - 1);
    // With ppq 960 and a change to 250000 at tick 960, tick 1440 gives 480000000 + 480 x 250000 =
    // 600000000, which is 0.625 seconds.
    const u128 running = s.elapsed + static_cast<u128>(tick - s.tick) * s.micros;
    return static_cast<double>(running) / ticks_to_seconds_divisor(ppq_);
}

std::expected<std::uint64_t, MidiFileError> TempoMap::tick_at_seconds(double seconds) const {
    // `seconds < 0` is false for -0.0, which therefore counts as 0.
    if (!std::isfinite(seconds) || seconds < 0.0) {
        return std::unexpected(MidiFileError::parse("MIDI position must be finite and nonnegative"));
    }
    const double target = seconds * ticks_to_seconds_divisor(ppq_);  // microsecond-ticks

    // Last segment whose running time (as a double) is at or below the target.
    const auto after = std::upper_bound(tempos_.begin(), tempos_.end(), target, [](double v, const TempoSegment& s) {
        // Elapsed grows from segment to segment, as ticks increase and micros is at least 1, so
        // the list is ordered for this search.
        return v < static_cast<double>(s.elapsed);
    });
    const TempoSegment& s = after == tempos_.begin() ? tempos_.front() : *(after - 1);

    double offset = (target - static_cast<double>(s.elapsed)) / static_cast<double>(s.micros);
    if (!(offset > 0.0)) {
        offset = 0.0;  // negative offsets and NaN
    }
    offset = std::round(offset);  // halves away from zero
    const auto out_of_range = [] { return MidiFileError::parse("MIDI tick is outside the supported range"); };
    // Must come before the cast, which is undefined for values beyond 64 bits. A huge finite time
    // whose target overflowed to infinity also ends here.
    if (offset >= two_pow_64) {
        return std::unexpected(out_of_range());
    }
    const auto whole = static_cast<std::uint64_t>(offset);
    std::uint64_t tick = 0;
    // The offset may fit by itself and still overflow once the segment's start is added.
    if (__builtin_add_overflow(s.tick, whole, &tick)) {
        return std::unexpected(out_of_range());
    }
    return tick;
}

}  // namespace midi_core
