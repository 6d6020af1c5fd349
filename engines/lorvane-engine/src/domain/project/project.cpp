#include "lorvane_engine/domain/project/project.hpp"

#include <algorithm>
#include <utility>

namespace lorvane_engine {

Project Project::create(std::string title) {
    TempoClock clock = TempoClock::single_tempo(4, 4, 120.0f);
    const std::uint64_t end = 32ull * clock.ppq();
    return Project{
        .title = std::move(title),
        .clock = std::move(clock),
        .notes = {},
        .chords = {},
        .key = std::nullopt,
        .end_tick = end,
        .score_origin = 0,
        .split = 60,
        .grid = GridResolution::Sixteenth,
        .next_id = 1,
    };
}

std::uint64_t Project::add_note(Note note) {
    note.id = next_id;
    ++next_id;
    notes.push_back(note);
    return note.id;
}

std::uint64_t Project::add_note_with(std::uint64_t start, std::uint64_t end, std::uint8_t pitch, NoteHand hand,
                                     std::uint8_t velocity) {
    return add_note(Note{
        .id = 0,
        .start = start,
        .end = end,
        .pitch = pitch,
        .velocity = velocity,
        .hand = hand,
        .confidence = std::nullopt,
    });
}

const Note* Project::note(std::uint64_t id) const {
    const auto it = std::find_if(notes.begin(), notes.end(), [id](const Note& n) { return n.id == id; });
    return it == notes.end() ? nullptr : &*it;
}

const Chord* Project::chord_at(std::uint64_t tick) const {
    // Last chord whose start is at or before the tick.
    const auto after =
        std::upper_bound(chords.begin(), chords.end(), tick, [](std::uint64_t t, const Chord& c) { return t < c.start; });
    if (after == chords.begin()) {
        return nullptr;
    }
    const Chord& chord = *(after - 1);
    return tick < chord.end ? &chord : nullptr;
}

std::vector<Measure> Project::measures() const {
    std::vector<Measure> score = clock.measures(score_origin, end_tick);
    if (notes.empty() || notes.front().start >= score_origin) {
        return score;
    }
    // A note sounds before the origin: lay the lead-in from tick 0 and cut
    // its last measure at the origin.
    std::vector<Measure> lead_in = clock.measures(0, score_origin);
    if (!lead_in.empty() && lead_in.back().end > score_origin) {
        lead_in.back().end = score_origin;
        lead_in.back().cut_short = true;
    }
    lead_in.insert(lead_in.end(), score.begin(), score.end());
    return lead_in;
}

void Project::normalize() {
    // The id makes every key unique in a valid project; the stable sort keeps
    // the given order of notes that share an id.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.pitch != b.pitch) return a.pitch < b.pitch;
        return a.id < b.id;
    });
    for (const Note& n : notes) {
        end_tick = std::max(end_tick, n.end);
    }
}

}  // namespace lorvane_engine
