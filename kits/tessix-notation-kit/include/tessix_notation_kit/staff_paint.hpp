// Painting of a staff layout for one frame, in the layout's content pixels:
// staves and chrome (braces, clefs, keys, time signatures, barlines, repeat
// signs, volta and tuplet brackets, measure numbers), the playhead and its
// measure, notes, rests, beams, ties and slurs, chord-symbol captions and
// metronome marks. Only what meets the painter's clip rectangle is painted.
// Stateless; UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "score_core/score_model.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_notation_kit/music_font.hpp"
#include "tessix_notation_kit/staff_layout.hpp"
#include "tessix_notation_kit/staff_view.hpp"
#include "tessix_ui/painter.hpp"

namespace tessix_notation_kit {

// The colour in linear RGBA with all four channels times f.
tessix_ui::Color32 dim_color(tessix_ui::Color32 color, float f);
tessix_ui::Color32 text_faint(const tessix_kit::KitTheme& theme);  // text dimmed by 0.4
tessix_ui::Color32 text_soft(const tessix_kit::KitTheme& theme);   // text dimmed by 0.6

// (main, faint): heads, stems, flags, dots, accidentals and beams; ledger lines.
struct NoteColors {
    tessix_ui::Color32 main;
    tessix_ui::Color32 faint;
};

void paint_staff(const tessix_ui::Painter& painter, const StaffViewInput& input, const score_core::ScorePart* part,
                 const StaffLayout& layout, std::optional<StaffCursor> cursor, const tessix_kit::KitTheme& theme);

// The pieces.
void paint_staff_lines(const tessix_ui::Painter& painter, const StaffSystem& system,
                       std::span<const StaffFrame> frames, const tessix_kit::KitTheme& theme);
void paint_brace(const tessix_ui::Painter& painter, const SystemBrace& brace, float line_spacing,
                 tessix_ui::Color32 color);
void paint_clef(const tessix_ui::Painter& painter, const ClefMark& clef, float scale, tessix_ui::Color32 color);
void paint_system_header(const tessix_ui::Painter& painter, const SystemHeader& header, float line_spacing,
                         const tessix_kit::KitTheme& theme);
void paint_measure_header(const tessix_ui::Painter& painter, const MeasureHeader& header, float line_spacing,
                          const tessix_kit::KitTheme& theme);
// The right barline of a box in its style (regular when there is none); the
// last slot of the score gets a final barline unless it has a style.
void paint_barline(const tessix_ui::Painter& painter, const SystemMeasure& box, std::span<const StaffFrame> frames,
                   std::uint8_t style, bool last_slot, const tessix_kit::KitTheme& theme);
void paint_repeat_mark(const tessix_ui::Painter& painter, const BarlineMark& mark, float sp,
                       tessix_ui::Color32 color);
void paint_repeat_dots(const tessix_ui::Painter& painter, float x, float top, float bottom, float sp,
                       tessix_ui::Color32 color);

struct EndingSegment {
    tessix_ui::Vec2 a;
    tessix_ui::Vec2 b;
};
std::vector<EndingSegment> ending_segments(const EndingBracket& ending, float sp);
// "1,2." for the label "1, 2" or "1,2"; the numbers in decimal joined by ",".
std::string ending_text(std::string_view label);
void paint_ending(const tessix_ui::Painter& painter, const EndingBracket& ending, float sp, tessix_ui::Color32 color);
void paint_tuplet(const tessix_ui::Painter& painter, const TupletBracket& tuplet, float sp, tessix_ui::Color32 color);
void paint_measure_numbers(const tessix_ui::Painter& painter, const StaffLayout& layout, const StaffSystem& system,
                           std::optional<StaffCursor> cursor, const tessix_kit::KitTheme& theme);
void paint_playhead(const tessix_ui::Painter& painter, const StaffLayout& layout, const StaffSystem& system,
                    std::span<const StaffFrame> frames, StaffCursor cursor, const tessix_kit::KitTheme& theme);

// Notes, rests, beams and curves.
void paint_note(const tessix_ui::Painter& painter, const PlacedNote& note, NoteColors colors, float sp);
void paint_beam(const tessix_ui::Painter& painter, const PlacedBeam& beam, NoteColors colors, float sp);
void paint_rest(const tessix_ui::Painter& painter, const PlacedRest& rest, tessix_ui::Color32 color, float sp);
void paint_dots(const tessix_ui::Painter& painter, std::uint32_t count, tessix_ui::Color32 color, float x, float y,
                float sp);
tessix_ui::Rect paint_accidental(const tessix_ui::Painter& painter, std::int8_t alteration, GlyphAnchor anchor,
                                 tessix_ui::Color32 color, float x, float y, float size);
void paint_ties(const tessix_ui::Painter& painter, const StaffLayout& layout, std::optional<StaffCursor> cursor,
                const tessix_kit::KitTheme& theme, float sp);
void paint_slurs(const tessix_ui::Painter& painter, const StaffLayout& layout, std::optional<StaffCursor> cursor,
                 const tessix_kit::KitTheme& theme, float sp);
// A quadratic arc bending dir x 1.1 x size from the chord's middle, as a
// 13-point line.
void paint_arc(const tessix_ui::Painter& painter, tessix_ui::Color32 color, tessix_ui::Vec2 start,
               tessix_ui::Vec2 end, float size, float direction);

// Captions and metronome marks of one measure box.
std::size_t first_caption_of_measure(std::span<const StaffChordSymbol> chords, std::uint64_t score_measure);
// The x of a time position (in the measure's divisions) in the slot, or none
// when the slot has no spacing entry.
std::optional<float> staff_time_x(const StaffLayout& layout, std::uint64_t slot, std::uint64_t offset,
                                  std::uint16_t divisions, std::uint32_t ticks_per_quarter);
// A chord name laid out in the proportional font to fit `room` pixels: whole
// at `size`, else whole at a smaller size down to `min_size`, else, for a
// slash chord, its root and quality followed by "…" ("F#dim/C" as
// "F#dim…"). A name is never cut inside its root and quality, where the
// rest would read as another chord ("Gmaj7" as "Gm"): when nothing fits,
// none.
struct FittedChordName {
    tessix_ui::GalleyRef galley;
    float size = 0.0f;
};
std::optional<FittedChordName> fit_chord_name(const tessix_ui::Painter& painter, std::string_view label, float size,
                                              float min_size, float room);
// The captions of one measure box as they are painted: the name fitted to
// the room up to the next caption (or the box's end, 3 pixels short), its
// top-left corner at (x of its time, box top + 1).
struct PlacedCaption {
    tessix_ui::GalleyRef galley;
    tessix_ui::Vec2 pos;
};
std::vector<PlacedCaption> measure_captions(const tessix_ui::Painter& painter, const StaffScoreRef& score,
                                            const SystemMeasure& box, const StaffLayout& layout,
                                            std::uint16_t divisions, float sp);
void paint_captions(const tessix_ui::Painter& painter, const StaffScoreRef& score, const SystemMeasure& box,
                    const StaffLayout& layout, std::uint16_t divisions, tessix_ui::Color32 color, float sp);
// The metronome glyph of a beat unit, or none for a unit not in the table.
std::optional<char32_t> metronome_glyph(std::string_view beat_unit);
void paint_tempo_marks(const tessix_ui::Painter& painter, const score_core::ScoreMeasure& measure,
                       const SystemMeasure& box, const StaffLayout& layout, std::uint32_t ticks_per_quarter,
                       float sp, float band, tessix_ui::Color32 color);

}  // namespace tessix_notation_kit
