// The score timeline: where each measure index lies in ticks, its length in
// quarter notes following its content (the end of its last event, or the
// time signature when empty), and small arithmetic on score records.
//
// Ticks start at 0 here. Allocates the returned list; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "score_core/score_model.hpp"

namespace score_core {

struct TimelineMeasure {
    std::string number;  // copied from the first part
    std::uint64_t index = 0;
    std::uint64_t measure_index = 0;  // equal to index
    std::uint64_t start_tick = 0;
    std::uint64_t end_tick = 0;
    std::uint64_t length_numerator = 0;  // length in quarters as a fraction
    std::uint64_t length_denominator = 1;
    std::uint8_t beats = 4;
    std::uint8_t beat_type = 4;

    friend bool operator==(const TimelineMeasure&, const TimelineMeasure&) = default;
};

struct QuarterFraction {
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 1;

    friend bool operator==(const QuarterFraction&, const QuarterFraction&) = default;
};

// Length of measure i in quarters: the largest events_end / divisions over
// the parts that have it, when that is at least one tick at ppq; else the
// first such part's time signature; (0, 1) when no part has measure i.
QuarterFraction measure_quarters(std::span<const ScorePart> parts, std::uint64_t measure_index,
                                 std::uint16_t ppq);

// One slot per measure index common to every part; ppq is clamped to
// 1..32767.
std::vector<TimelineMeasure> score_timeline(const ScoreModel& score, std::uint16_t ppq);

// score_lane_count of the first measure; 1 without measures.
std::uint8_t part_staff_count(const ScorePart& part);

struct ScaledTicks {
    std::uint64_t value = 0;
    std::uint64_t remainder = 0;

    friend bool operator==(const ScaledTicks&, const ScaledTicks&) = default;
};

// (a x c + max(b, 1) / 2) / max(b, 1) and its remainder: a rescale from b
// to c units with rounding half up.
ScaledTicks scale_ticks_rounded(std::uint32_t a, std::uint16_t b, std::uint32_t c);

// start + length, saturating.
std::uint32_t span_end(std::uint32_t start, std::uint32_t length);

struct SignedEnd {
    std::int32_t value = 0;
    bool overflow = false;

    friend bool operator==(const SignedEnd&, const SignedEnd&) = default;
};

// The wrapping signed 32-bit sum of two 32-bit fields with an overflow flag.
SignedEnd note_end_tick(std::int32_t start, std::int32_t duration);

}  // namespace score_core
