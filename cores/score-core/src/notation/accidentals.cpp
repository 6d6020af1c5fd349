/*
 * Works out which notes of a measure show an accidental, and in which column. The notes are sorted
 * by time, staff and position, then walked in groups that share all three, and each group is
 * compared with the alteration in force at its staff and position. Decisions are added in walking
 * order, so finish() must sort them by id before a lookup can bisect them. The decider's note and
 * memory buffers live on between calls and are cleared for each measure.
 */
#include "score_core/accidentals.hpp"

#include <algorithm>
#include <utility>
#include <vector>
#include <tuple>

#include "score_core/spelled_pitch.hpp"

namespace score_core {

// Entries of equal id keep the order they were added in, so find(), which lands on the first
// match, gives the earliest decision for a repeated id.
void AccidentalDecisions::finish() {
    const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
    // A measure shows a few accidentals: a stable insertion sort in place
    // does those without the buffer stable_sort takes.
    if (entries_.size() > 32) {
        std::stable_sort(entries_.begin(), entries_.end(), by_id);
        return;
    }
    for (std::size_t i = 1; i < entries_.size(); ++i) {
        const auto moving = entries_[i];
        std::size_t j = i;
        for (; j > 0 && by_id(moving, entries_[j - 1]); --j) entries_[j] = entries_[j - 1];
        entries_[j] = moving;
    }
}

const AccidentalDecision* AccidentalLookup::find(std::uint64_t id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                     [](const auto& e, std::uint64_t key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

const AccidentalDecision* AccidentalDecisions::find(std::uint64_t id) const { return lookup().find(id); }

AccidentalDecisions decide_accidentals(const ScoreMeasure& measure) {
    AccidentalDecider decider;
    AccidentalDecisions decisions;
    decider.decide(measure, decisions);
    return decisions;
}

void AccidentalDecider::decide(const ScoreMeasure& measure, AccidentalDecisions& decisions) {
    decisions.clear();
    std::vector<SortedNote>& notes = notes_;
    notes.clear();
    for (const auto& event : measure.events) {
        const NoteEvent* note = as_note(event);
        if (note == nullptr || note->pitch.step > step_g) continue;
        // Staff 0 is treated as staff 1, so the two share one memory. The running index is the
        // last sort key, which makes written order hold under an unstable sort.
        notes.push_back({note, staff_position(note->pitch), note->staff == 0 ? std::uint8_t{1} : note->staff,
                         static_cast<std::uint32_t>(notes.size())});
    }
    // By time, staff, position and voice; notes equal in all of them keep
    // the measure's order.
    std::sort(notes.begin(), notes.end(), [](const SortedNote& a, const SortedNote& b) {
        return std::tie(a.note->start, a.staff, a.diatonic, a.note->voice, a.order) <
               std::tie(b.note->start, b.staff, b.diatonic, b.note->voice, b.order);
    });
    // A known alteration, or unknown after a clash or a differing tie.
    constexpr int unknown = 100;
    // Per (staff, position); a measure holds a few dozen, so a list searched
    // from the front does better than a tree.
    auto& memory = memory_;
    memory.clear();
    std::uint8_t column = 0;
    const auto show = [&](const NoteEvent& note) {
        decisions.add(note.id, {note.pitch.alter, column});
        if (column < 255) ++column;
    };
    for (std::size_t i = 0; i < notes.size();) {
        const SortedNote& first = notes[i];
        // Columns run on through the positions of one staff at one onset: a clash on E that takes
        // 0 and 1 leaves 2 for a G above it.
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
            // A position first met on this staff starts from the key signature: in G major F
            // starts at 1, so an F sharp shows nothing.
            memory.emplace_back(key, key_alter_for_step(measure.attributes.key_fifths, first.note->pitch.step));
            state = memory.end() - 1;
        }
        const int x = first.note->pitch.alter;
        if (clash) {
            for (std::size_t j = i; j < end; ++j) {
                if (!notes[j].note->tie_stop) show(*notes[j].note);
            }
            // No single alteration holds after a clash, so the next untied note here is marked
            // even if it repeats one of them.
            state->second = unknown;
        } else if (std::all_of(notes.begin() + static_cast<std::ptrdiff_t>(i),
                               notes.begin() + static_cast<std::ptrdiff_t>(end),
                               [](const SortedNote& n) { return n.note->tie_stop; })) {
            // A group tied over as a whole shows nothing, but one that differs from the memory
            // forces a sign on the next untied note.
            if (state->second != x) state->second = unknown;
        } else {
            if (state->second != x) {
                // A unison of one alteration takes one sign. The search finds a note, since the
                // branch above took the groups where all are tied.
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
}

}  // namespace score_core
