// Barline planning of the MusicXML writer: which style, ending and repeat
// each left and right barline of a part carries.
//
// A MusicXML 3.1 barline holds at most one ending and one repeat, ending
// first. Marks that meet on one boundary (the right barline of a measure
// and the left barline of the next) are spread over its two barlines: a
// backward repeat stays on the right, a forward repeat that shares the
// right barline with it moves to the next measure's left barline (two
// forward repeats on one boundary become one), and endings keep their side
// when it is free or take the free barline of the other side, stops before
// starts. Marks that still find no place, with nothing after the last
// measure or before the first, are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "score_core/score_measure.hpp"

namespace score_core {

struct BarlineRepeat {
    bool forward = true;
    std::uint8_t times = 1;  // backward repeats only
};

struct PlannedBarline {
    std::optional<std::string_view> style;
    const MeasureEnding* ending = nullptr;
    std::optional<BarlineRepeat> repeat;
};

struct MeasureBarlines {
    std::optional<PlannedBarline> left;
    std::optional<PlannedBarline> right;
};

// One entry per measure of the part.
std::vector<MeasureBarlines> plan_barlines(std::span<const ScoreMeasure> measures);

}  // namespace score_core
