/*
 * Fills the silent stretches of each measure with rests, one lane (staff and voice) at a time. The
 * events already in a measure are gathered as intervals per lane, then a cursor walks them in
 * order and the gaps go out as rests of allowed lengths. Measures and score measures are paired by
 * index, so the second list must be at least as long as the first.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "domain/notation/notation_steps.hpp"

namespace lorvane_engine {

namespace {

using Lane = std::pair<std::uint8_t, std::uint16_t>;  // staff, voice
using Interval = std::pair<std::uint32_t, std::uint32_t>;

void append_rest(score_core::ScoreModel& score, score_core::ScoreMeasure& measure, Lane lane, std::uint32_t start,
                 std::uint32_t duration) {
    score_core::RestEvent rest;
    rest.id = score.next_event_id();
    rest.start = start;
    rest.duration = duration;
    rest.voice = lane.second;
    rest.staff = lane.first;
    measure.events.emplace_back(rest);
}

}  // namespace

void append_rests(std::span<const Measure> measures, std::span<const std::uint32_t> allowed,
                  score_core::ScoreModel& score, std::vector<score_core::ScoreMeasure>& score_measures) {
    for (std::size_t m = 0; m < measures.size(); ++m) {
        const auto length = static_cast<std::uint32_t>(measures[m].end - measures[m].start);
        score_core::ScoreMeasure& measure = score_measures[m];
        // Both staves always show their first voice.
        std::map<Lane, std::vector<Interval>> lanes{{{1, 1}, {}}, {{2, 2}, {}}};
        for (const score_core::ScoreEvent& event : measure.events) {
            lanes[Lane{score_core::event_staff(event), score_core::event_voice(event)}].emplace_back(
                score_core::event_start(event), score_core::score_event_end(event));
        }
        for (auto& [lane, intervals] : lanes) {
            if (intervals.empty()) {
                append_rest(score, measure, lane, 0, length);  // a whole-measure rest, never split
                continue;
            }
            std::sort(intervals.begin(), intervals.end());
            // An empty interval at the measure's end makes the loop reach the last gap: with
            // length 1920 and one event 480..960, the pieces cover 0..480 and 960..1920.
            intervals.emplace_back(length, length);
            std::uint32_t cursor = 0;
            for (const auto& [start, end] : intervals) {
                for_each_allowed_piece(allowed, cursor, start, [&](std::uint32_t from, std::uint32_t length) {
                    append_rest(score, measure, lane, from, length);
                });
                // An interval inside an earlier one must not pull the cursor back: after 0..960,
                // 240..480 leaves it at 960.
                cursor = std::max({cursor, start, end});
            }
        }
    }
}

}  // namespace lorvane_engine
