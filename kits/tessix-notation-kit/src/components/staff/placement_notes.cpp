// Accidental decisions, note heads with stems and rests of one measure.
#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

#include "components/staff/engraving_prep.hpp"
#include "score_core/score_measure.hpp"

namespace tessix_notation_kit {

using score_core::ClefSign;
using score_core::NoteEvent;
using score_core::RestEvent;
using score_core::ScoreMeasure;

std::optional<std::int32_t> diatonic_number(score_core::SpelledPitch pitch) {
    if (pitch.step > score_core::step_g) return std::nullopt;
    return score_core::staff_position(pitch);
}

std::int32_t note_staff_position(score_core::SpelledPitch pitch, score_core::Clef clef) {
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
        const std::uint32_t count = t == "eighth" ? 1 : t == "16th" ? 2 : t == "32nd" ? 3 : 4;
        flags = note_flag_stem | (count << 16);
    }
    return flags | (static_cast<std::uint32_t>(value->dots) << 24);
}

std::uint8_t note_value_index(const std::optional<score_core::NoteValue>& value) {
    if (!value) return 7;
    static constexpr std::string_view names[] = {"whole", "half", "quarter", "eighth", "16th", "32nd", "64th"};
    for (std::uint8_t i = 0; i < 7; ++i) {
        if (value->type_name == names[i]) return i;
    }
    return 7;
}

void AccidentalDecisions::finish() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

const AccidentalDecision* AccidentalDecisions::find(std::uint64_t id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const auto& e, std::uint64_t key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

namespace {

struct SortedNote {
    const NoteEvent* note;
    std::int32_t diatonic;
    std::uint8_t staff;
};

}  // namespace

AccidentalDecisions decide_accidentals(const ScoreMeasure& measure) {
    std::vector<SortedNote> notes;
    notes.reserve(measure.events.size());
    for (const auto& event : measure.events) {
        const NoteEvent* note = score_core::as_note(event);
        if (note == nullptr) continue;
        const auto diatonic = diatonic_number(note->pitch);
        if (!diatonic) continue;
        notes.push_back({note, *diatonic, staff_of_event(note->staff)});
    }
    std::stable_sort(notes.begin(), notes.end(), [](const SortedNote& a, const SortedNote& b) {
        return std::tie(a.note->start, a.staff, a.diatonic, a.note->voice) <
               std::tie(b.note->start, b.staff, b.diatonic, b.note->voice);
    });
    // A known alteration, or unknown after a clash.
    constexpr int unknown = 100;
    std::map<std::pair<std::uint8_t, std::int32_t>, int> memory;
    AccidentalDecisions decisions;
    std::uint8_t column = 0;
    const auto bump = [&column] {
        if (column < 255) ++column;
    };
    for (std::size_t i = 0; i < notes.size();) {
        const SortedNote& first = notes[i];
        if (i == 0 || notes[i - 1].note->start != first.note->start || notes[i - 1].staff != first.staff) column = 0;
        std::size_t end = i + 1;
        bool clash = false;
        while (end < notes.size() && notes[end].note->start == first.note->start && notes[end].staff == first.staff &&
               notes[end].diatonic == first.diatonic) {
            clash = clash || notes[end].note->pitch.alter != first.note->pitch.alter;
            ++end;
        }
        const auto key = std::make_pair(first.staff, first.diatonic);
        auto state = memory.find(key);
        if (state == memory.end()) {
            state = memory
                        .emplace(key, score_core::key_alter_for_step(measure.attributes.key_fifths,
                                                                     first.note->pitch.step))
                        .first;
        }
        if (clash) {
            for (std::size_t j = i; j < end; ++j) {
                decisions.add(notes[j].note->id, {notes[j].note->pitch.alter, column});
                bump();
            }
            state->second = unknown;
        } else {
            const int x = first.note->pitch.alter;
            if (state->second != x) {
                decisions.add(first.note->id, {first.note->pitch.alter, column});
                bump();
            }
            state->second = x;
        }
        i = end;
    }
    decisions.finish();
    return decisions;
}

namespace {

struct ChordKey {
    std::uint16_t voice;
    std::uint8_t staff;
    std::uint32_t onset;
    friend auto operator<=>(const ChordKey&, const ChordKey&) = default;
};

}  // namespace

std::vector<PlacedNote> place_notes(const ScoreMeasure& measure, const SystemMeasure& box, const StaffSystem& system,
                                    std::uint64_t system_index, std::span<const StaffFrame> frames,
                                    const SlotSpacing& spacing, const AccidentalDecisions& decisions) {
    // Voices per staff: the lowest voice number and whether there are several.
    std::map<std::uint8_t, std::pair<std::uint16_t, bool>> voices;
    struct ChordInfo {
        std::int32_t extreme = 0;
        bool has_extreme = false;
        std::vector<std::pair<std::int32_t, std::uint64_t>> by_pitch;  // diatonic, id
    };
    std::map<ChordKey, ChordInfo> chords;
    for (const auto& event : measure.events) {
        const NoteEvent* note = score_core::as_note(event);
        if (note == nullptr) continue;
        const auto diatonic = diatonic_number(note->pitch);
        if (!diatonic) continue;
        const std::uint8_t staff = staff_of_event(note->staff);
        auto [it, inserted] = voices.try_emplace(staff, note->voice, false);
        if (!inserted && it->second.first != note->voice) {
            it->second.second = true;
            it->second.first = std::min(it->second.first, note->voice);
        }
        ChordInfo& chord = chords[{note->voice, staff, note->start}];
        const std::int32_t u = note_staff_position(note->pitch, score_core::clef_for_staff(measure.attributes, staff));
        if (!chord.has_extreme || std::abs(u) > std::abs(chord.extreme) ||
            (std::abs(u) == std::abs(chord.extreme) && u > chord.extreme)) {
            chord.extreme = u;
            chord.has_extreme = true;
        }
        chord.by_pitch.emplace_back(*diatonic, note->id);
    }
    // Displaced heads: seconds inside a chord, every second one of a cluster.
    std::vector<std::uint64_t> displaced;
    for (auto& [key, chord] : chords) {
        std::stable_sort(chord.by_pitch.begin(), chord.by_pitch.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        bool previous_displaced = false;
        for (std::size_t i = 1; i < chord.by_pitch.size(); ++i) {
            const bool d = !previous_displaced && chord.by_pitch[i].first == chord.by_pitch[i - 1].first - 1;
            if (d) displaced.push_back(chord.by_pitch[i].second);
            previous_displaced = d;
        }
    }
    std::sort(displaced.begin(), displaced.end());

    const float length = std::max(spacing.length, 1.0f);
    std::vector<PlacedNote> out;
    out.reserve(measure.events.size());
    for (const auto& event : measure.events) {
        const NoteEvent* note = score_core::as_note(event);
        if (note == nullptr || !diatonic_number(note->pitch)) continue;
        const std::uint8_t staff = staff_of_event(note->staff);
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) continue;
        const StaffFrame& frame = frames[staff - 1];
        const float s = frame.space;
        const std::int32_t u = note_staff_position(note->pitch, score_core::clef_for_staff(measure.attributes, staff));
        const auto& [first_voice, several] = voices[staff];
        const ChordInfo& chord = chords[{note->voice, staff, note->start}];
        const bool up = several ? note->voice == first_voice : chord.extreme < 0;
        const float offset = several ? (note->voice == first_voice ? 0.45f * s : -0.45f * s) : 0.0f;
        const float side = up ? 1.0f : -1.0f;
        PlacedNote p;
        p.event_id = note->id;
        p.slot = box.slot;
        p.system = system_index;
        p.staff_position = u;
        p.chord_x = slot_x_at(spacing, static_cast<float>(note->start) / length) + offset;
        p.displaced = std::binary_search(displaced.begin(), displaced.end(), note->id);
        p.head_x = p.chord_x + (p.displaced ? 1.18f * s * side : 0.0f);
        p.head_y = frame.top + 2.0f * s - 0.5f * s * static_cast<float>(u);
        p.stem_x = p.chord_x + 0.55f * s * side;
        p.stem_end_y = up ? p.head_y - 3.2f * s : p.head_y + 3.2f * s;
        p.onset = note->start;
        p.duration = note->duration;
        p.system_left = system.x + 44.0f;
        p.system_width = system.width;
        p.voice = note->voice;
        p.staff = staff;
        p.octave = static_cast<std::uint8_t>(note->pitch.octave);
        p.step = note->pitch.step;
        p.value_flags = note_value_flags(score_core::measure_event_note_value(measure, note->id, note->duration));
        if (const AccidentalDecision* d = decisions.find(note->id)) {
            p.shows_accidental = true;
            p.accidental = d->alteration;
            p.accidental_column = d->column;
        }
        p.stem_up = up;
        out.push_back(p);
    }
    return out;
}

std::vector<PlacedRest> place_rests(const ScoreMeasure& measure, const SystemMeasure& box,
                                    std::span<const StaffFrame> frames, const SlotSpacing& spacing) {
    const std::uint32_t length =
        std::max(score_core::events_end_time(measure), score_core::measure_length(measure.attributes).quotient);
    std::map<std::uint8_t, std::size_t> per_staff;
    for (const auto& event : measure.events) ++per_staff[staff_of_event(score_core::event_staff(event))];
    const float spacing_length = std::max(spacing.length, 1.0f);
    const float centre = (slot_x_at(spacing, 0.0f) + box.x1) / 2.0f;
    std::vector<PlacedRest> out;
    for (const auto& event : measure.events) {
        const RestEvent* rest = std::get_if<RestEvent>(&event);
        if (rest == nullptr) continue;
        const std::uint8_t staff = staff_of_event(rest->staff);
        if (static_cast<std::size_t>(staff - 1) >= frames.size()) continue;
        const StaffFrame& frame = frames[staff - 1];
        PlacedRest r;
        r.slot = box.slot;
        r.y = frame.top + 2.0f * frame.space;
        const score_core::EventNotation* entry = score_core::measure_entry_for(measure, rest->id, rest->duration);
        const auto value = score_core::measure_event_note_value(measure, rest->id, rest->duration);
        if (entry != nullptr && entry->measure_rest) {
            r.x = centre;
        } else if (per_staff[staff] == 1 && rest->start == 0 && score_core::score_event_end(event) >= length) {
            r.x = centre;
            if (entry != nullptr && entry->type_name) {
                r.value_index = note_value_index(value);
                if (r.value_index == 7) continue;
                r.dots = value ? value->dots : 0;
            }
        } else {
            r.value_index = note_value_index(value);
            if (r.value_index == 7) continue;
            r.dots = value->dots;
            r.x = slot_x_at(spacing, static_cast<float>(rest->start) / spacing_length);
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace tessix_notation_kit
