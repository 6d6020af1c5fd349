// The music font's registration, glyph drawing and glyph tables.
#include "tessix_notation_kit/music_font.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "font_core/embedded_fonts.hpp"
#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/text/text.hpp"
#include "text_core/utf8_text.hpp"

namespace tessix_notation_kit {

// The glyphs lie in pairs, stem up first, then stem down: two flags on a down-stem give 0xE240 + 2
// + 1 = 0xE243. A count of 0 is drawn as one flag, and more than four as four.
char32_t flag_glyph(std::uint32_t flags, bool stem_up) {
    const std::uint32_t n = std::clamp<std::uint32_t>(flags, 1, 4);
    return 0xE240 + 2 * (n - 1) + (stem_up ? 0 : 1);
}

// Alterations beyond two in either direction use the double sign, and 0 gives the natural.
char32_t accidental_glyph(std::int8_t alteration) {
    if (alteration >= 2) return glyph_double_sharp;
    if (alteration <= -2) return glyph_double_flat;
    if (alteration == 1) return glyph_sharp;
    if (alteration == -1) return glyph_flat;
    return glyph_natural;
}

// Indices 0 to 6 map to consecutive code points; a larger one falls back to the glyph of index 0.
char32_t rest_glyph(std::uint8_t value_index) { return value_index <= 6 ? 0xE4E3 + value_index : 0xE4E3; }

namespace {

// Three parallel arrays read with the same index, the octave shift plus 2, so the unshifted clef
// sits in the middle. The extents are in staff spaces, measured up and down from the glyph's
// origin.
struct ClefRow {
    std::array<char32_t, 5> code_points;  // octave shift -2 .. +2
    std::array<float, 5> top;
    std::array<float, 5> bottom;
};

constexpr ClefRow g_clef_row{{0xE051, 0xE052, 0xE050, 0xE053, 0xE054},
                             {4.392f, 4.392f, 4.392f, 5.28f, 5.276f},
                             {3.524f, 3.512f, 2.632f, 2.632f, 2.632f}};
constexpr ClefRow f_clef_row{{0xE063, 0xE064, 0xE062, 0xE065, 0xE066},
                             {1.048f, 1.048f, 1.048f, 1.98f, 1.984f},
                             {2.968f, 2.976f, 2.54f, 2.54f, 2.54f}};

// A shift outside -2 to 2 falls back to index 2, the unshifted clef, which keeps the index inside
// the arrays.
ClefGlyph from_row(const ClefRow& row, std::int8_t shift) {
    const std::size_t i = shift >= -2 && shift <= 2 ? static_cast<std::size_t>(shift + 2) : 2;
    return ClefGlyph{row.code_points[i], row.top[i], row.bottom[i], 8, OctaveNumber::None};
}

}  // namespace

ClefGlyph clef_glyph(std::uint8_t kind, std::int8_t octave_shift) {
    switch (kind) {
        case 0: return from_row(g_clef_row, octave_shift);
        case 1: return from_row(f_clef_row, octave_shift);
        // This kind has its own glyphs just for no shift and one octave down. Other shifts use the
        // plain glyph and ask for a separate number, 8 or 15, above or below it.
        case 2:
            if (octave_shift == 0) return {0xE05C, 2.024f, 2.024f, 8, OctaveNumber::None};
            if (octave_shift == -1) return {0xE05D, 2.024f, 2.964f, 8, OctaveNumber::None};
            if (octave_shift > 0) {
                return {0xE05C, 2.024f, 2.024f, static_cast<std::uint8_t>(octave_shift == 1 ? 8 : 15),
                        OctaveNumber::Above};
            }
            return {0xE05C, 2.024f, 2.024f, 15, OctaveNumber::Below};
        case 3: return {0xE069, 1.0f, 1.0f, 8, OctaveNumber::None};
        case 4: return {0xE06D, 3.056f, 2.992f, 8, OctaveNumber::None};
        default: return {};
    }
}

float clef_origin_below_top(std::uint8_t kind, std::uint8_t line) {
    if (kind > 2) return 2.0f;
    if (line == 0) return 4.0f;
    if (line > 5) return 0.0f;
    return static_cast<float>(5 - line);
}

std::pair<float, float> clef_staff_extents(std::uint8_t kind, std::uint8_t line, std::int8_t octave_shift) {
    const ClefGlyph g = clef_glyph(kind, octave_shift);
    if (!g.code_point) return {0.0f, 0.0f};
    const float o = clef_origin_below_top(kind, line);
    const float a = g.number == OctaveNumber::Above ? 1.0f : 0.0f;
    const float b = g.number == OctaveNumber::Below ? 1.0f : 0.0f;
    return {std::max(g.top + a - o, 0.0f), std::max(g.bottom + o + b - 4.0f, 0.0f)};
}

std::string glyph_text(char32_t c) {
    std::string out;
    text_core::append_utf8(out, c);
    return out;
}

std::string staff_digits(std::uint8_t number) {
    std::string out;
    // Maps digit by digit, so 12 becomes two glyphs. This relies on the ten digit glyphs being
    // consecutive from glyph_time_digit_0.
    for (const char d : std::to_string(number)) out += glyph_text(glyph_time_digit_0 + static_cast<char32_t>(d - '0'));
    return out;
}

// The font size is four staff spaces, the height of a staff, so glyphs scale with it: a space of
// 8.5 gives size 34.
tessix_ui::FontId music_font(float staff_space) {
    return tessix_ui::FontId{4.0f * staff_space, tessix_ui::FontFamily::named(std::string(music_font_family))};
}

std::vector<tessix_ui::FontLoadError> register_music_font(const tessix_ui::Context& ctx) {
    return tessix_kit::update_font_definitions(ctx, [](tessix_ui::FontDefinitions& definitions) {
        tessix_ui::FontData data;
        data.bytes = tessix_ui::FontBytes::borrowed(font_core::bravura_font_data());
        // The family name has to be the one music_font asks for, or the registered font would not
        // be found.
        definitions.add_first(std::string(music_font_family), std::move(data),
                              tessix_ui::FontFamily::named(std::string(music_font_family)));
    });
}

// The anchor sets which part of the text lies at x, while y is the baseline of the first row and
// not the top. Returns the rectangle of the laid-out text.
tessix_ui::Rect draw_music_glyph(const tessix_ui::Painter& painter, std::string_view text, GlyphAnchor anchor,
                                 tessix_ui::Color32 color, float x, float y, float staff_space) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // An inverted infinite rectangle marks that nothing was drawn. Merging it with another by
    // minimum and maximum leaves the other unchanged.
    const tessix_ui::Rect none{{inf, inf}, {-inf, -inf}};
    const tessix_ui::GalleyRef galley = tessix_kit::layout_text(painter, text, music_font(staff_space));
    if (!galley || galley->rows.empty() || galley->rows.front().byte_end == galley->rows.front().byte_begin) return none;
    const float ax = anchor == GlyphAnchor::Left ? 0.0f : anchor == GlyphAnchor::Centre ? galley->width / 2.0f : galley->width;
    const tessix_ui::Vec2 pos{x - ax, y - galley->rows.front().baseline};
    painter.galley(pos, galley, color);
    return tessix_ui::Rect::from_min_size(pos, {galley->width, galley->height});
}

}  // namespace tessix_notation_kit
