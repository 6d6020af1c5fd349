/*
 * Holds small list operations for notes, chords, tempo points, frames and samples. The filters
 * build new lists in the order of the input and leave the input as it is; only the two chord edits
 * change a list in place. An index or range outside a list is a broken precondition, checked with
 * require before the access, while an empty input simply gives an empty result.
 */
#include "lorvane_engine/service/lists/list_filters.hpp"

#include <algorithm>
#include <limits>

#include "pcm_core/precondition.hpp"

namespace lorvane_engine {

std::vector<Tempo> tempo_points_up_to(std::span<const midi_core::TempoSegment> points, std::uint64_t end_tick) {
    std::vector<Tempo> out;
    for (const auto& p : points) {
        // A point exactly on end_tick is kept. Each point is tested by itself, so the list need
        // not be sorted.
        if (p.tick <= end_tick) {
            out.push_back(Tempo{p.tick, p.micros});
        }
    }
    return out;
}

std::vector<Meter> meter_points_up_to(std::span<const midi_core::MeterSegment> points, std::uint64_t end_tick) {
    std::vector<Meter> out;
    for (const auto& p : points) {
        if (p.tick <= end_tick) {
            out.push_back(Meter{p.tick, p.beats, p.unit});
        }
    }
    return out;
}

std::vector<midi_core::MidiNote> notes_of_hand(std::span<const Note> notes, NoteHand hand) {
    std::vector<midi_core::MidiNote> out;
    for (const Note& n : notes) {
        if (n.hand == hand) {
            out.push_back(midi_core::MidiNote{n.start, n.end, n.pitch, n.velocity});
        }
    }
    return out;
}

// Fits a snapped note into the score. The start is held at least one tick before the end of the
// score, and the length is raised to one step where the score has room. With step 120 and score
// end 1920, 480 to 480 becomes 480 to 600, and 1920 to 1920 becomes 1919 to 1920. An empty score
// gives 0 to 0.
StaffSpan staff_span(std::size_t note, std::uint64_t snapped_start, std::uint64_t snapped_end, std::uint64_t step,
                     std::uint64_t score_end) {
    const std::uint64_t start = score_end == 0 ? 0 : std::min(snapped_start, score_end - 1);
    // An unsigned sum smaller than start has wrapped round; the largest value stands in for it,
    // and the score end then cuts it down.
    const std::uint64_t at_least = start + step < start ? std::numeric_limits<std::uint64_t>::max() : start + step;  // saturating
    const std::uint64_t end = std::min(std::max(snapped_end, at_least), score_end);
    return StaffSpan{note, start, end};
}

std::vector<std::size_t> frames_in_window(std::span<const double> frame_times, double start, double end) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < frame_times.size(); ++i) {
        // The end is exclusive, so adjoining windows share no frame. A NaN time fails both tests
        // and is left out.
        if (start <= frame_times[i] && frame_times[i] < end) {
            out.push_back(i);
        }
    }
    return out;
}

std::vector<float> sample_difference(std::span<const float> x, std::span<const float> y, std::size_t first,
                                     std::size_t last) {
    pcm_core::require(first <= last && last <= x.size() && last <= y.size(),
                      "sample_difference: the range must lie inside both lists");
    std::vector<float> out(last - first);
    for (std::size_t i = first; i < last; ++i) {
        // The output starts at 0 whatever first is: with first 100, x[100] - y[100] lands in
        // out[0].
        out[i - first] = x[i] - y[i];
    }
    return out;
}

std::vector<Note> notes_without_id(std::span<const Note> notes, std::uint64_t id) {
    std::vector<Note> out;
    for (const Note& n : notes) {
        if (n.id != id) {
            out.push_back(n);
        }
    }
    return out;
}

std::vector<Chord> valid_chords(std::span<const Chord> chords) {
    std::vector<Chord> out;
    for (const Chord& c : chords) {
        // Drops chords of no length as well as those that end before they start.
        if (c.start < c.end) {
            out.push_back(c);
        }
    }
    return out;
}

void insert_chord_at(std::vector<Chord>& chords, std::size_t index, Chord chord) {
    // An index equal to the size is allowed and appends; remove_chord_at needs an existing element
    // and refuses it.
    pcm_core::require(index <= chords.size(), "insert_chord_at: index past the end of the chord list");
    chords.insert(chords.begin() + static_cast<std::ptrdiff_t>(index), std::move(chord));
}

Chord remove_chord_at(std::vector<Chord>& chords, std::size_t index) {
    pcm_core::require(index < chords.size(), "remove_chord_at: no chord at that index");
    Chord removed = std::move(chords[index]);
    chords.erase(chords.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

bool same_tempo_list(std::span<const midi_core::TempoSegment> a, std::span<const midi_core::TempoSegment> b) {
    // Passing both ends makes lists of different length unequal; with only b.begin(), a shorter b
    // would be read past its end.
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace lorvane_engine
