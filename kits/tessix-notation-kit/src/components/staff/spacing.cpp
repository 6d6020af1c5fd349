// Minimal spacing of one measure and its justification into a measure box.
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "components/staff/engraving_prep.hpp"

namespace tessix_notation_kit {

namespace {

// Advances of the accidental glyphs in font units (of 1000 per em).
float accidental_advance(std::int8_t alteration) {
    // Alterations of -2 and below share one advance, as do those of 2 and above. The caller
    // divides by 250 because an em of 1000 units spans four staff spaces.
    if (alteration <= -2) return 411.0f;
    if (alteration == -1) return 226.0f;
    if (alteration == 0) return 168.0f;
    if (alteration == 1) return 249.0f;
    return 247.0f;
}

// Needs at least one dot: dots is unsigned, so 0 - 1 would wrap to a huge count. One dot gives
// 0.68 spaces, two give 1.23.
float dot_room(std::uint32_t dots) { return static_cast<float>(dots - 1) * 0.55f + 0.68f; }

}  // namespace

MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions) {
    return space_measure_units(measure, decisions, measure_voicing(measure));
}

MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions,
                                   const MeasureVoicing& voicing) {
    return space_measure_units(measure, decisions, voicing.lookup());
}

MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions,
                                   score_core::VoicingLookup voicing) {
    MeasureSpacing out;
    std::vector<std::pair<std::uint32_t, OnsetRoom>> rooms;
    // The span inside units views out.anchors, so just the two lengths are copied over and the
    // result owns its anchors.
    const SpacingUnits units = space_measure_units_into(out.anchors, rooms, measure, decisions.lookup(), voicing);
    out.lead = units.lead;
    out.content = units.content;
    return out;
}

// Appends to anchors without touching earlier entries, so several measures can share one array. A
// later append may move that array and leave the returned span dangling, which is why
// prepare_engraving sets its spans again at the end. rooms is scratch memory. Distances here come
// from the room the events need, not from their durations; time enters in justify_scaled.
SpacingUnits space_measure_units_into(std::vector<OnsetAnchor>& anchors,
                                      std::vector<std::pair<std::uint32_t, OnsetRoom>>& rooms,
                                      const score_core::ScoreMeasure& measure, score_core::AccidentalLookup decisions,
                                      score_core::VoicingLookup voicing, std::span<const std::uint32_t> note_flags) {
    using Room = OnsetRoom;
    // The room of every event at its onset, onset 0 always among them; then
    // sorted and merged into one per onset.
    rooms.clear();
    rooms.reserve(measure.events.size() + 1);
    rooms.emplace_back(0u, Room{});
    for (std::size_t i = 0; i < measure.events.size(); ++i) {
        const auto& event = measure.events[i];
        const std::uint32_t onset = score_core::event_start(event);
        Room room;
        if (const auto* note = score_core::as_note(event)) {
            // A note without a staff position takes no room, and its onset gets no anchor unless
            // another event or onset 0 supplies one.
            if (!diatonic_number(note->pitch)) continue;
            if (const AccidentalDecision* d = decisions.find(note->id)) {
                // A sharp in column 0 needs 249 / 250 + 0.23 = 1.226 spaces; a further column adds
                // 1.85.
                room.left = static_cast<float>(d->column) * 1.85f + accidental_advance(d->alteration) / 250.0f + 0.23f;
            }
            const std::uint32_t flags = event_note_flags(measure, note_flags, i, *note);
            if (note_flags_dots(flags) > 0) room.right = dot_room(note_flags_dots(flags));
            const float half_head = (flags & note_flag_stem) != 0 ? 0.59f : 0.844f;
            room.left += half_head;
            room.right += half_head;
            // A head that crosses the stem, or a voice moved aside where
            // it meets another, takes room on either side of the time.
            const NoteVoicing v = voicing.find(note->id);
            const float aside = (v.close ? 1.18f : 0.0f) + (v.shift != 0 ? voice_shift_spaces : 0.0f);
            room.left += aside;
            room.right += aside;
        } else {
            const auto value = score_core::measure_event_note_value(measure, score_core::event_id(event),
                                                                    score_core::event_duration(event));
            room.left = room.right = 0.8f;
            // The index test must stay first, since value->dots is read only after it passes. One
            // dot gives 0.68 + 0.8 = 1.48 spaces.
            if (note_value_index(value) != 7 && value->dots > 0) room.right = dot_room(value->dots) + 0.8f;
        }
        rooms.emplace_back(onset, room);
    }
    // The sort need not be stable: events at one onset are merged by maximum, which gives the same
    // room in whatever order they come.
    std::sort(rooms.begin(), rooms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t merged = 0;
    for (std::size_t i = 1; i < rooms.size(); ++i) {
        if (rooms[i].first == rooms[merged].first) {
            Room& entry = rooms[merged].second;
            entry.left = std::max(entry.left, rooms[i].second.left);
            entry.right = std::max(entry.right, rooms[i].second.right);
        } else {
            // A new onset starts from no room, as the first event's does.
            const Room& room = rooms[i].second;
            // Merging works in place because merged never passes i, so no unread entry is
            // overwritten. The new pair is built before it is assigned, which matters when both
            // indexes name the same entry.
            rooms[++merged] = {rooms[i].first, Room{std::max(0.0f, room.left), std::max(0.0f, room.right)}};
        }
    }
    rooms.resize(merged + 1);
    const std::size_t first = anchors.size();
    float x = 0.0f;
    const Room* previous = nullptr;
    for (const auto& [onset, room] : rooms) {
        // Two stemmed heads without dots or accidentals stand 0.59 + 0.59 + 0.34 = 1.52 spaces
        // apart, just over the 1.5 minimum.
        if (previous != nullptr) x += std::max(previous->right + room.left + 0.34f, 1.5f);
        anchors.push_back({onset, x});
        previous = &room;
    }
    SpacingUnits out;
    out.anchors = std::span<const OnsetAnchor>(anchors).subspan(first);
    // Room up to 0.844 left of the first onset is not counted. A stemmed note with a sharp in
    // column 0 needs 1.226 + 0.59 = 1.816, so lead becomes 0.972.
    out.lead = std::max(0.0f, rooms.front().second.left - 0.844f);
    // previous is set here because onset 0 is in rooms even for a measure without events, whose
    // content is then 1.15.
    out.content = x + std::max(1.15f, previous->right + 0.31f);
    return out;
}

MeasureSpacing scale_spacing(const MeasureSpacing& units, float sp) {
    MeasureSpacing out = units;
    for (OnsetAnchor& a : out.anchors) a.x *= sp;
    out.lead *= sp;
    out.content *= sp;
    return out;
}

MeasureSpacing space_measure(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions, float sp) {
    return scale_spacing(space_measure_units(measure, decisions), sp);
}

namespace {

// The justification of spacing whose lengths are `scale` times those given
// (scaled as scale_spacing scales them, so that both roads give the same).
void justify_scaled(SlotSpacing& out, const SpacingUnits& spacing, float scale, float x0, float x1, float header,
                    float length) {
    const float l = std::max(length, 1.0f);  // a NaN length counts as 1
    const float lead = spacing.lead * scale;
    const float content = spacing.content * scale;
    const float sum = x0 + header + lead;
    // Capping start at x1 leaves a room of 0 when header and lead overfill the box, so anchors do
    // not run past its right edge.
    const float start = std::isnan(sum) ? x1 : std::min(x1, sum);
    const float room = std::max(x1 - start, 0.0f);
    const float slack = std::max(room - content, 0.0f);
    // Either slack or factor takes effect, not both. With room 80, content 50 leaves factor 1 and
    // slack 30, so an anchor halfway through the measure moves 15 further right; content 100 gives
    // factor 0.8 and no slack.
    const float factor = content > 0.0f ? std::min(room / content, 1.0f) : 1.0f;
    out.anchors.clear();
    out.anchors.reserve(spacing.anchors.size() + 1);
    for (const OnsetAnchor& a : spacing.anchors) {
        const float e = std::clamp(static_cast<float>(a.onset) / l, 0.0f, 1.0f);
        out.anchors.push_back({e, start + factor * (a.x * scale) + slack * e});
    }
    // Closes the last interval, so slot_x_at can interpolate from the final onset to the right
    // edge.
    out.anchors.push_back({1.0f, x1});
    out.length = l;
}

}  // namespace

SlotSpacing justify_spacing(const MeasureSpacing& spacing, float x0, float x1, float header, float length) {
    SlotSpacing out;
    justify_scaled(out, SpacingUnits{spacing.anchors, spacing.lead, spacing.content}, 1.0f, x0, x1, header, length);
    return out;
}

void justify_units_into(SlotSpacing& out, const SpacingUnits& units, float sp, float x0, float x1, float header,
                        float length) {
    justify_scaled(out, units, sp, x0, x1, header, length);
}

SlotSpacing placeholder_spacing(float x0, float x1) { return SlotSpacing{{{0.0f, x0}, {1.0f, x1}}, 1.0f}; }

float slot_x_at(const SlotSpacing& spacing, float fraction) {
    const auto& a = spacing.anchors;
    if (a.empty()) return 0.0f;
    const float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
    // Binary search relies on fractions in ascending order, which justify_scaled keeps because its
    // onsets arrive sorted and clamping preserves order.
    const auto b = static_cast<std::size_t>(
        std::lower_bound(a.begin(), a.end(), f, [](const SpacingAnchor& x, float v) { return x.fraction < v; }) -
        a.begin());
    if (b == 0) return a.front().x;
    if (b == a.size()) return a.back().x;
    const SpacingAnchor& p = a[b - 1];
    const SpacingAnchor& q = a[b];
    // Guards the division below against anchors that practically coincide. Otherwise, between
    // (0.5, 60) and (1, 110), a fraction of 0.75 gives 60 + 50 * 0.25 / 0.5 = 85.
    if (q.fraction - p.fraction <= 1.1920929e-7f) return p.x;
    return p.x + (q.x - p.x) * (f - p.fraction) / (q.fraction - p.fraction);
}

}  // namespace tessix_notation_kit
