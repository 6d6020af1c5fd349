/*
 * Appends a chord to a time-ordered list, trimming the part the last chord already covers and
 * dropping the chord if nothing is left.
 */
#include <utility>

#include "lorvane_engine/domain/harmony/harmony.hpp"
#include "min_confidence.hpp"

namespace lorvane_engine {

void push_chord_merged(std::vector<Chord>& chords, Chord chord) {
    if (chords.empty()) {
        chords.push_back(std::move(chord));
        return;
    }
    Chord& last = chords.back();
    // Touching or overlapping chords with equal labels join: 0..480 and 240..720 become 0..720.
    const std::uint64_t original_start = chord.start;
    if (chord.start < last.end) {
        chord.start = last.end;
    }
    if (chord.start >= chord.end) {
        return;
    }
    if (last.end >= original_start && last.label == chord.label) {
        last.end = chord.end;
        last.confidence = detail::min_confidence(last.confidence, chord.confidence);
        return;
    }
    chords.push_back(std::move(chord));
}

}  // namespace lorvane_engine
