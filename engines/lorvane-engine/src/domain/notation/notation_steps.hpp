// The stages of build_notation, in the order it runs them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lorvane_engine/domain/clock/measure.hpp"
#include "lorvane_engine/domain/notation/notation.hpp"
#include "lorvane_engine/domain/notation/notation_size.hpp"
#include "lorvane_engine/domain/project/project.hpp"
#include "score_core/score_model.hpp"

namespace lorvane_engine {

// Every duration 1..4 x ppq that lies on the grid and is a plain note value
// at ppq divisions (on the triplet grid also a 3:2 tuplet value), longest
// first.
std::vector<std::uint32_t> allowed_durations(std::uint16_t ppq, GridResolution grid, std::uint64_t step);

// The largest allowed duration not longer than `length`; none when no
// allowed duration fits. `allowed` is longest first.
std::optional<std::uint32_t> largest_allowed(std::span<const std::uint32_t> allowed, std::uint32_t length);

// Cuts [from, to) into pieces, each the longest allowed duration that fits
// (what is left when none fits is one piece), and calls piece(start,
// length) for each in time order.
template <typename Piece>
void for_each_allowed_piece(std::span<const std::uint32_t> allowed, std::uint32_t from, std::uint32_t to, Piece piece) {
    for (std::uint32_t cursor = from; cursor < to;) {
        const std::uint32_t length = largest_allowed(allowed, to - cursor).value_or(to - cursor);
        piece(cursor, length);
        cursor += length;
    }
}

// One empty ScoreMeasure per project measure: number, attributes, short
// flag, system breaks every four measures and the tempo marks.
std::vector<score_core::ScoreMeasure> notation_build_measures(const Project& project,
                                                              std::span<const Measure> measures);

// A note of one staff after quantizing, with its voice.
struct StaffNote {
    const Note* note;
    std::uint64_t start;
    std::uint64_t end;
    std::uint16_t voice;
};

// The notes of one hand, quantized to the grid and clamped to the score
// end, sorted (start up, end down, pitch up; stable), with the ends of
// transcribed chords evened out and a voice for each.
std::vector<StaffNote> collect_staff_notes(const Project& project, NoteHand hand, std::uint8_t staff,
                                           std::span<const Measure> measures, std::uint64_t step,
                                           std::uint64_t score_end);

// Counts the note events append_note_pieces makes, without making them: a
// note's pieces in its first and last measure, and a whole measure's pieces
// for each measure between, from a running total over the measures (so a
// long note costs two lookups).
class NotePieceCounter {
public:
    NotePieceCounter(std::span<const Measure> measures, std::span<const std::uint32_t> allowed);
    std::uint64_t count(std::span<const StaffNote> notes) const;

private:
    std::span<const Measure> measures_;
    std::span<const std::uint32_t> allowed_;
    std::vector<std::uint64_t> whole_before_;  // pieces of whole measures 0 .. i-1
};

// What the notation and its count both start from: the grid step, the
// allowed durations, the measures and the quantized notes of each staff
// (staff 1 right hand, staff 2 left). The notes point into the project.
struct NotationPlan {
    std::uint64_t step = 1;
    std::vector<std::uint32_t> allowed;
    std::vector<Measure> measures;
    std::vector<StaffNote> staves[2];

    static NotationPlan of(const Project& project);
    // The note events and the measures the notation will have.
    NotationSize size() const;
};

// Appends the tied pieces of each note to the measures it crosses and
// records each piece's project note in `note_of_event`.
void append_note_pieces(const Project& project, std::span<const StaffNote> notes, std::uint8_t staff,
                        std::span<const Measure> measures, std::span<const std::uint32_t> allowed,
                        score_core::ScoreModel& score, std::vector<score_core::ScoreMeasure>& score_measures,
                        NoteOfEvent& note_of_event);

// Fills every lane's gaps in every measure with rests; an empty lane gets
// one whole-measure rest.
void append_rests(std::span<const Measure> measures, std::span<const std::uint32_t> allowed,
                  score_core::ScoreModel& score, std::vector<score_core::ScoreMeasure>& score_measures);

}  // namespace lorvane_engine
