// The engraving driver and its cache, system breaking, headers and marks,
// and the music font's tables and drawing.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <limits>

#include "font_core/embedded_fonts.hpp"
#include "staff_fixture.hpp"
#include "tessix_notation_kit/music_font.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_ui_harness/harness.hpp"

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

// Checks the engraving from slot widths up to glyphs on the painter, with a normal staff space of
// 8.5. The layout tests typically build bars with the fixture, turn them into timeline slots and
// pass both through engrave_part, then compare the finished layout with positions worked out by
// hand from the staff space and the margins. The cache test calls engrave_staff_layout instead, as
// a chain in which each step is judged against the layout kept by the one before, so its steps
// cannot be reordered. The font tests compare the glyph tables with the embedded font read through
// FreeType and with the rectangles of drawn glyphs.
std::shared_ptr<const StaffLayout> engrave_part(const score_core::ScorePart* part,
                                                const std::vector<MeasureSlot>& slots, std::optional<float> zoom,
                                                float width, float height = 0.0f) {
    // The reference holds only a span over the slots, so the list has to outlive this call. A
    // temporary from slots_of does, since it lives to the end of the caller's full statement.
    return build_staff_layout(staff_fixture::score_ref(slots, ppq), part, zoom, width, height);
}

// Eight bars of quarter notes on both staves, a new system every fourth.
score_core::ScorePart quarter_bars(std::size_t count) {
    std::vector<score_core::ScoreMeasure> bars;
    std::uint64_t id = 1;
    for (std::size_t i = 0; i < count; ++i) {
        auto m = bar();
        for (std::uint32_t q = 0; q < 4; ++q) {
            m.events.push_back(note(id++, q * ppq, ppq, step_c, 5));
            m.events.push_back(note(id++, q * ppq, ppq, step_c, 3, 0, 2, 2));
        }
        // The remainder is 0 for bar 0 too, so the first bar always carries the mark; with eight
        // bars the second line starts at index 4.
        if (i % 4 == 0) m.new_system = true;
        bars.push_back(std::move(m));
    }
    return part_of(std::move(bars));
}

// Calls the width step by itself, without a part, so only the slot lengths count. At 960 ticks per
// quarter, 3840 ticks are 4 quarters and give 4 * 26 + 18 = 122. The 240 ticks of the second slot
// would give 0.25 * 26 + 18 = 24.5, so the minimum of 68 takes over.
TEST(StaffDriver, SlotWidthsFollowTheirLengthWithAMinimum) {
    const auto slots = bare_slots({3840, 240});
    const EngravingInput input{slots, nullptr, ppq, false, 1};
    const auto entries = slot_width_entries(input, 8.5f);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FLOAT_EQ(entries[0].inside, 4 * 26 + 18);
    EXPECT_FLOAT_EQ(entries[0].opening, 122.0f);
    EXPECT_FLOAT_EQ(entries[1].inside, 68.0f);
    // An empty value means the slot neither asks for a new line nor forbids one. It differs from
    // false, which glues the slot to the one before it.
    EXPECT_FALSE(entries[1].new_system.has_value());
    // At twice the staff space every width doubles.
    EXPECT_FLOAT_EQ(slot_width_entries(input, 17.0f)[0].inside, 244.0f);
}

// A finite zoom is held between 0.55 and 2.4 and multiplies 8.5, so 3.0 ends at a staff space of
// 20.4 and 0.1 at 4.675. NaN and infinity end as an empty zoom, which is fit mode; infinity is not
// clamped to 2.4.
TEST(StaffDriver, ZoomIsClampedAndANonFiniteZoomFits) {
    const auto slots = bare_slots({3840});
    struct Row {
        const char* name;
        std::optional<float> zoom;
        std::optional<float> kept;
    };
    for (const Row& row : {Row{"large", 3.0f, 2.4f}, Row{"small", 0.1f, 0.55f}, Row{"nan", std::nanf(""), {}},
                           Row{"infinite", std::numeric_limits<float>::infinity(), {}}, Row{"one", 1.0f, 1.0f}}) {
        SCOPED_TRACE(row.name);
        const auto layout = engrave_part(nullptr, slots, row.zoom, 800.0f, 400.0f);
        EXPECT_EQ(layout->zoom, row.kept);
        if (row.kept) {
            EXPECT_FLOAT_EQ(layout->staff_space, 8.5f * *row.kept);
            // A zoomed layout stores 0 in place of the given 400, because the height has no say in
            // it, while a fitted layout keeps the height. The cache test depends on this when it
            // changes the height alone.
            EXPECT_EQ(layout->height, 0.0f);
        } else {
            EXPECT_EQ(layout->height, 400.0f);
        }
    }
}

// Without a zoom the staff space may grow from 8.5 to 9.775, a factor of 1.15, as long as the
// music stays within the width. A view that is too low does not shrink it below 8.5.
TEST(StaffDriver, FitGrowsTheStaffToFillTheHeightWithinTheWidth) {
    const auto part = part_of({bar()});
    const auto slots = slots_of(part);
    // A tall view: the staff space grows to its limit.
    const auto tall = engrave_part(&part, slots, std::nullopt, 1200.0f, 5000.0f);
    EXPECT_FLOAT_EQ(tall->staff_space, 9.775f);
    EXPECT_EQ(tall->systems.size(), 1u);
    // A low view keeps the normal size.
    EXPECT_FLOAT_EQ(engrave_part(&part, slots, std::nullopt, 1200.0f, 50.0f)->staff_space, 8.5f);

    // Sixteen sixteenths: a measure whose width grows with the staff space.
    auto dense = bar();
    for (std::uint32_t i = 0; i < 16; ++i) dense.events.push_back(note(i + 1, i * 240, 240, step_c, 5));
    const auto dense_part = part_of({dense});
    const auto dense_slots = slots_of(dense_part);
    // The width of 100 leaves no spare room to stretch the line into, so the measure's right edge
    // shows what it needs at a staff space of 8.5.
    const auto natural = engrave_part(&dense_part, dense_slots, 1.0f, 100.0f);
    // Room for 5 % more than the measure needs at 8.5: the first tries are
    // too wide and rejected, a smaller growth is kept.
    const float needed = natural->systems.front().measures.front().x1;
    // The 5 % applies only to what lies right of the left margin of 44; that margin and the 1 on
    // the right are added back unscaled. A right edge of 444, for example, would give 400 * 1.05 +
    // 45 = 465.
    const float width = (needed - 44.0f) * 1.05f + 44.0f + 1.0f;
    const auto fitted = engrave_part(&dense_part, dense_slots, std::nullopt, width, 5000.0f);
    EXPECT_GT(fitted->staff_space, 8.5f);
    // 9.775 is too wide; 9.775 x 0.9 (3.5 % growth) fits.
    EXPECT_NEAR(fitted->staff_space, 9.775f * 0.9f, 1e-4);
    for (const StaffSystem& s : fitted->systems) EXPECT_LE(s.width, width + 1.0f);
}

TEST(StaffDriver, ContentSizeCoversTheSystems) {
    const auto part = quarter_bars(8);
    const auto layout = engrave_part(&part, slots_of(part), 1.0f, 1280.0f);
    ASSERT_EQ(layout->systems.size(), 2u);
    EXPECT_EQ(layout->staff_count, 2);
    const float k = 1.0f;
    // The bottom of a system includes at least 26 of room under its lowest staff. The content
    // height takes that off, adds a margin of 8 and never falls below 120.
    EXPECT_FLOAT_EQ(layout->content_height, std::max(120.0f, layout->systems.back().bottom - 26.0f * k + 8.0f));
    EXPECT_FLOAT_EQ(layout->content_width, 1280.0f);
    // An empty layout is still 120 high.
    EXPECT_FLOAT_EQ(engrave_part(nullptr, {}, 1.0f, 300.0f)->content_height, 120.0f);
}

// Pointers are compared, not contents, because the same pointer proves that nothing was built
// again. In this chain previous is set where the zoom alone has changed; a new height in fit mode,
// a new width or another slot list leaves it null.
TEST(StaffCache, RebuildsOnlyWhenAnInputChanges) {
    const tessix_ui::Context ctx;
    const tessix_ui::Id id = tessix_ui::Id::from_str("staff");
    auto part = quarter_bars(4);
    const auto slots = slots_of(part);
    // The two symbols differ only in their text, which separates the effect of having a chord row
    // from the effect of what it says.
    const StaffChordSymbol chord_c{"C", 0, 0};
    const StaffChordSymbol chord_am{"Am", 0, 0};
    const StaffScoreRef plain = staff_fixture::score_ref(slots, ppq);
    const StaffScoreRef with_c = staff_fixture::score_ref(slots, ppq, {&chord_c, 1});
    const StaffScoreRef with_am = staff_fixture::score_ref(slots, ppq, {&chord_am, 1});

    const auto first = engrave_staff_layout(ctx, id, plain, &part, std::nullopt, 800.0f, 600.0f);
    EXPECT_EQ(first.previous, nullptr);
    const auto same = engrave_staff_layout(ctx, id, plain, &part, std::nullopt, 800.0f, 600.0f);
    EXPECT_EQ(same.layout, first.layout);
    EXPECT_EQ(same.previous, nullptr);

    // In fit mode the height helps to decide the staff space, so going from 600 to 700 has to
    // build again.
    const auto taller = engrave_staff_layout(ctx, id, plain, &part, std::nullopt, 800.0f, 700.0f);
    EXPECT_NE(taller.layout, first.layout);
    EXPECT_EQ(taller.previous, nullptr);

    // Fit mode to a zoom with equal content keeps the old layout as previous.
    const auto zoomed = engrave_staff_layout(ctx, id, plain, &part, 1.0f, 800.0f, 700.0f);
    EXPECT_EQ(zoomed.previous, taller.layout);
    const auto step = engrave_staff_layout(ctx, id, plain, &part, 1.2f, 800.0f, 700.0f);
    // The previous layout is the one of the step just before, at zoom 1.0, and not the fitted one:
    // every rebuild moves the kept entry on.
    EXPECT_EQ(step.previous, zoomed.layout);
    EXPECT_FLOAT_EQ(step.layout->staff_space, 8.5f * 1.2f);
    // The height does not count with a zoom.
    EXPECT_EQ(engrave_staff_layout(ctx, id, plain, &part, 1.2f, 800.0f, 300.0f).layout, step.layout);
    // A new width at the same zoom: rebuilt, nothing previous.
    const auto wider = engrave_staff_layout(ctx, id, plain, &part, 1.2f, 900.0f, 300.0f);
    EXPECT_NE(wider.layout, step.layout);
    EXPECT_EQ(wider.previous, nullptr);

    // The first chord symbol adds a row; another text does not rebuild.
    const auto chords = engrave_staff_layout(ctx, id, with_c, &part, 1.2f, 900.0f, 0.0f);
    EXPECT_NE(chords.layout, wider.layout);
    EXPECT_TRUE(chords.layout->has_chord_row);
    // The chord row takes its room above the staff and pushes it down, which is why the first
    // symbol cannot reuse the old layout.
    EXPECT_GT(chords.layout->systems.front().staff_top, wider.layout->systems.front().staff_top);
    // Going from C to Am returns the same layout, so the text of a chord symbol must not be read
    // from a cached layout: it may belong to an earlier call.
    EXPECT_EQ(engrave_staff_layout(ctx, id, with_am, &part, 1.2f, 900.0f, 0.0f).layout, chords.layout);

    // A changed score (one pitch) rebuilds, and so does a zoom step then.
    part.measures[2].events[0] = note(99, 0, ppq, step_d, 5);
    // The part was edited in place and still has the same address, so the cache can notice the
    // change only by comparing the measures with what it kept of them.
    const auto edited = engrave_staff_layout(ctx, id, with_am, &part, 1.2f, 900.0f, 0.0f);
    EXPECT_NE(edited.layout, chords.layout);
    const auto edited_again = engrave_staff_layout(ctx, id, with_am, &part, 1.4f, 900.0f, 0.0f);
    // This shows that the rebuild also replaced the kept score. Compared with the unedited one,
    // this zoom step would look like a change of content and have no previous layout.
    EXPECT_EQ(edited_again.previous, edited.layout);
    // Another slot list (one field differs) rebuilds without previous.
    auto moved = slots;
    // Only the label of the fourth slot changes; its ticks and indices stay as they were. Even a
    // field that moves no note is therefore part of the comparison.
    moved[3].number = "4a";
    const auto relabelled =
        engrave_staff_layout(ctx, id, staff_fixture::score_ref(moved, ppq, {&chord_am, 1}), &part, 1.4f, 900.0f, 0.0f);
    EXPECT_NE(relabelled.layout, edited_again.layout);
    EXPECT_EQ(relabelled.previous, nullptr);
    // No part at all is content of its own.
    EXPECT_NE(engrave_staff_layout(ctx, id, staff_fixture::score_ref(moved, ppq, {&chord_am, 1}), nullptr, 1.4f, 900.0f, 0.0f)
                  .layout,
              relabelled.layout);
}

TEST(StaffSystems, BreaksAtNewSystemsAndStretchesEveryLine) {
    const auto part = quarter_bars(8);
    const auto layout = engrave_part(&part, slots_of(part), 1.0f, 1280.0f);
    ASSERT_EQ(layout->systems.size(), 2u);
    // The left margin is 44 and the right one 1, which leaves 1235 for the measures: each line
    // runs from 44 to 1279.
    const float avail = 1280.0f - 44.0f - 1.0f;
    for (const StaffSystem& s : layout->systems) {
        SCOPED_TRACE(s.top);
        ASSERT_EQ(s.measures.size(), 4u);
        EXPECT_FLOAT_EQ(s.measures.front().x0, 44.0f);
        EXPECT_NEAR(s.measures.back().x1, 44.0f + avail, 1e-3);
        // The gap between the two staves has a floor of 3 staff spaces, 25.5 here, however little
        // the notes reach into it.
        EXPECT_GE(s.staff_gap, 3.0f * 8.5f);
        EXPECT_EQ(s.measures.front().top, s.top);
    }
    // Systems are stacked edge to edge, since the room around the staves is already inside top and
    // bottom. Only a new page puts extra space between them.
    EXPECT_EQ(layout->systems[1].top, layout->systems[0].bottom);
    // The slot is an index into the whole slot list and does not start again with each system.
    EXPECT_EQ(layout->systems[1].measures.front().slot, 4u);

    // A glued slot (new-system no) never opens a line, however wide.
    auto glued = quarter_bars(3);
    // Only bar 0 of these three is marked as a new system. Setting the others to false forbids the
    // break that the narrow view would otherwise call for, so the line runs past 200.
    glued.measures[1].new_system = false;
    glued.measures[2].new_system = false;
    const auto narrow = engrave_part(&glued, slots_of(glued), 1.0f, 200.0f);
    ASSERT_EQ(narrow->systems.size(), 1u);
    EXPECT_GT(narrow->systems.front().width, 200.0f);

    // A new page leaves 26 k above its line, but not on the first slot.
    auto paged = quarter_bars(2);
    // Bar 1 has no new-system mark, so the page mark alone has to open its line.
    paged.measures[0].new_page = true;
    paged.measures[1].new_page = true;
    const auto pages = engrave_part(&paged, slots_of(paged), 1.0f, 1280.0f);
    ASSERT_EQ(pages->systems.size(), 2u);
    EXPECT_EQ(pages->systems[0].top, 0.0f);
    EXPECT_FLOAT_EQ(pages->systems[1].top, pages->systems[0].bottom + 26.0f);
}

TEST(StaffSystems, VerticalRoomFollowsExtentsRowsAndChords) {
    const float sp = 8.5f;
    auto m = bar();
    // C6 quarter: head centre 2 spaces above the top line, stem down.
    m.events.push_back(note(1, 0, ppq, step_c, 6));
    // E2 on the lower staff: its head 1.5 spaces below the bottom line, stem up.
    m.events.push_back(note(2, 0, ppq, step_e, 2, 0, 2, 2));
    score_core::TempoDirection shown;
    shown.beat_unit = "quarter";
    shown.per_minute = "104";
    score_core::TempoDirection hidden = shown;
    hidden.print_object_no = true;
    m.directions = {shown, hidden};
    const auto part = part_of({m});
    const auto slots = slots_of(part);
    const StaffChordSymbol chord{"C", 0, 0};
    const auto layout = build_staff_layout(staff_fixture::score_ref(slots, ppq, {&chord, 1}), &part, 1.0f, 800.0f, 0.0f);
    ASSERT_EQ(layout->systems.size(), 1u);
    const StaffSystem& s = layout->systems[0];
    // The expected heights are added up from the top. The row is 3.1 * 8.5 + 3 = 29.35; the reach
    // of C6, its centre at 2 plus half a head and 0.2 of air, is 2.7 * 8.5 = 22.95. Together with
    // 14 and 2.2 * 8.5 = 18.7, the upper staff starts at 85.
    const float row = 3.1f * sp + 3.0f;
    const float upper = (2.5f + 0.2f) * sp;
    EXPECT_NEAR(s.staff_top, 14.0f + 2.2f * sp + row + upper, 1e-3);
    // Below the upper staff the treble clef's 1.632, above the lower one the bass clef's.
    const auto bass = clef_staff_extents(1, 4, 0);
    // The gap has to hold what hangs below the upper staff and what rises above the lower one,
    // plus 0.2 spaces. Both stems point into their own staves, so the clefs decide here and not
    // the notes.
    EXPECT_NEAR(s.staff_gap, std::max(3.0f * sp, (1.632f + bass.first + 0.2f) * sp), 1e-3);
    // E2's head reaches 1.5 spaces below the bass staff.
    const float lower = std::max(26.0f, (1.5f + 0.2f) * sp);
    // The 8 spaces are two staves of 4 each. E2 would need only 1.7 * 8.5 = 14.45 below the staff,
    // so the floor of 26 applies.
    EXPECT_NEAR(s.bottom, s.staff_top + 8.0f * sp + s.staff_gap + lower, 1e-3);
    // The pair gives the reach above and below the staff, already multiplied by the staff space:
    // 1.5 * 8.5 = 12.75 below for E2.
    const auto extents = measure_staff_extents(&part, 0, 2, sp);
    EXPECT_NEAR(extents.second, 1.5f * sp, 1e-4);
    // Measure index 5 lies past the part's single measure and yields zero reach on both sides.
    EXPECT_EQ(measure_staff_extents(&part, 5, 1, sp), std::make_pair(0.0f, 0.0f));
}

TEST(StaffMarks, SystemHeaderPlacesClefsKeyAndTime) {
    const auto part = quarter_bars(8);
    const auto layout = engrave_part(&part, slots_of(part), 1.0f, 1280.0f);
    const float sp = 8.5f;
    const float left = 44.0f;
    ASSERT_EQ(layout->system_headers.size(), 2u);
    const SystemHeader& h = layout->system_headers[0];
    ASSERT_EQ(h.clefs.size(), 2u);
    EXPECT_FLOAT_EQ(h.clefs[0].x, left + 6.0f);
    EXPECT_EQ(h.clefs[0].kind, 0);
    EXPECT_EQ(h.clefs[1].kind, 1);
    EXPECT_TRUE(h.key_accidentals.empty());
    // One mark per staff, both at the same centre, only on the first system.
    ASSERT_EQ(layout->time_signatures.size(), 2u);
    for (const auto& t : layout->time_signatures) {
        EXPECT_EQ(t.system, 0u);
        // After the pad of 6 come 3.25 spaces for the clef, a gap of 0.8 and 1 space to the centre
        // of a one-digit time signature: 50 + 5.05 * 8.5 = 92.925. C major adds nothing in
        // between.
        EXPECT_FLOAT_EQ(t.x, left + 6.0f + 3.25f * sp + 0.8f * sp + sp);
    }
    EXPECT_EQ(layout->system_headers[1].clefs.size(), 2u);
    ASSERT_EQ(layout->braces.size(), 2u);
    EXPECT_FLOAT_EQ(layout->braces[0].x, 44.0f - 9.0f);
    // A one-staff part has no brace.
    auto upper = bar();
    // The bar has no events, so dropping its second clef is all that turns the part into a
    // one-staff part.
    upper.attributes.clefs.resize(1);
    const auto single = part_of({upper});
    EXPECT_TRUE(engrave_part(&single, slots_of(single), 1.0f, 800.0f)->braces.empty());
}

TEST(StaffMarks, KeyChangeCancelsThenWritesTheNewKey) {
    auto a = bar(4, 4, 2);
    auto b = bar(4, 4, -1);
    a.events.push_back(note(1, 0, 4 * ppq, step_c, 5));
    b.events.push_back(note(2, 0, 4 * ppq, step_c, 5));
    // The key is the same as in the bar before, so this bar changes only the time signature.
    auto twelve = bar(12, 8, -1);
    const auto part = part_of({a, b, twelve});
    const auto layout = engrave_part(&part, slots_of(part), 1.0f, 1280.0f);
    const float sp = 8.5f;
    ASSERT_EQ(layout->systems.size(), 1u);
    // Two sharps in the header.
    ASSERT_EQ(layout->system_headers[0].key_accidentals.size(), 4u);
    ASSERT_FALSE(layout->measure_headers.empty());
    const MeasureHeader& change = layout->measure_headers[0];
    // The first bar of a line takes its marks from the system header, so the first measure header
    // belongs to slot 1.
    EXPECT_EQ(change.slot, 1u);
    // Per staff: naturals F and C, then one flat; upper staff first.
    ASSERT_EQ(change.naturals.size(), 4u);
    ASSERT_EQ(change.key_accidentals.size(), 2u);
    // The marks start 6 after the barline and advance by 1.1 spaces each: the F natural at 0, the
    // C natural at 1.1 and the flat at 2.2 spaces, which is 18.7 further right.
    const float x = layout->systems[0].measures[1].x0 + 6.0f;
    EXPECT_FLOAT_EQ(change.naturals[0].x, x);
    EXPECT_FLOAT_EQ(change.naturals[1].x, x + 1.1f * sp);
    EXPECT_FLOAT_EQ(change.key_accidentals[0].x, x + 2.2f * sp);
    EXPECT_EQ(change.key_accidentals[0].alteration, -1);
    EXPECT_EQ(change.naturals[0].alteration, 0);
    // F5 on the treble top line, C5 one and a half spaces lower.
    const float top = staff_frames(layout->systems[0], sp, 2)[0].top;
    // Heights are counted downwards from the top line, half a space per letter: C5 lies three
    // letters below F5 and so 1.5 spaces down, B4 four letters and 2 spaces.
    EXPECT_FLOAT_EQ(change.naturals[0].y, top);
    EXPECT_FLOAT_EQ(change.naturals[1].y, top + 1.5f * sp);
    // B4 flat on the middle line.
    EXPECT_FLOAT_EQ(change.key_accidentals[0].y, top + 2.0f * sp);
    // 12/8 takes two digit widths: its centre lies 2 sp after the pad.
    const auto& last = layout->time_signatures.back();
    EXPECT_EQ(last.beats, 12);
    EXPECT_FLOAT_EQ(last.x, layout->systems[0].measures[2].x0 + 10.0f + 2.0f * sp);
}

TEST(StaffMarks, RepeatsBarlinesAndEndingsAcrossABreak) {
    std::vector<score_core::ScoreMeasure> bars;
    for (int i = 0; i < 4; ++i) bars.push_back(bar());
    bars[0].repeat_forward_left = true;
    bars[1].end_bar_style = 1;
    bars[1].endings.push_back({{1}, score_core::ending_left, score_core::ending_start});
    // The break falls inside ending 1, which starts on bar 1 and stops on bar 2, so one ending has
    // to become two brackets.
    bars[2].new_system = true;
    bars[2].endings.push_back({{1}, score_core::ending_right, score_core::ending_stop});
    bars[2].repeat_backward = 2;
    bars[3].endings.push_back({{2}, score_core::ending_left, score_core::ending_start});
    bars[3].endings.push_back({{2}, score_core::ending_right, score_core::ending_discontinue});
    const auto part = part_of(bars);
    const auto layout = engrave_part(&part, slots_of(part), 1.0f, 1280.0f);
    ASSERT_EQ(layout->systems.size(), 2u);
    // Marks come in slot order, and plain barlines such as those of the last bar get none. A
    // repeat start sits on the left edge of its bar, a repeat end on the right edge.
    ASSERT_EQ(layout->barline_marks.size(), 3u);
    EXPECT_EQ(layout->barline_marks[0].kind, barline_repeat_start);
    EXPECT_EQ(layout->barline_marks[0].x, layout->systems[0].measures[0].x0);
    EXPECT_EQ(layout->barline_marks[1].kind, barline_styled);
    EXPECT_EQ(layout->barline_marks[1].bar_style, 1);
    EXPECT_EQ(layout->barline_marks[2].kind, barline_repeat_end);
    EXPECT_EQ(layout->barline_marks[2].repeat_count, 2);
    EXPECT_EQ(layout->barline_marks[2].x, layout->systems[1].measures[0].x1);

    ASSERT_EQ(layout->endings.size(), 3u);
    const EndingBracket& open_end = layout->endings[0];
    EXPECT_EQ(open_end.label, "1");
    EXPECT_TRUE(open_end.open_end);
    EXPECT_FALSE(open_end.open_start);
    EXPECT_EQ(open_end.x1, layout->systems[0].measures[1].x1);
    const EndingBracket& open_start = layout->endings[1];
    EXPECT_EQ(open_start.system, 1u);
    EXPECT_TRUE(open_start.open_start);
    EXPECT_FALSE(open_start.open_end);
    // The number is written only where the ending starts; its continuation on the next line has an
    // empty label.
    EXPECT_EQ(open_start.label, "");
    EXPECT_EQ(open_start.x1, layout->systems[1].measures[0].x1);
    EXPECT_EQ(layout->endings[2].label, "2");
    EXPECT_FLOAT_EQ(layout->endings[2].y, staff_frames(layout->systems[1], 8.5f, 2)[0].top - 1.1f * 8.5f);
}

TEST(MusicFont, ClefTableExtentsAndDigits) {
    const auto treble = clef_staff_extents(0, 2, 0);
    EXPECT_NEAR(treble.first, 1.392f, 1e-5);
    EXPECT_NEAR(treble.second, 1.632f, 1e-5);
    EXPECT_EQ(clef_glyph(0, 3).code_point, char32_t{0xE050});
    const ClefGlyph c15 = clef_glyph(2, 2);
    EXPECT_EQ(c15.code_point, char32_t{0xE05C});
    EXPECT_EQ(c15.octave, 15);
    // The number field tells on which side of the clef a separate octave figure goes. Kind 2 needs
    // one above for shift 2 and one below for shift -3, but none for shift -1.
    EXPECT_EQ(c15.number, OctaveNumber::Above);
    EXPECT_EQ(clef_glyph(2, -1).number, OctaveNumber::None);
    EXPECT_EQ(clef_glyph(2, -3).number, OctaveNumber::Below);
    EXPECT_EQ(clef_staff_extents(5, 2, 0), std::make_pair(0.0f, 0.0f));
    // Alto clef on line 3 with 15 above: 2.024 + 1 - 2 above.
    EXPECT_NEAR(clef_staff_extents(2, 3, 2).first, 1.024f, 1e-5);
    // Each decimal digit becomes one glyph, the highest first. Zero still gives one glyph and not
    // an empty text.
    EXPECT_EQ(staff_digits(12), "\xEE\x82\x81\xEE\x82\x82");
    EXPECT_EQ(staff_digits(0), "\xEE\x82\x80");
    // Flag codes lie in pairs, one for each stem direction: four flags with false give 0xE240 + 2
    // * 3 + 1 = 0xE247.
    EXPECT_EQ(flag_glyph(1, true), char32_t{0xE240});
    EXPECT_EQ(flag_glyph(4, false), char32_t{0xE247});
    EXPECT_EQ(rest_glyph(9), char32_t{0xE4E3});
    EXPECT_EQ(accidental_glyph(3), glyph_double_sharp);
}

// The clef table's extents are the embedded font's glyph boxes (in staff
// spaces: 250 units of 1000 per em).
TEST(MusicFont, EmbeddedFontBoxesMatchTheClefTable) {
    // FreeType reads the font from this memory without copying it, so the bytes have to stay alive
    // until FT_Done_Face.
    const auto bytes = font_core::bravura_font_data();
    FT_Library library = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face), 0);
    struct Row {
        std::uint8_t kind;
        std::int8_t shift;
    };
    for (const Row row : {Row{0, 0}, Row{0, -2}, Row{0, -1}, Row{0, 1}, Row{0, 2}, Row{1, 0}, Row{1, -2}, Row{1, -1},
                          Row{1, 1}, Row{1, 2}, Row{2, 0}, Row{2, -1}, Row{3, 0}, Row{4, 0}}) {
        SCOPED_TRACE(testing::Message() << int(row.kind) << " shift " << int(row.shift));
        // The code point is optional and is dereferenced below, so a row may be added only for a
        // kind and shift that has a glyph.
        const ClefGlyph g = clef_glyph(row.kind, row.shift);
        const FT_UInt index = FT_Get_Char_Index(face, *g.code_point);
        // Index 0 is the font's missing-glyph shape. It would load without an error and compare
        // the wrong box.
        ASSERT_NE(index, 0u);
        // Without scaling, the outline stays in font units, so no pixel size has to be set on the
        // face first.
        ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE), 0);
        FT_BBox box;
        FT_Outline_Get_CBox(&face->glyph->outline, &box);
        const float units = static_cast<float>(face->units_per_EM) / 4.0f;
        EXPECT_NEAR(static_cast<float>(box.yMax) / units, g.top, 0.02f);
        // The font's y axis points up and yMin is negative below the baseline, while the table
        // counts bottom as a positive distance downwards; hence the sign.
        EXPECT_NEAR(static_cast<float>(-box.yMin) / units, g.bottom, 0.02f);
    }
    // The heads' widths of the spacing: 1.18 black, 1.688 whole.
    for (const auto& [code, width] : {std::pair{glyph_head_black, 1.18f}, std::pair{glyph_head_whole, 1.688f}}) {
        ASSERT_EQ(FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_NO_SCALE), 0);
        // The spacing goes by the advance and not by the outline's box: at 250 units per space,
        // 1.18 is 295 units and 1.688 is 422.
        EXPECT_NEAR(static_cast<float>(face->glyph->advance.x) / (static_cast<float>(face->units_per_EM) / 4.0f),
                    width, 0.02f);
    }
    // The face belongs to the library, so it is released first.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

TEST(MusicFont, RegisteredFamilyDrawsAnchoredGlyphs) {
    // Real fonts are needed here because the checks below measure the width of an actual glyph.
    tessix_ui_harness::Harness harness(tessix_ui_harness::HarnessOptions{.text = tessix_ui_harness::TextMode::RealFonts});
    EXPECT_TRUE(register_music_font(harness.ctx()).empty());
    const auto definitions = harness.ctx().fonts()->definitions();
    const auto family = definitions.families.find(tessix_ui::FontFamily::named("score-music"));
    ASSERT_NE(family, definitions.families.end());
    EXPECT_EQ(family->second.front(), "score-music");
    // Being listed in the family is not enough: the font must also supply the note head itself,
    // not leave it to a fallback font.
    EXPECT_EQ(harness.ctx().fonts()->font_for_char(glyph_head_black, family->first), "score-music");

    tessix_ui::Rect centre;
    tessix_ui::Rect left;
    tessix_ui::Rect empty;
    // Drawing needs the painter of a running frame, so the rectangles leave the lambda through its
    // captures and are checked after the step.
    harness.step([&](tessix_ui::Ui& ui) {
        const std::string head = glyph_text(glyph_head_black);
        centre = draw_music_glyph(ui.painter(), head, GlyphAnchor::Centre, {}, 100.0f, 50.0f, 8.5f);
        left = draw_music_glyph(ui.painter(), head, GlyphAnchor::Left, {}, 100.0f, 50.0f, 8.5f);
        empty = draw_music_glyph(ui.painter(), "", GlyphAnchor::Left, {}, 100.0f, 50.0f, 8.5f);
    });
    EXPECT_NEAR(centre.center().x, 100.0f, 1e-3);
    EXPECT_FLOAT_EQ(left.min.x, 100.0f);
    // 1.18 staff spaces of advance at 4 x sp per em.
    EXPECT_NEAR(left.width(), 1.18f * 8.5f, 0.3f);
    EXPECT_LT(left.min.y, 50.0f);
    // An empty text returns an inside-out rectangle, its minimum at plus infinity and its maximum
    // at minus infinity. Joining it to another by smallest and largest edge leaves the other
    // unchanged, but its width must not be used.
    EXPECT_EQ(empty.min.x, std::numeric_limits<float>::infinity());
    EXPECT_EQ(empty.max.x, -std::numeric_limits<float>::infinity());
}

}  // namespace
