/*
 * Links tied notes of one part across its timeline. Every tie start and stop is first filed in a
 * map under the place, voice and sounding key where the two should meet, and the ends that share
 * an entry are then paired by staff. Filing everything before pairing lets a start find a stop in
 * the following slot. Slots are timeline indices, not measure indices, and the links come out in
 * the order of the map's keys.
 */
#include "score_core/tie_links.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace score_core {

namespace {

// One side of a tie. The staff is kept here and not in the key, so that a tie crossing staves
// still lands in one entry.
struct TieEnd {
    std::uint64_t slot;
    std::uint64_t event_id;
    std::uint8_t staff;
};

struct TieEnds {
    std::vector<TieEnd> starts;
    std::vector<TieEnd> stops;
};

// (slot, time in the slot's measure, voice, sounding MIDI key): a tie start
// is filed under the place where its note ends, a stop where its note starts.
using TieKey = std::tuple<std::uint64_t, std::uint32_t, std::uint16_t, std::int16_t>;

// Pairs starts with stops of the same staff in the order the starts were
// filed; a single leftover start and stop (of different staves) pair too.
void pair_tie_ends(TieEnds& ends, std::vector<TieLink>& links) {
    std::vector<TieEnd> unpaired_starts;
    for (const TieEnd& start : ends.starts) {
        auto stop = std::find_if(ends.stops.begin(), ends.stops.end(),
                                 [&](const TieEnd& s) { return s.staff == start.staff; });
        if (stop == ends.stops.end()) {
            unpaired_starts.push_back(start);
            continue;
        }
        links.push_back(TieLink{start.slot, start.event_id, stop->slot, stop->event_id});
        // A used stop is removed so that no second start can link to it.
        ends.stops.erase(stop);
    }
    // Pairing across staves is done only when one of each is left; with more, the match would be
    // ambiguous and they stay unlinked.
    if (unpaired_starts.size() == 1 && ends.stops.size() == 1) {
        links.push_back(
            TieLink{unpaired_starts[0].slot, unpaired_starts[0].event_id, ends.stops[0].slot, ends.stops[0].event_id});
    }
}

}  // namespace

std::vector<TieLink> collect_tie_links(const ScorePart& part, std::span<const TimelineMeasure> timeline) {
    std::map<TieKey, TieEnds> ends;
    for (std::size_t k = 0; k < timeline.size(); ++k) {
        const TimelineMeasure& slot = timeline[k];
        if (slot.measure_index >= part.measures.size()) {
            continue;
        }
        const ScoreMeasure& measure = part.measures[slot.measure_index];
        const bool next_contiguous = k + 1 < timeline.size() && timeline[k + 1].start_tick == slot.end_tick;
        const MeasureAttributes& attributes = measure.attributes;
        // The note ends at the barline when note_end / divisions equals the slot's length in
        // quarters. Both sides are cross-multiplied to compare exactly: with 4 divisions and a
        // length of 3/1, a note ending at 12 gives 12 x 1 = 4 x 3.
        const unsigned __int128 measure_end =
            static_cast<unsigned __int128>(std::max<std::uint16_t>(attributes.divisions, 1)) * slot.length_numerator;
        for (const ScoreEvent& event : measure.events) {
            const NoteEvent* note = as_note(event);
            if (note == nullptr || note->staff == 0 || note->start >= note_event_end(*note) ||
                !(note->tie_start || note->tie_stop)) {
                continue;
            }
            // Matching on the sounding key lets a C sharp tie to a D flat, and takes in the
            // transposition of the measure each note is in.
            const auto sounding = static_cast<std::int16_t>(spelled_midi_key(note->pitch) +
                                                            12 * attributes.transpose_octave +
                                                            attributes.transpose_chromatic);
            const TieEnd end{k, note->id, note->staff};
            if (note->tie_stop) {
                // A note in the middle of a chain has both flags and is filed twice, as a stop at
                // its start and as a start at its end.
                ends[TieKey{k, note->start, note->voice, sounding}].stops.push_back(end);
            }
            if (note->tie_start) {
                const std::uint32_t note_end = note_event_end(*note);
                const bool at_barline = slot.length_denominator != 0 &&
                                        static_cast<unsigned __int128>(note_end) * slot.length_denominator ==
                                            measure_end;
                // Across the barline the partner is due at time 0 of the next slot. If the next
                // slot doesn't follow directly, or there is none, the start stays in its own slot.
                const TieKey key = at_barline && next_contiguous ? TieKey{k + 1, 0, note->voice, sounding}
                                                                 : TieKey{k, note_end, note->voice, sounding};
                ends[key].starts.push_back(end);
            }
        }
    }
    std::vector<TieLink> links;
    for (auto& [key, tie_ends] : ends) {
        pair_tie_ends(tie_ends, links);
    }
    return links;
}

}  // namespace score_core
