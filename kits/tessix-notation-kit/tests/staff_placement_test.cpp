// Measure spacing, accidentals, notes, rests, beams, tuplets, ties and
// slurs of the engraved staff.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <string>

#include "font_core/embedded_fonts.hpp"
#include "staff_fixture.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_layout.hpp"

namespace {

using namespace tessix_notation_kit;
using namespace staff_fixture;
using score_core::step_a;
using score_core::step_b;
using score_core::step_c;
using score_core::step_d;
using score_core::step_e;
using score_core::step_f;
using score_core::step_g;

// The expected positions below are written in staff spaces and scaled by this value. They match
// only while build_staff_layout, given 1.0f as its third argument, works with the same staff
// space, so a change of its default size has to be repeated here.
constexpr float sp = 8.5f;

// The slots are local and many callers pass a temporary part, yet the layout is read long after
// both are gone. The tests therefore depend on the layout owning what they read from it, with no
// pointers back into its input.
std::shared_ptr<const StaffLayout> engrave_bars(const score_core::ScorePart& part, float width = 1280.0f) {
    const auto slots = slots_of(part);
    return build_staff_layout(staff_fixture::score_ref(slots, ppq), &part, 1.0f, width, 0.0f);
}

// Looks a note up by event id, since the order of layout.notes need not follow the order in which
// a test pushed its events. With a repeated id the first one wins. The result refers into the
// layout, so the layout has to outlive it.
const PlacedNote& note_with(const StaffLayout& layout, std::uint64_t id) {
    const auto it = std::find_if(layout.notes.begin(), layout.notes.end(),
                                 [&](const PlacedNote& n) { return n.event_id == id; });
    // ADD_FAILURE records the miss without leaving the function. The ASSERT macros return void and
    // cannot be used in a function that returns a reference, so a missing id falls back to the
    // first note.
    if (it == layout.notes.end()) ADD_FAILURE() << "no note " << id;
    return it == layout.notes.end() ? layout.notes.front() : *it;
}

TEST(StaffSpacing, MinimalDistancesPerOnset) {
    const auto empty = bar();
    // Even a bar without events gets one anchor at onset 0, so later steps always have a starting
    // point. Its content is just the 1.15 spaces that also follow the last onset of a filled bar.
    const MeasureSpacing none = space_measure(empty, decide_accidentals(empty), sp);
    ASSERT_EQ(none.anchors.size(), 1u);
    EXPECT_EQ(none.anchors[0].onset, 0u);
    EXPECT_EQ(none.anchors[0].x, 0.0f);
    EXPECT_EQ(none.lead, 0.0f);
    EXPECT_FLOAT_EQ(none.content, 1.15f * sp);

    auto quarters = bar();
    quarters.events.push_back(note(1, 0, ppq, step_c, 5));
    quarters.events.push_back(note(2, ppq, ppq, step_d, 5));
    const MeasureSpacing two = space_measure(quarters, decide_accidentals(quarters), sp);
    ASSERT_EQ(two.anchors.size(), 2u);
    EXPECT_FLOAT_EQ(two.anchors[1].x, 1.52f * sp);
    // Content runs from the first anchor to the room after the last one: 1.52 + 1.15 = 2.67
    // spaces, or 22.695 at a staff space of 8.5.
    EXPECT_FLOAT_EQ(two.content, (1.52f + 1.15f) * sp);

    // C and C sharp together: the sharp's column 1 sets the onset's left
    // room, and one of the two heads crosses the stem (a head's width).
    auto clash = bar();
    clash.events.push_back(note(1, 0, ppq, step_c, 4));
    clash.events.push_back(note(2, 0, ppq, step_c, 4, 1));
    // space_measure_units answers in staff spaces, so the expected sum carries no factor sp. It
    // comes to 1.85 + 0.996 + 0.23 + 0.59 + 1.18 - 0.844 = 4.002 spaces of room before the onset.
    const MeasureSpacing c = space_measure_units(clash, decide_accidentals(clash));
    EXPECT_FLOAT_EQ(c.lead, 1.85f + 249.0f / 250.0f + 0.23f + 0.59f + 1.18f - 0.844f);

    // A dotted half: its dot widens the room after it.
    auto dotted = bar();
    dotted.events.push_back(note(1, 0, 3 * ppq, step_c, 5));
    dotted.events.push_back(note(2, 3 * ppq, ppq, step_c, 5));
    // The last three terms add up to 1.52, the distance two plain quarters get above. The dot adds
    // 0.68 for 2.20 in all, while the longer duration itself adds nothing: time enters only when a
    // bar is justified.
    EXPECT_FLOAT_EQ(space_measure_units(dotted, decide_accidentals(dotted)).anchors[1].x, 0.68f + 0.59f + 0.59f + 0.34f);
}

TEST(StaffSpacing, JustifyKeepsMinimaAndSharesSlackByTime) {
    // The minimal bar has a lead of 5 and a content of 30. Justified into the box from 100 to 300
    // with an inset of 10, it starts at 100 + 10 + 5 = 115.
    const MeasureSpacing minimal{{{0, 0.0f}, {960, 20.0f}}, 5.0f, 30.0f};
    const SlotSpacing wide = justify_spacing(minimal, 100.0f, 300.0f, 10.0f, 1920.0f);
    // start 115, room 185, slack 155; the second anchor at half the length.
    ASSERT_EQ(wide.anchors.size(), 3u);
    EXPECT_FLOAT_EQ(wide.anchors[0].x, 115.0f);
    // 115 + 20 + 77.5 = 212.5: the minimal distance is kept whole, and the slack is shared by
    // onset, 960 of 1920 ticks. The extra third anchor closes the bar at the box's right edge.
    EXPECT_FLOAT_EQ(wide.anchors[1].x, 115.0f + 20.0f + 155.0f * 0.5f);
    EXPECT_FLOAT_EQ(wide.anchors[2].x, 300.0f);
    // Fractions count the bar's length, so 0.25 is tick 480, halfway between the anchors at 0 and
    // 960, giving 163.75. The two checks after it show that fractions outside 0 to 1 are held at
    // the first and last anchor.
    EXPECT_FLOAT_EQ(slot_x_at(wide, 0.25f), (115.0f + wide.anchors[1].x) / 2.0f);
    EXPECT_FLOAT_EQ(slot_x_at(wide, 7.0f), 300.0f);
    EXPECT_FLOAT_EQ(slot_x_at(wide, -1.0f), 115.0f);
    // Too narrow a box: distances shrink by room / content, no slack.
    const SlotSpacing narrow = justify_spacing(minimal, 0.0f, 30.0f, 15.0f, 1920.0f);
    // The start is 0 + 15 + 5 = 20, which leaves a room of 10 for a content of 30. The distance of
    // 20 shrinks to a third, so the second anchor lands near 26.67 and still lies inside the box.
    EXPECT_FLOAT_EQ(narrow.anchors[1].x, 20.0f + 20.0f * (10.0f / 30.0f));
    const SlotSpacing placeholder = placeholder_spacing(10.0f, 110.0f);
    // A placeholder has no onsets to respect, so time maps evenly onto the box: 10 + 0.3 * 100 =
    // 40. A spacing without anchors, checked next, gives 0 instead of reading an empty list.
    EXPECT_FLOAT_EQ(slot_x_at(placeholder, 0.3f), 40.0f);
    EXPECT_FLOAT_EQ(slot_x_at(SlotSpacing{}, 0.3f), 0.0f);
}

// Each case engraves one bar and checks which notes print an accidental, which one it is, and its
// column in the chord. The decision depends on the key, on what sounded earlier in the bar at the
// same octave, and on clashes within one onset.
TEST(StaffNotes, AccidentalsFollowKeyAndMeasureMemory) {
    struct Case {
        const char* name;
        std::int8_t fifths;
        std::vector<score_core::NoteEvent> notes;
        // id -> (shown, alteration, column)
        std::vector<std::tuple<std::uint64_t, bool, int, int>> expected;
    };
    // The arguments of note() are id, onset, duration, step and octave, then alteration, staff and
    // voice. In the G major case F sharp is bare because the key has it, the first F natural shows
    // its sign, the second is bare because the bar remembers it, and the F an octave lower shows
    // its own natural because memory is kept per octave.
    const std::vector<Case> cases = {
        {"clash then natural",
         0,
         {note(1, 0, ppq, step_c, 4), note(2, 0, ppq, step_c, 4, 1), note(3, ppq, ppq, step_c, 4)},
         {{1, true, 0, 0}, {2, true, 1, 1}, {3, true, 0, 0}}},
        {"g major",
         1,
         {note(1, 0, ppq, step_f, 5, 1), note(2, ppq, ppq, step_f, 5), note(3, 2 * ppq, ppq, step_f, 5),
          note(4, 3 * ppq, ppq, step_f, 4)},
         {{1, false, 0, 0}, {2, true, 0, 0}, {3, false, 0, 0}, {4, true, 0, 0}}},
        {"columns of a chord",
         0,
         {note(1, 0, ppq, step_e, 4, -1), note(2, 0, ppq, step_g, 4, 1), note(3, 0, ppq, step_b, 4)},
         {{1, true, -1, 0}, {2, true, 1, 1}, {3, false, 0, 0}}},
        {"sharp then natural", 0, {note(1, 0, ppq, step_c, 4, 1), note(2, ppq, ppq, step_c, 4)},
         {{1, true, 1, 0}, {2, true, 0, 0}}},
        {"natural then natural", 0, {note(1, 0, ppq, step_c, 4), note(2, ppq, ppq, step_c, 4)},
         {{1, false, 0, 0}, {2, false, 0, 0}}},
        // Time decides, not the voice: the later C4 of voice 1 follows the
        // C sharp of voice 3.
        {"sharp in another voice, natural after it", 0,
         {note(1, 2 * ppq, ppq, step_c, 4), note(2, 0, 2 * ppq, step_c, 4, 1, 1, 3)},
         {{2, true, 1, 0}, {1, true, 0, 0}}},
        {"another octave keeps its own memory", 0, {note(1, 0, ppq, step_c, 5, 1), note(2, ppq, ppq, step_c, 4)},
         {{1, true, 1, 0}, {2, false, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = bar(4, 4, c.fifths);
        for (const auto& n : c.notes) m.events.push_back(n);
        const auto layout = engrave_bars(part_of({m}));
        // The notes are looked up by id, so the expected lists can follow musical time where that
        // differs from the order of the events. For a note with nothing shown, the alteration and
        // column in its tuple are fillers that go unchecked.
        for (const auto& [id, shown, alteration, column] : c.expected) {
            SCOPED_TRACE(id);
            const PlacedNote& n = note_with(*layout, id);
            EXPECT_EQ(n.shows_accidental, shown);
            if (shown) {
                EXPECT_EQ(n.accidental, alteration);
                EXPECT_EQ(n.accidental_column, column);
            }
        }
    }
}

// One bar holds several situations side by side, told apart by onset and staff: a cluster of
// seconds, a chord with its outer notes equally far from the middle line, and two voices sharing
// the lower staff, first a fifth and then a second apart.
TEST(StaffNotes, HeadsStemsSecondsAndVoices) {
    auto m = bar();
    // C4 D4 E4 as one chord; a chord at +3 and -3; two voices on the lower staff.
    m.events.push_back(note(1, 0, ppq, step_c, 4));
    m.events.push_back(note(2, 0, ppq, step_d, 4));
    m.events.push_back(note(3, 0, ppq, step_e, 4));
    m.events.push_back(note(4, ppq, ppq, step_e, 5));
    m.events.push_back(note(5, ppq, ppq, step_f, 4));
    m.events.push_back(note(6, 0, 2 * ppq, step_c, 3, 0, 2, 2));
    m.events.push_back(note(7, 0, 2 * ppq, step_g, 2, 0, 2, 4));
    m.events.push_back(note(8, 0, 4 * ppq, score_core::step_none, 4));
    // Later on the lower staff the two voices meet a second apart.
    m.events.push_back(note(9, 2 * ppq, ppq, step_d, 3, 0, 2, 2));
    m.events.push_back(note(10, 2 * ppq, ppq, step_c, 3, 0, 2, 4));
    const auto layout = engrave_bars(part_of({m}));
    // One frame per staff, the upper staff first. The frames are computed with sp, so they agree
    // with the layout only at the scale engrave_bars uses.
    const auto frames = staff_frames(layout->systems[0], sp, 2);
    EXPECT_EQ(layout->notes.size(), 9u);  // the note without a letter is skipped
    const PlacedNote& c4 = note_with(*layout, 1);
    const PlacedNote& d4 = note_with(*layout, 2);
    const PlacedNote& e4 = note_with(*layout, 3);
    // D4 lies a second above C4 and has to cross the stem. E4 is a second above D4, but because D4
    // has already moved out of the way it returns to the normal side.
    EXPECT_FALSE(c4.displaced);
    EXPECT_TRUE(d4.displaced);
    EXPECT_FALSE(e4.displaced);
    EXPECT_TRUE(c4.stem_up);
    EXPECT_FLOAT_EQ(d4.head_x, d4.chord_x + 1.18f * sp);
    // Positions count steps from the middle line, B4 in the treble staff, so C4 is at -6. A step
    // is half a space and y grows downwards: the middle line lies 2 spaces under the top, C4
    // another 3, hence top + 5 * sp.
    EXPECT_EQ(c4.staff_position, -6);
    EXPECT_FLOAT_EQ(c4.head_y, frames[0].top + 2.0f * sp + 3.0f * sp);
    // chord_x is the centre of the undisplaced heads, so an up-stem stands about half a head's
    // width to its right.
    EXPECT_FLOAT_EQ(c4.stem_x, c4.chord_x + 0.55f * sp);
    EXPECT_FLOAT_EQ(c4.stem_end_y, e4.head_y - 3.2f * sp);  // the chord's one stem, past its top head
    // +3 and -3: the higher one decides, the stem points down.
    EXPECT_FALSE(note_with(*layout, 4).stem_up);
    EXPECT_FALSE(note_with(*layout, 5).stem_up);
    // Voices 2 and 4 on the lower staff: the higher one's stems up, the
    // other's down; a fifth apart they share their x, a second apart the
    // upper moves right and the lower left.
    const PlacedNote& upper_voice = note_with(*layout, 6);
    const PlacedNote& lower_voice = note_with(*layout, 7);
    EXPECT_TRUE(upper_voice.stem_up);
    EXPECT_FALSE(lower_voice.stem_up);
    EXPECT_FLOAT_EQ(upper_voice.chord_x, lower_voice.chord_x);
    // Onset 0 has a single x across both staves, so chords that start together line up vertically
    // even with different voices and stem directions.
    EXPECT_FLOAT_EQ(upper_voice.chord_x, c4.chord_x);
    EXPECT_EQ(upper_voice.staff_position, -1);  // C3 just below the bass staff's middle line
    const PlacedNote& upper_met = note_with(*layout, 9);
    const PlacedNote& lower_met = note_with(*layout, 10);
    EXPECT_TRUE(upper_met.stem_up);
    EXPECT_FALSE(lower_met.stem_up);
    // D3 and C3 would collide at one x, so each voice moves by voice_shift_spaces in its own
    // direction, which doubles the gap. A tolerance is used because subtracting two larger floats
    // loses digits.
    EXPECT_NEAR(upper_met.chord_x - lower_met.chord_x, 2.0f * voice_shift_spaces * sp, 1e-3);

    // The voice that sounds higher gets the up-stems whatever its number:
    // a held triad in voice 1 under a melody in voice 3.
    auto under = bar();
    // The ids are built from the step, so the triad's lowest note is found again as 20 + step_c.
    // They stay clear of the melody's ids 30 and 31.
    for (const auto s : {step_c, step_e, step_g}) under.events.push_back(note(20 + s, 0, 4 * ppq, s, 4, 0, 1, 1));
    under.events.push_back(note(30, 0, ppq, step_e, 5, 0, 1, 3));
    under.events.push_back(note(31, ppq, ppq, step_g, 5, 0, 1, 3));
    const auto melody = engrave_bars(part_of({under}));
    EXPECT_TRUE(note_with(*melody, 30).stem_up);
    EXPECT_TRUE(note_with(*melody, 31).stem_up);
    // Alone, C4 E4 G4 would take an up-stem, since it lies below the middle line. It turns down
    // here because the melody shares the staff and sounds higher.
    EXPECT_FALSE(note_with(*melody, 20 + step_c).stem_up);
    EXPECT_FLOAT_EQ(note_with(*melody, 30).chord_x, note_with(*melody, 20 + step_c).chord_x);
}

TEST(StaffNotes, TiedOverNotesShowNoAccidentalAndLaterOnesAreSpelledOut) {
    struct Case {
        const char* name;
        std::int8_t later_alter;
    };
    // A repeated alteration normally stays bare within a bar. After a tied-over C sharp nothing
    // has been printed in this bar, so a second C sharp needs its sign, and a C natural needs one
    // to cancel the sharp that was heard.
    for (const Case& c : {Case{"a later C sharp shows its sharp again", 1}, Case{"a later C shows its natural", 0}}) {
        SCOPED_TRACE(c.name);
        auto m = bar();
        auto tied = note(1, 0, ppq, step_c, 4, 1);
        // Only the stop mark is set and there is no bar before this one: the accidental rule looks
        // at the mark on the note itself, not at a matching start.
        tied.tie_stop = true;
        m.events.push_back(tied);
        m.events.push_back(note(2, ppq, ppq, step_c, 4, c.later_alter));
        const auto layout = engrave_bars(part_of({m}));
        EXPECT_FALSE(note_with(*layout, 1).shows_accidental);
        EXPECT_TRUE(note_with(*layout, 2).shows_accidental);
        EXPECT_EQ(note_with(*layout, 2).accidental, c.later_alter);
    }
}

// Checks that the notes of a chord agree on one stem: same direction, same x, same end, and
// exactly one note that carries it. The heads are then measured against that stem, so a wrong side
// shows up even when the displaced flag is right.
TEST(StaffNotes, OneStemPerChordWithHeadsOnTheirSideOfIt) {
    struct Case {
        const char* name;
        std::vector<score_core::NoteEvent> notes;  // one chord
        bool up;
        std::vector<std::uint64_t> across;  // heads on the stem's other side
    };
    // In the cases with a second, the head nearer the stem's tip is the one that crosses: the
    // upper one on an up-stem, the lower one on a down-stem. C and C sharp share a staff position,
    // so they collide like a second and the sharp is moved.
    const std::vector<Case> cases = {
        {"eighth triad", {note(1, 0, ppq / 2, step_c, 4), note(2, 0, ppq / 2, step_e, 4), note(3, 0, ppq / 2, step_g, 4)},
         true, {}},
        {"C and C sharp", {note(1, 0, ppq / 2, step_c, 4), note(2, 0, ppq / 2, step_c, 4, 1)}, true, {2}},
        {"high triad, stem down", {note(1, 0, ppq, step_e, 5), note(2, 0, ppq, step_g, 5), note(3, 0, ppq, step_b, 5)},
         false, {}},
        {"a second under a down-stem: the lower head crosses",
         {note(1, 0, ppq / 2, step_a, 5), note(2, 0, ppq / 2, step_b, 5)}, false, {1}},
        {"a second over an up-stem: the upper head crosses",
         {note(1, 0, ppq / 2, step_e, 4), note(2, 0, ppq / 2, step_f, 4)}, true, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = bar();
        for (const auto& n : c.notes) m.events.push_back(n);
        const auto layout = engrave_bars(part_of({m}));
        // Stops the case before front() is read and before the loops could pass on a list with too
        // few notes.
        ASSERT_EQ(layout->notes.size(), c.notes.size());
        const PlacedNote& first = layout->notes.front();
        int stems = 0;
        // far_end becomes the head farthest from the stem's tip and near_end the one closest to
        // it. Since y grows downwards, an up-stem's far end is the largest y and its near end the
        // smallest; a down-stem swaps the two.
        float far_end = first.head_y;
        float near_end = first.head_y;
        for (const PlacedNote& n : layout->notes) {
            SCOPED_TRACE(n.event_id);
            EXPECT_EQ(n.stem_up, c.up);
            EXPECT_FLOAT_EQ(n.stem_x, first.stem_x);
            EXPECT_FLOAT_EQ(n.stem_end_y, first.stem_end_y);
            stems += n.carries_stem ? 1 : 0;
            const bool across = std::find(c.across.begin(), c.across.end(), n.event_id) != c.across.end();
            EXPECT_EQ(n.displaced, across);
            // An up-stem stands right of its heads, a down-stem left of them;
            // a crossed head lies on the other side.
            EXPECT_EQ(n.head_x < n.stem_x, c.up != across);
            if (c.up ? n.head_y > far_end : n.head_y < far_end) far_end = n.head_y;
            if (c.up ? n.head_y < near_end : n.head_y > near_end) near_end = n.head_y;
        }
        EXPECT_EQ(stems, 1);
        for (const PlacedNote& n : layout->notes) {
            if (n.carries_stem) {
                // The stem is carried by the head farthest from its tip, so a line from that head
                // to stem_end_y passes every other head of the chord.
                EXPECT_FLOAT_EQ(n.head_y, far_end);
            }
        }
        // The free length of 3.2 spaces is counted from the head nearest the tip, so a wide chord
        // gets a longer stem and not one that ends among its heads.
        EXPECT_FLOAT_EQ(first.stem_end_y, near_end + (c.up ? -3.2f : 3.2f) * sp);
    }
}

TEST(StaffNotes, RestsCentredOrAtTheirTime) {
    auto m = bar();
    m.events.push_back(note(1, 0, 4 * ppq, step_c, 5));
    m.events.push_back(rest(2, 0, 4 * ppq, 2));
    auto n = bar();
    n.events.push_back(rest(3, 0, ppq));
    n.events.push_back(rest(4, ppq, 700));  // no note value spells 700
    n.events.push_back(rest(5, 2 * ppq, 3 * ppq / 2));
    const auto layout = engrave_bars(part_of({m, n}));
    // Four rests go in and three are placed: the one of 700 ticks is dropped, so the rest after it
    // takes index 2.
    ASSERT_EQ(layout->rests.size(), 3u);
    const SystemMeasure& box = layout->systems[0].measures[0];
    const auto frames = staff_frames(layout->systems[0], sp, 2);
    const PlacedRest& whole = layout->rests[0];
    EXPECT_EQ(whole.value_index, 0);
    // A rest that fills the bar stands midway between the first onset's x and the box's right
    // edge, not between the box's two edges, so a clef or signature before the first onset does
    // not pull it to the left.
    EXPECT_FLOAT_EQ(whole.x, (slot_x_at(layout->slot_spacing[0], 0.0f) + box.x1) / 2.0f);
    EXPECT_FLOAT_EQ(whole.y, frames[1].top + 2.0f * sp);
    EXPECT_EQ(layout->rests[1].value_index, 2);
    EXPECT_FLOAT_EQ(layout->rests[1].x, slot_x_at(layout->slot_spacing[1], 0.0f));
    // One and a half quarters is spelled as a quarter rest, index 2, with one dot.
    EXPECT_EQ(layout->rests[2].value_index, 2);
    EXPECT_EQ(layout->rests[2].dots, 1);
}

// A glyph's ink as the embedded music font has it, in staff spaces: from the
// left end of its advance, and above the baseline.
struct Ink {
    float advance, x0, x1, top, bottom;
};
// Reads the glyph's measures straight from the font, so the clearance tests do not depend on the
// widths the layout assumes. If FreeType fails at some step, the result stays all zero.
Ink font_ink(char32_t code) {
    // FT_New_Memory_Face does not copy the buffer, so the font's bytes have to stay in place until
    // FT_Done_Face. Holding them in a static also spares fetching them again for each glyph.
    static const auto bytes = font_core::bravura_font_data();
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    Ink ink{};
    if (FT_Init_FreeType(&library) != 0) return ink;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
        // FT_LOAD_NO_SCALE keeps outline and advance in font units, free of hinting and of any
        // pixel size, so one division below turns them all into staff spaces.
        if (FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_NO_SCALE) == 0) {
            FT_BBox box;
            // The control box encloses the curves' control points as well, so it can be slightly
            // larger than the drawn ink but never smaller. That errs towards reporting a
            // collision.
            FT_Outline_Get_CBox(&face->glyph->outline, &box);
            // Music fonts of this kind make the em four staff spaces high. With 1000 units to the
            // em a space is 250 units, and an advance of 249 units becomes 0.996 spaces.
            const float units = static_cast<float>(face->units_per_EM) / 4.0f;
            ink = {static_cast<float>(face->glyph->advance.x) / units, static_cast<float>(box.xMin) / units,
                   static_cast<float>(box.xMax) / units, static_cast<float>(box.yMax) / units,
                   static_cast<float>(box.yMin) / units};
        }
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return ink;
}

struct Box {
    float x0, y0, x1, y1;
    // The comparisons are strict, so boxes that merely share an edge do not meet. y0 is the upper
    // edge, as y grows downwards.
    bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
};
// The ink of a glyph drawn with its anchor at x (left end or centre of the
// advance) and its baseline at y, at staff space s.
Box ink_box(char32_t code, bool centred, float x, float y, float s) {
    const Ink ink = font_ink(code);
    // Centring goes by the advance, not by the ink, so a glyph with uneven side bearings keeps its
    // offset. With an advance of 1.18, x = 100 and s = 8.5, the left end is 100 - 5.015 = 94.985.
    const float left = centred ? x - 0.5f * ink.advance * s : x;
    // Font heights count upwards from the baseline while layout y counts downwards, hence the
    // subtraction, which puts the glyph's top at the smaller y.
    return {left + ink.x0 * s, y - ink.top * s, left + ink.x1 * s, y - ink.bottom * s};
}

// Rebuilds the ink of what is drawn in the first bar from the font and the placed positions, then
// requires each rest to miss the heads, flags and time digits, and the rests of other voices on
// its staff.
TEST(StaffRests, RestsOfSharedStavesKeepClearOfTheOtherVoices) {
    struct Case {
        const char* name;
        std::vector<score_core::ScoreEvent> events;
    };
    // Sets the voice on a copy of the note and wraps it as a score event. The staff stays as
    // note() set it, which is why notes for the lower staff pass it there.
    const auto v = [](score_core::NoteEvent n, std::uint16_t voice) {
        n.voice = voice;
        return score_core::ScoreEvent{n};
    };
    const auto r = [](std::uint64_t id, std::uint32_t start, std::uint32_t duration, std::uint8_t staff,
                      std::uint16_t voice) {
        auto e = rest(id, start, duration, staff);
        e.voice = voice;
        return score_core::ScoreEvent{e};
    };
    const std::vector<Case> cases = {
        {"a melody resting over a held triad",
         {v(note(1, 0, 4 * ppq, step_c, 4), 1), v(note(2, 0, 4 * ppq, step_e, 4), 1), v(note(3, 0, 4 * ppq, step_g, 4), 1),
          v(note(4, 0, ppq, step_e, 5), 3), r(5, ppq, ppq, 1, 3), v(note(6, 2 * ppq, ppq, step_g, 4), 3),
          r(7, 3 * ppq, ppq, 1, 3), r(8, 0, 4 * ppq, 2, 2)}},
        {"a lower voice resting under flagged eighths",
         {v(note(1, 0, ppq / 2, step_a, 4), 1), r(2, ppq / 2, ppq / 2, 1, 1), v(note(3, ppq, ppq / 2, step_b, 4), 1),
          r(4, 3 * ppq / 2, ppq / 2, 1, 1), r(5, 2 * ppq, 2 * ppq, 1, 1), r(6, 0, ppq, 1, 2),
          v(note(7, ppq, 3 * ppq, step_f, 4), 2), r(8, 0, 4 * ppq, 2, 2)}},
        {"both voices resting together",
         {r(1, 0, ppq, 1, 1), v(note(2, ppq, 3 * ppq, step_c, 5), 1), r(3, 0, ppq, 1, 2),
          v(note(4, ppq, 3 * ppq, step_f, 4), 2), r(5, 0, 4 * ppq, 2, 2)}},
        {"a rest by the time signature on the lower staff",
         {r(1, 0, 4 * ppq, 1, 1), r(2, 0, ppq, 2, 2), v(note(3, ppq, 3 * ppq, step_c, 3, 0, 2), 2),
          v(note(4, 0, 4 * ppq, step_g, 2, 0, 2), 4)}},
        {"a rest under low notes of the other voice",
         {v(note(1, 0, ppq, step_c, 4), 1), v(note(2, ppq, ppq / 2, step_a, 3), 1), r(3, 3 * ppq / 2, ppq / 2, 1, 1),
          r(4, 2 * ppq, 2 * ppq, 1, 1), r(5, 0, 2 * ppq, 1, 2), v(note(6, 2 * ppq, 2 * ppq, step_d, 4), 2),
          r(7, 0, 4 * ppq, 2, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = bar();
        m.events = c.events;
        const auto layout = engrave_bars(part_of({m, bar()}));
        const StaffSystem& system = layout->systems.at(0);
        const auto frames = staff_frames(system, sp, 2);
        std::vector<std::pair<const PlacedRest*, Box>> rests;
        for (const PlacedRest& rest : layout->rests) {
            if (rest.slot != 0) continue;
            const bool whole = rest.value_index == 0;
            // A whole rest hangs from the line above the middle one, so its baseline is a space
            // higher than the y the layout stores. The other rests have their baseline at that y.
            rests.emplace_back(&rest, ink_box(rest_glyph(rest.value_index), true, rest.x, whole ? rest.y - sp : rest.y, sp));
        }
        // Without this check a layout that dropped its rests would pass, as the loops below would
        // have nothing to compare.
        ASSERT_FALSE(rests.empty());
        std::vector<Box> ink;  // heads, flags and time signatures
        for (const PlacedNote& n : layout->notes) {
            if (n.slot != 0) continue;
            ink.push_back(ink_box(glyph_head_black, true, n.head_x, n.head_y, sp));
            const std::uint32_t flags = note_flags_count(n.value_flags);
            // A flag exists once per chord, at the note that carries the stem, and a beam replaces
            // it. Counting it for the other notes of the chord would only repeat the same box.
            if (n.carries_stem && !n.beamed && flags > 0) {
                // Unlike heads and rests, a flag is anchored at its left end, which sits 0.06
                // spaces left of the stem's centre so that it joins the stem's outer edge.
                ink.push_back(ink_box(flag_glyph(flags, n.stem_up), false, n.stem_x - 0.06f * sp, n.stem_end_y, sp));
            }
        }
        for (const TimeSignatureMark& t : layout->time_signatures) {
            for (const StaffFrame& f : frames) {
                // Each digit is two spaces tall and centred on its baseline, so baselines one and
                // three spaces below the top fill the staff. Adding the number to the code of
                // digit 0 works for single digits, which 4/4 has.
                ink.push_back(ink_box(glyph_time_digit_0 + t.beats, true, t.x, f.top + f.space, f.space));
                ink.push_back(ink_box(glyph_time_digit_0 + t.beat_type, true, t.x, f.top + 3.0f * f.space, f.space));
            }
        }
        for (const auto& [rest, box] : rests) {
            SCOPED_TRACE(testing::Message() << "rest of voice " << rest->voice << " at x " << rest->x);
            // The ink list covers both staves, so a rest pushed far out of its own staff is also
            // caught when it runs into a head of the other.
            for (const Box& b : ink) EXPECT_FALSE(box.meets(b));
            for (const auto& [other, other_box] : rests) {
                // Comparing by voice also skips the rest itself, which would otherwise always meet
                // its own box. Rests of one voice follow each other in time and are left out.
                if (other->voice != rest->voice && other->staff == rest->staff) {
                    EXPECT_FALSE(box.meets(other_box));
                }
            }
        }
    }
}

TEST(StaffBeams, GroupsByBeatAndValue) {
    struct Case {
        const char* name;
        std::uint8_t beats;
        std::uint8_t beat_type;
        std::vector<std::uint32_t> durations;
        std::vector<std::pair<std::size_t, std::size_t>> beams;  // first note, note count
    };
    // Eighths are 480 ticks and sixteenths 240. In 4/4 a beam stays within a quarter, in 6/8
    // within three eighths. An eighth is not joined to the sixteenths after it, as a beam here
    // holds equal values, so that case beams notes 1 and 2 and leaves note 0 its flag.
    const std::vector<Case> cases = {
        {"four eighths in 4/4", 4, 4, {480, 480, 480, 480}, {{0, 2}, {2, 2}}},
        {"six eighths in 6/8", 6, 8, {480, 480, 480, 480, 480, 480}, {{0, 3}, {3, 3}}},
        {"eighth eighth quarter", 4, 4, {480, 480, 960}, {{0, 2}}},
        {"eighth then two sixteenths", 4, 4, {480, 240, 240}, {{1, 2}}},
        {"across the beat", 4, 4, {960, 480, 480, 480, 480}, {{1, 2}, {3, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = bar(c.beats, c.beat_type);
        std::uint32_t t = 0;
        for (std::size_t i = 0; i < c.durations.size(); ++i) {
            // The notes are single and in time order, so index i in the durations is also the
            // index in layout->notes that the beam checks use.
            m.events.push_back(note(i + 1, t, c.durations[i], step_a, 4));
            t += c.durations[i];
        }
        const auto layout = engrave_bars(part_of({m}));
        ASSERT_EQ(layout->beams.size(), c.beams.size());
        std::vector<bool> beamed(layout->notes.size(), false);
        for (std::size_t b = 0; b < c.beams.size(); ++b) {
            const auto [first, count] = c.beams[b];
            const PlacedBeam& beam = layout->beams[b];
            EXPECT_FLOAT_EQ(beam.x0, layout->notes[first].stem_x);
            EXPECT_FLOAT_EQ(beam.x1, layout->notes[first + count - 1].stem_x);
            EXPECT_EQ(beam.beam_count, c.durations[first] == 240 ? 2 : 1);
            for (std::size_t i = first; i < first + count; ++i) beamed[i] = true;
        }
        // Compares every note, not just the beamed ones, so a note wrongly marked as beamed fails
        // as well.
        for (std::size_t i = 0; i < layout->notes.size(); ++i) EXPECT_EQ(layout->notes[i].beamed, beamed[i]) << i;
    }
}

// C4, C5 and C6 span 14 steps, seven spaces, within one beat. A beam following the heads would be
// far too steep, so its rise is limited to one space and the stems stretch to reach it.
TEST(StaffBeams, SteepRunRisesOneSpaceAndNoStemShortens) {
    auto m = bar(3, 8);
    m.events.push_back(note(1, 0, 480, step_c, 4));
    m.events.push_back(note(2, 480, 480, step_c, 5));
    m.events.push_back(note(3, 960, 480, step_c, 6));
    const auto layout = engrave_bars(part_of({m}));
    ASSERT_EQ(layout->beams.size(), 1u);
    const PlacedBeam& beam = layout->beams[0];
    EXPECT_LE(std::abs(beam.y1 - beam.y0), sp + 1e-4f);
    EXPECT_GT(std::abs(beam.y1 - beam.y0), 0.0f);
    for (const PlacedNote& n : layout->notes) {
        SCOPED_TRACE(n.event_id);
        EXPECT_EQ(n.stem_up, beam.stem_up);
        EXPECT_GE(std::abs(n.stem_end_y - n.head_y), 3.2f * sp - 1e-3f);
        // Interpolates the beam's line at the stem's x. Each stem must end on it, the middle one
        // included, or there would be a gap or an overshoot. The division is sound because the
        // three onsets have different x.
        const float on_line = beam.y0 + (n.stem_x - beam.x0) * (beam.y1 - beam.y0) / (beam.x1 - beam.x0);
        EXPECT_NEAR(n.stem_end_y, on_line, 1e-3);
    }
}

// Builds a 3:2 mark. The number links a start to its stop, so nested brackets need different
// numbers. show decides what the text holds, and the tests pass 0 for it on stops.
score_core::TupletMark tuplet_mark(std::uint8_t type, std::uint8_t number, std::uint8_t show) {
    score_core::TupletMark mark;
    mark.actual = 3;
    mark.normal = 2;
    mark.type = type;
    mark.number = number;
    mark.show_number = show;
    return mark;
}

TEST(StaffTuplets, NumbersAndNestedBrackets) {
    // Inferred triplet eighths: "3" above.
    auto plain = bar();
    // Three notes of 320 ticks fill one quarter. No tuplet marks are given, so the layout has to
    // recognise the triplet from the durations alone.
    for (std::uint32_t i = 0; i < 3; ++i) plain.events.push_back(note(i + 1, i * 320, 320, step_b, 4));
    const auto one = engrave_bars(part_of({plain}));
    ASSERT_EQ(one->tuplets.size(), 1u);
    EXPECT_EQ(one->tuplets[0].text, "3");
    EXPECT_FALSE(one->tuplets[0].below);
    float reach = one->notes[0].head_y;
    // The smallest y is the highest point the heads and stems reach. The number then stands 0.95
    // spaces above that point or above the staff's top line, whichever is higher.
    for (const PlacedNote& n : one->notes) reach = std::min({reach, n.head_y, n.stem_end_y});
    const float top = staff_frames(one->systems[0], sp, 2)[0].top;
    EXPECT_FLOAT_EQ(one->tuplets[0].y, std::min(reach, top) - 0.95f * sp);

    // Six triplet eighths, an outer "3:2" over all and an inner number-less bracket over the first three.
    auto nested = bar();
    for (std::uint32_t i = 0; i < 6; ++i) nested.events.push_back(note(i + 1, i * 320, 320, step_b, 4));
    // Notations are keyed by event id, not by position: 1, 3 and 6 are the ids given in the loop
    // above. The outer bracket, number 1, runs from 1 to 6 and the inner one, number 2, from 1 to
    // 3.
    auto& first = nested.event_notations[1];
    first.duration = 320;
    first.tuplet_marks = {tuplet_mark(score_core::tuplet_start, 1, score_core::tuplet_show_both),
                          tuplet_mark(score_core::tuplet_start, 2, score_core::tuplet_show_none)};
    nested.event_notations[3].duration = 320;
    nested.event_notations[3].tuplet_marks = {tuplet_mark(score_core::tuplet_stop, 2, 0)};
    nested.event_notations[6].duration = 320;
    nested.event_notations[6].tuplet_marks = {tuplet_mark(score_core::tuplet_stop, 1, 0)};
    const auto two = engrave_bars(part_of({nested}));
    ASSERT_EQ(two->tuplets.size(), 2u);
    // The inner bracket comes first, and the outer one is stacked 1.95 spaces above it so the two
    // do not overlap. Hiding the number empties the text but leaves the bracket.
    const TupletBracket& inner = two->tuplets[0];
    const TupletBracket& outer = two->tuplets[1];
    EXPECT_EQ(inner.text, "");
    EXPECT_TRUE(inner.bracket);
    EXPECT_EQ(outer.text, "3:2");
    EXPECT_FLOAT_EQ(outer.y, inner.y - 1.95f * sp);
}

TEST(StaffLinks, TiesAcrossASystemBreakAndRestartedSlurs) {
    auto a = bar();
    auto tied = note(1, 0, 4 * ppq, step_c, 5);
    tied.tie_start = true;
    a.events.push_back(tied);
    auto b = bar();
    // Forces the tie's two ends onto different systems. The tie must still be a single pair of
    // notes, each keeping its own system.
    b.new_system = true;
    auto end = note(2, 0, ppq, step_c, 5);
    end.tie_stop = true;
    b.events.push_back(end);
    b.events.push_back(note(3, ppq, ppq, step_d, 5));
    b.events.push_back(note(4, 2 * ppq, ppq, step_e, 5));
    b.events.push_back(note(5, 3 * ppq, ppq, step_f, 5));
    // A slur started at 2, started again at 3 and stopped at 5.
    b.event_slurs[2] = {score_core::SlurMark{score_core::slur_start, 1}};
    b.event_slurs[3] = {score_core::SlurMark{score_core::slur_start, 1}};
    b.event_slurs[5] = {score_core::SlurMark{score_core::slur_stop, 1}};
    // A stop without a start is ignored.
    b.event_slurs[4] = {score_core::SlurMark{score_core::slur_stop, 2}};
    const auto part = part_of({a, b});
    const auto layout = engrave_bars(part);
    ASSERT_EQ(layout->systems.size(), 2u);
    ASSERT_EQ(layout->ties.size(), 1u);
    // Ties and slurs are stored as pairs of indices into layout->notes, the earlier note first, so
    // they hold only as long as that list keeps its order.
    const PlacedNote& from = layout->notes[layout->ties[0].first];
    const PlacedNote& to = layout->notes[layout->ties[0].second];
    EXPECT_EQ(from.event_id, 1u);
    EXPECT_EQ(to.event_id, 2u);
    EXPECT_EQ(from.system, 0u);
    EXPECT_EQ(to.system, 1u);
    ASSERT_EQ(layout->slurs.size(), 1u);
    EXPECT_EQ(layout->notes[layout->slurs[0].first].event_id, 3u);
    EXPECT_EQ(layout->notes[layout->slurs[0].second].event_id, 5u);
}

// Without notation a bar still needs a place for its time. The spacing then runs evenly over the
// box, which is why the middle of the slot lands exactly in the middle of the box.
TEST(StaffLinks, WithoutAPartOrMeasureOnlySystemsAndSpacing) {
    const auto slots = bare_slots({3840, 3840, 1920});
    const auto layout = build_staff_layout(staff_fixture::score_ref(slots, ppq), nullptr, 1.0f, 800.0f, 0.0f);
    EXPECT_EQ(layout->staff_count, 1);
    EXPECT_FALSE(layout->systems.empty());
    EXPECT_TRUE(layout->notes.empty());
    EXPECT_TRUE(layout->ties.empty());
    EXPECT_TRUE(layout->slurs.empty());
    ASSERT_EQ(layout->slot_spacing.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const SystemMeasure& box = layout->systems[0].measures[i];
        EXPECT_FLOAT_EQ(slot_x_at(layout->slot_spacing[i], 0.5f), (box.x0 + box.x1) / 2.0f);
    }
    // A slot past the end of the measure list is a placeholder too.
    auto part = part_of({bar()});
    part.measures[0].events.push_back(note(1, 0, ppq, step_c, 5));
    auto past = slots_of(part);
    past.push_back(past[0]);
    // The copied slot now points past the single measure. Its notes must not be engraved a second
    // time, so one note remains and the slot gets the two anchors of a placeholder.
    past[1].measure_index = 7;
    const auto mixed = build_staff_layout(staff_fixture::score_ref(past, ppq), &part, 1.0f, 800.0f, 0.0f);
    EXPECT_EQ(mixed->notes.size(), 1u);
    EXPECT_EQ(mixed->slot_spacing[1].anchors.size(), 2u);
}

TEST(StaffLinks, NonFiniteAndEmptyInputsStillGiveALayout) {
    const auto part = part_of({bar()});
    const auto slots = slots_of(part);
    // Combined with 0 ticks per quarter, no scale and a NaN last argument, each width must come
    // out as 0, infinity included. One system with a finite bottom has to remain, so callers can
    // still read systems[0].
    for (const float w : {std::nanf(""), -5.0f, 0.0f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(w);
        const auto layout = build_staff_layout(staff_fixture::score_ref(slots, 0), &part, std::nullopt, w, std::nanf(""));
        EXPECT_EQ(layout->width, 0.0f);
        EXPECT_EQ(layout->height, 0.0f);
        ASSERT_EQ(layout->systems.size(), 1u);
        EXPECT_TRUE(std::isfinite(layout->systems[0].bottom));
    }
}

}  // namespace

namespace {

// A crowded bar (chords of six heads with their accidentals, two voices on
// each staff, rests among them, a tuplet-free run of eighths) or a sparse
// one (a few notes in one voice, a key of its own), so that whatever one
// bar leaves in lists kept from bar to bar shows in the next.
score_core::ScoreMeasure crowded_or_sparse_bar(std::size_t b) {
    // The key changes with a period of three and the density with a period of two, so the
    // combinations repeat after six bars. Crowded and sparse bars thus meet in both keys.
    score_core::ScoreMeasure m = bar(4, 4, static_cast<std::int8_t>(b % 3 == 0 ? 3 : -2));
    // A crowded bar uses 56 ids and a sparse one 2, so steps of 1000 keep the ids of different
    // bars apart.
    std::uint64_t id = b * 1000 + 1;
    if (b % 2 == 1) {
        m.events.push_back(note(id++, 0, 2 * ppq, step_f, 4, 1));
        m.events.push_back(note(id++, 2 * ppq, ppq, step_c, 3, 0, 2, 2));
        return m;
    }
    for (std::uint32_t e = 0; e < 8; ++e) {
        for (std::uint8_t k = 0; k < 6; ++k) {
            // Steps of two modulo 7 give six different letters per chord, and e shifts them from
            // one eighth to the next. The first three land in octave 4 and the others in octave 5,
            // while the alterations run through flat, natural and sharp, which forces seconds and
            // several accidental columns.
            const auto step = static_cast<std::uint8_t>((2 * k + e) % 7);
            m.events.push_back(note(id++, e * ppq / 2, ppq / 2, step, static_cast<std::int8_t>(4 + k / 3),
                                    static_cast<std::int8_t>((e + k) % 3) - 1));
        }
    }
    m.events.push_back(note(id++, 0, 2 * ppq, step_a, 4, -1, 1, 3));
    m.events.push_back(rest(id++, 2 * ppq, 2 * ppq, 1));
    m.events.push_back(rest(id++, 0, ppq, 2));
    for (std::uint32_t q = 1; q < 4; ++q) m.events.push_back(note(id++, q * ppq, ppq, step_g, 3, 1, 2, 2));
    m.events.push_back(note(id++, 0, ppq / 2, step_b, 2, -1, 2, 4));
    m.events.push_back(note(id++, ppq / 2, ppq / 2, step_d, 3, 0, 2, 4));
    return m;
}

// Compares floats exactly, unlike the tests above. Both sides come from the same calculation on
// the same input, so even a difference in the last digit means something carried over from
// elsewhere.
void expect_same_note(const PlacedNote& a, const PlacedNote& b) {
    EXPECT_EQ(a.event_id, b.event_id);
    EXPECT_EQ(a.staff_position, b.staff_position);
    EXPECT_EQ(a.head_x, b.head_x);
    EXPECT_EQ(a.head_y, b.head_y);
    EXPECT_EQ(a.chord_x, b.chord_x);
    EXPECT_EQ(a.stem_x, b.stem_x);
    EXPECT_EQ(a.stem_end_y, b.stem_end_y);
    EXPECT_EQ(a.value_flags, b.value_flags);
    EXPECT_EQ(a.shows_accidental, b.shows_accidental);
    EXPECT_EQ(a.accidental, b.accidental);
    EXPECT_EQ(a.accidental_column, b.accidental_column);
    EXPECT_EQ(a.displaced, b.displaced);
    EXPECT_EQ(a.beamed, b.beamed);
    EXPECT_EQ(a.stem_up, b.stem_up);
    EXPECT_EQ(a.carries_stem, b.carries_stem);
    EXPECT_EQ(a.column_offset, b.column_offset);
}

}  // namespace

// Every bar of a long score of crowded and sparse bars, placed alone with
// records of its own (its accidentals decided afresh, its voicing made
// afresh, into lists of its own), gives the notes, beams and rests the
// engraving of the whole score gave it on its system: nothing one bar, one
// system or an earlier score left in what the engraving keeps from bar to
// bar changes the next.
TEST(StaffEngraving, EveryBarPlacesAsItDoesAlone) {
    std::vector<score_core::ScoreMeasure> measures;
    for (std::size_t b = 0; b < 30; ++b) measures.push_back(crowded_or_sparse_bar(b));
    const auto part = part_of(std::move(measures));
    // Engraved first and discarded, with the sparse bar ahead of the crowded one, so that the long
    // score does not start from untouched working lists.
    const auto sparse_first = part_of({crowded_or_sparse_bar(1), crowded_or_sparse_bar(0)});
    (void)engrave_bars(sparse_first);
    // The narrower width spreads the 30 bars over several systems, so changes of system are
    // covered as well as changes of bar.
    const auto layout = engrave_bars(part, 900.0f);
    ASSERT_GT(layout->systems.size(), 3u);
    std::size_t checked_notes = 0;
    for (std::size_t n = 0; n < layout->systems.size(); ++n) {
        const StaffSystem& system = layout->systems[n];
        const std::vector<StaffFrame> frames = staff_frames(system, layout->staff_space, layout->staff_count);
        for (const SystemMeasure& box : system.measures) {
            SCOPED_TRACE(box.slot);
            const score_core::ScoreMeasure& m = part.measures[box.score_measure];
            const SlotSpacing& spacing = layout->slot_spacing[box.slot];
            // The order matters: beams and rests are both placed from the finished notes, so
            // place_notes runs first. The list is compared only after place_beams has been given
            // it, as beamed and stem_end_y are among the fields checked.
            std::vector<PlacedNote> alone =
                place_notes(m, box, system, n, frames, spacing, decide_accidentals(m), measure_voicing(m));
            const std::vector<PlacedBeam> beams = place_beams(m, box, alone, frames);
            const std::vector<PlacedRest> rests = place_rests(m, box, frames, spacing, alone);

            // Picks this bar's notes out of the layout in stored order. The comparison goes index
            // by index, so the order within a bar has to match too, and the size check keeps the
            // indices in range.
            std::vector<PlacedNote> placed;
            for (const PlacedNote& p : layout->notes) {
                if (p.slot == box.slot) placed.push_back(p);
            }
            ASSERT_EQ(placed.size(), alone.size());
            for (std::size_t i = 0; i < placed.size(); ++i) {
                SCOPED_TRACE(i);
                expect_same_note(placed[i], alone[i]);
            }
            checked_notes += placed.size();
            std::vector<PlacedBeam> placed_beams;
            for (const PlacedBeam& p : layout->beams) {
                if (p.slot == box.slot) placed_beams.push_back(p);
            }
            ASSERT_EQ(placed_beams.size(), beams.size());
            for (std::size_t i = 0; i < beams.size(); ++i) {
                EXPECT_EQ(placed_beams[i].x0, beams[i].x0);
                EXPECT_EQ(placed_beams[i].y0, beams[i].y0);
                EXPECT_EQ(placed_beams[i].x1, beams[i].x1);
                EXPECT_EQ(placed_beams[i].y1, beams[i].y1);
                EXPECT_EQ(placed_beams[i].beam_count, beams[i].beam_count);
                EXPECT_EQ(placed_beams[i].stem_up, beams[i].stem_up);
            }
            std::vector<PlacedRest> placed_rests;
            for (const PlacedRest& p : layout->rests) {
                if (p.slot == box.slot) placed_rests.push_back(p);
            }
            ASSERT_EQ(placed_rests.size(), rests.size());
            for (std::size_t i = 0; i < rests.size(); ++i) {
                EXPECT_EQ(placed_rests[i].x, rests[i].x);
                EXPECT_EQ(placed_rests[i].y, rests[i].y);
                EXPECT_EQ(placed_rests[i].value_index, rests[i].value_index);
            }
        }
    }
    // Closes the gap the loop leaves: a note whose slot matches no box on any system would never
    // be compared, and the totals would then differ.
    EXPECT_EQ(checked_notes, layout->notes.size());
}
