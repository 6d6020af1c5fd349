// StaffLayout: the engraved grand staff of a score part over its measure
// slots (systems, spacing, notes, rests, beams, tuplets, headers, marks,
// ties and slurs), and the driver that keeps it in the toolkit's temporary
// memory under "staff-engraving", rebuilding it only when an input changes.
//
// All lengths are pixels of the staff view's content from its top-left
// corner, x to the right and y downwards; sp is the staff space, k = sp / 8.5.
// A layout is immutable once built and shared by reference count. Engraving
// never fails: bad input is clamped or ignored. UI thread for the cache; the
// pure engraving runs anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "score_core/score_model.hpp"
#include "score_core/score_timeline.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/id.hpp"

namespace tessix_ui {
class Ui;
}

namespace tessix_notation_kit {

// One measure as the staff view shows it, in display order: `number` is the
// label, `index` the sequence index, `measure_index` the score measure (past
// the end of the part's list: none), start and end in project ticks.
using MeasureSlot = score_core::TimelineMeasure;

// A chord symbol written above the staff at a time of its score measure;
// a list of them is sorted by score_measure, ascending.
struct StaffChordSymbol {
    std::string_view label;
    std::uint64_t score_measure = 0;  // index into the part's measures
    std::uint64_t offset = 0;         // from the measure start, in its divisions
};

// What the staff view engraves and shows each frame; borrowed for the frame.
// `parts` are the notation's score parts; `sequence_slots`, when given, is a
// second order of the slots (repeats written out) that slot actions and the
// playhead index.
struct StaffScoreRef {
    std::span<const MeasureSlot> slots;
    std::uint32_t ticks_per_quarter = 960;  // 0 counts as 1
    std::span<const StaffChordSymbol> chord_symbols;
    std::span<const score_core::ScorePart> parts;
    std::optional<std::span<const MeasureSlot>> sequence_slots;
    bool follow_playhead = false;
};

struct SystemMeasure {
    float x0 = 0.0f;
    float top = 0.0f;
    float x1 = 0.0f;
    float bottom = 0.0f;
    std::uint64_t slot = 0;
    std::uint64_t score_measure = 0;
};

struct StaffSystem {
    std::vector<SystemMeasure> measures;
    float x = 0.0f;
    float top = 0.0f;
    float width = 0.0f;
    float bottom = 0.0f;
    float staff_top = 0.0f;  // from top down to the first staff's top line
    float staff_gap = 0.0f;  // bottom line of one staff to the top line of the next
};

// One staff of a system: its top line and staff space.
struct StaffFrame {
    float top = 0.0f;
    float space = 8.5f;
};

// A time-to-x map of one slot: (fraction of the measure 0..1, x) ascending,
// ending with (1, the box's right edge).
struct SpacingAnchor {
    float fraction = 0.0f;
    float x = 0.0f;
};
struct SlotSpacing {
    std::vector<SpacingAnchor> anchors;
    float length = 0.0f;  // in the measure's divisions, at least 1 once spaced
};

// Note value flags.
inline constexpr std::uint32_t note_flag_hollow = 1u << 0;
inline constexpr std::uint32_t note_flag_stem = 1u << 8;
inline constexpr std::uint32_t note_flags_count(std::uint32_t flags) { return (flags >> 16) & 0xffu; }
inline constexpr std::uint32_t note_flags_dots(std::uint32_t flags) { return (flags >> 24) & 0xffu; }

struct PlacedNote {
    std::uint64_t event_id = 0;
    std::uint64_t slot = 0;
    std::uint64_t system = 0;
    std::int32_t staff_position = 0;  // steps above the middle line
    float head_x = 0.0f;
    float head_y = 0.0f;
    float chord_x = 0.0f;
    float stem_x = 0.0f;
    float stem_end_y = 0.0f;
    std::uint32_t onset = 0;
    std::uint32_t duration = 0;
    float system_left = 0.0f;
    float system_width = 0.0f;
    std::uint16_t voice = 1;
    std::uint8_t staff = 1;
    std::uint8_t octave = 4;
    std::uint8_t accidental_column = 0;
    std::uint8_t step = 0;  // score_core's letter numbering (A = 0 .. G = 6)
    std::uint32_t value_flags = 0;
    bool shows_accidental = false;
    std::int8_t accidental = 0;
    bool displaced = false;
    bool beamed = false;
    bool stem_up = false;
    // The head at the far end of its chord's stem: it draws the one stem
    // and flag of the chord; the chord's other heads draw neither.
    bool carries_stem = true;
    // From this head's centre to the centre of the chord's leftmost head
    // column (0 or negative): accidentals stand left of that column.
    float column_offset = 0.0f;
};

struct PlacedRest {
    std::uint64_t slot = 0;
    float x = 0.0f;
    float y = 0.0f;  // the staff's middle line, or away from it for a voice that shares the staff
    std::uint8_t dots = 0;
    std::uint8_t value_index = 0;  // 0 whole .. 6 64th
    std::uint16_t voice = 1;
    std::uint8_t staff = 1;
};

struct PlacedBeam {
    float x0 = 0.0f;
    float y0 = 0.0f;
    float x1 = 0.0f;
    float y1 = 0.0f;
    std::uint64_t slot = 0;
    std::uint8_t staff = 1;
    std::uint8_t beam_count = 1;
    bool stem_up = false;
};

// Indices into the layout's notes.
struct NoteLink {
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    friend bool operator==(const NoteLink&, const NoteLink&) = default;
};

struct TupletBracket {
    std::string text;
    std::uint64_t slot = 0;
    float x0 = 0.0f;
    float x1 = 0.0f;
    float y = 0.0f;
    bool bracket = true;
    bool below = false;
};

struct SystemBrace {
    std::uint64_t system = 0;
    float x = 0.0f;
    float top = 0.0f;
    float bottom = 0.0f;
};

struct ClefMark {
    float staff_top = 0.0f;
    float staff_space = 8.5f;
    float x = 0.0f;
    std::uint8_t kind = 0;  // score_core::ClefSign
    std::uint8_t line = 2;
    std::int8_t octave_shift = 0;
};

struct KeyAccidental {
    float x = 0.0f;
    float y = 0.0f;
    std::int8_t alteration = 0;  // +1 sharp, -1 flat, 0 natural
};

struct SystemHeader {
    std::vector<ClefMark> clefs;
    std::vector<KeyAccidental> key_accidentals;
    std::uint64_t system = 0;
};

struct MeasureHeader {
    std::vector<ClefMark> clefs;
    std::vector<KeyAccidental> naturals;
    std::vector<KeyAccidental> key_accidentals;
    std::uint64_t slot = 0;
};

struct TimeSignatureMark {
    std::uint64_t system = 0;
    float x = 0.0f;  // centre
    std::uint8_t beats = 4;
    std::uint8_t beat_type = 4;
};

inline constexpr std::uint8_t barline_repeat_start = 0;
inline constexpr std::uint8_t barline_styled = 1;
inline constexpr std::uint8_t barline_repeat_end = 2;

struct BarlineMark {
    float x = 0.0f;
    float top = 0.0f;
    float bottom = 0.0f;
    std::uint8_t kind = barline_styled;
    std::uint8_t bar_style = 0;
    std::uint8_t repeat_count = 0;
};

struct EndingBracket {
    std::string label;
    std::uint64_t system = 0;
    float x0 = 0.0f;
    float x1 = 0.0f;
    float y = 0.0f;
    bool open_start = false;
    bool open_end = false;
};

// The score part's fields the cache compares.
struct StaffScoreKey {
    std::string id;
    std::string name;
    std::vector<score_core::ScoreMeasure> measures;
    std::uint8_t midi_program = 0;
};

struct StaffLayout {
    std::vector<MeasureSlot> slots;
    std::vector<StaffSystem> systems;
    std::vector<PlacedNote> notes;
    std::vector<PlacedRest> rests;
    std::vector<PlacedBeam> beams;
    std::vector<NoteLink> ties;
    std::vector<NoteLink> slurs;
    std::vector<TupletBracket> tuplets;
    std::vector<SystemBrace> braces;
    std::vector<SystemHeader> system_headers;
    std::vector<MeasureHeader> measure_headers;
    std::vector<BarlineMark> barline_marks;
    std::vector<TimeSignatureMark> time_signatures;
    std::vector<EndingBracket> endings;
    std::vector<SlotSpacing> slot_spacing;  // one per slot
    std::optional<StaffScoreKey> score_key;
    std::optional<float> zoom;  // after clamping; none in fit mode
    float width = 0.0f;
    float height = 0.0f;  // 0 when a zoom was given
    float content_width = 0.0f;
    float content_height = 0.0f;
    std::uint32_t ticks_per_quarter = 0;
    float staff_space = 8.5f;
    bool has_chord_row = false;
    std::uint8_t staff_count = 1;
};

struct EngravedLayout {
    std::shared_ptr<const StaffLayout> layout;
    // The layout replaced by a zoom step with equal content; else none.
    std::shared_ptr<const StaffLayout> previous;
};

// The word the layout's memory id derives from.
inline constexpr std::string_view staff_engraving_id = "staff-engraving";

// The engraving as a pure function: the inputs cleaned, the staff space
// chosen (fixed by the zoom, or fitted to width x height), every list filled.
std::shared_ptr<const StaffLayout> build_staff_layout(const StaffScoreRef& input, const score_core::ScorePart* part,
                                                      std::optional<float> zoom, float width, float height);

// The cached engraving under id("staff-engraving"), stored in the context's
// temporary memory; the Ui overload derives it from the region's id.
EngravedLayout engrave_staff_layout(const tessix_ui::Context& ctx, tessix_ui::Id id, const StaffScoreRef& input,
                                    const score_core::ScorePart* part, std::optional<float> zoom, float width,
                                    float height);
EngravedLayout engrave_staff_layout(const tessix_ui::Ui& ui, const StaffScoreRef& input,
                                    const score_core::ScorePart* part, std::optional<float> zoom, float width,
                                    float height);

// The largest staves count of all measures (each read clamped to 1..8),
// clamped to 1..2; 1 without a part or measures.
std::uint8_t part_staff_count(const score_core::ScorePart* part);

// Staff i's top line at top + staff_top + i x (4 sp + staff_gap).
std::vector<StaffFrame> staff_frames(const StaffSystem& system, float sp, std::uint8_t staff_count);

// Equal length and every pair equal in every field.
bool layout_slots_equal(std::span<const MeasureSlot> a, std::span<const MeasureSlot> b);

}  // namespace tessix_notation_kit
