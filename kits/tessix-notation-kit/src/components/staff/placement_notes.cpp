// Accidental decisions, note heads with stems and rests of one measure.
#include <algorithm>
#include <cmath>
#include <array>
#include <span>
#include <vector>
#include <tuple>

#include "components/staff/engraving_prep.hpp"
#include "score_core/score_measure.hpp"

namespace tessix_notation_kit {

using score_core::ClefSign;
using score_core::NoteEvent;
using score_core::RestEvent;
using score_core::ScoreMeasure;

// A step beyond step_g has no place on the staff, so the result is empty and the placing code
// passes over such a note.
std::optional<std::int32_t> diatonic_number(score_core::SpelledPitch pitch) {
    if (pitch.step > score_core::step_g) return std::nullopt;
    return score_core::staff_position(pitch);
}

std::int32_t note_staff_position(score_core::SpelledPitch pitch, score_core::Clef clef) {
    // An unusable step counts as 0 here, so callers that need to tell it apart must ask
    // diatonic_number first.
    const std::int32_t diatonic = diatonic_number(pitch).value_or(0);
    std::int32_t term = -34;
    switch (clef.sign) {
        case ClefSign::G: term = -32; break;
        case ClefSign::F: term = -24; break;
        case ClefSign::C: term = -28; break;
        default: break;
    }
    const std::int32_t line = clef.line > 0 ? 2 * std::min<std::int32_t>(clef.line, 5) : 2;
    return diatonic + term + line - 6 - 7 * static_cast<std::int32_t>(clef.octave_change);
}

// Packs head shape and stem into low bits, the flag count from bit 16 and the dots from bit 24. A
// dotted eighth is the stem bit plus 1 << 16 plus 1 << 24. A missing value reads as a plain black
// head with a stem.
std::uint32_t note_value_flags(const std::optional<score_core::NoteValue>& value) {
    if (!value) return note_flag_stem;
    const std::string& t = value->type_name;
    std::uint32_t flags = 0;
    if (t == "whole") {
        flags = note_flag_hollow;
    } else if (t == "half") {
        flags = note_flag_hollow | note_flag_stem;
    } else if (t == "quarter") {
        flags = note_flag_stem;
    } else {
        // Names not matched before, 64th among them, get 4 flags, the most that paint_note draws.
        const std::uint32_t count = t == "eighth" ? 1 : t == "16th" ? 2 : t == "32nd" ? 3 : 4;
        flags = note_flag_stem | (count << 16);
    }
    return flags | (static_cast<std::uint32_t>(value->dots) << 24);
}

// The order of the names must match the table in rest_glyph_box. The result 7 means that there is
// no symbol for the value, and place_rests_into leaves such a rest out.
std::uint8_t note_value_index(const std::optional<score_core::NoteValue>& value) {
    if (!value) return 7;
    static constexpr std::string_view names[] = {"whole", "half", "quarter", "eighth", "16th", "32nd", "64th"};
    for (std::uint8_t i = 0; i < 7; ++i) {
        if (value->type_name == names[i]) return i;
    }
    return 7;
}

std::vector<PlacedNote> place_notes(const ScoreMeasure& measure, const SystemMeasure& box, const StaffSystem& system,
                                    std::uint64_t system_index, std::span<const StaffFrame> frames,
                                    const SlotSpacing& spacing, const AccidentalDecisions& decisions) {
    return place_notes(measure, box, system, system_index, frames, spacing, decisions, measure_voicing(measure));
}

std::vector<PlacedNote> place_notes(const ScoreMeasure& measure, const SystemMeasure& box, const StaffSystem& system,
                                    std::uint64_t system_index, std::span<const StaffFrame> frames,
                                    const SlotSpacing& spacing, const AccidentalDecisions& decisions,
                                    const MeasureVoicing& voicing) {
    std::vector<PlacedNote> out;
    out.reserve(measure.events.size());
    PlacementScratch scratch;
    place_notes_into(out, scratch, measure, box, system, system_index, frames, spacing, decisions.lookup(),
                     voicing.lookup());
    return out;
}

// Works in three passes: the extreme position of each chord, then one PlacedNote per pitch with a
// provisional stem direction, then settle_chord_stem for each chord. Notes are appended to out,
// and the scratch vectors are emptied before use, so one scratch can serve measure after measure.
void place_notes_into(std::vector<PlacedNote>& out, PlacementScratch& scratch, const ScoreMeasure& measure,
                      const SystemMeasure& box, const StaffSystem& system, std::uint64_t system_index,
                      std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                      score_core::AccidentalLookup decisions, score_core::VoicingLookup voicing,
                      std::span<const std::uint32_t> note_flags) {
    using ChordKey = PlacementChordKey;
    // Per chord (voice, staff, onset) the position farthest from the middle
    // line (the higher one of two as far), which points an unvoiced stem.
    const auto farther = [](std::int32_t u, std::int32_t extreme) {
        // Of -4 and 4 the higher one, 4, wins, so a chord balanced around the middle line gets its
        // stem down.
        return std::abs(u) > std::abs(extreme) || (std::abs(u) == std::abs(extreme) && u > extreme);
    };
    auto& chords = scratch.chord_extremes;
    chords.clear();
    for (const auto& event : measure.events) {
        const NoteEvent* note = score_core::as_note(event);
        if (note == nullptr) continue;
        const auto diatonic = diatonic_number(note->pitch);
        if (!diatonic) continue;
        const std::uint8_t staff = staff_of_event(note->staff);
        const std::int32_t u = note_staff_position(note->pitch, score_core::clef_for_staff(measure.attributes, staff));
        chords.push_back({{note->voice, staff, note->start}, u});
    }
    // Sorting by key brings the entries of a chord together, so the loop below can fold each run
    // into one entry in place. The write position kept never passes the read position i.
    std::sort(chords.begin(), chords.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < chords.size(); ++i) {
        if (kept > 0 && chords[kept - 1].first == chords[i].first) {
            if (farther(chords[i].second, chords[kept - 1].second)) chords[kept - 1].second = chords[i].second;
        } else {
            chords[kept++] = chords[i];
        }
    }
    chords.resize(kept);
    // Dereferences the search result unchecked. That holds because the first pass adds a key for
    // each note with a usable step, and the second pass looks up only such notes.
    const auto extreme_of = [&](const ChordKey& key) {
        return std::lower_bound(chords.begin(), chords.end(), key,
                                [](const auto& c, const ChordKey& k) { return c.first < k; })
            ->second;
    };

    // At least 1, because onsets are divided by it.
    const float length = std::max(spacing.length, 1.0f);
    // out may already hold earlier measures, so chord members are numbered from this base.
    const std::size_t base = out.size();
    auto& members = scratch.chord_members;  // indices into the measure's notes
    members.clear();
    for (std::size_t i = 0; i < measure.events.size(); ++i) {
        const NoteEvent* note = score_core::as_note(measure.events[i]);
        if (note == nullptr || !diatonic_number(note->pitch)) continue;
        const std::uint8_t staff = staff_of_event(note->staff);
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) continue;
        const StaffFrame& frame = frames[staff - 1];
        const float s = frame.space;
        const std::int32_t u = note_staff_position(note->pitch, score_core::clef_for_staff(measure.attributes, staff));
        const ChordKey key{note->voice, staff, note->start};
        const NoteVoicing v = voicing.find(note->id);
        // An explicit voicing decides first. Without one, a chord whose extreme lies below the
        // middle line points up, and one at 0 or above points down.
        const bool up = v.stem_up.value_or(extreme_of(key) < 0);
        const float offset = static_cast<float>(v.shift) * voice_shift_spaces * s;
        PlacedNote p;
        p.event_id = note->id;
        p.slot = box.slot;
        p.system = system_index;
        p.staff_position = u;
        p.chord_x = slot_x_at(spacing, static_cast<float>(note->start) / length) + offset;
        // top + 2 * s is the middle line, and each position is half a space upwards. With top 100,
        // s 10 and u 3 the head is at 100 + 20 - 15 = 105.
        p.head_y = frame.top + 2.0f * s - 0.5f * s * static_cast<float>(u);
        p.onset = note->start;
        p.duration = note->duration;
        // The system's edges are copied into each note so that paint_ties and paint_slurs can cut
        // an arc at a system break without looking up the system.
        p.system_left = system.x + 44.0f;
        p.system_width = system.width;
        p.voice = note->voice;
        p.staff = staff;
        p.octave = static_cast<std::uint8_t>(note->pitch.octave);
        p.step = note->pitch.step;
        p.value_flags = event_note_flags(measure, note_flags, i, *note);
        if (const AccidentalDecision* d = decisions.find(note->id)) {
            p.shows_accidental = true;
            p.accidental = d->alteration;
            p.accidental_column = d->column;
        }
        p.stem_up = up;
        // The size is read before the push, so it is the index this note is about to get.
        members.emplace_back(key, out.size() - base);
        out.push_back(p);
    }
    // Chord by chord in key order, each chord's notes in the measure's order
    // (the indices ascend, so ordering by them too keeps that order).
    std::sort(members.begin(), members.end());
    // Taken only after the last push_back, since growth could move the storage and leave an
    // earlier span dangling.
    const std::span<PlacedNote> notes = std::span<PlacedNote>(out).subspan(base);
    auto& chord = scratch.chord;
    for (std::size_t first = 0; first < members.size();) {
        std::size_t end = first + 1;
        while (end < members.size() && members[end].first == members[first].first) ++end;
        chord.clear();
        for (std::size_t i = first; i < end; ++i) chord.push_back(members[i].second);
        // The chord's first note in measure order gives the direction for all of them, so notes
        // with differing voicings still share one stem.
        settle_chord_stem(notes, chord, notes[chord.front()].stem_up, frames[members[first].first.staff - 1].space);
        first = end;
    }
}

// Orders the heads of one chord, moves clashing ones aside and gives all of them one stem.
// Positions are computed afresh from chord_x, head_y and staff_position, so emit_beam can call it
// again with another direction without shifts adding up.
void settle_chord_stem(std::span<PlacedNote> notes, std::span<const std::size_t> chord, bool up, float s) {
    if (chord.empty()) return;
    // From the stem's far end towards its free end: a stable insertion sort
    // in place of a few heads, which chords almost always are.
    const auto before = [&](std::size_t a, std::size_t b) {
        // For a stem up the lowest head comes first, for a stem down the highest. The strict
        // comparison leaves equal positions in their given order.
        return up ? notes[a].staff_position < notes[b].staff_position
                  : notes[a].staff_position > notes[b].staff_position;
    };
    constexpr std::size_t few = 16;
    std::array<std::size_t, few> local{};
    std::vector<std::size_t> many;
    std::span<std::size_t> order;
    // Up to 16 heads are sorted in the fixed array, with no allocation. Both branches are stable,
    // so the chord's size doesn't change which of two equal heads is displaced.
    if (chord.size() <= few) {
        std::copy(chord.begin(), chord.end(), local.begin());
        order = std::span<std::size_t>(local.data(), chord.size());
        for (std::size_t i = 1; i < order.size(); ++i) {
            const std::size_t moving = order[i];
            std::size_t j = i;
            for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = moving;
        }
    } else {
        many.assign(chord.begin(), chord.end());
        std::stable_sort(many.begin(), many.end(), before);
        order = many;
    }
    const float side = up ? 1.0f : -1.0f;
    float end = notes[order.front()].head_y;
    bool previous_displaced = false;
    for (std::size_t k = 0; k < order.size(); ++k) {
        PlacedNote& n = notes[order[k]];
        // Heads at most one position apart would overlap, so every second one of a close run steps
        // aside. For positions 0, 1 and 2 only the 1 is displaced, as the 2 then has room in the
        // normal column.
        const bool close =
            k > 0 && std::abs(n.staff_position - notes[order[k - 1]].staff_position) <= 1;
        n.displaced = close && !previous_displaced;
        previous_displaced = n.displaced;
        n.stem_up = up;
        // The head farthest from the stem's free end carries the stem, so a stem painted from
        // there passes all the others.
        n.carries_stem = k == 0;
        // A displaced head goes to the other side of the stem: right for a stem up, left for a
        // stem down.
        n.head_x = n.chord_x + (n.displaced ? 1.18f * s * side : 0.0f);
        n.stem_x = n.chord_x + 0.55f * s * side;
        end = up ? std::min(end, n.head_y) : std::max(end, n.head_y);
    }
    // The stem runs 3.2 spaces past the outermost head. Going up with s 10 and heads at y 105 and
    // 120, it ends at 105 - 32 = 73.
    end += up ? -3.2f * s : 3.2f * s;
    float left = notes[order.front()].head_x;
    for (const std::size_t i : chord) left = std::min(left, notes[i].head_x);
    for (const std::size_t i : chord) {
        notes[i].stem_end_y = end;
        // Zero for the leftmost head and negative for the others. paint_note adds it so that a
        // chord's accidentals line up whichever head they belong to.
        notes[i].column_offset = left - notes[i].head_x;
    }
}

// Gives the area a rest covers, for the clash test in place_rests_into. A quarter rest, index 2,
// at sp 10 is 10.8 wide and reaches from 14.92 above rest.y to 15 below it.
tessix_ui::Rect rest_glyph_box(const PlacedRest& rest, float sp) {
    // Width and the top and bottom above the glyph's origin, in staff spaces.
    struct Box {
        float width, top, bottom;
    };
    static constexpr Box boxes[] = {{1.128f, 0.036f, -0.54f}, {1.128f, 0.568f, -0.008f}, {1.08f, 1.492f, -1.5f},
                                    {0.988f, 0.696f, -1.004f}, {1.28f, 0.716f, -2.0f},  {1.452f, 1.704f, -2.0f},
                                    {1.704f, 1.708f, -3.0f}};
    // Indices above 6 use the whole rest's box, and with it the raised origin below.
    const std::uint8_t index = rest.value_index <= 6 ? rest.value_index : 0;
    const Box& b = boxes[index];
    const float origin = index == 0 ? rest.y - sp : rest.y;  // the whole rest hangs from the line above
    return tessix_ui::Rect{{rest.x - 0.5f * b.width * sp, origin - b.top * sp},
                           {rest.x + 0.5f * b.width * sp, origin - b.bottom * sp}};
}

namespace {

// What a placed note covers: its head, its stem and, when it draws one,
// its flag.
struct NoteBoxes {
    std::array<tessix_ui::Rect, 3> boxes;
    std::size_t count = 0;
    // Shows only the filled boxes. The span points into this object, so the object must outlive
    // it, and a temporary won't do in a range loop.
    std::span<const tessix_ui::Rect> view() const { return std::span<const tessix_ui::Rect>(boxes.data(), count); }
};
NoteBoxes note_boxes(const PlacedNote& n, float s) {
    NoteBoxes out;
    out.boxes[out.count++] =
        tessix_ui::Rect{{n.head_x - 0.59f * s, n.head_y - 0.5f * s}, {n.head_x + 0.59f * s, n.head_y + 0.5f * s}};
    // Other chord notes cover just their heads, since the carrier's stem box already runs past
    // them to the stem's end.
    if ((n.value_flags & note_flag_stem) == 0 || !n.carries_stem) return out;
    out.boxes[out.count++] = tessix_ui::Rect{{n.stem_x - 0.1f * s, std::min(n.head_y, n.stem_end_y)},
                                             {n.stem_x + 0.1f * s, std::max(n.head_y, n.stem_end_y)}};
    if (!n.beamed && note_flags_count(n.value_flags) > 0) {
        // The flag's box goes from the stem's end back towards the head, longer with each flag:
        // 3.1 spaces for one, 3.6 for two.
        const float reach = (2.6f + 0.5f * static_cast<float>(note_flags_count(n.value_flags))) * s;
        out.boxes[out.count++] =
            n.stem_up ? tessix_ui::Rect{{n.stem_x, n.stem_end_y}, {n.stem_x + 1.1f * s, n.stem_end_y + reach}}
                      : tessix_ui::Rect{{n.stem_x, n.stem_end_y - reach}, {n.stem_x + 1.1f * s, n.stem_end_y}};
    }
    return out;
}

// The pad widens the test on all sides. The comparisons are strict, so boxes exactly pad apart do
// not meet.
bool boxes_meet(const tessix_ui::Rect& a, const tessix_ui::Rect& b, float pad) {
    return a.min.x < b.max.x + pad && b.min.x < a.max.x + pad && a.min.y < b.max.y + pad && b.min.y < a.max.y + pad;
}

}  // namespace

std::vector<PlacedRest> place_rests(const ScoreMeasure& measure, const SystemMeasure& box,
                                    std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                                    std::span<const PlacedNote> notes) {
    std::vector<PlacedRest> out;
    PlacementScratch scratch;
    place_rests_into(out, scratch, measure, box, frames, spacing, notes);
    return out;
}

// Puts rests on the middle line, or moves them off it when several voices share the staff. The
// notes must be this measure's, after beaming, because stem directions, stem ends and the beamed
// mark all enter the clash test.
void place_rests_into(std::vector<PlacedRest>& placed, PlacementScratch& scratch, const ScoreMeasure& measure,
                      const SystemMeasure& box, std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                      std::span<const PlacedNote> notes) {
    // The longer of the events' end and the metre's length, so in an overfull measure a rest must
    // cover the excess too to count as filling it.
    const std::uint32_t length =
        std::max(score_core::events_end_time(measure), score_core::measure_length(measure.attributes).quotient);
    // The events of every staff, and its voices, notes and rests alike.
    std::array<std::size_t, 256> per_staff{};
    auto& staff_voices = scratch.staff_voices;
    staff_voices.clear();
    for (const auto& event : measure.events) {
        const std::uint8_t staff = staff_of_event(score_core::event_staff(event));
        ++per_staff[staff];
        const std::pair<std::uint8_t, std::uint16_t> entry{staff, score_core::event_voice(event)};
        if (std::find(staff_voices.begin(), staff_voices.end(), entry) == staff_voices.end()) {
            staff_voices.push_back(entry);
        }
    }
    const float spacing_length = std::max(spacing.length, 1.0f);
    // Half way between the first onset's x and the right edge, so the clef and signature space at
    // the left does not pull a centred rest aside.
    const float centre = (slot_x_at(spacing, 0.0f) + box.x1) / 2.0f;
    // This measure's rests so far, and their spans (start, end).
    const std::size_t base = placed.size();
    // Makes a new span on each call, because appending to placed may move its storage.
    const auto out = [&] { return std::span<const PlacedRest>(placed).subspan(base); };
    auto& spans = scratch.rest_spans;
    spans.clear();
    for (const auto& event : measure.events) {
        const RestEvent* rest = std::get_if<RestEvent>(&event);
        if (rest == nullptr) continue;
        const std::uint8_t staff = staff_of_event(rest->staff);
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) continue;
        const StaffFrame& frame = frames[staff - 1];
        PlacedRest r;
        r.slot = box.slot;
        r.voice = rest->voice;
        r.staff = staff;
        r.y = frame.top + 2.0f * frame.space;
        const score_core::EventNotation* entry = score_core::measure_entry_for(measure, rest->id, rest->duration);
        const auto value = score_core::measure_event_note_value(measure, rest->id, rest->duration);
        // A rest marked as a measure rest is centred whatever else is in the staff, and keeps the
        // value_index and dots that PlacedRest starts with.
        if (entry != nullptr && entry->measure_rest) {
            r.x = centre;
        } else if (per_staff[staff] == 1 && rest->start == 0 && score_core::score_event_end(event) >= length) {
            r.x = centre;
            // A rest that is its staff's only event and fills the measure is centred too, but if
            // it has a written type it shows that symbol and its dots.
            if (entry != nullptr && entry->type_name) {
                r.value_index = note_value_index(value);
                if (r.value_index == 7) continue;
                r.dots = value ? value->dots : 0;
            }
        } else {
            r.value_index = note_value_index(value);
            if (r.value_index == 7) continue;
            // Reading value unchecked is fine here, as note_value_index returns 7 for an empty one
            // and that case has just been left.
            r.dots = value->dots;
            r.x = slot_x_at(spacing, static_cast<float>(rest->start) / spacing_length);
        }
        std::size_t voice_count = 0;
        std::uint16_t lowest_voice = 0;
        // Voices count for the whole measure, so a rest moves off the middle line even where the
        // other voice is silent at that moment.
        for (const auto& [voice_staff, voice] : staff_voices) {
            if (voice_staff != staff) continue;
            lowest_voice = voice_count == 0 ? voice : std::min(lowest_voice, voice);
            ++voice_count;
        }
        if (voice_count >= 2) {
            const std::uint32_t start = rest->start;
            const std::uint32_t end = static_cast<std::uint32_t>(score_core::score_event_end(event));
            // The stems of its own voice decide; a voice of rests alone goes
            // against the others' stems, or by its number when none has notes.
            std::optional<bool> up;
            bool others_up = false;
            bool others_down = false;
            for (const PlacedNote& n : notes) {
                if (n.staff != staff) continue;
                if (n.voice == rest->voice) {
                    // If the voice's stems differ within the measure, its last placed note
                    // decides.
                    up = n.stem_up;
                } else {
                    others_up = others_up || n.stem_up;
                    others_down = others_down || !n.stem_up;
                }
            }
            // Without notes of its own, the voice goes down if any other stem points up, and up if
            // the others all point down. If the staff has no other notes, the lowest voice number
            // goes up and the rest go down.
            if (!up) up = others_up || others_down ? !others_up : rest->voice == lowest_voice;
            const float dir = *up ? -1.0f : 1.0f;
            const float s = frame.space;
            // True if the candidate touches no note or earlier rest of another voice that sounds
            // during the rest. Its own voice is passed over.
            const auto clear = [&](const PlacedRest& candidate) {
                const tessix_ui::Rect b = rest_glyph_box(candidate, s);
                for (const PlacedNote& n : notes) {
                    if (n.staff != staff || n.voice == rest->voice) continue;
                    // Times are half open: a note from 0 to 4 does not clash with a rest from 4 to
                    // 8.
                    if (n.onset >= end || n.onset + n.duration <= start) continue;
                    const NoteBoxes boxes = note_boxes(n, s);
                    for (const tessix_ui::Rect& nb : boxes.view()) {
                        if (boxes_meet(b, nb, 0.15f * s)) return false;
                    }
                }
                const auto so_far = out();
                for (std::size_t i = 0; i < so_far.size(); ++i) {
                    const PlacedRest& o = so_far[i];
                    if (o.staff != staff || o.voice == rest->voice) continue;
                    // spans[i] belongs to the rest at so_far[i], which holds because both branches
                    // below add one span for each rest placed.
                    if (spans[i].first >= end || spans[i].second <= start) continue;
                    if (boxes_meet(b, rest_glyph_box(o, s), 0.15f * s)) return false;
                }
                return true;
            };
            // Starts two spaces from the middle line, on the staff's outer line, and moves
            // outwards a space at a time. After 12 further steps the rest stays where it is, even
            // if it still touches something.
            r.y += dir * 2.0f * s;
            for (int step = 0; step < 12 && !clear(r); ++step) r.y += dir * s;
            spans.emplace_back(start, end);
        } else {
            // A rest in a single voice stays put, but its span is recorded all the same to keep
            // spans in step with the placed rests.
            spans.emplace_back(rest->start, static_cast<std::uint32_t>(score_core::score_event_end(event)));
        }
        placed.push_back(r);
    }
}

}  // namespace tessix_notation_kit
