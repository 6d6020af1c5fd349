// Beams over runs of equal flagged values inside a beat, and tuplet
// brackets stacked outwards.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>
#include <tuple>

#include "components/staff/engraving_prep.hpp"
#include "score_core/tuplet_spans.hpp"

namespace tessix_notation_kit {

namespace {

// Expects the chords of one staff and voice in onset order, with indices into notes. It rewrites
// those notes' stems as well as adding the beam.
void emit_beam(std::vector<PlacedBeam>& beams, std::span<PlacedNote> notes, std::span<const BeamChord> group,
               const SystemMeasure& box, std::uint8_t staff, float s, std::vector<std::pair<float, float>>& ends) {
    std::size_t count = 0;
    for (const BeamChord& c : group) count += c.notes.size();
    // A lone chord returns here with beamed unset, so paint_note gives it flags instead.
    if (group.size() < 2 || count < 2) return;
    bool all_up = true;
    bool all_down = true;
    const PlacedNote* farthest = nullptr;
    for (const BeamChord& c : group) {
        for (const std::size_t i : c.notes) {
            const PlacedNote& n = notes[i];
            all_up = all_up && n.stem_up;
            all_down = all_down && !n.stem_up;
            // With two positions equally far from the middle line the later note wins, because of
            // the >=.
            if (farthest == nullptr || std::abs(n.staff_position) >= std::abs(farthest->staff_position)) farthest = &n;
        }
    }
    // If the stems disagree, the farthest note decides: with positions 3 and -5 it is -5, below
    // the middle line, so all stems go up.
    const bool up = all_up ? true : all_down ? false : farthest->staff_position < 0;
    ends.clear();  // stem x, natural end
    for (const BeamChord& c : group) {
        // Settles each chord again in the common direction. This may move the stem to the other
        // side of the heads, so stem_x is read only afterwards.
        settle_chord_stem(notes, c.notes, up, s);
        for (const std::size_t i : c.notes) {
            const PlacedNote& n = notes[i];
            // Each head asks for its own stem end 3.2 spaces away, which keeps the beam clear of
            // inner chord notes too.
            ends.emplace_back(n.stem_x, up ? n.head_y - 3.2f * s : n.head_y + 3.2f * s);
        }
    }
    float xmin = ends.front().first;
    float xmax = ends.front().first;
    for (const auto& [x, _] : ends) {
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
    }
    // The beam tilts from the first to the last natural end, but by at most one space in all. With
    // s 10, a rise of 25 over a width of 50 is cut to 10, a slope of 0.2. The width counts as at
    // least 1, so stems at one x do not divide by zero. The test on s keeps std::clamp from
    // getting bounds in the wrong order.
    const float rise = ends.back().second - ends.front().second;
    const float slope =
        std::isfinite(s) && s > 0.0f ? std::clamp(rise, -s, s) / std::max(xmax - xmin, 1.0f) : 0.0f;
    const float e_first = ends.front().second;
    const auto line = [&](float x) { return e_first + (x - xmin) * slope; };
    float shift = 0.0f;
    // Finds how far the line must move outwards so that no stem gets shorter than its natural
    // length. For stems up, a line at y 50 over a natural end at 44 gives a shift of 6, and the
    // whole beam rises by 6. Stems down mirror this with a negative shift.
    for (const auto& [x, e] : ends) shift = up ? std::max(shift, line(x) - e) : std::min(shift, line(x) - e);
    for (const BeamChord& c : group) {
        for (const std::size_t i : c.notes) {
            PlacedNote& n = notes[i];
            // Each note's stem ends on the beam line at its own x, in place of the end that
            // settle_chord_stem chose.
            n.stem_end_y = line(n.stem_x) - shift;
            n.beamed = true;
        }
    }
    // The chords of a group have equal flag counts, so the first one's stands for all. It is
    // capped to fit the byte.
    beams.push_back({xmin, line(xmin) - shift, xmax, line(xmax) - shift, box.slot, staff,
                     static_cast<std::uint8_t>(std::min<std::uint32_t>(group.front().flags, 255)), up});
}

}  // namespace

std::vector<PlacedBeam> place_beams(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                    std::span<PlacedNote> notes, std::span<const StaffFrame> frames) {
    std::vector<PlacedBeam> beams;
    PlacementScratch scratch;
    place_beams_into(beams, scratch, measure, box, notes, frames);
    return beams;
}

// Sorts the notes into lanes of one staff and voice, cuts each lane into chords, and gathers
// neighbouring chords into groups for emit_beam. The notes need their stems settled by
// place_notes_into first.
void place_beams_into(std::vector<PlacedBeam>& beams, PlacementScratch& scratch, const score_core::ScoreMeasure& measure,
                      const SystemMeasure& box, std::span<PlacedNote> notes, std::span<const StaffFrame> frames) {
    const auto& a = measure.attributes;
    const std::uint32_t divisions = std::max<std::uint32_t>(a.divisions, 1);
    const std::uint32_t beat_type = std::max<std::uint32_t>(a.beat_type, 1);
    // g is the length of a beaming window in divisions, at least 1 so that the division by g below
    // is defined. With 4 divisions to a quarter, 4/4 gives 4, while 6/8 gives 2, tripled to 6 so
    // that three eighths share a beam.
    std::uint32_t g = std::max<std::uint32_t>(1, 4 * divisions / beat_type);
    if (a.beat_type == 8 && a.beats % 3 == 0) g *= 3;

    // The notes in (staff, voice, onset) order, each chord's in the order
    // placed: every lane a run of chords, every chord a run of notes.
    auto& order = scratch.beam_order;
    order.resize(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) order[i] = i;
    // The index as last key keeps chord notes in placed order though std::sort is not stable, so
    // equal input gives equal output.
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return std::tie(notes[x].staff, notes[x].voice, notes[x].onset, x) <
               std::tie(notes[y].staff, notes[y].voice, notes[y].onset, y);
    });
    auto& group = scratch.beam_group;
    auto& ends = scratch.beam_ends;
    for (std::size_t lane = 0; lane < order.size();) {
        const std::uint8_t staff = notes[order[lane]].staff;
        const std::uint16_t voice = notes[order[lane]].voice;
        std::size_t lane_end = lane;
        while (lane_end < order.size() && notes[order[lane_end]].staff == staff &&
               notes[order[lane_end]].voice == voice) {
            ++lane_end;
        }
        // Staff numbers start at 1. Staff 0 wraps to a huge index here, so the one test rejects it
        // along with staves beyond the frames.
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) {
            lane = lane_end;
            continue;
        }
        const float s = frames[staff - 1].space;
        group.clear();
        for (std::size_t first = lane; first < lane_end;) {
            BeamChord chord;
            chord.onset = notes[order[first]].onset;
            std::size_t end = first;
            for (; end < lane_end && notes[order[end]].onset == chord.onset; ++end) {
                // A chord of mixed values counts with its greatest flag count and its longest
                // duration.
                chord.flags = std::max(chord.flags, note_flags_count(notes[order[end]].value_flags));
                chord.duration = std::max(chord.duration, notes[order[end]].duration);
            }
            // This view points into scratch.beam_order, which must stay untouched until the group
            // has been emitted.
            chord.notes = std::span<const std::size_t>(order.data() + first, end - first);
            first = end;
            // A chord joins if it has the same flags and duration as the last one, starts exactly
            // where that one ends, and lies in the same window. With g 4, eighths of 2 divisions
            // at 0, 2, 4 and 6 form the pairs 0, 2 and 4, 6. The sum is taken in 64 bits so that
            // it can't wrap.
            const bool joins = !group.empty() && group.back().flags == chord.flags &&
                               group.back().duration == chord.duration &&
                               static_cast<std::uint64_t>(group.back().onset) + group.back().duration == chord.onset &&
                               chord.flags > 0 && group.back().onset / g == chord.onset / g;
            if (joins) {
                group.push_back(chord);
                continue;
            }
            emit_beam(beams, notes, group, box, staff, s, ends);
            group.clear();
            // The chord that broke the run may open the next one. A chord without flags leaves the
            // group empty.
            if (chord.flags > 0) group.push_back(chord);
        }
        // The lane's last run has no following chord to end it, so it is emitted here.
        emit_beam(beams, notes, group, box, staff, s, ends);
        lane = lane_end;
    }
}

std::vector<TupletBracket> place_tuplets(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                         std::span<const PlacedNote> notes, std::span<const StaffFrame> frames,
                                         const SlotSpacing& spacing, float sp) {
    return place_tuplets(measure, box, notes, frames, spacing, sp, score_core::measure_group_events(measure));
}

std::vector<TupletBracket> place_tuplets(const score_core::ScoreMeasure&, const SystemMeasure& box,
                                         std::span<const PlacedNote> notes, std::span<const StaffFrame> frames,
                                         const SlotSpacing& spacing, float,
                                         std::span<const score_core::TupletSpan> groups) {
    std::vector<score_core::TupletSpan> spans(groups.begin(), groups.end());
    // Shorter spans come first, so inner tuplets are placed before the longer ones that must stack
    // outside them. The std::min turns a span that ends before it starts into length 0 instead of
    // a wrapped, huge one.
    std::stable_sort(spans.begin(), spans.end(), [](const score_core::TupletSpan& a, const score_core::TupletSpan& b) {
        return std::make_tuple(a.end - std::min(a.start, a.end), staff_of_event(a.staff), a.start) <
               std::make_tuple(b.end - std::min(b.start, b.end), staff_of_event(b.staff), b.start);
    });
    const float length = std::max(spacing.length, 1.0f);
    struct Placed {
        std::uint8_t staff;
        bool below;
        float x0, x1, y;
    };
    std::vector<Placed> placed;
    std::vector<TupletBracket> out;
    for (const auto& span : spans) {
        const std::uint8_t staff = staff_of_event(span.staff);
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) continue;
        const float t = frames[staff - 1].top;
        const float s = frames[staff - 1].space;
        std::string text;
        // With actual 3 and normal 2 the label is "3:2" when both are to be shown, otherwise "3".
        // If normal is missing, the actual number stands alone.
        if (span.actual && span.mark.show_number != score_core::tuplet_show_none) {
            text = span.mark.show_number == score_core::tuplet_show_both && span.normal
                       ? std::to_string(*span.actual) + ":" + std::to_string(*span.normal)
                       : std::to_string(*span.actual);
        }
        // With neither a number nor a bracket there is nothing to draw, and the span takes up no
        // room in the stacking either.
        if (text.empty() && !span.mark.bracket) continue;
        const bool below = span.mark.placement != 0;
        // One space, signed to point away from the staff: y grows downwards, so it is negative
        // above.
        const float dir = below ? s : -s;
        const float x0 = slot_x_at(spacing, static_cast<float>(span.start) / length) - 0.3f * s;
        const float x1 = slot_x_at(spacing, static_cast<float>(span.end) / length) + 0.9f * s;
        // Starts from the staff's outer line, so the bracket stays outside the staff even when the
        // notes lie well within it.
        float reach = below ? t + 4.0f * s : t;
        for (const PlacedNote& n : notes) {
            // Both ends are inclusive: a note that starts exactly at span.end still pushes the
            // bracket outwards.
            if (n.staff != staff || n.voice != span.voice || n.onset < span.start || n.onset > span.end) continue;
            const auto take = [&](float y) { reach = below ? std::max(reach, y) : std::min(reach, y); };
            take(n.head_y);
            if ((n.value_flags & note_flag_stem) != 0) take(n.stem_end_y);
        }
        float y = reach + 0.95f * dir;
        // A bracket that overlaps an earlier one on the same staff and side moves 1.95 spaces
        // beyond it. Above a staff with top 100 and s 10, the first stands at 90.5 if no note
        // reaches higher, and one around it at 71. Brackets that merely touch end to end may share
        // a height.
        for (const Placed& p : placed) {
            if (p.staff != staff || p.below != below || !(p.x1 > x0 && x1 > p.x0)) continue;
            y = below ? std::max(y, p.y + 1.95f * dir) : std::min(y, p.y + 1.95f * dir);
        }
        placed.push_back({staff, below, x0, x1, y});
        out.push_back({std::move(text), box.slot, x0, x1, y, span.mark.bracket, below});
    }
    return out;
}

}  // namespace tessix_notation_kit
