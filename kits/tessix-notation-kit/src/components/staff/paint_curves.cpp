// Notes, rests and beams in the music font, and the ties and slurs between
// placed notes as sampled quadratic arcs.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tessix_notation_kit/staff_paint.hpp"

namespace tessix_notation_kit {

using tessix_ui::Color32;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

// The first dot's left edge stands 0.28 spaces right of x and each further one 0.55 spaces on:
// with sp 10, three dots start at x + 2.8, x + 8.3 and x + 13.8. A count of zero draws nothing.
void paint_dots(const Painter& painter, std::uint32_t count, Color32 color, float x, float y, float sp) {
    const std::string dot = glyph_text(glyph_augmentation_dot);
    for (std::uint32_t i = 0; i < count; ++i) {
        draw_music_glyph(painter, dot, GlyphAnchor::Left, color, x + (0.28f + 0.55f * static_cast<float>(i)) * sp, y,
                         sp);
    }
}

Rect paint_accidental(const Painter& painter, std::int8_t alteration, GlyphAnchor anchor, Color32 color, float x,
                      float y, float size) {
    return draw_music_glyph(painter, glyph_text(accidental_glyph(alteration)), anchor, color, x, y, size);
}

void paint_note(const Painter& painter, const PlacedNote& note, NoteColors colors, float sp) {
    // Staff positions count half spaces from the middle line, positive upwards, so the outer staff
    // lines are at 4 and -4 and the first ledger line is at distance 6.
    const std::int32_t magnitude = std::abs(note.staff_position);
    const Stroke ledger{1.0f, colors.faint};
    // Ledger lines run from the one next to the staff out to the head. At position 8, e = 6 gives
    // a line one space back towards the staff and e = 8 one through the head; at position 7 the
    // single line lies half a space from the head's centre.
    for (std::int32_t e = 6; e <= magnitude; e += 2) {
        const float off = static_cast<float>(magnitude - e) * 0.5f * sp;
        const float y = note.staff_position > 0 ? note.head_y + off : note.head_y - off;
        painter.line_segment({note.head_x - sp, y}, {note.head_x + sp, y}, ledger);
    }
    const bool stem = (note.value_flags & note_flag_stem) != 0;
    const bool hollow = (note.value_flags & note_flag_hollow) != 0;
    const char32_t head = hollow ? (stem ? glyph_head_half : glyph_head_whole) : glyph_head_black;
    const Rect r = draw_music_glyph(painter, glyph_text(head), GlyphAnchor::Centre, colors.main, note.head_x,
                                    note.head_y, sp);
    // settle_chord_stem marks one note of a chord as the carrier, so the shared stem and its flag
    // are painted once.
    if (stem && note.carries_stem) {
        // The stem starts a little off the head's centre, on the side where it leaves the head. y
        // grows downwards, so an undisplaced head takes -0.168 for a stem up and 0.168 for a stem
        // down.
        const float o = note.stem_up == note.displaced ? 0.168f : -0.168f;
        painter.line_segment({note.stem_x, note.head_y + o * sp}, {note.stem_x, note.stem_end_y},
                             Stroke{0.12f * sp, colors.main});
        const std::uint32_t flags = note_flags_count(note.value_flags);
        // Beamed notes leave their flags to paint_beam. A flag count outside 1 to 4 draws the bare
        // stem.
        if (!note.beamed && flags >= 1 && flags <= 4) {
            draw_music_glyph(painter, glyph_text(flag_glyph(flags, note.stem_up)), GlyphAnchor::Left, colors.main,
                             note.stem_x - 0.06f * sp, note.stem_end_y, sp);
        }
    }
    // The remainder of a negative odd position is -1, so the test is against zero rather than 1. A
    // head on a line gets its dots half a space higher, clear of that line.
    const bool in_space = (note.staff_position % 2) != 0;
    paint_dots(painter, note_flags_dots(note.value_flags), colors.main, r.max.x,
               in_space ? note.head_y : note.head_y - 0.5f * sp, sp);
    if (note.shows_accidental) {
        // Adding column_offset to this head's left edge gives the left edge of the chord's
        // leftmost head, so a column lines up for the whole chord. Column 0 ends 0.23 spaces left
        // of it, column 1 ends 2.08 spaces left.
        const float x =
            r.min.x + note.column_offset - (static_cast<float>(note.accidental_column) * 1.85f + 0.23f) * sp;
        paint_accidental(painter, note.accidental, GlyphAnchor::Right, colors.main, x, note.head_y, sp);
    }
}

void paint_beam(const Painter& painter, const PlacedBeam& beam, NoteColors colors, float sp) {
    const int n = std::max<int>(beam.beam_count, 1);
    // h is half a beam's thickness and d the step between stacked beams: at sp 8.5 a beam is 4.4
    // thick and repeats every 6, which leaves a gap of 1.6.
    const float h = 0.5f * 4.4f / 8.5f * sp;
    const float d = 6.0f / 8.5f * sp;
    for (int i = 0; i < n; ++i) {
        // The placed line is the outermost beam, at the stem ends. Further beams go back towards
        // the heads, which is down the page for stems up.
        const float c = beam.stem_up ? static_cast<float>(i) * d : -static_cast<float>(i) * d;
        painter.path({{beam.x0, beam.y0 + c - h}, {beam.x1, beam.y1 + c - h}, {beam.x1, beam.y1 + c + h},
                      {beam.x0, beam.y0 + c + h}},
                     true, colors.main, Stroke{});
    }
}

void paint_rest(const Painter& painter, const PlacedRest& rest, Color32 color, float sp) {
    // A whole rest hangs from the line above, so its glyph is drawn one space higher. Indices
    // above 6 are raised too, as in rest_glyph_box.
    const bool whole = rest.value_index == 0 || rest.value_index > 6;
    const Rect r = draw_music_glyph(painter, glyph_text(rest_glyph(rest.value_index)), GlyphAnchor::Centre, color,
                                    rest.x, whole ? rest.y - sp : rest.y, sp);
    // The dots go by rest.y, not the raised glyph: rest.y lies on a line, and half a space up puts
    // them between lines.
    paint_dots(painter, rest.dots, color, r.max.x, rest.y - 0.5f * sp, sp);
}

void paint_arc(const Painter& painter, Color32 color, Vec2 start, Vec2 end, float size, float direction) {
    // Written as a negated comparison so that a NaN distance returns as well as one shorter than
    // 1.
    if (!(std::abs(end.x - start.x) >= 1.0f)) return;
    // A quadratic arc reaches half way to its control point, so the bulge is 0.55 * size from the
    // middle of the chord line. Direction 1 bulges down, -1 up.
    const Vec2 control{(start.x + end.x) / 2.0f, (start.y + end.y) / 2.0f + direction * 1.1f * size};
    // The curve stays inside the triangle of its three points, so their box encloses it. The
    // margin of 1 covers half of the 1.3 wide stroke.
    const Rect bounds{{std::min({start.x, control.x, end.x}) - 1.0f, std::min({start.y, control.y, end.y}) - 1.0f},
                      {std::max({start.x, control.x, end.x}) + 1.0f, std::max({start.y, control.y, end.y}) + 1.0f}};
    if (!bounds.intersects(painter.clip_rect())) return;
    std::vector<Vec2> points;
    points.reserve(13);
    // Both ends are included: 13 points make 12 segments, with k = 0 exactly on start and k = 12
    // exactly on end.
    for (int k = 0; k <= 12; ++k) {
        const float t = static_cast<float>(k) / 12.0f;
        const float u = 1.0f - t;
        points.push_back(start * (u * u) + control * (2.0f * u * t) + end * (t * t));
    }
    painter.line(std::move(points), Stroke{1.3f, color});
}

namespace {

// Indexes notes by link.first unchecked, so callers must pass link_valid first. Only the slot of
// the first note counts: a link into the cursor's slot from an earlier one stays dim.
Color32 link_color(const StaffLayout& layout, const NoteLink& link, std::optional<StaffCursor> cursor,
                   const tessix_kit::KitTheme& theme) {
    const bool playing = cursor && layout.notes[link.first].slot == cursor->slot;
    return playing ? theme.text : dim_color(theme.text, 0.72f);
}

bool link_valid(const StaffLayout& layout, const NoteLink& link) {
    return link.first < layout.notes.size() && link.second < layout.notes.size();
}

}  // namespace

void paint_ties(const Painter& painter, const StaffLayout& layout, std::optional<StaffCursor> cursor,
                const tessix_kit::KitTheme& theme, float sp) {
    for (const NoteLink& link : layout.ties) {
        if (!link_valid(layout, link)) continue;
        const PlacedNote& a = layout.notes[link.first];
        const PlacedNote& b = layout.notes[link.second];
        const Color32 color = link_color(layout, link, cursor, theme);
        const float w = a.stem_up ? 1.0f : -1.0f;
        // Within one staff both ends sit on the side chosen by the first note. Across staves the
        // end follows the second note's own stem.
        const float wb = a.staff == b.staff ? w : (b.stem_up ? 1.0f : -1.0f);
        const Vec2 start{a.head_x + 0.9f * sp, a.head_y + 0.55f * sp * w};
        const Vec2 end{b.head_x - 0.9f * sp, b.head_y + 0.55f * sp * wb};
        if (a.system == b.system) {
            paint_arc(painter, color, start, end, sp, w);
        } else {
            // A tie over a system break becomes two level arcs: one from the first note to near
            // its system's end, one from near the left of the next system to the second note, each
            // bulging to its own note's side.
            paint_arc(painter, color, start, {a.system_width - 6.0f, start.y}, sp, w);
            paint_arc(painter, color, {b.system_left + 6.0f, end.y}, end, sp, wb);
        }
    }
}

void paint_slurs(const Painter& painter, const StaffLayout& layout, std::optional<StaffCursor> cursor,
                 const tessix_kit::KitTheme& theme, float sp) {
    for (const NoteLink& link : layout.slurs) {
        if (!link_valid(layout, link)) continue;
        const PlacedNote& a = layout.notes[link.first];
        const PlacedNote& b = layout.notes[link.second];
        const Color32 color = link_color(layout, link, cursor, theme);
        // The first note's stem alone picks the side for both ends, even across staves, unlike in
        // paint_ties. Passing 0.55 * sp as the size also makes a slur flatter than a tie of the
        // same width.
        const float t = a.stem_up ? 1.0f : -1.0f;
        const float u = 0.7f * sp;
        const Vec2 start{a.head_x + u, a.head_y + u * t};
        const Vec2 end{b.head_x - u, b.head_y + u * t};
        if (a.system == b.system) {
            paint_arc(painter, color, start, end, 0.55f * sp, t);
        } else {
            paint_arc(painter, color, start, {a.system_width - 6.0f, start.y}, 0.55f * sp, t);
            paint_arc(painter, color, {b.system_left + 6.0f, end.y}, end, 0.55f * sp, t);
        }
    }
}

}  // namespace tessix_notation_kit
