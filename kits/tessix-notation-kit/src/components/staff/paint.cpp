// paint_staff: the visible systems of a layout, box by box, then the repeat
// marks, ties and slurs.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "tessix_kit/color.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_notation_kit/staff_engraving.hpp"
#include "tessix_notation_kit/staff_paint.hpp"
#include "components/staff/engraving_prep.hpp"
#include "components/staff/paint_band.hpp"

namespace tessix_notation_kit {

using tessix_ui::Color32;
using tessix_ui::Painter;
using tessix_ui::Rect;
using tessix_ui::Stroke;
using tessix_ui::Vec2;

// Paints a laid-out staff from back to front, limited to what meets the painter's clip rectangle.
// Each visible system gets the cursor's highlight, its lines and marks, then its measures box by
// box, and the playhead last; repeat marks, ties and slurs follow once for the whole layout.
// Binary searches find the first visible system, the visible boxes and the items of a slot, so
// systems must run from top to bottom and boxes from left to right. The text shades defined here
// also serve the chrome painters.
Color32 dim_color(Color32 color, float f) { return tessix_kit::scale_linear(color, f); }
Color32 text_faint(const tessix_kit::KitTheme& theme) { return dim_color(theme.text, 0.4f); }
Color32 text_soft(const tessix_kit::KitTheme& theme) { return dim_color(theme.text, 0.6f); }

namespace {

// equal_range compares item with slot and slot with item, so both argument orders are needed.
struct SlotOrder {
    template <typename Item>
    bool operator()(const Item& item, std::uint64_t slot) const {
        return item.slot < slot;
    }
    template <typename Item>
    bool operator()(std::uint64_t slot, const Item& item) const {
        return slot < item.slot;
    }
};

template <typename Item>
bool sorted_by_slot(const std::vector<Item>& items) {
    return std::is_sorted(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.slot < b.slot; });
}

// Null when there is no part or the box points past its measures; the caller then leaves out
// captions and tempo marks and draws the barline with style 0.
const score_core::ScoreMeasure* paint_measure_of(const score_core::ScorePart* part, const SystemMeasure& box) {
    if (part == nullptr || box.score_measure >= part->measures.size()) return nullptr;
    return &part->measures[box.score_measure];
}

// The items of one slot: the engraving places them slot by slot, so in a
// list sorted by slot they are the run found by binary search; in any other
// list (`sorted` false) the whole list, which the caller filters.
template <typename Item>
std::span<const Item> slot_items(const std::vector<Item>& items, bool sorted, std::uint64_t slot) {
    if (!sorted) return items;
    const auto [first, last] = std::equal_range(items.begin(), items.end(), slot, SlotOrder{});
    return {first, last};
}

}  // namespace

void paint_staff(const Painter& painter, const StaffViewInput& input, const score_core::ScorePart* part,
                 const StaffLayout& layout, std::optional<StaffCursor> cursor, const tessix_kit::KitTheme& theme) {
    const Rect clip = painter.clip_rect();
    const float sp = layout.staff_space;
    // A chord row takes 2.2 staff spaces but at least 14: a space of 10 gives 22, a space of 5
    // gives 14. paint_measure_numbers computes the same height, so the two must change together.
    const float band = layout.has_chord_row ? std::max(2.2f * sp, 14.0f) : 0.0f;
    const std::vector<StaffSystem>& systems = layout.systems;
    const Color32 mark_color = dim_color(theme.text, 0.8f);
    const Color32 elsewhere = dim_color(theme.text, 0.88f);
    const Color32 faint = text_faint(theme);
    // The order is checked once per call, because slot_items is asked again for every box painted.
    const bool notes_sorted = sorted_by_slot(layout.notes);
    const bool beams_sorted = sorted_by_slot(layout.beams);
    const bool rests_sorted = sorted_by_slot(layout.rests);
    const bool headers_sorted = sorted_by_slot(layout.measure_headers);

    auto it = std::partition_point(systems.begin(), systems.end(),
                                   [&](const StaffSystem& s) { return s.bottom < clip.min.y; });
    std::vector<StaffFrame> system_frames;  // one list for every system painted
    for (; it != systems.end(); ++it) {
        const StaffSystem& system = *it;
        // Later systems lie lower still, so the loop can end here; a horizontal miss below only
        // skips the one system.
        if (system.top > clip.max.y) break;
        if (system.x + system.width < clip.min.x || system.x > clip.max.x || system.bottom < clip.min.y) continue;
        // The index counts from the layout's first system, not the first visible one, because
        // braces, endings, time signatures and headers refer to it.
        const std::uint64_t index = static_cast<std::uint64_t>(it - systems.begin());
        staff_frames_into(system_frames, system, sp, layout.staff_count);
        // The span is taken after the fill, which may move the vector's storage, and holds only
        // until the next system refills it.
        const std::span<const StaffFrame> frames = system_frames;
        const PaintBand staff_band = staff_line_band(system.top, system.bottom, frames);
        const float line_spacing = frames.empty() ? 8.5f : frames.front().space;

        // Painted before the staff lines so that lines and notes stay on top of the tint. It
        // reaches 0.6 spaces past the staves: with a top line at 100 and a space of 10 it starts
        // at 94.
        if (cursor) {
            for (const SystemMeasure& box : system.measures) {
                if (box.slot != cursor->slot) continue;
                const float top = frames.empty() ? box.top : staff_band.top - 0.6f * sp;
                const float bottom = frames.empty() ? box.bottom : staff_band.bottom + 0.6f * sp;
                tessix_kit::paint_rect_filled(painter, Rect{{box.x0, top}, {box.x1, bottom}}, 3,
                                              dim_color(theme.accent_tint, 0.24f));
                break;
            }
        }
        paint_staff_lines(painter, system, frames, theme);
        // Tuplets carry a slot but no system, so the system's first and last slots decide: with
        // slots 4 to 7 a tuplet in slot 5 is painted and one in slot 8 is not. The check for
        // measures guards front() and back().
        if (!system.measures.empty()) {
            const std::uint64_t first_slot = system.measures.front().slot;
            const std::uint64_t last_slot = system.measures.back().slot;
            for (const TupletBracket& t : layout.tuplets) {
                if (t.slot >= first_slot && t.slot <= last_slot) paint_tuplet(painter, t, sp, mark_color);
            }
        }
        for (const SystemBrace& brace : layout.braces) {
            if (brace.system != index) continue;
            paint_brace(painter, brace, line_spacing, text_soft(theme));
            break;
        }
        // There may be fewer headers than systems, hence the bound.
        if (index < layout.system_headers.size()) {
            paint_system_header(painter, layout.system_headers[index], line_spacing, theme);
        }
        for (const EndingBracket& e : layout.endings) {
            if (e.system == index) paint_ending(painter, e, sp, mark_color);
        }
        for (const TimeSignatureMark& t : layout.time_signatures) {
            if (t.system != index) continue;
            // The two numbers are centred one and three spaces below each staff's top line, the
            // middles of its upper and lower halves: 110 and 130 for a top of 100 and a space of
            // 10.
            for (const StaffFrame& f : frames) {
                draw_music_glyph(painter, staff_digits(t.beats), GlyphAnchor::Centre, theme.text, t.x,
                                 f.top + f.space, f.space);
                draw_music_glyph(painter, staff_digits(t.beat_type), GlyphAnchor::Centre, theme.text, t.x,
                                 f.top + 3.0f * f.space, f.space);
            }
        }

        const std::vector<SystemMeasure>& boxes = system.measures;
        const auto first_box = std::partition_point(boxes.begin(), boxes.end(),
                                                    [&](const SystemMeasure& b) { return b.x1 < clip.min.x; });
        const auto past_box = std::partition_point(boxes.begin(), boxes.end(),
                                                   [&](const SystemMeasure& b) { return b.x0 <= clip.max.x; });
        // One more box is taken on each side, so that a mark reaching out of its box into the view
        // is still painted: visible boxes 3 to 5 of ten become 2 to 6. The subtraction is signed
        // and clamped at 0 before the cast, as -1 would turn into a huge index.
        const std::size_t lo = static_cast<std::size_t>(std::max<std::ptrdiff_t>(first_box - boxes.begin() - 1, 0));
        const std::size_t hi = std::min(static_cast<std::size_t>(past_box - boxes.begin()) + 1, boxes.size());

        paint_measure_numbers(painter, layout, system, cursor, theme);

        for (std::size_t b = lo; b < hi; ++b) {
            const SystemMeasure& box = boxes[b];
            const score_core::ScoreMeasure* measure = paint_measure_of(part, box);
            if (measure != nullptr) {
                paint_captions(painter, input.score, box, layout, measure->attributes.divisions, theme.accent_strong,
                               sp);
                paint_tempo_marks(painter, *measure, box, layout, input.score.ticks_per_quarter, sp, band,
                                  theme.text);
            }
            // True for the last slot of the whole layout, not of this system; adding 1 on the left
            // avoids subtracting from an empty list's size.
            const bool last_slot = box.slot + 1 == layout.slots.size();
            paint_barline(painter, box, frames, measure != nullptr ? measure->end_bar_style : 0, last_slot, theme);
            for (const MeasureHeader& h : slot_items(layout.measure_headers, headers_sorted, box.slot)) {
                // This test, like those on notes, beams and rests below, matters when the list is
                // unsorted and slot_items returns all of it.
                if (h.slot == box.slot) paint_measure_header(painter, h, line_spacing, theme);
            }
            // The measure under the cursor gets the full text colour, the others 0.88 of it.
            const bool playing = cursor && cursor->slot == box.slot;
            const NoteColors colors{playing ? theme.text : elsewhere, faint};
            for (const PlacedNote& n : slot_items(layout.notes, notes_sorted, box.slot)) {
                if (n.slot != box.slot) continue;
                // The disc and ring go down first so that the selected note is drawn over them.
                if (input.selected_event && n.event_id == *input.selected_event) {
                    const Vec2 head{n.head_x, n.head_y};
                    tessix_kit::paint_circle_filled(painter, head, 0.95f * sp, dim_color(theme.accent, 0.22f));
                    tessix_kit::paint_circle_stroke(painter, head, 0.95f * sp, Stroke{1.4f, theme.accent_strong});
                    paint_note(painter, n, NoteColors{theme.accent_strong, faint}, sp);
                } else {
                    paint_note(painter, n, colors, sp);
                }
            }
            for (const PlacedBeam& beam : slot_items(layout.beams, beams_sorted, box.slot)) {
                if (beam.slot == box.slot) paint_beam(painter, beam, colors, sp);
            }
            for (const PlacedRest& r : slot_items(layout.rests, rests_sorted, box.slot)) {
                if (r.slot == box.slot) paint_rest(painter, r, colors.main, sp);
            }
        }
        if (cursor) paint_playhead(painter, layout, system, frames, *cursor, theme);
    }

    // Repeat marks are culled by height alone, with a margin of two spaces for what they draw
    // beyond their ends.
    for (const BarlineMark& mark : layout.barline_marks) {
        if (mark.bottom + 2.0f * sp < clip.min.y || mark.top - 2.0f * sp > clip.max.y) continue;
        paint_repeat_mark(painter, mark, sp, mark_color);
    }
    // Ties and slurs come after every system, so they lie over the notes and the playhead.
    paint_ties(painter, layout, cursor, theme, sp);
    paint_slurs(painter, layout, cursor, theme, sp);
}

}  // namespace tessix_notation_kit
