// EditCommand: one score edit that the views and menus ask for, applied by
// Session::apply_edit to a copy of the current project, and EditOutcome,
// what the caller gets back.
//
// Commands clamp what they can (times within the piece, pitch deltas within
// 21..108, velocities within 1..127, the split within 21..108, the tempo
// within 24..300 BPM); the session validates the result. Time shifts are in
// seconds through the project's clock; a tempo change keeps every note at
// its time in seconds; a note whose timing changes loses its transcription
// confidence. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "lorvane_engine/domain/project/grid_resolution.hpp"
#include "lorvane_engine/domain/project/note.hpp"

namespace lorvane_engine {

// What EditNotes does to each selected note. Variant order is stored (tag
// order): do not reorder.
struct NoteEdit {
    // Pitch by semitones and timing by seconds, the deltas clamped so that
    // every selected note stays within 21..108 and within the piece.
    struct Move {
        std::int32_t pitch_delta = 0;
        double seconds = 0.0;
        friend bool operator==(const Move&, const Move&) = default;
    };
    // Shifts the starts; each start stays at least one tick before its end.
    struct Start {
        double seconds = 0.0;
        friend bool operator==(const Start&, const Start&) = default;
    };
    // Shifts the ends, kept between start + 1 and the end of the piece.
    struct End {
        double seconds = 0.0;
        friend bool operator==(const End&, const End&) = default;
    };
    // Adds to the velocities (16-bit saturating), then clamps to 1..127.
    struct Velocity {
        std::int16_t delta = 0;
        friend bool operator==(const Velocity&, const Velocity&) = default;
    };
    struct Delete {
        friend bool operator==(const Delete&, const Delete&) = default;
    };

    std::variant<Move, Start, End, Velocity, Delete> value;
    friend bool operator==(const NoteEdit&, const NoteEdit&) = default;
};

// Variant order is the tag order 0..10: do not reorder.
struct EditCommand {
    // A note of velocity 84 over [start, end) (start at most the end of the
    // piece, at least one tick long), hand by the staff split.
    struct AddNote {
        std::uint8_t pitch = 60;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        friend bool operator==(const AddNote&, const AddNote&) = default;
    };
    // The note with note.id takes the timing, pitch, velocity and hand of
    // `note`; it keeps the given confidence only when its timing stays.
    struct ReplaceNote {
        Note note;
        friend bool operator==(const ReplaceNote&, const ReplaceNote&) = default;
    };
    struct DeleteNote {
        std::uint64_t id = 0;
        friend bool operator==(const DeleteNote&, const DeleteNote&) = default;
    };
    // Ids that name no note are ignored.
    struct EditNotes {
        std::set<std::uint64_t> ids;
        NoteEdit edit;
        friend bool operator==(const EditNotes&, const EditNotes&) = default;
    };
    // Moves a note by scale steps of the key signature.
    struct StepNoteDiatonic {
        std::uint64_t id = 0;
        std::int8_t steps = 0;
        friend bool operator==(const StepNoteDiatonic&, const StepNoteDiatonic&) = default;
    };
    // Snaps starts and ends to the grid, measure by measure.
    struct QuantizeNotes {
        friend bool operator==(const QuantizeNotes&, const QuantizeNotes&) = default;
    };
    struct SetGrid {
        GridResolution grid = GridResolution::Sixteenth;
        friend bool operator==(const SetGrid&, const SetGrid&) = default;
    };
    // The split, clamped to 21..108, and every note's hand by it.
    struct SetSplit {
        std::uint8_t pitch = 60;
        friend bool operator==(const SetSplit&, const SetSplit&) = default;
    };
    // One tempo and meter for the whole piece, every position kept in seconds.
    struct SetTempoMeter {
        std::uint8_t beats = 4;
        std::uint8_t unit = 4;
        float bpm = 120.0f;
        friend bool operator==(const SetTempoMeter&, const SetTempoMeter&) = default;
    };
    // Key and chords from the notes.
    struct DetectHarmony {
        friend bool operator==(const DetectHarmony&, const DetectHarmony&) = default;
    };
    // Types, renames (non-empty label) or removes (empty label) the chord
    // that holds the tick; the label is stored trimmed, as typed, once the
    // chord-name parser accepts it.
    struct SetChordAt {
        std::uint64_t tick = 0;
        std::string label;
        friend bool operator==(const SetChordAt&, const SetChordAt&) = default;
    };

    std::variant<AddNote, ReplaceNote, DeleteNote, EditNotes, StepNoteDiatonic, QuantizeNotes, SetGrid, SetSplit,
                 SetTempoMeter, DetectHarmony, SetChordAt>
        value;
    friend bool operator==(const EditCommand&, const EditCommand&) = default;
};

struct EditOutcome {
    // The note to select after the edit: the new note of AddNote, the note
    // of ReplaceNote and StepNoteDiatonic when it exists; none otherwise.
    std::optional<std::uint64_t> selected_note;

    friend bool operator==(const EditOutcome&, const EditOutcome&) = default;
};

}  // namespace lorvane_engine
