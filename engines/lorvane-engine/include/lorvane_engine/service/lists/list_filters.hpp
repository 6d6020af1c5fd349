// The fixed filters and copies of the engine's lists. Each keeps the order
// of its input and allocates its result; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lorvane_engine/domain/clock/clock_data.hpp"
#include "lorvane_engine/domain/project/chord.hpp"
#include "lorvane_engine/domain/project/note.hpp"
#include "midi_core/midi_note.hpp"
#include "midi_core/tempo_map.hpp"

namespace lorvane_engine {

// The points whose tick is at or before end_tick, as (tick, value) records.
std::vector<Tempo> tempo_points_up_to(std::span<const midi_core::TempoSegment> points, std::uint64_t end_tick);
std::vector<Meter> meter_points_up_to(std::span<const midi_core::MeterSegment> points, std::uint64_t end_tick);

// (start, end, key, velocity) of every note of that hand.
std::vector<midi_core::MidiNote> notes_of_hand(std::span<const Note> notes, NoteHand hand);

// A note's span on its staff, in ticks.
struct StaffSpan {
    std::size_t note = 0;  // index of the note in the staff's list
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const StaffSpan&, const StaffSpan&) = default;
};

// From grid-snapped ticks: start = min(snapped start, score end - 1), or 0
// when the score end is 0; end = min(max(snapped end, start + step), score
// end). So a note at the score end moves one tick before it and lasts at
// least one grid step unless that would pass the score end.
StaffSpan staff_span(std::size_t note, std::uint64_t snapped_start, std::uint64_t snapped_end, std::uint64_t step,
                     std::uint64_t score_end);

// Indices of the frames whose time t satisfies start <= t < end (seconds).
std::vector<std::size_t> frames_in_window(std::span<const double> frame_times, double start, double end);

template <class T>
concept TimeSpanRecord = requires(const T& t, double x) {
    t.start < x;
    t.end > x;
};

// Indices of the segments that start before `end` and end after `start`.
template <TimeSpanRecord T>
std::vector<std::size_t> segments_overlapping(std::span<const T> segments, double start, double end) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].start < end && segments[i].end > start) {
            out.push_back(i);
        }
    }
    return out;
}

// out[i - first] = x[i] - y[i] for first <= i < last; both lists must hold
// the range.
std::vector<float> sample_difference(std::span<const float> x, std::span<const float> y, std::size_t first,
                                     std::size_t last);

// Every note whose id the set does not contain (the set offers contains()).
template <class IdSet>
std::vector<Note> notes_outside_selection(std::span<const Note> notes, const IdSet& ids) {
    std::vector<Note> out;
    for (const Note& n : notes) {
        if (!ids.contains(n.id)) {
            out.push_back(n);
        }
    }
    return out;
}

// Every note whose id differs from `id`; a missing id changes nothing.
std::vector<Note> notes_without_id(std::span<const Note> notes, std::uint64_t id);

// The chords whose start lies before their end.
std::vector<Chord> valid_chords(std::span<const Chord> chords);

// Inserts at `index` (at most the length), shifting later chords up.
void insert_chord_at(std::vector<Chord>& chords, std::size_t index, Chord chord);
// Removes the chord at `index` (below the length), shifting later chords
// down, and returns it.
Chord remove_chord_at(std::vector<Chord>& chords, std::size_t index);

// Equal lengths and, entry by entry, equal tick, tempo and running time.
bool same_tempo_list(std::span<const midi_core::TempoSegment> a, std::span<const midi_core::TempoSegment> b);

}  // namespace lorvane_engine
