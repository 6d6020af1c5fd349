#include "score_core/accidentals.hpp"

#include <algorithm>
#include <utility>
#include <vector>
#include <tuple>

#include "score_core/spelled_pitch.hpp"

namespace score_core {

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
        const NoteEvent* note = as_note(event);
        if (note == nullptr || note->pitch.step > step_g) continue;
        notes.push_back({note, staff_position(note->pitch), note->staff == 0 ? std::uint8_t{1} : note->staff});
    }
    std::stable_sort(notes.begin(), notes.end(), [](const SortedNote& a, const SortedNote& b) {
        return std::tie(a.note->start, a.staff, a.diatonic, a.note->voice) <
               std::tie(b.note->start, b.staff, b.diatonic, b.note->voice);
    });
    // A known alteration, or unknown after a clash or a differing tie.
    constexpr int unknown = 100;
    // Per (staff, position); a measure holds a few dozen, so a list searched
    // from the front does better than a tree.
    std::vector<std::pair<std::pair<std::uint8_t, std::int32_t>, int>> memory;
    AccidentalDecisions decisions;
    std::uint8_t column = 0;
    const auto show = [&](const NoteEvent& note) {
        decisions.add(note.id, {note.pitch.alter, column});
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
        auto state = std::find_if(memory.begin(), memory.end(), [&](const auto& entry) { return entry.first == key; });
        if (state == memory.end()) {
            memory.emplace_back(key, key_alter_for_step(measure.attributes.key_fifths, first.note->pitch.step));
            state = memory.end() - 1;
        }
        const int x = first.note->pitch.alter;
        if (clash) {
            for (std::size_t j = i; j < end; ++j) {
                if (!notes[j].note->tie_stop) show(*notes[j].note);
            }
            state->second = unknown;
        } else if (std::all_of(notes.begin() + static_cast<std::ptrdiff_t>(i),
                               notes.begin() + static_cast<std::ptrdiff_t>(end),
                               [](const SortedNote& n) { return n.note->tie_stop; })) {
            if (state->second != x) state->second = unknown;
        } else {
            if (state->second != x) {
                const auto shown = std::find_if(notes.begin() + static_cast<std::ptrdiff_t>(i),
                                                notes.begin() + static_cast<std::ptrdiff_t>(end),
                                                [](const SortedNote& n) { return !n.note->tie_stop; });
                show(*shown->note);
            }
            state->second = x;
        }
        i = end;
    }
    decisions.finish();
    return decisions;
}

}  // namespace score_core
