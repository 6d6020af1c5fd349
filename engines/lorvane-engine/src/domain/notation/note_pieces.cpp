/*
 * Writes each quantized note into the score as one or more tied events. A note is split first at
 * barlines and then into allowed durations, and each piece is recorded against its project note.
 * `score_measures` must match `measures` index for index, because the position found in one is
 * used in the other.
 */
#include <algorithm>
#include <utility>

#include "domain/notation/notation_steps.hpp"
#include "lorvane_engine/domain/project/spell_pitch.hpp"

namespace lorvane_engine {

void append_note_pieces(const Project& project, std::span<const StaffNote> notes, std::uint8_t staff,
                        std::span<const Measure> measures, std::span<const std::uint32_t> allowed,
                        score_core::ScoreModel& score, std::vector<score_core::ScoreMeasure>& score_measures,
                        NoteOfEvent& note_of_event) {
    for (const StaffNote& note : notes) {
        const score_core::SpelledPitch pitch = spell_pitch(note.note->pitch, project.key);
        // Finds the first measure that ends after the note starts, so a note on a barline begins
        // in the later measure.
        auto first = std::upper_bound(measures.begin(), measures.end(), note.start,
                                      [](std::uint64_t t, const Measure& m) { return t < m.end; });
        for (auto measure = first; measure != measures.end() && measure->start < note.end; ++measure) {
            // Offsets inside one measure fit in 32 bits: a measure is at most
            // 4 x 32767 x 255 ticks long.
            const auto from = static_cast<std::uint32_t>(note.start > measure->start ? note.start - measure->start : 0);
            const auto to = static_cast<std::uint32_t>(std::min(measure->end, note.end) - measure->start);
            score_core::ScoreMeasure& target = score_measures[static_cast<std::size_t>(measure - measures.begin())];
            for_each_allowed_piece(allowed, from, to, [&](std::uint32_t start, std::uint32_t length) {
                const std::uint64_t part_start = measure->start + start;
                const std::uint64_t part_end = part_start + length;
                score_core::NoteEvent event;
                // Ids must keep rising across calls, as `NoteOfEvent::add` asserts; the pieces of
                // one note then share a run.
                event.id = score.next_event_id();
                event.start = start;
                event.duration = length;
                event.voice = note.voice;
                // A note 1440..2400 over a barline at 1920 becomes two pieces of 480: the first
                // starts a tie and the second stops it. A middle piece does both.
                event.tie_start = part_end < note.end;
                event.tie_stop = part_start > note.start;
                event.pitch = pitch;
                event.staff = staff;
                event.velocity = note.note->velocity;
                note_of_event.add(event.id, note.note->id);
                target.events.emplace_back(std::move(event));
            });
        }
    }
}

}  // namespace lorvane_engine
