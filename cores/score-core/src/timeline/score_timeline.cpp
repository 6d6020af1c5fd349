/*
 * Lays the measures of a score end to end on one tick axis and holds the tick arithmetic that goes
 * with it. For each measure index the length is taken as a fraction of quarters over all parts,
 * turned into ticks, and added to the running position. Sums and conversions on the axis stop at
 * the largest value instead of wrapping, so ticks never run backwards.
 */
#include "score_core/score_timeline.hpp"

#include <algorithm>
#include <limits>

namespace score_core {

namespace {

using u128 = unsigned __int128;

// ppq x n / d in ticks, rounded half up.
std::uint64_t fraction_ticks(std::uint64_t ppq, QuarterFraction fraction) {
    // The 128-bit product cannot overflow, and adding half the denominator rounds: 480 x 1 / 7
    // gives (480 + 3) / 7 = 69. The denominator must not be zero.
    const u128 ticks = (u128{ppq} * fraction.numerator + fraction.denominator / 2) / fraction.denominator;
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    return ticks > last ? last : static_cast<std::uint64_t>(ticks);
}

}  // namespace

// The longest content among the parts sets the length. When that rounds to less than one tick, the
// time signature of the first part that has the measure is used instead.
QuarterFraction measure_quarters(std::span<const ScorePart> parts, std::uint64_t measure_index,
                                 std::uint16_t ppq) {
    const ScoreMeasure* first = nullptr;
    QuarterFraction longest{0, 1};
    for (const ScorePart& part : parts) {
        if (measure_index >= part.measures.size()) {
            continue;
        }
        const ScoreMeasure& measure = part.measures[measure_index];
        const QuarterFraction content{events_end_time(measure),
                                      std::max<std::uint16_t>(measure.attributes.divisions, 1)};
        // content >= longest by cross-multiplication; ties go to the later part.
        if (first == nullptr ||
            u128{content.numerator} * longest.denominator >= u128{longest.numerator} * content.denominator) {
            longest = content;
        }
        if (first == nullptr) {
            first = &measure;
        }
    }
    if (first == nullptr) {
        return QuarterFraction{0, 1};
    }
    if (fraction_ticks(ppq, longest) >= 1) {
        return longest;
    }
    // Beats times four over the beat type gives quarters: 6/8 becomes 24/8, which is three.
    return QuarterFraction{std::uint64_t{first->attributes.beats} * 4,
                           std::max<std::uint8_t>(first->attributes.beat_type, 1)};
}

std::vector<TimelineMeasure> score_timeline(const ScoreModel& score, std::uint16_t ppq) {
    std::vector<TimelineMeasure> timeline;
    if (score.parts.empty()) {
        return timeline;
    }
    std::size_t count = std::numeric_limits<std::size_t>::max();
    for (const ScorePart& part : score.parts) {
        // The shortest part limits the timeline, so indexing the first part below stays in range.
        count = std::min(count, part.measures.size());
    }
    const std::uint16_t clamped_ppq = std::clamp<std::uint16_t>(ppq, 1, 32767);
    timeline.reserve(count);
    std::uint64_t tick = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const QuarterFraction length = measure_quarters(score.parts, i, clamped_ppq);
        // Each length is rounded on its own, and a measure's end becomes the next one's start, so
        // rounding leaves no gaps.
        const std::uint64_t ticks = length.denominator == 0 ? 0 : fraction_ticks(clamped_ppq, length);
        const std::uint64_t end = ticks > std::numeric_limits<std::uint64_t>::max() - tick
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : tick + ticks;
        const ScoreMeasure& measure = score.parts.front().measures[i];
        timeline.push_back(TimelineMeasure{measure.number, i, i, tick, end, length.numerator, length.denominator,
                                           measure.attributes.beats, measure.attributes.beat_type});
        tick = end;
    }
    return timeline;
}

std::uint8_t part_staff_count(const ScorePart& part) {
    return part.measures.empty() ? 1 : score_lane_count(part.measures.front().attributes);
}

// Computes a x c / b rounded half up, with a zero b taken as 1. The remainder is that of the sum
// after the half was added: 5 x 480 / 7 gives 2403 / 7, so 343 and 2.
ScaledTicks scale_ticks_rounded(std::uint32_t a, std::uint16_t b, std::uint32_t c) {
    const std::uint64_t divisor = std::max<std::uint16_t>(b, 1);
    const std::uint64_t scaled = std::uint64_t{a} * c + divisor / 2;
    return ScaledTicks{scaled / divisor, scaled % divisor};
}

std::uint32_t span_end(std::uint32_t start, std::uint32_t length) {
    constexpr std::uint32_t last = std::numeric_limits<std::uint32_t>::max();
    return length > last - start ? last : start + length;
}

// On overflow the sum holds the wrapped value, so the flag has to be checked before it is used.
SignedEnd note_end_tick(std::int32_t start, std::int32_t duration) {
    std::int32_t sum = 0;
    const bool overflow = __builtin_add_overflow(start, duration, &sum);
    return SignedEnd{sum, overflow};
}

}  // namespace score_core
