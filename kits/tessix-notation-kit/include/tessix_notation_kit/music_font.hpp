// The music font of the staff view: the embedded SMuFL font registered as
// the family "score-music", one glyph text drawn at a musical position, the
// clef glyphs with their extents, and the code points the painters use.
// A glyph is laid out at 4 x the staff space it is drawn for (the em is four
// staff spaces). UI thread for the registration and drawing; the tables are
// pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessix_ui/context.hpp"
#include "tessix_ui/geometry.hpp"
#include "tessix_ui/painter.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_notation_kit {

inline constexpr std::string_view music_font_family = "score-music";

enum class GlyphAnchor : std::uint8_t { Left = 0, Centre = 1, Right = 2 };
enum class OctaveNumber : std::uint8_t { Below = 0, Above = 1, None = 2 };

struct ClefGlyph {
    std::optional<char32_t> code_point;  // none: the clef draws nothing
    float top = 0.0f;     // staff spaces above the glyph's origin
    float bottom = 0.0f;  // and below it
    std::uint8_t octave = 8;
    OctaveNumber number = OctaveNumber::None;
};

// Code points of the painters' symbols.
inline constexpr char32_t glyph_head_whole = 0xE0A2;
inline constexpr char32_t glyph_head_half = 0xE0A3;
inline constexpr char32_t glyph_head_black = 0xE0A4;
inline constexpr char32_t glyph_augmentation_dot = 0xE1E7;
inline constexpr char32_t glyph_flat = 0xE260;
inline constexpr char32_t glyph_natural = 0xE261;
inline constexpr char32_t glyph_sharp = 0xE262;
inline constexpr char32_t glyph_double_sharp = 0xE263;
inline constexpr char32_t glyph_double_flat = 0xE264;
inline constexpr char32_t glyph_time_digit_0 = 0xE080;

// U+E240 + 2 x (flags - 1) + (up ? 0 : 1) for 1..4 flags (clamped).
char32_t flag_glyph(std::uint32_t flags, bool stem_up);
char32_t accidental_glyph(std::int8_t alteration);
// U+E4E3 whole .. U+E4E9 64th for 0..6; any other index the whole rest.
char32_t rest_glyph(std::uint8_t value_index);

// The clef glyph of a kind (score_core::ClefSign as a byte) and octave shift.
ClefGlyph clef_glyph(std::uint8_t kind, std::int8_t octave_shift);
// Staff spaces from the staff's top line down to the clef's origin.
float clef_origin_below_top(std::uint8_t kind, std::uint8_t line);
// (above, below): how far the clef reaches above the top line and below the
// bottom line, in staff spaces.
std::pair<float, float> clef_staff_extents(std::uint8_t kind, std::uint8_t line, std::int8_t octave_shift);

// The UTF-8 text of one code point.
std::string glyph_text(char32_t code_point);
// The decimal digits of the number as time-signature digits.
std::string staff_digits(std::uint8_t number);

// The font size of a glyph drawn for a staff space.
tessix_ui::FontId music_font(float staff_space);

// Adds the embedded music font under the data name "score-music", first in a
// new family "score-music"; the fonts that could not be used.
[[nodiscard]] std::vector<tessix_ui::FontLoadError> register_music_font(const tessix_ui::Context& ctx);

// Draws the glyph text with the anchor's point at x and the first glyph's
// baseline at y; the rectangle it occupies (an empty one, min +inf and max
// -inf, when nothing was laid out).
tessix_ui::Rect draw_music_glyph(const tessix_ui::Painter& painter, std::string_view text, GlyphAnchor anchor,
                                 tessix_ui::Color32 color, float x, float y, float staff_space);

}  // namespace tessix_notation_kit
