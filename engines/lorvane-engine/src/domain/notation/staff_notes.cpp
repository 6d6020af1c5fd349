#include <algorithm>
#include <tuple>

#include "domain/notation/notation_steps.hpp"
#include "lorvane_engine/domain/notation/quantize_to_grid.hpp"

namespace lorvane_engine {

namespace {

// Transcribed chords (every note has a confidence) end together: at the
// end of the member in the middle of the group (ends sorted long to
// short), but not after the next group starts. Chords with a note entered
// by hand keep their ends.
void even_chord_ends(std::vector<StaffNote>& notes, std::uint64_t score_end) {
    std::size_t group_end = notes.size();
    while (group_end > 0) {
        std::size_t group_start = group_end - 1;
        while (group_start > 0 && notes[group_start - 1].start == notes[group_end - 1].start) {
            --group_start;
        }
        const bool transcribed = std::all_of(notes.begin() + group_start, notes.begin() + group_end,
                                             [](const StaffNote& n) { return n.note->confidence.has_value(); });
        if (transcribed) {
            const std::size_t size = group_end - group_start;
            const std::uint64_t limit = group_end < notes.size() ? notes[group_end].start : score_end;
            const std::uint64_t end = std::min(notes[group_start + size / 2].end, limit);
            for (std::size_t i = group_start; i < group_end; ++i) {
                notes[i].end = end;
            }
        }
        group_end = group_start;
    }
}

// A note with the previous note's start and end joins its lane (a chord);
// any other takes the lowest lane free at its start, or a new one.
void assign_voices(std::vector<StaffNote>& notes, std::uint8_t staff) {
    std::vector<std::uint64_t> lane_ends;
    std::size_t previous_lane = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        StaffNote& note = notes[i];
        std::size_t lane = 0;
        if (i > 0 && notes[i - 1].start == note.start && notes[i - 1].end == note.end) {
            lane = previous_lane;
        } else {
            const auto free = std::find_if(lane_ends.begin(), lane_ends.end(),
                                           [&](std::uint64_t end) { return end <= note.start; });
            if (free == lane_ends.end()) {
                lane = lane_ends.size();
                lane_ends.push_back(note.end);
            } else {
                lane = static_cast<std::size_t>(free - lane_ends.begin());
                *free = note.end;
            }
        }
        note.voice = static_cast<std::uint16_t>(staff + 2 * lane);
        previous_lane = lane;
    }
}

}  // namespace

std::vector<StaffNote> collect_staff_notes(const Project& project, NoteHand hand, std::uint8_t staff,
                                           std::span<const Measure> measures, std::uint64_t step,
                                           std::uint64_t score_end) {
    std::vector<StaffNote> notes;
    for (const Note& note : project.notes) {
        if (note.hand != hand) {
            continue;
        }
        const std::uint64_t start =
            score_end == 0 ? 0 : std::min(quantize_to_grid(measures, note.start, step), score_end - 1);
        // Every note keeps at least one grid step unless the score end cuts it.
        const std::uint64_t end = std::min(std::max(start + step, quantize_to_grid(measures, note.end, step)), score_end);
        notes.push_back(StaffNote{&note, start, end, 0});
    }
    std::stable_sort(notes.begin(), notes.end(), [](const StaffNote& a, const StaffNote& b) {
        return std::tuple(a.start, b.end, a.note->pitch) < std::tuple(b.start, a.end, b.note->pitch);
    });
    even_chord_ends(notes, score_end);
    assign_voices(notes, staff);
    return notes;
}

}  // namespace lorvane_engine
