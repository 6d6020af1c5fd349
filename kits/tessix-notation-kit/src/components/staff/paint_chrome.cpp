// The staff's chrome: staff lines, braces, clefs, keys, barlines, repeat
// signs, volta and tuplet brackets, measure numbers and the playhead.
#include <algorithm>
#include <cmath>
#include <string>

#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "components/staff/paint_band.hpp"

namespace tessix_notation_kit {

using tessix_ui::Color32;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

namespace {

// Draws the parts of the staff that are not notes, each painter turning finished layout positions
// into lines, glyphs or text and keeping no state between calls. Most sizes are given for a line
// spacing of 8.5 and scaled from there, while a few, such as the playhead's width, stay fixed at
// any scale. Upright lines go through one helper, and the vertical extent of barlines and playhead
// comes from staff_line_band, so both follow the staves or, without staves, the measure's own box.
// The order of calls decides what covers what and is left to the caller.
void chrome_vline(const Painter& p, float x, float top, float bottom, float width, Color32 color) {
    p.line_segment({x, top}, {x, bottom}, Stroke{width, color});
}

}  // namespace

void paint_staff_lines(const Painter& painter, const StaffSystem& system, std::span<const StaffFrame> frames,
                       const tessix_kit::KitTheme& theme) {
    // The lines start a fixed 44 units into the system at any staff space, and end at the last
    // box's right edge so that they don't run past its barline.
    const float x0 = system.x + 44.0f;
    const float x1 = system.measures.empty() ? system.x + system.width : system.measures.back().x1;
    const Stroke stroke{1.0f, text_faint(theme)};
    for (const StaffFrame& f : frames) {
        // Five lines enclose four spaces: a top of 100 and a space of 10 give 100 to 140.
        for (int k = 0; k < 5; ++k) {
            const float y = f.top + static_cast<float>(k) * f.space;
            painter.line_segment({x0, y}, {x1, y}, stroke);
        }
    }
}

void paint_brace(const Painter& painter, const SystemBrace& brace, float line_spacing, Color32 color) {
    const float l = 7.0f / 8.5f * line_spacing;
    const float mid = (brace.top + brace.bottom) / 2.0f;
    const Stroke stroke{1.4f, color};
    const float k = 0.55f * l;
    // Two curves meet at (x, mid), both level there, which makes the brace's point on the left;
    // their far ends lie l to the right, at the top and bottom.
    const Vec2 upper[4] = {{brace.x + l, brace.top}, {brace.x + l - k, brace.top}, {brace.x + k, mid}, {brace.x, mid}};
    const Vec2 lower[4] = {{brace.x, mid}, {brace.x + k, mid}, {brace.x + l - k, brace.bottom}, {brace.x + l, brace.bottom}};
    painter.cubic_bezier(upper, false, Color32::transparent(), stroke);
    painter.cubic_bezier(lower, false, Color32::transparent(), stroke);
}

void paint_clef(const Painter& painter, const ClefMark& clef, float scale, Color32 color) {
    const ClefGlyph g = clef_glyph(clef.kind, clef.octave_shift);
    // A clef without a glyph is left out altogether, its octave number included.
    if (!g.code_point) return;
    const float s = clef.staff_space;
    // The height uses the unscaled staff space, so a reduced clef still sits on its proper line.
    const float y = clef.staff_top + clef_origin_below_top(clef.kind, clef.line) * s;
    const float size = scale * s;
    const Rect r = draw_music_glyph(painter, glyph_text(*g.code_point), GlyphAnchor::Left, color, clef.x, y, size);
    // The octave number hangs on the drawn glyph's bounds, so it is skipped when these are not
    // finite.
    if (g.number == OctaveNumber::None || !std::isfinite(r.min.x)) return;
    // The number's centre lies 0.6 sizes outside the glyph: with a lower edge at 150 and a size of
    // 10, a number below goes to 156.
    const float ny = g.number == OctaveNumber::Below ? r.max.y + 0.6f * size : r.min.y - 0.6f * size;
    draw_music_glyph(painter, staff_digits(g.octave), GlyphAnchor::Centre, color, r.center().x, ny, 0.45f * size);
}

void paint_system_header(const Painter& painter, const SystemHeader& header, float line_spacing,
                         const tessix_kit::KitTheme& theme) {
    for (const ClefMark& c : header.clefs) paint_clef(painter, c, 1.0f, theme.text);
    const Color32 key = dim_color(theme.text, 0.8f);
    for (const KeyAccidental& a : header.key_accidentals) {
        paint_accidental(painter, a.alteration, GlyphAnchor::Left, key, a.x, a.y, line_spacing);
    }
}

void paint_measure_header(const Painter& painter, const MeasureHeader& header, float line_spacing,
                          const tessix_kit::KitTheme& theme) {
    // Clefs at a measure are drawn at 0.8 of the size used in the system header.
    for (const ClefMark& c : header.clefs) paint_clef(painter, c, 0.8f, theme.text);
    const Color32 key = dim_color(theme.text, 0.8f);
    for (const KeyAccidental& a : header.naturals) {
        paint_accidental(painter, a.alteration, GlyphAnchor::Left, key, a.x, a.y, line_spacing);
    }
    for (const KeyAccidental& a : header.key_accidentals) {
        paint_accidental(painter, a.alteration, GlyphAnchor::Left, key, a.x, a.y, line_spacing);
    }
}

void paint_barline(const Painter& painter, const SystemMeasure& box, std::span<const StaffFrame> frames,
                   std::uint8_t style, bool last_slot, const tessix_kit::KitTheme& theme) {
    const float s = frames.empty() ? 8.5f : frames.front().space;
    const PaintBand band = staff_line_band(box.top, box.bottom, frames);
    // The barline reaches 2 units past the outer staff lines at a spacing of 8.5, and in
    // proportion at others.
    const float u = 2.0f * s / 8.5f;
    const float top = band.top - u;
    const float bottom = band.bottom + u;
    const float v = 5.0f * s / 8.5f;
    const float x = box.x1;
    const Color32 soft = text_soft(theme);
    const auto thin = [&](float at) { chrome_vline(painter, at, top, bottom, 1.0f, soft); };
    // At x - 1 a stroke 2.2 wide covers x - 2.1 to x + 0.1, so a closing thick line ends almost
    // flush with the box.
    const auto thick = [&](float at) { chrome_vline(painter, at, top, bottom, 2.2f, theme.text); };
    switch (style) {
        // Style 0 is also what the caller passes without a measure. In the layout's last slot it
        // becomes the thin and thick pair of style 2, elsewhere a single thin line.
        case 0:
            if (last_slot) {
                thin(x - v);
                thick(x - 1.0f);
            } else {
                chrome_vline(painter, x, band.top - 2.0f, band.bottom + 2.0f, 1.0f, soft);
            }
            break;
        case 1: thin(x - v); thin(x); break;
        case 2: thin(x - v); thick(x - 1.0f); break;
        case 3: thick(x - v); thin(x); break;
        case 4: thick(x - v); thick(x - 1.0f); break;
        // Style 8 draws nothing, while a value not listed falls back to a single thin line at the
        // box's edge.
        case 8: break;
        default: thin(x); break;
    }
}

void paint_repeat_dots(const Painter& painter, float x, float top, float bottom, float sp, Color32 color) {
    // The dots sit half a space either side of the middle: for 100 to 140 with a space of 10 they
    // are at 115 and 125, around the middle line at 120. A mark spanning several staves gets one
    // pair, at the middle of the whole span.
    const float mid = (top + bottom) / 2.0f;
    tessix_kit::paint_circle_filled(painter, {x, mid - 0.5f * sp}, 0.18f * sp, color);
    tessix_kit::paint_circle_filled(painter, {x, mid + 0.5f * sp}, 0.18f * sp, color);
}

void paint_repeat_mark(const Painter& painter, const BarlineMark& mark, float sp, Color32 color) {
    const float c = 3.0f * sp / 8.5f;
    const float t = sp / 8.5f;
    const float x = mark.x;
    const auto line = [&](float at, float width) { chrome_vline(painter, at, mark.top, mark.bottom, width, color); };
    switch (mark.kind) {
        case barline_repeat_start:
            // A line is centred on its x, so half its width is added to keep it right of the mark:
            // at a spacing of 8.5 the thick line covers x to x + 3 and the thin one is centred at
            // x + 6.
            line(x + c / 2.0f, c);
            line(x + 2.0f * c, t);
            paint_repeat_dots(painter, x + 2.0f * c + 0.55f * sp, mark.top, mark.bottom, sp, color);
            break;
        case barline_repeat_end:
            // The mirror image of the start: everything lies to the left of x.
            line(x - c / 2.0f, c);
            line(x - 2.0f * c, t);
            paint_repeat_dots(painter, x - 2.0f * c - 0.55f * sp, mark.top, mark.bottom, sp, color);
            break;
        case barline_styled:
            // The style itself is drawn by the barline of its box.
            break;
        // Any kind not named above gets dots on both sides.
        default: {
            const float r = 7.0f * sp / 8.5f;
            line(x - r, t);
            line(x - r + t + c, c);
            line(x + r, c);
            paint_repeat_dots(painter, x - r - 0.55f * sp, mark.top, mark.bottom, sp, color);
            paint_repeat_dots(painter, x + r + 0.55f * sp, mark.top, mark.bottom, sp, color);
            break;
        }
    }
}

// The horizontal line is always present; a hook of 0.9 spaces goes down only at an end that is not
// open, so a bracket open at both ends is a single segment. At y 50 with a space of 10 the hook
// ends at 59.
std::vector<EndingSegment> ending_segments(const EndingBracket& e, float sp) {
    std::vector<EndingSegment> out;
    out.push_back({{e.x0, e.y}, {e.x1, e.y}});
    if (!e.open_start) out.push_back({{e.x0, e.y}, {e.x0, e.y + 0.9f * sp}});
    if (!e.open_end) out.push_back({{e.x1, e.y}, {e.x1, e.y + 0.9f * sp}});
    return out;
}

// Keeps only the runs of digits, joined by commas and closed with a full stop: "1, 2" becomes
// "1,2." and a label without digits gives an empty string, which paint_ending does not draw.
std::string ending_text(std::string_view label) {
    std::string numbers;
    std::string current;
    const auto flush = [&] {
        // Empty runs are skipped, so neighbouring separators add no extra commas.
        if (current.empty()) return;
        if (!numbers.empty()) numbers += ',';
        numbers += current;
        current.clear();
    };
    for (const char ch : label) {
        if (ch >= '0' && ch <= '9') {
            current += ch;
        } else {
            flush();
        }
    }
    // A run that reaches the end of the label has no separator after it to flush it.
    flush();
    if (numbers.empty()) return {};
    return numbers + ".";
}

void paint_ending(const Painter& painter, const EndingBracket& ending, float sp, Color32 color) {
    for (const EndingSegment& s : ending_segments(ending, sp)) painter.line_segment(s.a, s.b, Stroke{1.2f, color});
    const std::string text = ending_text(ending.label);
    if (text.empty()) return;
    // The text is anchored by its lower left corner, just above the line, so it grows upwards and
    // clear of the hook.
    tessix_kit::paint_text_at(painter, {ending.x0 + 0.6f * sp, ending.y - 0.15f * sp},
                              tessix_kit::Anchor2{tessix_ui::Align::Min, tessix_ui::Align::Max}, text,
                              tessix_ui::FontId::monospace(10.5f * sp / 8.5f), color);
}

void paint_tuplet(const Painter& painter, const TupletBracket& tuplet, float sp, Color32 color) {
    // The sign mirrors the whole shape: at y 50 and a spacing of 8.5 the hooks end at 54, or at 46
    // when the tuplet is below.
    const float c = tuplet.below ? -1.0f : 1.0f;
    if (tuplet.bracket) {
        const Stroke stroke{1.0f, color};
        const float hook = tuplet.y + 4.0f * sp / 8.5f * c;
        painter.line_segment({tuplet.x0, tuplet.y}, {tuplet.x1, tuplet.y}, stroke);
        painter.line_segment({tuplet.x0, tuplet.y}, {tuplet.x0, hook}, stroke);
        painter.line_segment({tuplet.x1, tuplet.y}, {tuplet.x1, hook}, stroke);
    }
    if (tuplet.text.empty()) return;
    // The text goes on the side away from the hooks, anchored by its bottom edge above the line or
    // by its top edge below it. Its place is the same when no bracket is drawn.
    const tessix_kit::Anchor2 anchor{tessix_ui::Align::Center, tuplet.below ? tessix_ui::Align::Min : tessix_ui::Align::Max};
    tessix_kit::paint_display_text(painter, {(tuplet.x0 + tuplet.x1) / 2.0f, tuplet.y - sp / 8.5f * c}, anchor,
                                   tuplet.text, tessix_ui::FontId::monospace(10.5f * sp / 8.5f), color);
}

void paint_measure_numbers(const Painter& painter, const StaffLayout& layout, const StaffSystem& system,
                           std::optional<StaffCursor> cursor, const tessix_kit::KitTheme& theme) {
    const Rect clip = painter.clip_rect();
    const std::vector<SystemMeasure>& boxes = system.measures;
    const auto left = std::partition_point(boxes.begin(), boxes.end(),
                                           [&](const SystemMeasure& b) { return b.x1 < clip.min.x; });
    // No box reaches the view from here on, and left is dereferenced below. Getting past this also
    // proves that boxes is not empty, which front() relies on.
    if (left == boxes.end()) return;
    const float sp = layout.staff_space;
    const float band = layout.has_chord_row ? std::max(2.2f * sp, 14.0f) : 0.0f;
    const tessix_ui::FontId font = tessix_ui::FontId::monospace(9.0f);
    const float y = system.top + band + 1.0f;
    // The number stays in view when its box starts further left: a box at 20 with a clip edge at
    // 100 puts it at 103.
    const float x = std::max(clip.min.x, left->x0) + 3.0f;
    const auto label = [&](std::uint64_t slot) -> std::string_view {
        // A slot past the list gives an empty label; otherwise the view points into the layout and
        // copies nothing.
        return slot < layout.slots.size() ? std::string_view(layout.slots[slot].number) : std::string_view();
    };
    const tessix_ui::GalleyRef left_text = tessix_kit::layout_text(painter, label(left->slot), font);
    // The cursor's measure gets a second number only when the system's start is scrolled out of
    // view.
    if (cursor && boxes.front().x0 < clip.min.x - 3.0f) {
        for (const SystemMeasure& box : boxes) {
            if (box.slot != cursor->slot) continue;
            // If the cursor's box is the leftmost one or starts outside the view, the search ends
            // and only the left number is painted.
            if (box.slot == left->slot || box.x0 < clip.min.x || box.x0 > clip.max.x) break;
            const tessix_ui::GalleyRef playing = tessix_kit::layout_text(painter, label(box.slot), font);
            tessix_kit::paint_galley(painter, playing, theme.text_muted, box.x0 + 3.0f, y);
            const float left_width = left_text ? left_text->width : 0.0f;
            // The left number gives way when the two would come closer than 4 units: at x 103 with
            // a width of 12, the cursor's number must start at 119 or later.
            if (box.x0 + 3.0f >= x + left_width + 4.0f) {
                tessix_kit::paint_galley(painter, left_text, theme.text_muted, x, y);
            }
            return;
        }
    }
    tessix_kit::paint_galley(painter, left_text, theme.text_muted, x, y);
}

void paint_playhead(const Painter& painter, const StaffLayout& layout, const StaffSystem& system,
                    std::span<const StaffFrame> frames, StaffCursor cursor, const tessix_kit::KitTheme& theme) {
    const auto box = std::find_if(system.measures.begin(), system.measures.end(),
                                  [&](const SystemMeasure& b) { return b.slot == cursor.slot; });
    // A cursor in another system paints nothing, so the caller can call this for each system it
    // paints. The second test guards the index into slot_spacing.
    if (box == system.measures.end() || cursor.slot >= layout.slot_spacing.size()) return;
    const float px = slot_x_at(layout.slot_spacing[cursor.slot], cursor.fraction);
    const PaintBand band = staff_line_band(box->top, box->bottom, frames);
    const float sp = layout.staff_space;
    const float top = band.top - 6.0f;
    const float bottom = band.bottom + 6.0f + 0.5f * sp;
    // The wide faint line goes first and the narrow strong one over it, which leaves a soft edge
    // on both sides.
    chrome_vline(painter, px, top, bottom, 4.0f, dim_color(theme.accent, 0.18f));
    chrome_vline(painter, px, top, bottom, 1.5f, theme.accent_strong);
    // A filled triangle pointing down, 7 units wide, above the staves: with a top line at 100 its
    // flat side is at 91.5 and its tip at 96.5.
    painter.path({{px - 3.5f, band.top - 8.5f}, {px + 3.5f, band.top - 8.5f}, {px, band.top - 3.5f}}, true,
                 theme.accent_strong, Stroke{});
}

}  // namespace tessix_notation_kit
