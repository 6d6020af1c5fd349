// The staff painters on hand-made layouts, and the staff view with its
// gestures, follow, zoom and page keys in the headless harness (recording
// painter, fake clock, injected input, a real scroll area).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "staff_fixture.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui/text_edit.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_notation_kit {
namespace {

using tessix_ui::CircleShape;
using tessix_ui::GalleyShape;
using tessix_ui::Key;
using tessix_ui::LineSegmentShape;
using tessix_ui::PathShape;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;
namespace fx = staff_fixture;

// Staff space in pixels, shared by the hand-made layouts and the direct painter calls. Expected
// offsets are written as multiples of it, so half a space is 4.25 px and one diatonic step on the
// staff is the same 4.25 px.
constexpr float kSp = 8.5f;

// Runs one frame whose body paints with the root region's painter.
template <class F>
void paint_frame(Harness& h, F&& body) {
    // The shape queries read the frame that ran last. Tests that count shapes therefore make a new
    // Harness for each case and paint exactly one frame into it.
    h.step([&](Ui& ui) { body(ui.painter()); });
}

// Compares the whole text, not a part of it: a mark laid out as "= 80)" is not found by asking for
// "= 80". Shapes without a galley are skipped before their text is read.
std::vector<GalleyShape> galleys_with(const Harness& h, std::string_view text) {
    std::vector<GalleyShape> out;
    for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
        if (g.galley && g.galley->text == text) out.push_back(g);
    }
    return out;
}

// The y a music glyph was anchored at: its galley's first baseline.
float glyph_baseline(const GalleyShape& g) { return g.pos.y + g.galley->rows.front().baseline; }

// One system of one box [x0, x1] x [top, bottom] over a slot of 3840 ticks
// whose time runs linearly across the box.
StaffLayout one_box_layout(float x0, float x1, float top = 0.0f, float bottom = 120.0f) {
    StaffLayout l;
    l.slots = fx::bare_slots({3840});
    StaffSystem s;
    s.x = 0.0f;
    s.top = top;
    s.bottom = bottom;
    // The system and the content end 10 px right of the box, so the box edge and the content edge
    // can be told apart.
    s.width = x1 + 10.0f;
    s.staff_top = 30.0f;
    s.measures.push_back(SystemMeasure{x0, top, x1, bottom, 0, 0});
    l.systems.push_back(s);
    SlotSpacing spacing;
    // The anchors map a fraction of the slot to an x, and ticks go through the slot length of
    // 3840. In a box from 100 to 300, tick 384 is fraction 0.1 and lands on x = 120.
    spacing.anchors = {{0.0f, x0}, {1.0f, x1}};
    spacing.length = 3840.0f;
    l.slot_spacing.push_back(spacing);
    l.staff_space = kSp;
    l.content_width = x1 + 10.0f;
    l.content_height = bottom;
    return l;
}

// Builds a head centred on (x, y) with its stem always up and three staff spaces long, whatever
// the position. The position and y are set independently, so a caller can ask for ledger lines at
// +8 while keeping y at 50. The system fields keep their defaults.
PlacedNote head_at(std::uint64_t id, float x, float y, std::int32_t position, std::uint32_t flags) {
    PlacedNote n;
    n.event_id = id;
    n.head_x = x;
    n.head_y = y;
    n.staff_position = position;
    n.value_flags = flags;
    n.stem_x = x + 5.0f;
    n.stem_end_y = y - 3.0f * kSp;
    n.stem_up = true;
    return n;
}

// The flag word mixes single bits with small counts in its upper bytes. A 1 shifted by 16 makes
// paint_note draw one flag, and a 1 shifted by 24 one augmentation dot. kWhole has no stem bit, so
// such a head adds no stem to the line segments being counted.
constexpr std::uint32_t kQuarter = note_flag_stem;
constexpr std::uint32_t kWhole = note_flag_hollow;
constexpr std::uint32_t kEighth = note_flag_stem | (1u << 16);

// Pins the x and width of each stroke for a box whose right edge is x = 200. The lines are
// compared by index, so the painter's left-to-right drawing order is part of what is checked.
TEST(StaffPaint, BarlineStylesAndTheFinalBarline) {
    const tessix_kit::KitTheme theme = tessix_kit::KitTheme::dark_palette();
    const SystemMeasure box{0.0f, 0.0f, 200.0f, 100.0f, 0, 0};
    const std::vector<StaffFrame> frames{{20.0f, kSp}};
    const float v = 5.0f;  // 5 x s / 8.5 at the normal staff space
    struct Row {
        const char* name;
        std::uint8_t style;
        bool last;
        std::vector<std::pair<float, float>> lines;  // (x, width)
    };
    // With v = 5 the left stroke of a double line stands at 195. A heavy right stroke is centred
    // on 199, a thin one on 200. The last slot gets the thin and heavy pair only while its style
    // is 0: style 1 there gives two thin lines, and style 8 gives no line at all.
    const std::vector<Row> rows = {
        {"regular", 0, false, {{200.0f, 1.0f}}},
        {"final on the last slot", 0, true, {{200.0f - v, 1.0f}, {199.0f, 2.2f}}},
        {"a style on the last slot replaces the final", 1, true, {{200.0f - v, 1.0f}, {200.0f, 1.0f}}},
        {"light-heavy", 2, false, {{200.0f - v, 1.0f}, {199.0f, 2.2f}}},
        {"heavy-light", 3, false, {{200.0f - v, 2.2f}, {200.0f, 1.0f}}},
        {"dashed drawn solid", 5, false, {{200.0f, 1.0f}}},
        {"none", 8, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) { paint_barline(p, box, frames, row.style, row.last, theme); });
        const auto lines = h.shapes_of<LineSegmentShape>();
        // ASSERT leaves the whole test function on a mismatch, which keeps the loop below from
        // indexing past the expected lines, but also means that the remaining rows do not run.
        ASSERT_EQ(lines.size(), row.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].a.x, row.lines[i].first, 1e-4);
            EXPECT_FLOAT_EQ(lines[i].stroke.width, row.lines[i].second);
        }
    }
}

// Covers the repeat painter first, then the ending brackets in both of their forms: the bare
// segments and the painted result with its label.
TEST(StaffPaint, RepeatMarksByKindAndEndings) {
    const tessix_ui::Color32 c = tessix_ui::Color32::white();
    struct Row {
        const char* name;
        std::uint8_t kind;
        std::size_t lines;
        std::size_t dots;
        float dot_side;  // sign of the dots' offset from x
    };
    for (const Row& row : {Row{"repeat start", barline_repeat_start, 2, 2, 1.0f},
                           Row{"styled barline: no dots, no lines", barline_styled, 0, 0, 0.0f},
                           Row{"repeat end", barline_repeat_end, 2, 2, -1.0f}}) {
        SCOPED_TRACE(row.name);
        Harness h;
        BarlineMark mark;
        mark.x = 100.0f;
        // The vertical middle is (10 + 80) / 2 = 45. The two dots sit half a space either side of
        // it, at 40.75 and 49.25.
        mark.top = 10.0f;
        mark.bottom = 80.0f;
        mark.kind = row.kind;
        paint_frame(h, [&](const tessix_ui::Painter& p) { paint_repeat_mark(p, mark, kSp, c); });
        EXPECT_EQ(h.shapes_of<LineSegmentShape>().size(), row.lines);
        const auto dots = h.shapes_of<CircleShape>();
        ASSERT_EQ(dots.size(), row.dots);
        for (const CircleShape& d : dots) {
            // Multiplying by the side makes one check serve both directions. For a repeat end the
            // offset is negative and the side is -1, so the product is positive when the dots lie
            // left of the line.
            EXPECT_GT((d.center.x - 100.0f) * row.dot_side, 0.0f);
            EXPECT_NEAR(std::abs(d.center.y - 45.0f), 0.5f * kSp, 1e-4);
        }
    }

    // The label loses the blank after the comma and gains a closing full stop. An empty label
    // stays empty instead of becoming a lone full stop.
    EXPECT_EQ(ending_text("1, 2"), "1,2.");
    EXPECT_EQ(ending_text("3"), "3.");
    EXPECT_EQ(ending_text(""), "");
    // The first flag says that the bracket comes in from the system before and drops the left
    // hook; the second says that it runs on into the next and drops the right one. Here only the
    // first is set, so the hook that remains stands at x = 90.
    EndingBracket continued{"", 1, 10.0f, 90.0f, 5.0f, true, false};
    const auto segments = ending_segments(continued, kSp);
    ASSERT_EQ(segments.size(), 2u);  // the top line and the right hook only
    EXPECT_FLOAT_EQ(segments[1].a.x, 90.0f);
    EndingBracket both{"1, 2", 0, 10.0f, 90.0f, 5.0f, false, true};
    Harness h;
    paint_frame(h, [&](const tessix_ui::Painter& p) { paint_ending(p, both, kSp, c); });
    EXPECT_EQ(galleys_with(h, "1,2.").size(), 1u);
    const auto lines = h.shapes_of<LineSegmentShape>();
    ASSERT_EQ(lines.size(), 2u);  // no right hook into the next system
    EXPECT_FLOAT_EQ(lines[1].a.x, 10.0f);
}

// Three separate checks of paint_note on single heads: ledger lines, the height of the
// augmentation dot, and the flag with and without a beam.
TEST(StaffPaint, LedgerLinesDotsAndFlags) {
    const NoteColors colors{tessix_ui::Color32::white(), tessix_ui::Color32::black()};
    struct Row {
        const char* name;
        std::int32_t position;
        std::vector<float> ledgers;  // offsets from the head's y, in staff spaces
    };
    // Positions count half spaces from the middle line, and ledger lines lie on even positions
    // from 6 outwards. A head at +7 is half a space above the line at +6, so that line is at 50 +
    // 4.25 = 54.25. At +8 the lines at +6 and +8 come out at 58.5 and 50, the one nearer the staff
    // first.
    for (const Row& row : {Row{"+7: one half a space below", 7, {0.5f}}, Row{"+8: two", 8, {1.0f, 0.0f}},
                           Row{"-6: one through the head", -6, {0.0f}}, Row{"+5: none", 5, {}}}) {
        SCOPED_TRACE(row.name);
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) {
            // The whole-note flags matter here: a stem would be one more line segment and upset
            // the ledger count.
            paint_note(p, head_at(1, 100.0f, 50.0f, row.position, kWhole), colors, kSp);
        });
        const auto lines = h.shapes_of<LineSegmentShape>();
        ASSERT_EQ(lines.size(), row.ledgers.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].a.y, 50.0f + row.ledgers[i] * kSp, 1e-4);
            EXPECT_EQ(lines[i].stroke.color, colors.faint);
        }
    }

    const std::string dot = glyph_text(glyph_augmentation_dot);
    // A head on an even position sits on a staff line, so its dot moves up half a space to 45.75
    // to stay readable. Position 3 is already in a space, and its dot stays level with the head at
    // 50.
    for (const auto& [position, lift] : {std::pair{2, 0.5f}, std::pair{3, 0.0f}}) {
        SCOPED_TRACE(position);
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) {
            paint_note(p, head_at(1, 100.0f, 50.0f, position, kQuarter | (1u << 24)), colors, kSp);
        });
        const auto dots = galleys_with(h, dot);
        ASSERT_EQ(dots.size(), 1u);
        EXPECT_NEAR(glyph_baseline(dots[0]), 50.0f - lift * kSp, 1e-3);
    }

    const std::string flag = glyph_text(flag_glyph(1, true));
    // A beam replaces the flag but not the stem. Position 0 needs no ledger lines, so the one line
    // segment left is the stem in both cases.
    for (const bool beamed : {false, true}) {
        SCOPED_TRACE(beamed ? "beamed" : "flagged");
        Harness h;
        PlacedNote n = head_at(1, 100.0f, 50.0f, 0, kEighth);
        n.beamed = beamed;
        paint_frame(h, [&](const tessix_ui::Painter& p) { paint_note(p, n, colors, kSp); });
        EXPECT_EQ(galleys_with(h, flag).size(), beamed ? 0u : 1u);
        EXPECT_EQ(h.shapes_of<LineSegmentShape>().size(), 1u);  // the stem
    }
}

TEST(StaffPaint, AnEighthChordDrawsOneStemAndOneFlag) {
    // Engraved, then painted head by head as paint_staff does.
    const NoteColors colors{tessix_ui::Color32::white(), tessix_ui::Color32::black()};
    struct Row {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::int8_t>> pitches;  // step, octave
        bool up;
    };
    // The rows cover both stem directions and a second, whose two heads are neighbours on the
    // staff and still have to share one stem.
    for (const Row& row : {Row{"low triad", {{score_core::step_c, 4}, {score_core::step_e, 4}, {score_core::step_g, 4}}, true},
                           Row{"high triad", {{score_core::step_e, 5}, {score_core::step_g, 5}, {score_core::step_b, 5}}, false},
                           Row{"a second", {{score_core::step_f, 4}, {score_core::step_g, 4}}, true}}) {
        SCOPED_TRACE(row.name);
        auto m = fx::bar();
        std::uint64_t id = 1;
        // All notes start at tick 0 with the same length, which is what makes the engraver treat
        // them as one chord.
        for (const auto& [step, octave] : row.pitches) m.events.push_back(fx::note(id++, 0, 480, step, octave));
        const auto part = fx::part_of({m});
        const auto slots = fx::slots_of(part);
        const auto layout = build_staff_layout(fx::score_ref(slots, fx::ppq), &part, 1.0f, 1280.0f, 0.0f);
        ASSERT_EQ(layout->notes.size(), row.pitches.size());
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) {
            // paint_note sees one head at a time and knows nothing of the chord. The layout must
            // therefore mark which head carries the shared stem and flag; if each head drew its
            // own, a triad would show three flags.
            for (const PlacedNote& n : layout->notes) paint_note(p, n, colors, layout->staff_space);
        });
        EXPECT_EQ(galleys_with(h, glyph_text(flag_glyph(1, row.up))).size(), 1u);
        // Looking for the flag of the opposite direction as well catches a head that is drawn with
        // its own, differently turned stem.
        EXPECT_EQ(galleys_with(h, glyph_text(flag_glyph(1, !row.up))).size(), 0u);
        const auto lines = h.shapes_of<LineSegmentShape>();
        const auto stems = std::count_if(lines.begin(), lines.end(), [](const LineSegmentShape& l) {
            return l.a.x == l.b.x && std::abs(l.a.y - l.b.y) > kSp;  // ledger lines lie flat
        });
        EXPECT_EQ(stems, 1);
    }
}

// The first block checks how several beams stack, the rest how a tie is split when its two notes
// are in different systems.
TEST(StaffPaint, BeamsAndArcsAcrossSystems) {
    const NoteColors colors{tessix_ui::Color32::white(), tessix_ui::Color32::black()};
    {
        Harness h;
        PlacedBeam beam{10.0f, 40.0f, 60.0f, 40.0f, 0, 1, 3, false};
        paint_frame(h, [&](const tessix_ui::Painter& p) { paint_beam(p, beam, colors, kSp); });
        const auto beams = h.shapes_of<PathShape>();
        ASSERT_EQ(beams.size(), 3u);
        const float first = beams[0].points[0].y;
        // Later beams go upwards here, towards smaller y: 6 px and 12 px above the first at a
        // staff space of 8.5. Points 1 and 2 lie on opposite edges of a beam, so their distance is
        // its thickness of 4.4 px.
        EXPECT_NEAR(first - beams[1].points[0].y, 6.0f / 8.5f * kSp, 1e-4);
        EXPECT_NEAR(first - beams[2].points[0].y, 12.0f / 8.5f * kSp, 1e-4);
        EXPECT_NEAR(beams[0].points[2].y - beams[0].points[1].y, 4.4f / 8.5f * kSp, 1e-4);
        Harness none;
        // A count of zero still paints one beam instead of making the group lose it.
        beam.beam_count = 0;
        paint_frame(none, [&](const tessix_ui::Painter& p) { paint_beam(p, beam, colors, kSp); });
        EXPECT_EQ(none.shapes_of<PathShape>().size(), 1u);
    }
    // This layout has a single system although the second note names system 1. The edges between
    // which the two arcs are drawn are carried by the notes themselves, in system_width and
    // system_left.
    StaffLayout l = one_box_layout(0.0f, 400.0f);
    PlacedNote a = head_at(1, 380.0f, 50.0f, 0, kQuarter);
    a.system = 0;
    a.system_width = 400.0f;
    PlacedNote b = head_at(2, 60.0f, 200.0f, 0, kQuarter);
    b.system = 1;
    b.system_left = 0.0f;
    l.notes = {a, b};
    // A tie holds indexes into the notes list, not event ids: 0 and 1 stand for the notes with ids
    // 1 and 2.
    l.ties = {{0, 1}};
    Harness h;
    const tessix_kit::KitTheme theme = tessix_kit::KitTheme::dark_palette();
    paint_frame(h, [&](const tessix_ui::Painter& p) { paint_ties(p, l, std::nullopt, theme, kSp); });
    const auto arcs = h.shapes_of<PathShape>();
    ASSERT_EQ(arcs.size(), 2u);
    EXPECT_EQ(arcs[0].points.size(), 13u);
    // Each half stops 6 px short of the system edge. The first runs out to 400 - 6 = 394; the
    // second starts at 0 + 6 = 6 and ends 0.9 spaces before the head, at 60 - 7.65 = 52.35.
    EXPECT_FLOAT_EQ(arcs[0].points.back().x, 394.0f);
    EXPECT_FLOAT_EQ(arcs[1].points.front().x, 6.0f);
    EXPECT_FLOAT_EQ(arcs[1].points.back().x, 60.0f - 0.9f * kSp);
}

// Both heads lie in the measure the playhead is in, so the only difference between them is the
// selection. The unselected head must keep the plain text colour.
TEST(StaffPaint, SelectedNoteInThePlayheadMeasureIsAccentedWithAHalo) {
    StaffLayout l = one_box_layout(50.0f, 350.0f);
    l.notes = {head_at(7, 100.0f, 50.0f, 0, kQuarter), head_at(8, 200.0f, 50.0f, 0, kQuarter)};
    const tessix_kit::KitTheme theme = tessix_kit::KitTheme::dark_palette();
    StaffViewInput input;
    input.selected_event = 7;
    Harness h;
    paint_frame(h, [&](const tessix_ui::Painter& p) {
        // The cursor is halfway through slot 0, at x = 200 in this box. No part is passed, so the
        // painter has to work from the layout alone.
        paint_staff(p, input, nullptr, l, StaffCursor{0, 0.5f}, theme);
    });
    const std::string head = glyph_text(glyph_head_black);
    const auto heads = galleys_with(h, head);
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_EQ(heads[0].color, theme.accent_strong);
    EXPECT_EQ(heads[1].color, theme.text);
    bool halo = false;
    for (const CircleShape& c : h.shapes_of<CircleShape>()) {
        // The halo is found by radius and colour together, as other circles may be painted in the
        // same frame. The radius is 0.95 x 8.5 = 8.075 px, hence the tolerance.
        if (std::abs(c.radius - 0.95f * kSp) < 1e-4 && c.stroke.color == theme.accent_strong) {
            halo = true;
            EXPECT_FLOAT_EQ(c.center.x, 100.0f);
        }
    }
    EXPECT_TRUE(halo);
}

// Walks through the captions above a measure: which chord names are painted, how a name is fitted
// to its room, and how tempo marks are placed, skipped and stacked.
TEST(StaffCaptions, ChordRoomsAndMetronomeMarks) {
    const tessix_ui::Color32 c = tessix_ui::Color32::white();
    // 3840 ticks over 200 px: 384 ticks (0.4 quarter) are 20 px.
    const StaffLayout l = one_box_layout(100.0f, 300.0f);
    const SystemMeasure& box = l.systems[0].measures[0];
    // Each entry is a name, its measure and its tick offset there. Tick 3700 lies at 100 + 200 x
    // 3700 / 3840 = 292.7, which leaves 7.3 px to the box edge, or 4.3 px once the 3 px gap is
    // taken off.
    const std::vector<StaffChordSymbol> chords = {{"Cmaj7", 0, 0}, {"G7sus4", 0, 384}, {"F", 0, 3700}};
    StaffScoreRef score;
    score.slots = l.slots;
    score.ticks_per_quarter = 960;
    score.chord_symbols = chords;
    {
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) { paint_captions(p, score, box, l, 960, c, kSp); });
        const auto texts = h.shapes_of<GalleyShape>();
        // "Cmaj7" does not fit its 17 px even smaller and is not cut to a
        // name that reads as another chord; "F" lies under 5 px before the end.
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].galley->text, "G7sus4");
        EXPECT_FLOAT_EQ(texts[0].pos.x, 120.0f);
        // A name may use the space up to the next chord or the box end, less a gap of 3 px: 300 -
        // 120 - 3 = 177 px here. The half pixel allows for rounding in text layout.
        EXPECT_LE(texts[0].galley->width, 300.0f - 120.0f - 3.0f + 0.5f);
        // All three symbols belong to measure 0. For a measure without any, the result is the
        // index after the last symbol, not an error value.
        EXPECT_EQ(first_caption_of_measure(chords, 1), 3u);
    }
    {
        // Fitting a name: whole and smaller, then a slash chord without its
        // bass, then nothing (fixed advance: 0.6 x size a character).
        struct Row {
            const char* label;
            float room;
            const char* text;  // none: nothing fits
        };
        // At size 20 a character is 12 px wide. "Gmaj7" fits 60 px as it is, needs size 15 for 45
        // px, and would need 13.3 for 40 px, which is below the minimum of 14. "F#dim/C" still
        // fits 60 px at 14.3 but would need 13.1 for 55 px, so the bass is replaced by an
        // ellipsis; the six characters left then fit at 15.3.
        const float size = 20.0f;
        for (const Row& row : {Row{"Gmaj7", 60.0f, "Gmaj7"}, Row{"Gmaj7", 45.0f, "Gmaj7"}, Row{"Gmaj7", 40.0f, nullptr},
                               Row{"F#dim/C", 60.0f, "F#dim/C"}, Row{"F#dim/C", 55.0f, "F#dim…"},
                               Row{"F#dim/C", 20.0f, nullptr}}) {
            SCOPED_TRACE(std::string(row.label) + " in " + std::to_string(row.room));
            Harness fit;
            std::optional<FittedChordName> name;
            paint_frame(fit, [&](const tessix_ui::Painter& p) { name = fit_chord_name(p, row.label, size, 14.0f, row.room); });
            ASSERT_EQ(name.has_value(), row.text != nullptr);
            if (!name) continue;
            EXPECT_EQ(name->galley->text, row.text);
            EXPECT_LE(name->galley->width, row.room + 0.5f);
            EXPECT_GE(name->size, 14.0f);
        }
    }

    const StaffLayout narrow = one_box_layout(100.0f, 200.0f);
    const SystemMeasure& nbox = narrow.systems[0].measures[0];
    const auto mark = [](std::string unit, std::string per_minute, std::uint32_t position) {
        score_core::TempoDirection d;
        d.beat_unit = std::move(unit);
        d.per_minute = std::move(per_minute);
        d.position = position;
        return d;
    };
    score_core::ScoreMeasure m = fx::bar();
    // Beat four lies at 100 + 100 x 0.75 = 175, too far right for the mark to fit inside a box
    // ending at 200. The mark is pushed left until its text ends 2 px before the edge, at 198,
    // instead of running into the next measure.
    m.directions = {mark("quarter", "120", 3 * 960)};
    {
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) {
            paint_tempo_marks(p, m, nbox, narrow, 960, kSp, 0.0f, c);
        });
        const auto text = galleys_with(h, "= 120");
        ASSERT_EQ(text.size(), 1u);
        EXPECT_NEAR(text[0].pos.x + text[0].galley->width, 198.0f, 1e-3);
        EXPECT_EQ(galleys_with(h, glyph_text(0xECA5)).size(), 1u);
    }
    score_core::TempoDirection dotted = mark("half", "80", 0);
    dotted.parentheses = true;
    dotted.beat_unit_dots = 1;
    score_core::TempoDirection hidden = mark("quarter", "60", 0);
    hidden.print_object_no = true;
    score_core::TempoDirection no_unit = mark("quarter", "60", 0);
    no_unit.beat_unit.reset();
    // Two of the four directions must not show: one is marked as not printed, the other has no
    // beat unit. They stand first in the list on purpose, because a skipped mark must not use up a
    // row for those that follow.
    m.directions = {hidden, no_unit, dotted, mark("maxima", "40", 0)};
    Harness h;
    paint_frame(h, [&](const tessix_ui::Painter& p) { paint_tempo_marks(p, m, box, l, 960, kSp, 0.0f, c); });
    std::vector<std::string> order;
    for (const GalleyShape& g : h.shapes_of<GalleyShape>()) order.push_back(g.galley->text);
    // Shapes come out in reading order. The opening parenthesis is its own galley while the
    // closing one is part of the number text, and a beat unit without a glyph is written out as a
    // word. The augmentation dot is a circle, so it is missing from this list.
    EXPECT_EQ(order, (std::vector<std::string>{"(", glyph_text(0xECA3), "= 80)", "maxima", "= 40"}));
    ASSERT_EQ(h.shapes_of<CircleShape>().size(), 1u);  // the dot
    // Marks at the same tick stack in rows of max(26.35, 14) + 3 = 29.35 px. The text centres of
    // the first two rows are therefore at 11 + 14.675 = 25.675 and 11 + 44.025 = 55.025.
    const float g = std::max(3.1f * kSp, 14.0f) + 3.0f;
    const auto first = galleys_with(h, "= 80)");
    const auto second = galleys_with(h, "= 40");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NEAR(first[0].pos.y + first[0].galley->height / 2.0f, 11.0f + 0.5f * g, 1e-3);
    EXPECT_NEAR(second[0].pos.y + second[0].galley->height / 2.0f, 11.0f + 1.5f * g, 1e-3);
}

// Covers the lookups behind a click: which head is under a point, which measure, and which entry
// of the playing order a clicked measure stands for.
TEST(StaffHits, NoteBoxesNearestHeadAndSequenceSlots) {
    StaffLayout l = one_box_layout(0.0f, 400.0f);
    l.notes = {head_at(1, 100.0f, 50.0f, 0, kWhole), head_at(2, 200.0f, 50.0f, 0, kQuarter),
               head_at(3, 300.0f, 50.0f, 0, kQuarter), head_at(4, 300.0f, 54.0f, 0, kQuarter),
               head_at(5, 300.0f, 58.0f, 0, kQuarter)};
    struct Row {
        const char* name;
        Vec2 point;
        std::optional<std::uint64_t> id;
    };
    // Half widths: 0.5 x 1.688 + 0.25 = 1.094 sp for a whole note, 0.84 sp
    // for a quarter.
    for (const Row& row : {Row{"0.9 sp right of a whole note", {100.0f + 0.9f * kSp, 50.0f}, 1},
                           Row{"0.9 sp right of a quarter", {200.0f + 0.9f * kSp, 50.0f}, std::nullopt},
                           Row{"0.8 sp right of a quarter", {200.0f + 0.8f * kSp, 50.0f}, 2},
                           Row{"the nearer head", {300.0f, 57.0f}, 5},
                           Row{"a tie: the earlier", {300.0f, 52.0f}, 3},
                           Row{"a NaN point", {std::nanf(""), 50.0f}, std::nullopt}}) {
        SCOPED_TRACE(row.name);
        const auto hit = staff_note_at(l, row.point, kSp);
        EXPECT_EQ(hit ? std::optional(hit->event_id) : std::nullopt, row.id);
    }
    // The right and bottom edges count as part of the box, so the corner itself is a hit and one
    // pixel further right is not.
    EXPECT_EQ(staff_measure_at(l, {400.0f, 120.0f}), std::optional<std::uint64_t>(0));
    EXPECT_EQ(staff_measure_at(l, {401.0f, 10.0f}), std::nullopt);

    const auto slots = fx::bare_slots({960, 960, 960});
    std::vector<MeasureSlot> sequence = fx::bare_slots({960, 960, 960, 960, 960});
    // The playing order reads the measures 0, 1, 0, 1, 2. Measures 0 and 1 occur twice, so a
    // clicked measure alone does not say which pass is meant.
    for (const auto& [at, measure] : {std::pair{0, 0}, std::pair{1, 1}, std::pair{2, 0}, std::pair{3, 1}, std::pair{4, 2}}) {
        sequence[at].measure_index = measure;
    }
    StaffScoreRef score;
    score.slots = slots;
    // Without a playing order a slot maps to itself, and the playhead given as the last argument
    // has no influence.
    EXPECT_EQ(map_to_sequence_slot(score, 1, 3), std::optional<std::uint64_t>(1));
    score.sequence_slots = std::span<const MeasureSlot>(sequence);
    // Measure 1 is at places 1 and 3 of the order; with the playhead at 4 the nearer is 3. Without
    // a playhead the first occurrence is taken, and a slot past the end of the slots maps to
    // nothing.
    EXPECT_EQ(map_to_sequence_slot(score, 1, 4), std::optional<std::uint64_t>(3));
    EXPECT_EQ(map_to_sequence_slot(score, 0, std::nullopt), std::optional<std::uint64_t>(0));
    EXPECT_EQ(map_to_sequence_slot(score, 0, 1), std::optional<std::uint64_t>(0));  // 0 and 2 tie: the first
    EXPECT_EQ(map_to_sequence_slot(score, 3, 1), std::nullopt);
}

// staff_cursor turns the playhead's slot and absolute tick into a slot of the engraved score and a
// fraction within it. The fraction stays between 0 and 1 even when slot and tick do not agree.
TEST(StaffHits, PlayheadCursorInItsSlot) {
    // Slots of 960, 0 and 960 ticks; a second order repeating slot 0 and
    // reading its measure 2 from slot 2.
    const std::vector<MeasureSlot> slots = fx::bare_slots({960, 0, 960});
    std::vector<MeasureSlot> sequence = fx::bare_slots({960, 960, 960});
    sequence[1].measure_index = 0;
    sequence[2].measure_index = 2;
    struct Row {
        const char* name;
        bool sequenced;
        std::optional<std::uint64_t> playhead;
        std::uint64_t tick;
        std::optional<StaffCursor> expect;
    };
    // Ticks are absolute, so the slot's start is taken off first: in the second order slot 2
    // starts at 1920, and 2400 gives 480 / 960 = 0.5. The empty slot starts at 960 and is treated
    // as one tick long, which avoids dividing by zero and gives 0 / 1 = 0.
    const Row rows[] = {
        {"no playhead", false, std::nullopt, 0, std::nullopt},
        {"a quarter into slot 0", false, 0, 240, StaffCursor{0, 0.25f}},
        {"before the slot starts", false, 2, 100, StaffCursor{2, 0.0f}},
        {"past the slot's end", false, 0, 5000, StaffCursor{0, 1.0f}},
        {"an empty slot counts one tick", false, 1, 960, StaffCursor{1, 0.0f}},
        {"past the slots", false, 3, 0, std::nullopt},
        {"the second order: its measure", true, 2, 1920 + 480, StaffCursor{2, 0.5f}},
        {"the repeat reads slot 0", true, 1, 960 + 720, StaffCursor{0, 0.75f}},
        {"past the second order", true, 3, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StaffViewInput input;
        input.score.slots = slots;
        if (row.sequenced) input.score.sequence_slots = std::span<const MeasureSlot>(sequence);
        input.playhead_slot = row.playhead;
        input.playhead_tick = row.tick;
        const std::optional<StaffCursor> got = staff_cursor(input);
        // Checked before the values, so that the expected cursor is only dereferenced when there
        // is one.
        ASSERT_EQ(got.has_value(), row.expect.has_value());
        if (got) {
            EXPECT_EQ(got->slot, row.expect->slot);
            EXPECT_FLOAT_EQ(got->fraction, row.expect->fraction);
        }
    }
}

// The state remembers the system and position that last caused a scroll, so a steady playhead does
// not scroll the view again in each frame and undo the user's own scrolling.
TEST(StaffFollow, SystemFollowRetriggersOnAWholePixel) {
    StaffFollowState state;
    EXPECT_TRUE(staff_follow_scroll(state, true, 2, 640.0f));
    EXPECT_FALSE(staff_follow_scroll(state, true, 2, 640.0f));
    EXPECT_FALSE(staff_follow_scroll(state, true, 2, 640.4f));
    // 641 is a whole pixel from the 640 that last triggered, though only 0.6 from the refused
    // 640.4. A new system triggers even at an unchanged position, while nothing triggers with
    // following switched off.
    EXPECT_TRUE(staff_follow_scroll(state, true, 2, 641.0f));
    EXPECT_TRUE(staff_follow_scroll(state, true, 3, 641.0f));
    EXPECT_FALSE(staff_follow_scroll(state, false, 4, 641.0f));

    // The middle system has no measures, so the search has to pass over it to find slot 2 in the
    // last one. A slot that no system holds gives the number of systems, which callers must check
    // before using it as an index.
    std::vector<StaffSystem> systems(3);
    systems[0].measures = {SystemMeasure{0, 0, 1, 1, 0, 0}, SystemMeasure{1, 0, 2, 1, 1, 1}};
    systems[2].measures = {SystemMeasure{0, 0, 1, 1, 2, 2}};
    EXPECT_EQ(system_of_slot(systems, 1), 0u);
    EXPECT_EQ(system_of_slot(systems, 2), 2u);
    EXPECT_EQ(system_of_slot(systems, 3), 3u);
}

// -- The view in a scroll area --------------------------------------------

score_core::ScorePart quarters_part(std::size_t bars) {
    // Ids run on through the bars, four to a bar from 1. Id 6 is therefore the second quarter of
    // the second bar, in slot 1, which the gesture tests rely on when they use 6 as the note and 1
    // as its slot.
    std::vector<score_core::ScoreMeasure> measures;
    std::uint64_t id = 1;
    for (std::size_t b = 0; b < bars; ++b) {
        score_core::ScoreMeasure m = fx::bar();
        for (std::uint32_t q = 0; q < 4; ++q) {
            m.events.push_back(fx::note(id++, q * fx::ppq, fx::ppq, static_cast<std::uint8_t>((b + q) % 7), 4));
        }
        measures.push_back(std::move(m));
    }
    return fx::part_of(std::move(measures));
}

// Holds what an application would keep between frames and shows the staff view in a scroll area
// from it. A test changes a field, runs a frame, and reads the action or the scroll output. The
// input struct is rebuilt in each frame, so whatever must last, such as the follow state, lives
// here.
struct ViewRig {
    std::vector<score_core::ScorePart> parts;
    std::vector<MeasureSlot> slots;
    StaffFollowState follow;
    std::optional<float> zoom = 1.0f;
    std::optional<std::uint64_t> playhead_slot;
    std::uint64_t playhead_tick = 0;
    std::optional<std::uint64_t> selected;
    bool follow_playhead = false;
    bool editable = true;
    const NoteMenuContent* menu = nullptr;
    StaffViewAction action;
    tessix_ui::ScrollAreaOutput area;
    tessix_ui::Id view_id;
    // With capture set: the frame's layout (a cache hit after the view) and
    // where its content starts on screen.
    bool capture = false;
    std::shared_ptr<const StaffLayout> layout;
    Vec2 origin;

    // The slots are computed from the first part, so parts has to stay declared before slots:
    // members are initialised in declaration order, not in the order written here. A test that
    // replaces the parts has to replace the slots too.
    explicit ViewRig(std::size_t bars) : parts{quarters_part(bars)}, slots(fx::slots_of(parts[0])) {}

    // The returned function captures this rig by pointer, so the rig must outlive each run of it
    // and must not be moved in between.
    std::function<void(Ui&)> body() {
        return [this](Ui& ui) {
            area = tessix_ui::ScrollArea::both().id_salt("staff").auto_shrink(false, false).show(ui, [&](Ui& content) {
                StaffViewInput input;
                input.playhead_slot = playhead_slot;
                input.playhead_tick = playhead_tick;
                input.selected_event = selected;
                input.zoom = zoom;
                input.score.slots = slots;
                input.score.ticks_per_quarter = fx::ppq;
                input.score.parts = parts;
                input.score.follow_playhead = follow_playhead;
                input.follow_state = &follow;
                // The view stores its zoom anchor under an id derived from this one; the anchor
                // tests need it to look the stored value up.
                view_id = content.id();
                // Read before staff_view runs, because the available area shrinks once the view
                // has taken its space.
                const Vec2 top_left = content.available_rect().min;
                const Rect visible = content.clip_rect();
                action = staff_view(content, input, visible, editable, menu);
                if (capture) {
                    // The height has a floor of 120 px and is used both for the engraving and for
                    // the origin. The two must agree, as content shorter than the view is placed
                    // within that height.
                    const float view_height = std::max(visible.height(), 120.0f);
                    layout = engrave_staff_layout(content, input.score, &parts.front(), zoom, visible.width(),
                                                  view_height)
                                 .layout;
                    origin = staff_content_origin(top_left, std::max(layout->content_height, view_height),
                                                  layout->content_height);
                }
                // Called inside the scroll area's body so that the page keys find this area as the
                // enclosing one to scroll.
                staff_keyboard_scroll(content);
            });
        };
    }
    // Returns a reference to the rig's own action, which the next frame overwrites. A test that
    // needs the result for longer has to copy it.
    const StaffViewAction& frame(Harness& h) {
        h.step(body());
        return action;
    }
};

// The selected note's head on screen, from its halo.
std::optional<Vec2> selected_head(const Harness& h) {
    for (const CircleShape& c : h.shapes_of<CircleShape>()) {
        // The halo is recognised by its stroke width of 1.4 alone. If the painter's halo stroke
        // changes, this finds nothing and the gesture tests stop at their check of the head.
        if (c.stroke.width == 1.4f) return c.center;
    }
    return std::nullopt;
}

TEST(StaffViewWidget, ClicksSelectDoubleClicksAndKeyboardActivation) {
    Harness h(HarnessOptions{.screen_size = {900.0f, 500.0f}});
    ViewRig rig(8);
    // Note 6 is selected only to learn where its head is on screen. The selection is then cleared,
    // so that the clicks meet an ordinary note.
    rig.selected = 6;
    rig.frame(h);
    const std::optional<Vec2> head = selected_head(h);
    ASSERT_TRUE(head);
    rig.selected.reset();
    rig.frame(h);
    h.click(*head);
    EXPECT_EQ(rig.frame(h), (StaffViewAction{StaffActionKind::SelectNote, 0, 6}));
    // A second click 0.1 s later counts as a double click and reports the slot in place of the
    // note. The later pause of a full second keeps the third click from joining that sequence.
    h.advance(0.1);
    h.click(*head);
    EXPECT_EQ(rig.frame(h), (StaffViewAction{StaffActionKind::DoubleClickSlot, 0, 1}));  // note 6 is in bar 2
    h.advance(1.0);
    // The point is 2 x 8.5 + 3 = 20 px below the head's centre, outside its hit box but still
    // within the same measure, so the click reports slot 1.
    h.click(*head + Vec2{0.0f, 2.0f * kSp + 3.0f});
    const StaffViewAction empty = rig.frame(h);
    EXPECT_EQ(empty.kind, StaffActionKind::ClickSlot);
    EXPECT_EQ(empty.value, 1u);
    // The staff keeps focus from the click; Space activates it without a pointer.
    h.pointer_gone();
    rig.frame(h);
    h.key(Key::Space);
    EXPECT_EQ(rig.frame(h).kind, StaffActionKind::NoAction);
    // A key press is no pointer interaction, even with the pointer resting
    // on a head.
    h.pointer_move(*head);
    rig.frame(h);
    h.key(Key::Space);
    EXPECT_EQ(rig.frame(h).kind, StaffActionKind::NoAction);
}

TEST(StaffViewWidget, HoverOnAHeadInAMovedLayerShowsTheDragCursor) {
    // The layer is painted 20 px higher than laid out; the pointer over the
    // head as painted is over the note.
    for (const bool editable : {true, false}) {
        SCOPED_TRACE(editable ? "editable" : "read only");
        Harness h(HarnessOptions{.screen_size = {900.0f, 500.0f}});
        ViewRig rig(8);
        rig.editable = editable;
        rig.selected = 6;
        const auto body = [&](Ui& ui) {
            // The transform is set again in each frame before the view runs. The view has to turn
            // the pointer back into its own layer's coordinates, or the hit would be 20 px off.
            ui.ctx().set_transform_layer(ui.layer(), tessix_ui::TSTransform{1.0f, {0.0f, -20.0f}});
            rig.body()(ui);
        };
        h.step(body);
        h.step(body);
        const std::optional<Vec2> head = selected_head(h);
        ASSERT_TRUE(head);
        h.pointer_move(*head);
        h.step(body);
        // An editable note can be dragged in pitch, hence the vertical resize cursor. A read-only
        // note can still be clicked and shows the hand.
        EXPECT_EQ(h.output().platform.cursor,
                  editable ? tessix_ui::CursorIcon::ResizeVertical : tessix_ui::CursorIcon::PointingHand);
    }
}

// Each row is one press, some moves, an optional interruption and a release. Nothing may be
// reported before the release, and the pressed note decides the result, wherever the pointer ends.
TEST(StaffViewWidget, PitchDragCommitsCancelsAndSwallows) {
    struct Row {
        const char* name;
        std::vector<float> moves;  // pointer rises, in steps, one frame each
        bool escape;
        bool drop_focus;
        StaffViewAction expect;
    };
    // The distance is rounded to whole steps, halves away from zero: 1.4 becomes 1 and -0.5
    // becomes -1. A drag that returns to its start reports nothing at all, not a selection, since
    // only a press without movement counts as a click.
    const std::vector<Row> rows = {
        {"up 1.4 steps", {1.4f}, false, false, {StaffActionKind::ShiftNote, 1, 6}},
        {"down half a step", {-0.5f}, false, false, {StaffActionKind::ShiftNote, -1, 6}},
        {"up 3 then Escape", {3.0f}, true, false, {}},
        {"up 2 and back", {2.0f, 0.0f}, false, false, {}},
        {"window focus lost", {2.0f}, false, true, {}},
        {"on the spot", {}, false, false, {StaffActionKind::SelectNote, 0, 6}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(HarnessOptions{.screen_size = {900.0f, 500.0f}});
        ViewRig rig(8);
        rig.selected = 6;
        rig.frame(h);
        const std::optional<Vec2> head = selected_head(h);
        ASSERT_TRUE(head);
        rig.selected.reset();
        rig.frame(h);
        // One diatonic step is half a staff space, 4.25 px at zoom 1, and moving up means a
        // smaller y.
        const float step = 0.5f * kSp;
        h.pointer_press(*head);
        EXPECT_EQ(rig.frame(h).kind, StaffActionKind::NoAction);
        for (const float m : row.moves) {
            h.pointer_move(*head - Vec2{0.0f, m * step});
            EXPECT_EQ(rig.frame(h).kind, StaffActionKind::NoAction);
            // Held after a whole step: the preview dot sits the rounded steps
            // above the head, and the pointer shows the vertical resize.
            std::optional<Vec2> dot;
            for (const CircleShape& c : h.shapes_of<CircleShape>()) {
                // The preview dot is told from other circles by its radius of 0.47 spaces, about 4
                // px.
                if (std::abs(c.radius - 0.47f * kSp) < 1e-3f) dot = c.center;
            }
            ASSERT_TRUE(dot);
            EXPECT_NEAR(dot->x, head->x, 1e-3f);
            EXPECT_NEAR(dot->y, head->y - std::round(m) * step, 1e-3f);
            EXPECT_EQ(h.output().platform.cursor, tessix_ui::CursorIcon::ResizeVertical);
        }
        if (row.escape) {
            // Escape ends the drag while the button is still down, so the release that follows
            // must be swallowed and not taken for a click.
            h.key(Key::Escape);
            EXPECT_EQ(rig.frame(h).kind, StaffActionKind::NoAction);
        }
        if (row.drop_focus) {
            // Losing the window focus cancels the drag as well. The focus comes back before the
            // release, so the release does reach the view and must still do nothing.
            h.window_focus(false);
            rig.frame(h);
            h.window_focus(true);
            rig.frame(h);
        }
        // Releasing at the last move's position adds no movement of its own; without moves this is
        // the head itself.
        const Vec2 end = *head - Vec2{0.0f, (row.moves.empty() ? 0.0f : row.moves.back()) * step};
        h.pointer_release(end);
        EXPECT_EQ(rig.frame(h), row.expect);
    }
}

// The menu callback runs in each frame as long as the view remembers a target note. The counter
// shows in which frames that was so.
TEST(StaffViewWidget, NoteMenuTracksItsTargetUntilTheLayoutChanges) {
    Harness h(HarnessOptions{.screen_size = {900.0f, 500.0f}});
    ViewRig rig(8);
    int shown = 0;
    tessix_ui::Id popup;
    const NoteMenuContent menu = [&](Ui& ui, const tessix_ui::Response& response, const NoteMenuTarget& target) {
        // The popup id comes from the response's id, so it is the same in both frames. It is kept
        // outside the callback so that the test can ask about the popup after the callback has
        // stopped running.
        popup = response.id.with("popup");
        ui.ctx().open_popup(popup);
        EXPECT_EQ(target.event_id, 6u);
        ++shown;
    };
    rig.menu = &menu;
    rig.selected = 6;
    rig.frame(h);
    const std::optional<Vec2> head = selected_head(h);
    ASSERT_TRUE(head);
    // With the caller's selection cleared, a halo seen after the secondary click can only come
    // from the menu's target.
    rig.selected.reset();
    rig.frame(h);
    h.click(*head, tessix_ui::PointerButton::Secondary);
    rig.frame(h);
    EXPECT_EQ(shown, 1);
    ASSERT_TRUE(selected_head(h));  // the target paints as selected
    rig.frame(h);
    EXPECT_EQ(shown, 2);
    EXPECT_TRUE(h.ctx().is_popup_open(popup));
    // A new zoom engraves a new layout, in which the remembered target no longer counts. The view
    // must close the popup itself, because the callback that would draw it is not called, and the
    // next frame must not open it again.
    rig.zoom = 1.25f;
    rig.frame(h);
    EXPECT_EQ(shown, 2);
    EXPECT_FALSE(selected_head(h));
    EXPECT_FALSE(h.ctx().is_popup_open(popup));  // the rebuilt layout closes the menu
    rig.frame(h);
    EXPECT_EQ(shown, 2);
}

TEST(StaffViewWidget, FollowScrollsAJumpToAnotherSystemIn) {
    Harness h(HarnessOptions{.screen_size = {500.0f, 260.0f}});
    ViewRig rig(40);
    rig.follow_playhead = true;
    rig.playhead_slot = 0;
    rig.frame(h);
    rig.frame(h);
    // Lets the first follow scroll finish, so that the offset taken next is a settled starting
    // point.
    h.run_until_idle(rig.body(), 60);
    const float top = rig.area.state.offset.y;
    // A jump several systems down: the band scrolls in with animation.
    rig.playhead_slot = 24;
    // Slot and tick are moved together, since a tick outside the slot would be clamped to the
    // slot's edge.
    rig.playhead_tick = rig.slots[24].start_tick;
    rig.frame(h);
    ASSERT_TRUE(rig.area.state.animation.has_value());
    // The animation's target is checked, not the offset, which has barely moved in the first frame
    // of the scroll.
    EXPECT_GT(rig.area.state.animation->to.y, top + 100.0f);
    h.run_until_idle(rig.body(), 60);
    const float landed = rig.area.state.offset.y;
    EXPECT_GT(landed, top + 100.0f);
    // The playhead moving inside the bar, and a resize under half a pixel,
    // keep the view where it is.
    rig.playhead_tick += 480;
    rig.frame(h);
    h.set_screen_size({500.4f, 260.0f});
    rig.frame(h);
    EXPECT_FALSE(rig.area.state.animation.has_value());
    EXPECT_FLOAT_EQ(rig.area.state.offset.y, landed);
}

// A bar of sixteen quarters (a system of its own, wider than the view at
// zoom 2.4) and then ordinary bars.
std::vector<score_core::ScoreMeasure> wide_bar_then_bars(std::size_t bars) {
    std::vector<score_core::ScoreMeasure> measures;
    score_core::ScoreMeasure m = fx::bar(16, 4);
    for (std::uint32_t q = 0; q < 16; ++q) {
        m.events.push_back(fx::note(q + 1, q * fx::ppq, fx::ppq, static_cast<std::uint8_t>(q % 7), 4));
    }
    measures.push_back(m);
    for (std::size_t b = 0; b < bars; ++b) {
        score_core::ScoreMeasure n = fx::bar();
        // Ids from 100 on stay clear of the 1 to 16 used in the wide bar. Each of these bars has a
        // single note of four quarters.
        n.events.push_back(fx::note(100 + b, 0, 4 * fx::ppq, 2, 4));
        measures.push_back(n);
    }
    return measures;
}

float playhead_line_x(const Harness& h) {
    // The playhead is found by its line width of 1.5. Without one the result is -1, which lies
    // left of the view and so fails the range checks that use it.
    float px = -1.0f;
    for (const LineSegmentShape& l : h.shapes_of<LineSegmentShape>()) {
        if (l.stroke.width == 1.5f) px = l.a.x;
    }
    return px;
}

TEST(StaffViewWidget, WideMeasureKeepsThePlayheadInsideAndAFittingMeasureCentres) {
    Harness h(HarnessOptions{.screen_size = {300.0f, 400.0f}});
    ViewRig rig(1);
    rig.parts = {fx::part_of(wide_bar_then_bars(12))};
    rig.slots = fx::slots_of(rig.parts[0]);
    rig.zoom = 2.4f;
    rig.follow_playhead = true;
    rig.playhead_slot = 0;
    const std::uint64_t length = rig.slots[0].end_tick - rig.slots[0].start_tick;
    rig.frame(h);
    rig.frame(h);
    const float sp = 8.5f * 2.4f;
    for (const double f : {0.3, 0.6, 0.9}) {
        SCOPED_TRACE(f);
        rig.playhead_tick = static_cast<std::uint64_t>(f * static_cast<double>(length));
        // Two frames for each position: the first asks for the scroll, the second paints the line
        // at the offset that results.
        rig.frame(h);
        rig.frame(h);
        const float px = playhead_line_x(h);
        // The playhead keeps a margin of one staff space to either side of the view, here 8.5 x
        // 2.4 = 20.4 px.
        EXPECT_GE(px - sp, rig.area.inner_rect.min.x - 0.5f);
        EXPECT_LE(px + sp, rig.area.inner_rect.max.x + 0.5f);
    }
    const float right = rig.area.state.offset.x;
    // Makes sure that the view really moved right; otherwise the jump back below could not show
    // anything.
    ASSERT_GT(right, 100.0f);
    // A jump to an ordinary bar of a later system, left of the view: centred
    // at once, without animation.
    rig.playhead_slot = 5;
    rig.playhead_tick = rig.slots[5].start_tick;
    rig.frame(h);
    EXPECT_FALSE(rig.area.state.animation.has_value());
    EXPECT_LT(rig.area.state.offset.x, right);
    rig.frame(h);
    const float px = playhead_line_x(h);
    EXPECT_GE(px, rig.area.inner_rect.min.x);
    EXPECT_LE(px, rig.area.inner_rect.max.x);
}

// Zooming and following both want to set the scroll position. In a frame that changes the zoom the
// anchor must win, or the view would jump to the playhead in the middle of a gesture.
TEST(StaffViewWidget, AZoomFrameLeavesTheScrollToTheAnchor) {
    // Two identical runs but for the follow flag: in the frame that zooms
    // (with the playhead jumping far away) both scroll alike.
    std::vector<Vec2> offsets;
    for (const bool follow : {false, true}) {
        Harness h(HarnessOptions{.screen_size = {500.0f, 260.0f}});
        ViewRig rig(40);
        rig.follow_playhead = follow;
        rig.playhead_slot = 0;
        rig.frame(h);
        rig.frame(h);
        h.pointer_move({250.0f, 130.0f});
        rig.zoom = 1.5f;
        rig.playhead_slot = 30;
        rig.frame(h);
        // A follow scroll may show only as an animation target while the offset is still the old
        // one, so the target is compared whenever there is one.
        offsets.push_back(rig.area.state.animation ? rig.area.state.animation->to : rig.area.state.offset);
    }
    EXPECT_EQ(offsets[0], offsets[1]);
}

TEST(StaffViewWidget, ZoomAnchorKeepsTheNoteUnderTheRestingPointer) {
    // Bars of sixteen quarters, each wider than the 400-pixel view, so that
    // the view scrolls both ways at every zoom.
    std::vector<score_core::ScoreMeasure> measures;
    for (std::uint64_t b = 0; b < 6; ++b) {
        score_core::ScoreMeasure m = fx::bar(16, 4);
        for (std::uint32_t q = 0; q < 16; ++q) {
            // Ids count through all bars: 22 = 1 x 16 + 5 + 1 is bar index 1, quarter index 5.
            m.events.push_back(fx::note(b * 16 + q + 1, q * fx::ppq, fx::ppq, static_cast<std::uint8_t>(q % 7), 4));
        }
        measures.push_back(m);
    }
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "pointer outside: the centre" : "pointer on a note");
        Harness h(HarnessOptions{.screen_size = {400.0f, 400.0f}});
        ViewRig rig(1);
        rig.parts = {fx::part_of(measures)};
        rig.slots = fx::slots_of(rig.parts[0]);
        rig.selected = 22;  // bar 2, sixth quarter
        rig.capture = true;
        rig.frame(h);
        rig.frame(h);
        const std::optional<Vec2> head = selected_head(h);
        ASSERT_TRUE(head);
        h.pointer_move(outside ? Vec2{2000.0f, 2000.0f} : *head);
        rig.frame(h);
        // The anchored point is the box fraction under the pointer; the head
        // moves inside its box by the rows that do not scale (about 1 px
        // across and 2 px down per step here), never by a system or a bar.
        float steps = 0.0f;
        for (const float z : {1.25f, 1.5f, 1.75f}) {
            SCOPED_TRACE(z);
            steps += 1.0f;
            rig.zoom = z;
            rig.frame(h);
            // Copied out before the next frame, because a frame without a zoom change drops the
            // stored anchor. The key must match the one the view uses.
            const std::optional<ZoomAnchor> anchor =
                tessix_kit::memory_get<ZoomAnchor>(h.ctx(), rig.view_id.with("staff-zoom-anchor"));
            ASSERT_TRUE(anchor);
            rig.frame(h);
            // The anchored musical point itself is back where it was on screen.
            const std::size_t si = system_of_slot(rig.layout->systems, anchor->slot);
            ASSERT_LT(si, rig.layout->systems.size());
            const StaffSystem& system = rig.layout->systems[si];
            // The slots of a system follow one another, so the distance from its first slot is the
            // index of the box. The call to at() throws if that does not hold.
            const SystemMeasure& box = system.measures.at(anchor->slot - system.measures.front().slot);
            const Vec2 now_point = rig.origin + Vec2{box.x0 + anchor->fx * (box.x1 - box.x0),
                                                     box.top + anchor->fy * (box.bottom - box.top)};
            EXPECT_NEAR(now_point.x, anchor->screen.x, 1.0f);
            EXPECT_NEAR(now_point.y, anchor->screen.y, 1.0f);
            if (outside) continue;
            const std::optional<Vec2> now = selected_head(h);
            ASSERT_TRUE(now);
            // The settling frame ends the gesture, so each zoom step starts with a new anchor and
            // small shifts can add up. The allowance therefore grows with the number of steps: 3.6
            // px across and 7.5 px down after the third.
            EXPECT_NEAR(now->x, head->x, 1.2f * steps);
            EXPECT_NEAR(now->y, head->y, 2.5f * steps);
        }
        // Zooming in about the centre scrolls the content away from the origin.
        if (outside) {
            EXPECT_GT(rig.area.state.offset.x, 0.0f);
        }
    }
}

// The rows run on one harness and one rig, each building on the anchor left by the row before, so
// their order matters.
TEST(StaffViewWidget, ZoomAnchorLivesForOneGestureAndMovesWithAWholePixel) {
    Harness h(HarnessOptions{.screen_size = {600.0f, 400.0f}});
    ViewRig rig(30);
    rig.frame(h);
    const auto stored = [&] {
        return tessix_kit::memory_get<ZoomAnchor>(h.ctx(), rig.view_id.with("staff-zoom-anchor"));
    };
    const Vec2 p{300.0f, 150.0f};
    struct Row {
        const char* name;
        Vec2 pointer;
        float zoom;
        std::optional<Vec2> anchored;  // the anchor's point after the frame
    };
    const std::vector<Row> rows = {
        {"first zoom step", p, 1.25f, p},
        {"half a pixel away: kept", p + Vec2{0.5f, 0.0f}, 1.5f, p},
        {"a whole pixel away: new", p + Vec2{0.0f, 1.0f}, 1.75f, p + Vec2{0.0f, 1.0f}},
        {"a frame without a zoom step: gone", p + Vec2{0.0f, 1.0f}, 1.75f, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        h.pointer_move(row.pointer);
        rig.zoom = row.zoom;
        rig.frame(h);
        const std::optional<ZoomAnchor> a = stored();
        ASSERT_EQ(a.has_value(), row.anchored.has_value());
        if (a) {
            EXPECT_EQ(a->point, *row.anchored);
        }
    }
    // A pointer outside the view anchors the visible centre.
    h.pointer_gone();
    // With no pointer in the view the anchor falls back to the middle of the visible area, so the
    // zoom still has a fixed point.
    rig.zoom = 1.0f;
    rig.frame(h);
    const std::optional<ZoomAnchor> centre = stored();
    ASSERT_TRUE(centre);
    EXPECT_NEAR(centre->point.x, rig.area.inner_rect.center().x, 0.5f);
    EXPECT_NEAR(centre->point.y, rig.area.inner_rect.center().y, 0.5f);
}

TEST(StaffZoom, StepsPercentPinchAndPageKeys) {
    struct Row {
        std::uint16_t value;
        std::optional<std::uint16_t> in;
        std::optional<std::uint16_t> out;
    };
    // Zoom values are thousandths, with 2400 as the highest step and 550 as the lowest. A value
    // between steps goes to its neighbours, 1100 to 1250 or 1000. A value below the range can only
    // step in, to 550.
    for (const Row& row : {Row{1100, 1250, 1000}, Row{2400, std::nullopt, 2000}, Row{550, 750, std::nullopt},
                           Row{300, 550, std::nullopt}}) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(staff_zoom_step_target(row.value, true), row.in);
        EXPECT_EQ(staff_zoom_step_target(row.value, false), row.out);
    }
    for (const auto& [language, text] : {std::pair{tessix_kit::UiLanguage::En, std::string("55%")},
                                         std::pair{tessix_kit::UiLanguage::De, std::string("55\u00A0%")}}) {
        SCOPED_TRACE(text);
        Harness h;
        tessix_kit::store_language_selection(h.ctx(), language);
        // The stored 300 is below the lowest step, and the control shows it as 55%. German puts a
        // no-break space before the percent sign.
        std::uint16_t zoom = 300;
        h.step([&](Ui& ui) { ui.horizontal([&](Ui& row) { staff_zoom_controls(row, zoom, "Reset"); }); });
        EXPECT_EQ(galleys_with(h, text).size(), 1u);
    }
    // The buttons: zoom-in is disabled at 2400, the percentage resets.
    for (const auto& [value, expect] : {std::pair<std::uint16_t, std::uint16_t>{1100, 1250},
                                        std::pair<std::uint16_t, std::uint16_t>{2400, 2400}}) {
        SCOPED_TRACE(value);
        Harness h;
        std::uint16_t zoom = value;
        Rect in_rect;
        const auto body = [&](Ui& ui) {
            ui.horizontal([&](Ui& row) {
                staff_zoom_step_button(row, zoom, true);
                // The button is alone in its row, so the row's rectangle is the button's. The
                // first frame only measures it; the click is handled in the second.
                in_rect = row.min_rect();
            });
        };
        h.step(body);
        h.click(in_rect.center());
        h.step(body);
        EXPECT_EQ(zoom, expect);
    }
    // 1000 x 3 = 3000 is held at 2400. 1000 x 1.00005 rounds back to 1000, so the jitter of a
    // resting pinch does not change the value. The pointer is placed inside the given rectangle
    // first.
    for (const auto& [factor, expect] : {std::pair{3.0f, 2400}, std::pair{1.00005f, 1000}, std::pair{1.1f, 1100}}) {
        SCOPED_TRACE(factor);
        Harness h;
        std::uint16_t zoom = 1000;
        h.pointer_move({50.0f, 50.0f});
        h.zoom(factor);
        h.step([&](Ui& ui) { staff_pinch_zoom(ui, Rect{{0, 0}, {100, 100}}, zoom); });
        EXPECT_EQ(zoom, expect);
    }
}

// The first half shows that the keys work, the second that they do nothing while a modal or a text
// field has the keyboard. The offset is brought back to 0 in between, so any scroll would show.
TEST(StaffZoom, PageKeysScrollUnlessAModalOrTextFieldHasTheKeys) {
    Harness h(HarnessOptions{.screen_size = {600.0f, 300.0f}});
    ViewRig rig(60);
    rig.frame(h);
    h.key(Key::PageDown);
    rig.frame(h);
    h.run_until_idle(rig.body(), 60);
    const float page = rig.area.state.offset.y;
    EXPECT_GT(page, 200.0f);
    h.key(Key::Home);
    h.run_until_idle(rig.body(), 60);
    EXPECT_FLOAT_EQ(rig.area.state.offset.y, 0.0f);

    // Home on a content shorter than the view asks for a whole page.
    {
        Harness sh(HarnessOptions{.screen_size = {600.0f, 300.0f}});
        const tessix_ui::Id area = tessix_ui::Id::from_str("short-staff-area");
        sh.key(Key::Home);
        sh.step([&](Ui& ui) {
            // There is no real scroll area here, only its id. Nothing consumes the request, so it
            // can be read from the context after the frame.
            ui.set_enclosing_scroll_area(area);
            (void)ui.allocate_exact_size({100.0f, 50.0f}, tessix_ui::Sense::hover());
            staff_keyboard_scroll(ui);
        });
        const float asked = sh.ctx().read([&](const tessix_ui::ContextState& st) {
            const auto it = st.scroll_requests.find(area);
            return it == st.scroll_requests.end() ? 0.0f : it->second.delta.value_or(Vec2{}).y;
        });
        // A page is about nine tenths of the view height, 270 px of 300. The content is only 50 px
        // high, so a page derived from the content would fall far short.
        EXPECT_GE(asked, 0.9f * 300.0f - 0.5f);
    }

    // Under an open modal.
    bool modal = true;
    const auto with_modal = [&](Ui& ui) {
        rig.body()(ui);
        if (modal) tessix_ui::Modal(tessix_ui::Id::from_str("blocker")).show(ui.ctx(), [](Ui& m) { m.label("x"); });
    };
    // Two frames let the modal open and be known as open before the key arrives.
    h.step(with_modal);
    h.step(with_modal);
    h.key(Key::PageDown);
    h.run_until_idle(with_modal, 60);
    EXPECT_FLOAT_EQ(rig.area.state.offset.y, 0.0f);
    modal = false;

    // With a focused text field.
    Harness fh(HarnessOptions{.screen_size = {600.0f, 300.0f}});
    std::string text;
    tessix_ui::Rect field;
    const auto with_field = [&](Ui& ui) {
        field = tessix_ui::SingleLineEdit(text).with_width(100.0f).show(ui).response.rect;
        rig.body()(ui);
    };
    fh.step(with_field);
    fh.step(with_field);
    fh.click(field.center());
    fh.step(with_field);
    // Without this check a click that missed the field would leave the keys with no owner, and the
    // result below would not be about text fields at all.
    ASSERT_TRUE(tessix_ui::wants_keyboard_input(fh.ctx()));
    fh.key(Key::PageDown);
    fh.run_until_idle(with_field, 60);
    // The rig's output belongs to whichever harness ran last, so this is the offset in the new
    // harness, which started at the top.
    EXPECT_FLOAT_EQ(rig.area.state.offset.y, 0.0f);
}

// Paints the same small window in the middle of a short and a ten times longer score and compares
// how many shapes come out.
TEST(StaffPaint, CullingKeepsTheWorkOfAFrameIndependentOfTheScoreLength) {
    const tessix_kit::KitTheme theme = tessix_kit::KitTheme::dark_palette();
    std::vector<std::size_t> counts;
    for (const std::size_t bars : {50u, 500u}) {
        const score_core::ScorePart part = quarters_part(bars);
        const std::vector<MeasureSlot> slots = fx::slots_of(part);
        StaffScoreRef score;
        score.slots = slots;
        score.ticks_per_quarter = fx::ppq;
        const auto layout = build_staff_layout(score, &part, 1.0f, 900.0f, 0.0f);
        ASSERT_GT(layout->systems.size(), 6u);
        const StaffSystem& middle = layout->systems[layout->systems.size() / 2];
        StaffViewInput input;
        input.score = score;
        Harness h;
        paint_frame(h, [&](const tessix_ui::Painter& p) {
            // The painter gets a clip rectangle of 900 x 200 px at the middle system. This stands
            // in for the visible part of a scroll area and is what the culling has to go by.
            paint_staff(tessix_ui::Painter(p.ctx(), p.layer(), Rect{{0.0f, middle.top}, {900.0f, middle.top + 200.0f}}), input, &part,
                        *layout, std::nullopt, theme);
        });
        std::size_t n = 0;
        for (const auto& l : h.output().layers) n += l.shapes.size();
        counts.push_back(n);
    }
    // Guards against a comparison of two nearly empty frames, which would agree without proving
    // anything. The 5% allowance covers small differences between the two middle systems, while
    // missing culling would give several times the shapes.
    ASSERT_GT(counts[0], 100u);
    EXPECT_NEAR(static_cast<double>(counts[1]), static_cast<double>(counts[0]), 0.05 * static_cast<double>(counts[0]));
}

}  // namespace
}  // namespace tessix_notation_kit
