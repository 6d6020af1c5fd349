// The steps of the staff engraving that build_staff_layout runs: slot widths
// and system breaking, measure spacing, accidental decisions, note, rest,
// beam and tuplet placement, system headers and measure marks, and the
// placement driver with ties and slurs. Pure functions of their arguments;
// any thread. Lengths in pixels unless a name says staff spaces.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "score_core/accidentals.hpp"
#include "score_core/voicing.hpp"
#include "score_core/score_model.hpp"
#include "score_core/spelled_pitch.hpp"
#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_ui/geometry.hpp"

namespace tessix_notation_kit {

// What one engraving reads: the slots, the part (or none), the ticks per
// quarter, whether a chord row is reserved and the layout's staff count.
struct EngravingInput {
    std::span<const MeasureSlot> slots;
    const score_core::ScorePart* part = nullptr;
    std::uint32_t ticks_per_quarter = 960;
    bool chord_row = false;
    std::uint8_t staff_count = 1;

    // The slot's score measure, or none.
    const score_core::ScoreMeasure* measure_of(std::size_t slot) const;
};

// ---- accidentals and notes ----

using score_core::AccidentalDecision;
using score_core::AccidentalDecisions;

// Steps above the staff's middle line under the clef (B4 is 0 under a
// treble clef).
std::int32_t note_staff_position(score_core::SpelledPitch pitch, score_core::Clef clef);
// The flags of a note value ("whole" .. "64th"), or of an unknown one.
std::uint32_t note_value_flags(const std::optional<score_core::NoteValue>& value);
// 0 whole .. 6 64th, 7 other or unknown.
std::uint8_t note_value_index(const std::optional<score_core::NoteValue>& value);

using score_core::decide_accidentals;

using score_core::MeasureVoicing;
using score_core::NoteVoicing;
using score_core::measure_voicing;
// The sideways move of a voice that meets another, in staff spaces.
inline constexpr float voice_shift_spaces = 0.6f;

std::vector<PlacedNote> place_notes(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                    const StaffSystem& system, std::uint64_t system_index,
                                    std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                                    const AccidentalDecisions& decisions);
// The same with the measure's voicing already made (the engraving voices
// each measure once for all its passes).
std::vector<PlacedNote> place_notes(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                    const StaffSystem& system, std::uint64_t system_index,
                                    std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                                    const AccidentalDecisions& decisions, const MeasureVoicing& voicing);
// Rests of a voice that shares its staff with another stand above the
// middle line for the voice whose stems point up and below it otherwise,
// two spaces out and further, a space at a time, until clear of the other
// voices' heads, stems and flags (`notes`, placed) and of their rests.
std::vector<PlacedRest> place_rests(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                    std::span<const StaffFrame> frames, const SlotSpacing& spacing,
                                    std::span<const PlacedNote> notes = {});
// The box a rest glyph covers (from the music font's glyph boxes), in
// pixels around the rest's reference point.
tessix_ui::Rect rest_glyph_box(const PlacedRest& rest, float sp);

// ---- spacing ----

struct OnsetAnchor {
    std::uint32_t onset = 0;
    float x = 0.0f;
};
struct MeasureSpacing {
    std::vector<OnsetAnchor> anchors;
    float lead = 0.0f;
    float content = 0.0f;
};

// The minimal spacing in staff spaces (x, lead and content), scaled by sp
// in space_measure.
MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions);
MeasureSpacing space_measure_units(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions,
                                   const MeasureVoicing& voicing);
MeasureSpacing space_measure(const score_core::ScoreMeasure& measure, const AccidentalDecisions& decisions,
                             float sp);
MeasureSpacing scale_spacing(const MeasureSpacing& units, float sp);
SlotSpacing justify_spacing(const MeasureSpacing& spacing, float x0, float x1, float header, float length);
SlotSpacing placeholder_spacing(float x0, float x1);
float slot_x_at(const SlotSpacing& spacing, float fraction);

// ---- systems ----

struct SlotWidthEntry {
    float inside = 0.0f;
    float opening = 0.0f;
    std::optional<bool> new_system;
    std::optional<bool> new_page;
};

std::vector<SlotWidthEntry> slot_width_entries(const EngravingInput& input, float sp);
float measure_header_width(const score_core::ScoreMeasure& measure, const score_core::ScoreMeasure* previous,
                           std::uint8_t staff_count, bool at_system_start, float sp);
// (above, below) in pixels for a 1-based staff.
std::pair<float, float> measure_staff_extents(const score_core::ScorePart* part, std::uint64_t measure_index,
                                              std::uint8_t staff, float sp);
std::vector<StaffSystem> break_systems(const EngravingInput& input, float width, float sp);

// ---- marks ----

struct KeyPitch {
    std::uint8_t step = 0;  // score_core letter
    std::int8_t octave = 4;
};
std::vector<KeyPitch> key_signature_pitches(std::int8_t fifths, score_core::ClefSign clef);

// Appends the system's braces, headers, time signatures, barlines and
// endings; the room the marks take at each measure's left edge.
std::vector<float> place_system_marks(StaffLayout& layout, const EngravingInput& input, const StaffSystem& system,
                                      std::uint64_t system_index, std::span<const StaffFrame> frames, float sp);

// ---- beams and tuplets ----

std::vector<PlacedBeam> place_beams(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                    std::span<PlacedNote> notes, std::span<const StaffFrame> frames);
std::vector<TupletBracket> place_tuplets(const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                                         std::span<const PlacedNote> notes, std::span<const StaffFrame> frames,
                                         const SlotSpacing& spacing, float sp);

// ---- driver ----

// Fills every list of the layout but slots, systems and the cache fields.
void place_system(StaffLayout& layout, const EngravingInput& input, std::span<const StaffSystem> systems, float sp);

}  // namespace tessix_notation_kit
