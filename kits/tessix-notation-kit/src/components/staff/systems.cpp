// Slot widths, measure header widths, vertical extents and the breaking of
// the slots into stretched, stacked systems.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include "components/staff/engraving_prep.hpp"
#include "score_core/tuplet_spans.hpp"
#include "tessix_notation_kit/music_font.hpp"

namespace tessix_notation_kit {

using score_core::ScoreMeasure;

// Null means there is no part, the slot is out of range or its measure index lies past the part's
// end. Otherwise the pointer refers into part->measures and lives no longer than that storage.
const ScoreMeasure* EngravingInput::measure_of(std::size_t slot) const {
    if (part == nullptr || slot >= slots.size()) return nullptr;
    const std::uint64_t index = slots[slot].measure_index;
    return index < part->measures.size() ? &part->measures[index] : nullptr;
}

float slot_length_divisions(const ScoreMeasure& measure, const MeasureSlot& slot, std::uint32_t ticks_per_quarter) {
    // Ticks are unsigned, so a slot that ends before it starts must count as 0 rather than wrap.
    // With 4 divisions per quarter and a divisor of 480, 1920 ticks give a length of 16 divisions.
    const std::uint64_t d = slot.end_tick > slot.start_tick ? slot.end_tick - slot.start_tick : 0;
    return static_cast<float>(static_cast<double>(measure.attributes.divisions) * static_cast<double>(d) /
                              static_cast<double>(ticks_divisor(ticks_per_quarter)));
}

std::pair<float, float> measure_staff_extent_units(const ScoreMeasure& measure, std::uint8_t staff) {
    return measure_staff_extent_units(measure, staff, measure_voicing(measure),
                                      score_core::measure_group_events(measure));
}

std::pair<float, float> measure_staff_extent_units(const ScoreMeasure& measure, std::uint8_t staff,
                                                   const MeasureVoicing& voicing,
                                                   std::span<const score_core::TupletSpan> spans) {
    return measure_staff_extent_units(measure, staff, voicing.lookup(), spans);
}

// Distances are in staff spaces with y growing downwards, 0 at the top line and 4 at the bottom
// line. above is measured up from the first and below down from the second, so a note inside the
// staff gives negative values that do not widen the clef's extents.
std::pair<float, float> measure_staff_extent_units(const ScoreMeasure& measure, std::uint8_t staff,
                                                   score_core::VoicingLookup voicing,
                                                   std::span<const score_core::TupletSpan> spans,
                                                   std::span<const std::uint32_t> note_flags) {
    const score_core::Clef clef = score_core::clef_for_staff(measure.attributes, staff);
    auto [above, below] =
        clef_staff_extents(static_cast<std::uint8_t>(clef.sign), clef.line, clef.octave_change);
    for (std::size_t i = 0; i < measure.events.size(); ++i) {
        const auto* note = score_core::as_note(measure.events[i]);
        if (note == nullptr || staff_of_event(note->staff) != staff || !diatonic_number(note->pitch)) continue;
        const std::int32_t u = note_staff_position(note->pitch, clef);
        // Position 0 is the middle line, at y = 2, and two positions make one space. Position 6
        // lies at y = -1, so its head reaches 1.5 spaces above the staff.
        const float y = static_cast<float>(4 - u) * 0.5f;
        float top = y - 0.5f;
        float bottom = y + 0.5f;
        if ((event_note_flags(measure, note_flags, i, *note) & note_flag_stem) != 0) {
            // A voice sharing the staff has its direction; alone, the
            // position gives it.
            if (!voicing.find(note->id).stem_up.value_or(u <= 0)) {
                bottom = std::max(bottom, y + 3.2f);
            } else {
                top = std::min(top, y - 3.2f);
            }
        }
        above = std::max(above, -top);
        below = std::max(below, bottom - 4.0f);
    }
    float room_above = 0.0f;
    float room_below = 0.0f;
    for (const auto& span : spans) {
        if (staff_of_event(span.staff) != staff) continue;
        // Level counts this span and those of the same staff and voice that cover it. An inner
        // tuplet thus reaches level 2 and asks for 4.5 spaces instead of 2.5; deeper nesting asks
        // for no more. Two spans with equal limits cover each other, so both get level 2.
        std::uint32_t level = 1;
        for (const auto& other : spans) {
            if (&other != &span && other.staff == span.staff && other.voice == span.voice &&
                other.start <= span.start && other.end >= span.end) {
                ++level;
            }
        }
        const float room = 2.5f + (level >= 2 ? 2.0f : 0.0f);
        float& side = span.mark.placement == 0 ? room_above : room_below;
        side = std::max(side, room);
    }
    // Clamping comes before the tuplet room is added, so that room counts from the staff's outer
    // line at least and is not swallowed by a negative extent.
    return {std::max(above, 0.0f) + room_above, std::max(below, 0.0f) + room_below};
}

std::pair<float, float> measure_staff_extents(const score_core::ScorePart* part, std::uint64_t measure_index,
                                              std::uint8_t staff, float sp) {
    if (part == nullptr || measure_index >= part->measures.size()) return {0.0f, 0.0f};
    const auto [above, below] = measure_staff_extent_units(part->measures[measure_index], staff);
    return {above * sp, below * sp};
}

// Works in two passes. The first appends the results of the measures to shared arrays and records
// offsets; the second turns the offsets into views. Views taken during the first pass could dangle
// once an array grows, so new per-slot data should follow the same pattern.
EngravingPrep prepare_engraving(const EngravingInput& input) {
    EngravingPrep prep(input);
    prep.slots.resize(input.slots.size());
    std::size_t events = 0;
    for (std::size_t i = 0; i < input.slots.size(); ++i) {
        const ScoreMeasure* m = input.measure_of(i);
        events += m != nullptr ? m->events.size() : 0;
    }
    prep.voiced.reserve(events);
    // A measure yields at most one anchor per event plus one for onset 0, hence the extra entry
    // per slot.
    prep.anchors.reserve(events + input.slots.size());
    prep.note_flags.reserve(events);
    // Where each slot's decisions, voicing, anchors and note flags start in
    // prep's arrays, and how many it has of each (of flags, one per event).
    struct SlotRanges {
        std::size_t decided_first = 0;
        std::size_t decided_count = 0;
        std::size_t voiced_first = 0;
        std::size_t voiced_count = 0;
        std::size_t anchors_first = 0;
        std::size_t anchors_count = 0;
        std::size_t flags_first = 0;
    };
    std::vector<SlotRanges> ranges(input.slots.size());
    // One record of each kind for every measure.
    MeasureVoicing voicing;
    score_core::AccidentalDecider decider;
    AccidentalDecisions decisions;
    std::vector<std::pair<std::uint32_t, OnsetRoom>> rooms;
    for (std::size_t i = 0; i < input.slots.size(); ++i) {
        SlotPrep& s = prep.slots[i];
        s.measure = input.measure_of(i);
        if (s.measure == nullptr) continue;
        decider.decide(*s.measure, decisions);
        // This lookup and the voicing one below view records that are reused for the next slot, so
        // their entries are copied into prep before the loop moves on.
        const score_core::AccidentalLookup decided = decisions.lookup();
        voicing.assign(*s.measure);
        const score_core::VoicingLookup lookup = voicing.lookup();
        SlotRanges& range = ranges[i];
        range.decided_first = prep.decided.size();
        range.decided_count = decided.entries().size();
        prep.decided.insert(prep.decided.end(), decided.entries().begin(), decided.entries().end());
        range.voiced_first = prep.voiced.size();
        range.voiced_count = lookup.entries().size();
        prep.voiced.insert(prep.voiced.end(), lookup.entries().begin(), lookup.entries().end());
        range.flags_first = prep.note_flags.size();
        for (const auto& event : s.measure->events) {
            const auto* note = score_core::as_note(event);
            // Events that are not notes get a 0, which keeps the flags aligned with the event
            // indexes that the spacing and extent functions look them up by.
            prep.note_flags.push_back(note == nullptr ? 0u : event_note_flags(*s.measure, {}, 0, *note));
        }
        // Runs to the end of the array, which at this point holds nothing after this measure's
        // flags. No flags are appended while the span is in use.
        const std::span<const std::uint32_t> flags =
            std::span<const std::uint32_t>(prep.note_flags).subspan(range.flags_first);
        range.anchors_first = prep.anchors.size();
        // The anchors span stored here is provisional, since later slots append to the same array;
        // it serves for its size below and is replaced in the second pass.
        s.spacing_units = space_measure_units_into(prep.anchors, rooms, *s.measure, decided, lookup, flags);
        range.anchors_count = s.spacing_units.anchors.size();
        s.groups = score_core::measure_group_events(*s.measure);
        // Extents are kept for two staves at most, whatever staff_count says.
        for (std::uint8_t staff = 1; staff <= input.staff_count && staff <= 2; ++staff) {
            const auto [above, below] = measure_staff_extent_units(*s.measure, staff, lookup, s.groups, flags);
            s.above[staff - 1] = above;
            s.below[staff - 1] = below;
        }
        for (const auto& direction : s.measure->directions) {
            if (direction.print_object_no) continue;
            // Directions are not packed side by side: a printed one takes a full row of its own
            // above or below.
            ++(direction.placement_below ? s.rows_below : s.rows_above);
        }
    }
    // The arrays are complete: every slot views its ranges of them.
    const std::span<const score_core::AccidentalLookup::Entry> decided(prep.decided);
    const std::span<const score_core::VoicingLookup::Entry> voiced(prep.voiced);
    const std::span<const OnsetAnchor> anchors(prep.anchors);
    const std::span<const std::uint32_t> note_flags(prep.note_flags);
    for (std::size_t i = 0; i < prep.slots.size(); ++i) {
        const SlotRanges& range = ranges[i];
        // A slot without a measure has no events to size a view by. Its ranges stayed at zero, so
        // the three views below come out empty for it.
        if (prep.slots[i].measure != nullptr) {
            prep.slots[i].note_flags = note_flags.subspan(range.flags_first, prep.slots[i].measure->events.size());
        }
        prep.slots[i].decisions = score_core::AccidentalLookup(decided.subspan(range.decided_first, range.decided_count));
        prep.slots[i].voicing = score_core::VoicingLookup(voiced.subspan(range.voiced_first, range.voiced_count));
        prep.slots[i].spacing_units.anchors = anchors.subspan(range.anchors_first, range.anchors_count);
    }
    return prep;
}

namespace {

// Both signatures are laid out for the same clef, so equal step and octave mean the same sign in
// the same place. Going from three sharps to one leaves two signs to cancel.
std::size_t cancelled_naturals(std::int8_t previous_fifths, std::int8_t fifths, score_core::ClefSign clef) {
    const auto old_pitches = key_signature_pitches(previous_fifths, clef);
    const auto new_pitches = key_signature_pitches(fifths, clef);
    std::size_t count = 0;
    for (const KeyPitch& p : old_pitches) {
        const bool kept = std::any_of(new_pitches.begin(), new_pitches.end(),
                                      [&](const KeyPitch& q) { return q.step == p.step && q.octave == p.octave; });
        if (!kept) ++count;
    }
    return count;
}

// Padding and repeat room are counted in any case, while the extra 2.04 spaces are added just when
// a clef, key or time signature is shown. previous decides what counts as a change; null makes the
// clef and time signature appear as for a first measure.
float header_width_with(const ScoreMeasure& m, const ScoreMeasure* previous, std::uint8_t staff_count,
                        bool at_system_start, float sp) {
    // Pixel constants here are meant for a staff space of 8.5, where k is 1, and scale with it.
    const float k = sp / 8.5f;
    const float pad = std::max(10.0f * k, 6.0f);
    // A repeat opening this measure and one closing it share a single allowance of 14 * k.
    const float repeat = measure_starts_repeat(m, previous) || m.repeat_backward.has_value() ? 14.0f * k : 0.0f;
    bool clef_shown = false;
    for (std::uint8_t staff = 1; staff <= staff_count; ++staff) {
        const score_core::Clef clef = score_core::clef_for_staff(m.attributes, staff);
        if (clef.sign == score_core::ClefSign::None) continue;
        if (at_system_start || previous == nullptr || clef != score_core::clef_for_staff(previous->attributes, staff)) {
            // Staves are stacked, so one clef's width is enough however many of them change clef.
            clef_shown = true;
        }
    }
    const float clef = clef_shown ? (at_system_start ? 3.25f * sp : 3.25f * 0.78f * sp) : 0.0f;
    const score_core::ClefSign staff1 = score_core::clef_for_staff(m.attributes, 1).sign;
    // As many as key_signature_pitches gives, whatever the clef.
    const auto count = static_cast<std::size_t>(std::min(std::abs(static_cast<int>(m.attributes.key_fifths)), 7));
    float key = 0.0f;
    // A system start restates the key but adds no room for cancelling naturals. Inside a system
    // the key takes room just when it changes: from three sharps to one it needs (2 + 1) * 1.1 =
    // 3.3 spaces.
    if (at_system_start) {
        key = static_cast<float>(count) * 1.1f * sp;
    } else if (previous == nullptr || previous->attributes.key_fifths != m.attributes.key_fifths) {
        const std::size_t naturals =
            previous == nullptr ? 0 : cancelled_naturals(previous->attributes.key_fifths, m.attributes.key_fifths, staff1);
        key = static_cast<float>(naturals + count) * 1.1f * sp;
    }
    float time = 0.0f;
    // Unlike clef and key, the time signature is not restated at a system start; it takes room on
    // a change or when there is no previous measure.
    if (previous == nullptr || previous->attributes.beats != m.attributes.beats ||
        previous->attributes.beat_type != m.attributes.beat_type) {
        time = 2.0f * static_cast<float>(time_digit_count(m.attributes.beats, m.attributes.beat_type)) * sp;
    }
    const float total = clef + key + time;
    return total > 0.0f ? pad + repeat + 2.04f * sp + total : pad + repeat;
}

float base_width(const MeasureSlot& slot, std::uint32_t ticks_per_quarter, float k) {
    const std::uint64_t d = slot.end_tick > slot.start_tick ? slot.end_tick - slot.start_tick : 0;
    // With k = 1, a slot of four quarters gets 4 * 26 + 18 = 122, while one quarter would get 44
    // and is raised to the minimum of 68.
    const float base = std::max(
        68.0f * k,
        static_cast<float>(static_cast<double>(d) / ticks_divisor(ticks_per_quarter)) * 26.0f * k + 18.0f * k);
    return std::isnan(base) ? 68.0f * k : base;
}

// Computes two widths per slot, since the breaker does not yet know which slots will open a
// system: opening includes the restated clef and key, inside just what changes.
std::vector<SlotWidthEntry> prepared_width_entries(const EngravingPrep& prep, float sp) {
    const float k = sp / 8.5f;
    const EngravingInput& input = prep.input;
    std::vector<SlotWidthEntry> out(input.slots.size());
    for (std::size_t i = 0; i < input.slots.size(); ++i) {
        SlotWidthEntry& e = out[i];
        const float base = base_width(input.slots[i], input.ticks_per_quarter, k);
        const SlotPrep& s = prep.slots[i];
        if (s.measure == nullptr) {
            e.inside = e.opening = base;
            continue;
        }
        const float spacing = (s.spacing_units.lead + s.spacing_units.content) * sp;
        const ScoreMeasure* previous_slot = i > 0 ? input.measure_of(i - 1) : nullptr;
        const std::uint64_t index = input.slots[i].measure_index;
        // Inside a system the header is compared with the slot before, at a system start with the
        // preceding measure of the part. The two differ when slots do not follow measure order.
        // input.part is not null here, because s.measure was found through it.
        const ScoreMeasure* previous_in_part = index > 0 ? &input.part->measures[index - 1] : nullptr;
        e.inside = std::max(base, header_width_with(*s.measure, previous_slot, input.staff_count, false, sp) + spacing);
        e.opening =
            std::max(base, header_width_with(*s.measure, previous_in_part, input.staff_count, true, sp) + spacing);
        e.new_system = s.measure->new_system;
        e.new_page = s.measure->new_page;
    }
    return out;
}

float clean_sp(float sp) { return std::isfinite(sp) ? std::max(sp, 1.0f) : 8.5f; }

}  // namespace

float measure_header_width(const ScoreMeasure& measure, const ScoreMeasure* previous, std::uint8_t staff_count,
                           bool at_system_start, float sp) {
    return header_width_with(measure, previous, staff_count, at_system_start, sp);
}

std::vector<SlotWidthEntry> slot_width_entries(const EngravingInput& input, float sp) {
    return prepared_width_entries(prepare_engraving(input), sp);
}

std::vector<StaffSystem> break_systems(const EngravingInput& input, float width, float sp) {
    return break_prepared_systems(prepare_engraving(input), width, sp);
}

// Fills lines greedily, then stacks them as systems. Slots tied together move to a line as one
// group, and a finished line is not revisited.
std::vector<StaffSystem> break_prepared_systems(const EngravingPrep& prep, float width, float sp) {
    sp = clean_sp(sp);
    const float k = sp / 8.5f;
    const float w = std::isfinite(width) ? width : 0.0f;
    // The floor keeps avail positive however narrow the width: 44 is the left margin where the
    // first measure starts, and k is given back on the right when system.width is set.
    const float big_w = std::max(w, 2.0f * sp + 44.0f);
    const float avail = big_w - 44.0f - k;
    const std::vector<SlotWidthEntry> entries = prepared_width_entries(prep, sp);

    // Lines of (slot, width): one list, line after line, and where each
    // line ends in it.
    std::vector<std::pair<std::size_t, float>> placed;
    std::vector<std::size_t> line_ends;
    placed.reserve(entries.size());
    std::size_t line_first = 0;
    float line_width = 0.0f;
    for (std::size_t g = 0; g < entries.size();) {
        // A slot whose new_system equals false is tied to the one before it, unless it asks for a
        // new page.
        std::size_t end = g + 1;
        while (end < entries.size() && entries[end].new_system == false && entries[end].new_page != true) ++end;
        float sum = 0.0f;
        for (std::size_t i = g; i < end; ++i) sum += entries[i].inside;
        // A line that is still empty takes its group whatever the width, so an oversized group
        // overflows rather than being split, and no empty line is recorded. With avail 755 and 600
        // already used, a group of 200 starts a new line.
        if (placed.size() != line_first &&
            (entries[g].new_system == true || entries[g].new_page == true || sum + line_width > avail)) {
            line_ends.push_back(placed.size());
            line_first = placed.size();
            line_width = 0.0f;
        }
        for (std::size_t i = g; i < end; ++i) {
            // The first slot of a line needs its opening width, which the fit test above did not
            // count, so a line can end up wider than avail.
            const float wi = placed.size() == line_first ? entries[i].opening : entries[i].inside;
            placed.emplace_back(i, wi);
            line_width += wi;
        }
        g = end;
    }
    // Records the last line, which no following group has closed. With no slots there is none, and
    // the result is empty.
    if (placed.size() != line_first) line_ends.push_back(placed.size());

    const std::uint8_t n = prep.input.staff_count;
    const float row = std::max(3.1f * sp, 14.0f) + 3.0f;
    std::vector<StaffSystem> systems;
    systems.reserve(line_ends.size());
    float y = 0.0f;
    for (std::size_t li = 0; li < line_ends.size(); ++li) {
        const std::size_t begin = li == 0 ? 0 : line_ends[li - 1];
        const std::span<const std::pair<std::size_t, float>> l(placed.data() + begin, line_ends[li] - begin);
        StaffSystem system;
        const std::size_t first = l.front().first;
        system.top = y;
        // A page break adds space above the system, except before the very first slot.
        if (first != 0 && entries[first].new_page == true) system.top = y + 26.0f * k;
        std::uint32_t rows_above = 0;
        std::uint32_t rows_below = 0;
        float upper = 0.0f;
        float gap = 3.0f * sp;
        float lower = 26.0f * k;
        for (const auto& [slot, _] : l) {
            const SlotPrep& s = prep.slots[slot];
            rows_above = std::max(rows_above, s.rows_above);
            rows_below = std::max(rows_below, s.rows_below);
            const float a = s.above[0] * sp;
            // An extent of 0 adds no margin either, so the starting values of upper, gap and lower
            // stand as minimums.
            if (a > 0.0f) upper = std::max(upper, a + 0.2f * sp);
            if (n >= 2) {
                // What hangs below the first staff and what rises above the second must both fit
                // in the gap. With 2 and 1.5 spaces in one slot it grows from 3 to 3.7 spaces.
                // Taking the sum slot by slot avoids adding extremes from different measures.
                const float between = (s.below[0] + s.above[1]) * sp;
                if (between > 0.0f) gap = std::max(gap, between + 0.2f * sp);
            }
            const float b = s.below[n - 1] * sp;
            if (b > 0.0f) lower = std::max(lower, b + 0.2f * sp);
        }
        const float top_pad = 14.0f + (prep.input.chord_row ? std::max(2.2f * sp, 14.0f) : 0.0f);
        // Relative to system.top, whereas system.bottom is absolute and becomes the starting y of
        // the next system.
        system.staff_top = top_pad + static_cast<float>(rows_above) * row + upper;
        system.staff_gap = gap;
        system.bottom = system.top + system.staff_top + static_cast<float>(n) * 4.0f * sp +
                        static_cast<float>(n - 1) * gap + lower + static_cast<float>(rows_below) * row;
        y = system.bottom;

        float lw = 0.0f;
        for (const auto& [_, wi] : l) lw += wi;
        // Lines narrower than avail are stretched to fill it, the last one included: 500 in 755
        // gives 1.51. Wider lines are not squeezed; their system grows instead.
        const float scale = lw > 0.0f && lw < avail ? avail / lw : 1.0f;
        float x = 44.0f;
        system.measures.reserve(l.size());
        for (const auto& [slot, wi] : l) {
            const float x1 = x + wi * scale;
            system.measures.push_back({x, system.top, x1, system.bottom, slot, prep.input.slots[slot].measure_index});
            // Passing the right edge on as the next left edge makes neighbouring measures meet
            // exactly, with no rounding gap.
            x = x1;
        }
        system.width = std::max(x + k, big_w);
        systems.push_back(std::move(system));
    }
    return systems;
}

}  // namespace tessix_notation_kit
