#include "musicxml/barline_plan.hpp"

#include <algorithm>
#include <array>

namespace score_core {

namespace {

constexpr std::array<std::string_view, 9> bar_style_names = {
    "regular", "light-light", "light-heavy", "heavy-light", "heavy-heavy", "dashed", "dotted", "short", "none"};

std::vector<const MeasureEnding*> endings_at(const ScoreMeasure& measure, std::uint8_t location) {
    std::vector<const MeasureEnding*> found;
    for (const MeasureEnding& ending : measure.endings) {
        if (ending.location == location) {
            found.push_back(&ending);
        }
    }
    return found;
}

struct BoundaryEndings {
    const MeasureEnding* right = nullptr;  // on the right barline of the earlier measure
    const MeasureEnding* left = nullptr;   // on the left barline of the later measure
};

// The endings that meet on one boundary, in document order (right list of
// the earlier measure, then left list of the later one), given its two
// places. A missing side (before the first or after the last measure) has
// no place.
BoundaryEndings place_endings(const std::vector<const MeasureEnding*>& right,
                              const std::vector<const MeasureEnding*>& left, bool has_right, bool has_left) {
    BoundaryEndings placed;
    if (has_right && !right.empty()) {
        placed.right = right[0];
    }
    if (has_left && !left.empty()) {
        placed.left = left[0];
    }
    if (!has_right || !has_left) {
        return placed;
    }
    if (left.empty() && right.size() > 1) {
        placed.left = right[1];  // a second right ending moves to the next left barline
    } else if (right.empty() && left.size() > 1) {
        placed.right = left[0];  // the first of two left endings moves to the previous right barline
        placed.left = left[1];
    }
    return placed;
}

}  // namespace

std::vector<MeasureBarlines> plan_barlines(std::span<const ScoreMeasure> measures) {
    const std::size_t count = measures.size();
    std::vector<BoundaryEndings> boundary(count + 1);  // boundary b lies before measure b
    for (std::size_t b = 0; b <= count; ++b) {
        const auto right = b > 0 ? endings_at(measures[b - 1], ending_right) : std::vector<const MeasureEnding*>{};
        const auto left = b < count ? endings_at(measures[b], ending_left) : std::vector<const MeasureEnding*>{};
        boundary[b] = place_endings(right, left, b > 0, b < count);
    }

    std::vector<MeasureBarlines> plans(count);
    for (std::size_t m = 0; m < count; ++m) {
        const ScoreMeasure& measure = measures[m];
        const bool previous_moves_forward =
            m > 0 && measures[m - 1].repeat_backward && measures[m - 1].repeat_forward_right;

        PlannedBarline left;
        left.ending = boundary[m].left;
        if (measure.repeat_forward_left || previous_moves_forward) {
            left.style = "heavy-light";
            left.repeat = BarlineRepeat{true, 1};
        }
        if (left.ending != nullptr || left.repeat) {
            plans[m].left = left;
        }

        PlannedBarline right;
        right.ending = boundary[m + 1].right;
        if (measure.repeat_backward) {
            right.repeat = BarlineRepeat{false, std::max<std::uint8_t>(*measure.repeat_backward, 1)};
        } else if (measure.repeat_forward_right) {
            right.repeat = BarlineRepeat{true, 1};
        }
        if (measure.end_bar_style >= 1 && measure.end_bar_style <= 8) {
            right.style = bar_style_names[measure.end_bar_style];
        } else if (measure.end_bar_style == 0 && (measure.repeat_backward || measure.repeat_forward_right)) {
            right.style = "light-heavy";
        }
        if (measure.end_bar_style != 0 || right.repeat || right.ending != nullptr) {
            plans[m].right = right;
        }
    }
    return plans;
}

}  // namespace score_core
