// Chord-symbol captions and metronome marks along the staff, at the x of
// their time inside the measure box.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_paint.hpp"

namespace tessix_notation_kit {

using tessix_ui::Color32;
using tessix_ui::Painter;
using tessix_ui::Rect;

// Binary search, so the chords must be sorted by score_measure. The result may equal chords.size()
// or point at a chord of a later measure when this one has none, so the caller has to test
// score_measure again before using the entry.
std::size_t first_caption_of_measure(std::span<const StaffChordSymbol> chords, std::uint64_t score_measure) {
    return static_cast<std::size_t>(
        std::partition_point(chords.begin(), chords.end(),
                             [&](const StaffChordSymbol& c) { return c.score_measure < score_measure; }) -
        chords.begin());
}

// Turns an offset in divisions into ticks, then into a fraction of the slot's length, which
// slot_x_at maps through the slot's spacing. With 4 divisions and 480 ticks per quarter, offset 2
// is 240 ticks, or 0.125 of a 1920-tick slot.
std::optional<float> staff_time_x(const StaffLayout& layout, std::uint64_t slot, std::uint64_t offset,
                                  std::uint16_t divisions, std::uint32_t ticks_per_quarter) {
    // Both lists are indexed by the slot below, so a slot missing from either one gives no x
    // instead of a read past the end.
    if (slot >= layout.slot_spacing.size() || slot >= layout.slots.size()) return std::nullopt;
    const std::uint64_t div = std::max<std::uint64_t>(divisions, 1);
    // The 128-bit product cannot overflow for a 64-bit offset, and adding half the divisor rounds
    // to the nearest tick: offset 1 with 7 divisions and 480 ticks per quarter is 483 / 7 = 69.
    const double ticks = static_cast<double>((static_cast<unsigned __int128>(offset) * ticks_per_quarter + div / 2) / div);
    const MeasureSlot& s = layout.slots[slot];
    // An empty or reversed slot counts as one tick long, which avoids both an unsigned wrap in the
    // subtraction and a division by zero below.
    const std::uint64_t length = std::max<std::uint64_t>(s.end_tick > s.start_tick ? s.end_tick - s.start_tick : 0, 1);
    // An offset past the slot's end is held at the end, so its mark stays inside the measure.
    const float fraction = static_cast<float>(std::min(ticks / static_cast<double>(length), 1.0));
    return slot_x_at(layout.slot_spacing[slot], fraction);
}

// Tries the full label at all sizes before the shortened one, so a small full name wins over a
// larger cut one. None means that even the shortest form at the smallest size is too wide.
std::optional<FittedChordName> fit_chord_name(const Painter& painter, std::string_view label, float size,
                                              float min_size, float room) {
    std::vector<std::string> texts{std::string(label)};
    const std::size_t slash = label.find('/');
    // The second form drops what follows the slash: "C/E" becomes "C…". A label that starts with a
    // slash gets no short form, since nothing but the ellipsis would be left.
    if (slash != std::string_view::npos && slash > 0) texts.push_back(std::string(label.substr(0, slash)) + "…");
    // Sizes step down by a tenth and end on the smallest.
    std::vector<float> sizes;
    // From 11 down to a minimum of 7.7 this gives 11, 9.9, 8.91 and 8.019, with 7.7 added after
    // the loop. The limit of eight also bounds the list for a minimum of zero or less.
    for (float s = size; s > min_size && sizes.size() < 8; s *= 0.9f) sizes.push_back(s);
    // When size is already below min_size the loop adds nothing, and size itself is the one size
    // tried.
    sizes.push_back(std::min(min_size, size));
    for (const std::string& text : texts) {
        for (const float s : sizes) {
            tessix_ui::GalleyRef g = tessix_kit::layout_text(painter, text, tessix_ui::FontId::proportional(s));
            if (g && g->width <= room + 0.5f) return FittedChordName{std::move(g), s};
        }
    }
    return std::nullopt;
}

// Gives a caption the room from its own x to the next chord of the same measure, or to the right
// edge of the box for the last one. A chord without an x, or whose name does not fit, is left out.
std::vector<PlacedCaption> measure_captions(const Painter& painter, const StaffScoreRef& score,
                                            const SystemMeasure& box, const StaffLayout& layout,
                                            std::uint16_t divisions, float sp) {
    const std::span<const StaffChordSymbol> chords = score.chord_symbols;
    const float size = std::max(1.8f * sp, 11.0f);
    std::vector<PlacedCaption> out;
    for (std::size_t i = first_caption_of_measure(chords, box.score_measure);
         i < chords.size() && chords[i].score_measure == box.score_measure; ++i) {
        const std::optional<float> x =
            staff_time_x(layout, box.slot, chords[i].offset, divisions, score.ticks_per_quarter);
        if (!x) continue;
        float end = box.x1;
        if (i + 1 < chords.size() && chords[i + 1].score_measure == box.score_measure) {
            end = staff_time_x(layout, box.slot, chords[i + 1].offset, divisions, score.ticks_per_quarter)
                      .value_or(box.x1);
        }
        // Three units stay free before the next caption. Of two chords at the same offset the
        // first gets a room of zero and is dropped, while the later one is measured on its own.
        const float room = std::max(end - *x - 3.0f, 0.0f);
        if (room < 5.0f) continue;
        if (std::optional<FittedChordName> name = fit_chord_name(painter, chords[i].label, size, 0.7f * size, room)) {
            out.push_back({std::move(name->galley), {*x, box.top + 1.0f}});
        }
    }
    return out;
}

void paint_captions(const Painter& painter, const StaffScoreRef& score, const SystemMeasure& box,
                    const StaffLayout& layout, std::uint16_t divisions, Color32 color, float sp) {
    for (const PlacedCaption& c : measure_captions(painter, score, box, layout, divisions, sp)) {
        tessix_kit::paint_galley(painter, c.galley, color, c.pos.x, c.pos.y);
    }
}

// Matches the whole name exactly. An unknown unit gives none, and paint_tempo_marks then writes
// the unit's name as text.
std::optional<char32_t> metronome_glyph(std::string_view unit) {
    static constexpr std::pair<std::string_view, char32_t> table[] = {
        {"breve", 0xECA0}, {"double-whole", 0xECA0}, {"whole", 0xECA2}, {"half", 0xECA3},
        {"quarter", 0xECA5}, {"eighth", 0xECA7}, {"16th", 0xECA9}, {"32nd", 0xECAB},
        {"64th", 0xECAD}, {"128th", 0xECAF}, {"256th", 0xECB1}, {"512th", 0xECB3},
        {"1024th", 0xECB5},
    };
    for (const auto& [name, code] : table) {
        if (name == unit) return code;
    }
    return std::nullopt;
}

namespace {

float tempo_width(const tessix_ui::GalleyRef& g) { return g ? g->width : 0.0f; }

// Here y is the vertical centre of the piece, not its top. A missing galley paints nothing and
// gives an empty rectangle at the point, so callers can still read its edges.
Rect tempo_piece(const Painter& painter, const tessix_ui::GalleyRef& g, float x, float y, Color32 color) {
    if (!g) return Rect{{x, y}, {x, y}};
    const float top = y - g->height / 2.0f;
    tessix_kit::paint_galley(painter, g, color, x, top);
    return Rect::from_min_size({x, top}, {g->width, g->height});
}

}  // namespace

// Lays out all pieces of a mark first, because its total width decides where it may start, and
// then paints them from left to right while advancing x.
void paint_tempo_marks(const Painter& painter, const score_core::ScoreMeasure& measure, const SystemMeasure& box,
                       const StaffLayout& layout, std::uint32_t ticks_per_quarter, float sp, float band,
                       Color32 color) {
    const float g = std::max(3.1f * sp, 14.0f) + 3.0f;
    const tessix_ui::FontId font = tessix_ui::FontId::proportional(std::max(1.65f * sp, 9.0f));
    int above = 0;
    int below = 0;
    for (const score_core::TempoDirection& d : measure.directions) {
        if (!d.beat_unit || d.print_object_no) continue;
        const std::optional<float> x_time =
            staff_time_x(layout, box.slot, d.position, measure.attributes.divisions, ticks_per_quarter);
        // Leaving before the counters change means that a skipped direction takes up no row.
        if (!x_time) continue;
        float y = 0.0f;
        if (d.placement_below) {
            // Rows below stack upwards from the box's bottom, with centres at 0.5 g, 1.5 g and so
            // on. Rows above stack downwards from under the band in the same steps.
            y = box.bottom - (static_cast<float>(below) + 0.5f) * g;
            ++below;
        } else {
            y = box.top + band + 11.0f + (static_cast<float>(above) + 0.5f) * g;
            ++above;
        }
        const tessix_ui::GalleyRef open = d.parentheses ? tessix_kit::layout_text(painter, "(", font) : nullptr;
        const std::optional<char32_t> glyph = metronome_glyph(*d.beat_unit);
        const tessix_ui::GalleyRef unit =
            glyph ? tessix_kit::layout_text(painter, glyph_text(*glyph), music_font(0.7f * sp))
                  : tessix_kit::layout_text(painter, *d.beat_unit, font);
        const float a = std::max(0.54f * sp, 2.5f);
        const float dot_radius = std::max(0.13f * sp, 0.7f);
        const tessix_ui::GalleyRef text =
            tessix_kit::layout_text(painter, fmt::format("= {}{}", d.per_minute, d.parentheses ? ")" : ""), font);
        // This sum has to match the advances made while painting below, or the clamp against the
        // right edge would use a wrong width.
        const float total = tempo_width(open) + tempo_width(unit) + static_cast<float>(d.beat_unit_dots) * a +
                            0.4f * sp + tempo_width(text);
        // The outer max is applied last, so a mark wider than the box starts at the left edge and
        // runs over on the right.
        float x = std::max(std::min(*x_time, box.x1 - total - 2.0f), box.x0 + 2.0f);
        if (open) {
            tempo_piece(painter, open, x, y, color);
            x += tempo_width(open);
        }
        const Rect unit_rect = tempo_piece(painter, unit, x, y, color);
        x += tempo_width(unit);
        for (std::uint8_t i = 0; i < d.beat_unit_dots; ++i) {
            x += a;
            // x has already moved past the dot's step, so the centre lies 0.7 a into it. The
            // height is taken from the bottom of the unit's rectangle, which keeps the dots beside
            // the note whatever its height.
            tessix_kit::paint_circle_filled(painter, {x - 0.3f * a, unit_rect.max.y - 0.31f * sp}, dot_radius, color);
        }
        tempo_piece(painter, text, x + 0.4f * sp, y, color);
    }
}

}  // namespace tessix_notation_kit
