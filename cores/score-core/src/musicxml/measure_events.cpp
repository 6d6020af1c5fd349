/*
 * Turns the events of one measure into MusicXML notes and rests. The events are grouped by staff
 * and voice, each group is sorted, and its notes and rests are appended while a running position
 * decides where backup and forward moves go. Between two groups a backup returns to the start of
 * the measure, so each group is written as if it came first. Notes and rests share the helpers for
 * note value and tuplet marks, which append to the same string in the child order the MusicXML
 * schema fixes.
 */
#include "musicxml/measure_events.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "musicxml/formatted_append.hpp"

namespace score_core {

namespace {

using Lane = std::tuple<std::uint8_t, std::uint16_t>;  // staff, voice

constexpr std::string_view indent = "      ";

// Keys of 128 and above count as 0 when chord notes are ordered.
std::uint16_t chord_order_key(const NoteEvent& note) {
    const MidiKey key = pitch_midi_key(note.pitch);
    return key.below_128 ? key.key : 0;
}

// Start ascending; at equal starts notes before rests, then the longer
// first, then (two notes) the lower key first; otherwise measure order.
bool lane_order(const ScoreEvent* a, const ScoreEvent* b) {
    if (event_start(*a) != event_start(*b)) {
        return event_start(*a) < event_start(*b);
    }
    // Chord detection looks at the event written just before, so notes with one start must stand
    // together; a rest sorted between them would split the chord.
    if (is_note(*a) != is_note(*b)) {
        return is_note(*a);
    }
    // The first note of a chord alone sets the position that follows it. With durations 4 and 2 at
    // start 0 the longer note leads and the position becomes 4.
    if (event_duration(*a) != event_duration(*b)) {
        return event_duration(*a) > event_duration(*b);
    }
    const NoteEvent* note_a = as_note(*a);
    const NoteEvent* note_b = as_note(*b);
    if (note_a != nullptr && note_b != nullptr) {
        return chord_order_key(*note_a) < chord_order_key(*note_b);
    }
    // Equal events compare false both ways, which a strict weak ordering needs; the stable sort
    // then keeps them in measure order.
    return false;
}

// Appends nothing when the places are equal. The comparisons also keep the unsigned subtraction
// from wrapping around.
void write_move(std::string& out, std::uint32_t from, std::uint32_t to) {
    if (to > from) {
        put(out, "{}<forward><duration>{}</duration></forward>\n", indent, to - from);
    } else if (to < from) {
        put(out, "{}<backup><duration>{}</duration></backup>\n", indent, from - to);
    }
}

// Step 0 is A, so 2 gives C and 6 gives G. The range is not checked here; a step above 6 would
// give a character that is no note name.
char step_letter(std::uint8_t step) { return static_cast<char>('A' + step); }

// velocity / 0.9 rounded half away from zero, in 32-bit float: MusicXML
// dynamics are percent of a forte taken as velocity 90.
long dynamics_of(std::uint8_t velocity) {
    // For example 90 gives 100, 64 gives 71 and 127 gives 141.
    return std::lround(static_cast<float>(velocity) / 0.9f);
}

// The schema fixes the order of the children: chord, pitch, duration, tie, voice, type with dots
// and time modification, staff, notations. New elements must go in at their place in that order.
void write_note(std::string& out, const ScoreMeasure& measure, const NoteEvent& note, bool chord) {
    put(out, "{}<note dynamics=\"{}\">", indent, dynamics_of(note.velocity));
    if (chord) {
        out += "<chord/>";
    }
    put(out, "<pitch><step>{}</step>", step_letter(note.pitch.step));
    const MeasureAttributes& attributes = measure.attributes;
    // The alter element states the sounding pitch and does not lean on the key signature. With one
    // sharp, an F sharp still carries an alter of 1, and an F natural gets an explicit 0.
    if (note.pitch.alter != 0) {
        put(out, "<alter>{}</alter>", note.pitch.alter);
    } else if (key_signature_alter(attributes.key_mode, attributes.key_fifths, note.pitch.step) != 0) {
        out += "<alter>0</alter>";  // a natural against the key signature
    }
    put(out, "<octave>{}</octave></pitch>", note.pitch.octave);
    put(out, "<duration>{}</duration>", note.duration);
    // The tie element describes the sound and the tied element in the notations the drawn arc;
    // both come from the same two flags. A note in the middle of a tied chain has both, stop
    // first.
    if (note.tie_stop) {
        out += "<tie type=\"stop\"/>";
    }
    if (note.tie_start) {
        out += "<tie type=\"start\"/>";
    }
    put(out, "<voice>{}</voice>", note.voice);
    write_note_value(out, measure, note.id, note.duration);
    put(out, "<staff>{}</staff>", note.staff);

    const auto entry = measure.event_notations.find(note.id);
    // An entry may exist and hold no tuplet marks, so emptiness is tested too; otherwise an empty
    // notations element could be written.
    const bool has_tuplets = entry != measure.event_notations.end() && !entry->second.tuplet_marks.empty();
    const auto slurs = measure.event_slurs.find(note.id);
    const bool has_slurs = slurs != measure.event_slurs.end() && !slurs->second.empty();
    if (note.tie_start || note.tie_stop || has_slurs || has_tuplets) {
        out += "<notations>";
        if (note.tie_stop) {
            out += "<tied type=\"stop\"/>";
        }
        if (note.tie_start) {
            out += "<tied type=\"start\"/>";
        }
        if (has_slurs) {
            for (const SlurMark& slur : slurs->second) {
                put(out, "<slur number=\"{}\" type=\"{}\"/>", slur.number, slur.kind == slur_start ? "start" : "stop");
            }
        }
        if (has_tuplets) {
            write_tuplet_marks(out, entry->second.tuplet_marks);
        }
        out += "</notations>";
    }
    out += "</note>\n";
}

void write_rest(std::string& out, const ScoreMeasure& measure, const RestEvent& rest) {
    put(out, "{}<note>", indent);
    // The full-measure flag is looked up by id and duration, while the tuplet marks further down
    // are found by id alone.
    const EventNotation* applying = measure_entry_for(measure, rest.id, rest.duration);
    out += applying != nullptr && applying->measure_rest ? "<rest measure=\"yes\"/>" : "<rest/>";
    put(out, "<duration>{}</duration><voice>{}</voice>", rest.duration, rest.voice);
    write_note_value(out, measure, rest.id, rest.duration);
    put(out, "<staff>{}</staff>", rest.staff);
    const auto entry = measure.event_notations.find(rest.id);
    if (entry != measure.event_notations.end() && !entry->second.tuplet_marks.empty()) {
        out += "<notations>";
        write_tuplet_marks(out, entry->second.tuplet_marks);
        out += "</notations>";
    }
    out += "</note>\n";
}

}  // namespace

// Takes the value from the stored notation when that has a type name or a complete ratio, and
// otherwise works it out from the duration. The type and the time modification are tested
// separately at the end, so either can be written without the other.
void write_note_value(std::string& out, const ScoreMeasure& measure, std::uint64_t event_id,
                      std::uint32_t duration) {
    const EventNotation* entry = measure_entry_for(measure, event_id, duration);
    // A ratio counts only when both numbers are present and not 0; a missing number is treated
    // like 0.
    const bool stored_ratio = entry != nullptr && entry->actual.value_or(0) != 0 && entry->normal.value_or(0) != 0;
    std::optional<NoteValue> value;
    std::uint16_t actual = 0;
    std::uint16_t normal = 0;
    if (entry != nullptr && (entry->type_name || stored_ratio)) {
        value = measure_event_note_value(measure, event_id, duration);
        if (stored_ratio) {
            actual = *entry->actual;
            normal = *entry->normal;
        }
    } else {
        // Divisions of 0 count as 1, the same floor the attributes writer applies, so durations
        // are read against the number that stands in the document.
        const std::uint64_t divisions = std::max<std::uint16_t>(measure.attributes.divisions, 1);
        // A plain value is tried before a tuplet one. If neither fits, the event keeps only its
        // duration, and no type or time modification is written.
        value = spell_note_value(duration, divisions);
        if (!value) {
            value = spell_tuplet_value(duration, divisions);
            if (value) {
                actual = value->actual;
                normal = value->normal;
            }
        }
    }
    if (value) {
        put(out, "<type>{}</type>", value->type_name);
        for (std::uint8_t dot = 0; dot < value->dots; ++dot) {
            out += "<dot/>";
        }
    }
    if (actual != 0 && normal != 0) {
        put(out, "<time-modification><actual-notes>{}</actual-notes><normal-notes>{}</normal-notes></time-modification>",
            actual, normal);
    }
}

void write_tuplet_marks(std::string& out, std::span<const TupletMark> marks) {
    for (const TupletMark& mark : marks) {
        const std::string_view show = mark.show_number == tuplet_show_both   ? "both"
                                      : mark.show_number == tuplet_show_none ? "none"
                                                                             : "actual";
        put(out, "<tuplet type=\"{}\" number=\"{}\" bracket=\"{}\" placement=\"{}\" show-number=\"{}\"",
            mark.type == tuplet_start ? "start" : "stop", mark.number, mark.bracket ? "yes" : "no",
            mark.placement == 0 ? "above" : "below", show);
        // Without an own ratio the element closes itself; with one or both numbers it stays open
        // for the child elements.
        if (!mark.actual && !mark.normal) {
            out += "/>";
            continue;
        }
        out += ">";
        if (mark.actual) {
            put(out, "<tuplet-actual><tuplet-number>{}</tuplet-number></tuplet-actual>", *mark.actual);
        }
        if (mark.normal) {
            put(out, "<tuplet-normal><tuplet-number>{}</tuplet-number></tuplet-normal>", *mark.normal);
        }
        out += "</tuplet>";
    }
}

// Writes one lane after the other. The document position must be at the start of the measure on
// entry, and on return it stands at the end of the last lane.
void write_measure_events(std::string& out, const ScoreMeasure& measure) {
    std::vector<Lane> lanes;
    lanes.reserve(measure.events.size());
    for (const ScoreEvent& event : measure.events) {
        lanes.emplace_back(event_staff(event), event_voice(event));
    }
    // Sorting makes duplicates adjacent for unique and fixes the order: staff first, then voice.
    // Lanes (2,1), (1,2), (1,1), (1,2) become (1,1), (1,2), (2,1).
    std::sort(lanes.begin(), lanes.end());
    lanes.erase(std::unique(lanes.begin(), lanes.end()), lanes.end());

    std::vector<const ScoreEvent*> lane_events;
    for (std::size_t l = 0; l < lanes.size(); ++l) {
        lane_events.clear();
        for (const ScoreEvent& event : measure.events) {
            if (Lane{event_staff(event), event_voice(event)} == lanes[l]) {
                lane_events.push_back(&event);
            }
        }
        // The pointers refer into the measure's own events, so sorting them copies no event.
        std::stable_sort(lane_events.begin(), lane_events.end(), lane_order);

        std::uint32_t position = 0;
        bool have_previous = false;
        bool previous_is_note = false;
        std::uint32_t previous_start = 0;
        for (const ScoreEvent* event : lane_events) {
            const std::uint32_t start = event_start(*event);
            const NoteEvent* note = as_note(*event);
            // The previous fields change only on events that are not chord members, so the third
            // note of a chord is compared with the first one, not the second.
            const bool chord = note != nullptr && have_previous && previous_is_note && previous_start == start;
            if (!chord) {
                write_move(out, position, start);
                position = start;
            }
            if (note != nullptr) {
                write_note(out, measure, *note, chord);
            } else {
                write_rest(out, measure, std::get<RestEvent>(*event));
            }
            if (!chord) {
                // After a note from 0 to 4, an event at 6 gets a forward of 2 and one at 2 a
                // backup of 2. Chord members leave the position alone.
                position = score_event_end(*event);
                have_previous = true;
                previous_is_note = note != nullptr;
                previous_start = start;
            }
        }
        // Position is counted from the start of the measure, so backing up by it returns to 0 for
        // the next lane. The last lane gets no such backup.
        if (l + 1 < lanes.size()) {
            put(out, "{}<backup><duration>{}</duration></backup>\n", indent, position);
        }
    }
}

}  // namespace score_core
