// What the engraving computes once per build and reuses for every tried
// staff space: per slot the accidental decisions, the minimal spacing and
// the staves' vertical extents in staff spaces, and the direction rows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "score_core/tuplet_spans.hpp"

#include "tessix_notation_kit/staff_engraving.hpp"

namespace tessix_notation_kit {

// A measure's minimal spacing in staff spaces, its anchors viewed where
// they are kept.
struct SpacingUnits {
    std::span<const OnsetAnchor> anchors;
    float lead = 0.0f;
    float content = 0.0f;
};

struct SlotPrep {
    const score_core::ScoreMeasure* measure = nullptr;  // none: placeholder slot
    score_core::AccidentalLookup decisions;     // into EngravingPrep::decided
    SpacingUnits spacing_units;                  // into EngravingPrep::anchors
    std::span<const std::uint32_t> note_flags;   // per event, into EngravingPrep::note_flags
    std::vector<score_core::TupletSpan> groups;  // measure_group_events
    score_core::VoicingLookup voicing;           // into EngravingPrep::voiced
    std::array<float, 2> above{};  // staff spaces, per staff
    std::array<float, 2> below{};
    std::uint32_t rows_above = 0;  // directions not hidden
    std::uint32_t rows_below = 0;
};

// Moved, never copied: the slots view the arrays it holds.
struct EngravingPrep {
    explicit EngravingPrep(const EngravingInput& in) : input(in) {}
    EngravingPrep(EngravingPrep&&) = default;
    EngravingPrep& operator=(EngravingPrep&&) = default;
    EngravingPrep(const EngravingPrep&) = delete;
    EngravingPrep& operator=(const EngravingPrep&) = delete;

    EngravingInput input;
    std::vector<SlotPrep> slots;
    // The accidentals, the voicing and the spacing anchors of every slot's
    // measure, slot after slot.
    std::vector<score_core::AccidentalLookup::Entry> decided;
    std::vector<score_core::VoicingLookup::Entry> voiced;
    std::vector<OnsetAnchor> anchors;
    // Per event of every slot's measure the note value flags of a note (0
    // for any other event): its value looked up once for all the passes.
    std::vector<std::uint32_t> note_flags;
};

// The value flags of the i-th event of the measure, a note: from
// `note_flags` (one per event) when given, else looked up.
inline std::uint32_t event_note_flags(const score_core::ScoreMeasure& measure, std::span<const std::uint32_t> note_flags,
                                      std::size_t i, const score_core::NoteEvent& note) {
    return i < note_flags.size()
               ? note_flags[i]
               : note_value_flags(score_core::measure_event_note_value(measure, note.id, note.duration));
}

EngravingPrep prepare_engraving(const EngravingInput& input);

// (above, below) in staff spaces for a 1-based staff of a measure.
std::pair<float, float> measure_staff_extent_units(const score_core::ScoreMeasure& measure, std::uint8_t staff);
// The same with the measure's voicing and tuplet groups (measure_group_events)
// already made.
std::pair<float, float> measure_staff_extent_units(const score_core::ScoreMeasure& measure, std::uint8_t staff,
                                                   const MeasureVoicing& voicing,
                                                   std::span<const score_core::TupletSpan> groups);

// place_tuplets with the measure's tuplet groups already collected.
std::vector<TupletBracket> place_tuplets(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                         std::span<const PlacedNote> notes, std::span<const StaffFrame> frames,
                                         const SlotSpacing& spacing, float sp,
                                         std::span<const score_core::TupletSpan> groups);

// A volta's first and last slot and its label.
struct EndingSpan {
    std::size_t first = 0;
    std::size_t last = 0;
    std::string label;
};
// Every volta of the input, by first slot; one still open at the end runs
// to the last slot.
std::vector<EndingSpan> ending_spans(const EngravingInput& input);
// place_system_marks with the input's voltas already collected.
std::vector<float> place_system_marks(StaffLayout& layout, const EngravingInput& input, const StaffSystem& system,
                                      std::uint64_t system_index, std::span<const StaffFrame> frames, float sp,
                                      std::span<const EndingSpan> endings);

// A chord of one measure: its voice, staff and onset, in that order.
struct PlacementChordKey {
    std::uint16_t voice;
    std::uint8_t staff;
    std::uint32_t onset;
    friend auto operator<=>(const PlacementChordKey&, const PlacementChordKey&) = default;
};
// The heads of one beamed chord: indices into the measure's notes.
struct BeamChord {
    std::uint32_t onset = 0;
    std::uint32_t flags = 0;
    std::uint32_t duration = 0;
    std::span<const std::size_t> notes;
};

// The working lists of placing one measure, kept from measure to measure so
// that placing a long score allocates only while they grow.
struct PlacementScratch {
    std::vector<StaffFrame> frames;
    // Notes: per chord the position farthest from the middle line; each
    // placed note's chord and index.
    std::vector<std::pair<PlacementChordKey, std::int32_t>> chord_extremes;
    std::vector<std::pair<PlacementChordKey, std::size_t>> chord_members;
    std::vector<std::size_t> chord;
    // Beams: the notes in lane order, the run of chords and their stem ends.
    std::vector<std::size_t> beam_order;
    std::vector<BeamChord> beam_group;
    std::vector<std::pair<float, float>> beam_ends;
    // Rests: the (staff, voice) pairs of the measure and each rest's span.
    std::vector<std::pair<std::uint8_t, std::uint16_t>> staff_voices;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rest_spans;
};

// staff_frames into `out`.
void staff_frames_into(std::vector<StaffFrame>& out, const StaffSystem& system, float sp, std::uint8_t staff_count);
// justify_spacing of the spacing in staff spaces scaled by sp, into `out`.
void justify_units_into(SlotSpacing& out, const SpacingUnits& units, float sp, float x0, float x1, float header,
                        float length);
// The room an onset's events take left and right of its time, in staff spaces.
struct OnsetRoom {
    float left = 0.0f;
    float right = 0.0f;
};
// space_measure_units appending the anchors to `anchors`, with `rooms` a
// working list; the lead and content of the result (its anchors the
// appended ones).
SpacingUnits space_measure_units_into(std::vector<OnsetAnchor>& anchors,
                                      std::vector<std::pair<std::uint32_t, OnsetRoom>>& rooms,
                                      const score_core::ScoreMeasure& measure, score_core::AccidentalLookup decisions,
                                      score_core::VoicingLookup voicing, std::span<const std::uint32_t> note_flags = {});
// place_notes appending the measure's notes to `out`.
void place_notes_into(std::vector<PlacedNote>& out, PlacementScratch& scratch, const score_core::ScoreMeasure& measure,
                      const SystemMeasure& box, const StaffSystem& system, std::uint64_t system_index,
                      std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                      score_core::AccidentalLookup decisions, score_core::VoicingLookup voicing,
                      std::span<const std::uint32_t> note_flags = {});
// place_beams appending the measure's beams to `out`.
void place_beams_into(std::vector<PlacedBeam>& out, PlacementScratch& scratch, const score_core::ScoreMeasure& measure,
                      const SystemMeasure& box, std::span<PlacedNote> notes, std::span<const StaffFrame> frames);
// place_rests appending the measure's rests to `out`.
void place_rests_into(std::vector<PlacedRest>& out, PlacementScratch& scratch, const score_core::ScoreMeasure& measure,
                      const SystemMeasure& box, std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                      std::span<const PlacedNote> notes);
// space_measure_units and measure_staff_extent_units with a voicing viewed
// where it is kept.
MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions,
                                   score_core::VoicingLookup voicing);
std::pair<float, float> measure_staff_extent_units(const score_core::ScoreMeasure& measure, std::uint8_t staff,
                                                   score_core::VoicingLookup voicing,
                                                   std::span<const score_core::TupletSpan> groups,
                                                   std::span<const std::uint32_t> note_flags = {});

std::vector<StaffSystem> break_prepared_systems(const EngravingPrep& prep, float width, float sp);
void place_prepared_systems(StaffLayout& layout, const EngravingPrep& prep, std::span<const StaffSystem> systems,
                            float sp);

// Points the stem of one chord (indices into `notes`, all of one voice,
// staff and onset) up or down: the head farthest from the stem's end
// carries the stem, every head stands on the stem's side for its direction
// (right of an up-stem, left of a down-stem), and of two heads a second or
// a unison apart the one nearer the stem's end moves across the stem (in a
// cluster every second one). The stem ends 3.2 spaces past the outermost
// head; a beam moves the end afterwards.
void settle_chord_stem(std::span<PlacedNote> notes, std::span<const std::size_t> chord, bool up, float s);

// The diatonic number (C4 is 28), or none for a letter outside A..G.
std::optional<std::int32_t> diatonic_number(score_core::SpelledPitch pitch);
// 1 for staff 0.
inline std::uint8_t staff_of_event(std::uint8_t staff) { return staff == 0 ? 1 : staff; }
// 0 as 1.
inline float ticks_divisor(std::uint32_t ticks_per_quarter) {
    return static_cast<float>(ticks_per_quarter == 0 ? 1u : ticks_per_quarter);
}
// Decimal digits of the larger of beats and beat type (0 counts as 1).
inline std::size_t time_digit_count(std::uint8_t beats, std::uint8_t beat_type) {
    const unsigned v = std::max<unsigned>(std::max(beats, beat_type), 1);
    return v >= 100 ? 3 : v >= 10 ? 2 : 1;
}
// A repeat starts at the measure's left barline, or at the previous one's right.
inline bool measure_starts_repeat(const score_core::ScoreMeasure& measure, const score_core::ScoreMeasure* previous) {
    return measure.repeat_forward_left || (previous != nullptr && previous->repeat_forward_right);
}
// The measure's length in divisions: divisions x slot ticks / ticks per quarter.
float slot_length_divisions(const score_core::ScoreMeasure& measure, const MeasureSlot& slot,
                            std::uint32_t ticks_per_quarter);

}  // namespace tessix_notation_kit
