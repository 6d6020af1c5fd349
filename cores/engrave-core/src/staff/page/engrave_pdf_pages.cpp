/*
 * Draws the first part of a two-staff score as PDF pages and returns the bytes of the finished
 * document. After the entry checks and font setup, one Engraver walks the measures system by
 * system: break_system picks how many fit, draw_system places them and changes page when needed,
 * and draw_measure adds signatures, music and barline. The canvas, the y position and the page
 * number are the state carried from one system to the next. A cancel request ends the run with an
 * error instead of a partial document.
 */
#include "engrave_core/engrave_pdf_pages.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>

#include "document/assemble_pdf_document.hpp"
#include "draw/music_font.hpp"
#include "font_core/embedded_fonts.hpp"
#include "staff/music/place_music_glyphs.hpp"
#include "staff/page/page_layout.hpp"
#include "text/pdf_text_font.hpp"

namespace engrave_core {

namespace {

using score_core::ScoreMeasure;

// Key-signature accidentals in staff spaces below the top line, in the
// order they are written.
constexpr std::array<float, 7> upper_sharps = {0, 1.5f, -0.5f, 1, 2.5f, 0.5f, 2};
constexpr std::array<float, 7> upper_flats = {2, 0.5f, 2.5f, 1, 3, 1.5f, 3.5f};
// Both lower rows are the upper rows plus 1, because the bass clef puts each letter one staff
// space lower: the first sharp, F, sits at 0 on the upper staff and at 1 on the lower.
constexpr std::array<float, 7> lower_sharps = {1, 2.5f, 0.5f, 2, 3.5f, 1.5f, 3};
constexpr std::array<float, 7> lower_flats = {3, 1.5f, 3.5f, 2, 4, 2.5f, 4.5f};

// Digits advance a fixed 7.1 points, so 12 puts its 1 at x and its 2 at x + 7.1.
void draw_digits(PdfCanvas& canvas, unsigned value, float x, float y) {
    const std::string digits = std::to_string(value);
    for (std::size_t j = 0; j < digits.size(); ++j) {
        pdf_music_glyph(canvas, 0xE080 + static_cast<char32_t>(digits[j] - '0'), false,
                        x + 7.1f * static_cast<float>(j), y, 5.4f);
    }
}

// Clef, key and time signature of one staff; the prefix end x.
float draw_staff_prefix(PdfCanvas& canvas, const ScoreMeasure& measure, bool lower, float top, float x_start,
                        bool clef, bool key, bool time) {
    float v = x_start + 4.0f;
    if (clef) {
        if (lower) {
            pdf_music_glyph(canvas, 0xE062, false, v, top + 6.0f, 6.0f);
        } else {
            pdf_music_glyph(canvas, 0xE050, false, v, top + 18.0f, 6.0f);
        }
        // With a clef the signatures start at a fixed 25 points, so they line up on both staves
        // whichever clef was drawn.
        v = x_start + 25.0f;
    }
    const int fifths = measure.attributes.key_fifths;
    if (key && fifths != 0) {
        // The position tables have seven entries, so the clamp keeps the index in range. For
        // fifths = -3 on the upper staff, three flats land 12, 3 and 15 points below the top line.
        const int k = std::min(std::abs(fifths), 7);
        const bool sharps = fifths > 0;
        const auto& positions = lower ? (sharps ? lower_sharps : lower_flats) : (sharps ? upper_sharps : upper_flats);
        for (int i = 0; i < k; ++i) {
            pdf_music_glyph(canvas, sharps ? 0xE262 : 0xE260, false, v, top + 6.0f * positions[static_cast<std::size_t>(i)],
                            4.98f);
            v += 5.1f;
        }
    }
    if (time) {
        const unsigned beats = measure.attributes.beats;
        const unsigned beat_type = measure.attributes.beat_type;
        draw_digits(canvas, beats, v, top + 6.0f);
        draw_digits(canvas, beat_type, v, top + 18.0f);
        // The wider of the two numbers sets the advance: 4/4 takes 9 points, while 12/8 and 3/16
        // take 17.
        v += beats >= 10 ? 17.0f : beat_type <= 9 ? 9.0f : 17.0f;
    }
    return v;
}

// Works on one page at a time. The measures, assembly and cancel callback are held by reference,
// and marks, title and fonts are views or pointers, so the caller must keep them alive for the
// whole run. It is built by position, so the member order must match the initializer in
// engrave_pdf_pages.
struct Engraver {
    const std::vector<ScoreMeasure>& measures;
    std::span<const ChordMark> marks;
    std::string_view title;
    const PdfTextFont* text_font;
    const MusicFont* music_font;

    PdfAssembly& assembly;
    const std::function<bool()>& cancelled;

    PdfCanvas canvas;
    // Top of the next system's band on the current page.
    float y = 0.0f;
    std::uint32_t page_number = 1;

    // An empty std::function throws when called, so it is tested first and counts as not
    // cancelled.
    bool stop() const { return cancelled && cancelled(); }

    // A fresh canvas is needed because close_page moved the old content away. page_number must
    // already be the new page's number, since the header's size and the returned y depend on it.
    void start_page() {
        canvas = PdfCanvas{{}, text_font, music_font};
        y = draw_page_header(canvas, title, page_number);
    }

    // Hands the page to the document, which keeps only its compressed form.
    void close_page() { assembly.add_page(std::move(canvas.content)); }

    // i is the measure's index in the score, r its index in the system. Clefs appear where r is 0.
    void draw_measure(std::size_t i, std::size_t r, float x_start, float x_end, float band_top, float upper_top,
                      float lower_top) {
        const ScoreMeasure& measure = measures[i];
        const ScoreMeasure* previous = i > 0 ? &measures[i - 1] : nullptr;
        const auto& a = measure.attributes;
        // The key is repeated at the start of each system, whereas the time signature appears on
        // the score's first measure and then just where it changes.
        const bool key = r == 0 || previous == nullptr || a.key_fifths != previous->attributes.key_fifths ||
                         a.key_mode != previous->attributes.key_mode;
        const bool time = previous == nullptr ||
                          a.beats != previous->attributes.beats || a.beat_type != previous->attributes.beat_type;
        const float upper_end = draw_staff_prefix(canvas, measure, false, upper_top, x_start, r == 0, key, time);
        const float lower_end = draw_staff_prefix(canvas, measure, true, lower_top, x_start, r == 0, key, time);
        const float prefix = std::max(upper_end - x_start, lower_end - x_start);

        // The two binary searches cut out this measure's marks, which requires marks sorted by
        // measure_index. With marks in measures 0, 2, 2 and 5, i = 2 gets two of them and i = 3 an
        // empty span.
        const auto first = std::lower_bound(marks.begin(), marks.end(), i,
                                            [](const ChordMark& m, std::size_t index) { return m.measure_index < index; });
        const auto last = std::upper_bound(marks.begin(), marks.end(), i,
                                           [](std::size_t index, const ChordMark& m) { return index < m.measure_index; });
        const StaffFrame frame{upper_top, lower_top, x_start, prefix, x_end, band_top, 6.0f};
        place_music_glyphs(canvas, measure, std::span<const ChordMark>(first, last), frame);

        const bool final_measure = i + 1 == measures.size();
        pdf_stroke_line(canvas, x_end, upper_top, x_end, lower_top + 24.0f, final_measure ? 1.45f : 0.65f);
    }

    std::expected<void, EngraveError> draw_system(std::size_t first, const SystemBreak& system) {
        const SystemExtents e = system_extents(measures, first, system.count);
        // A system is kept whole on one page. At the minimum height of 132 points, page 1 starts
        // at 66 and holds five systems; a sixth would end at 858, past 799.89. The test is made
        // once per system, so it cannot loop on a very tall one.
        if (y + e.height > system_bottom_limit) {
            close_page();
            if (stop()) return std::unexpected(EngraveError{EngraveErrorKind::Cancelled, {}});
            ++page_number;
            start_page();
        }
        const float band_top = y;
        const float upper_top = band_top + e.upper_above + 37.0f;
        const float lower_top = upper_top + e.staff_distance;
        for (const float top : {upper_top, lower_top}) {
            for (int line = 0; line < 5; ++line) {
                const float ly = top + 6.0f * static_cast<float>(line);
                pdf_stroke_line(canvas, staves_left, ly, staves_right, ly, 0.52f);
            }
        }
        const float bottom = lower_top + 24.0f;
        pdf_stroke_line(canvas, staves_left, upper_top, staves_left, bottom, 0.7f);
        // The brace is two mirrored curves that meet at x = 24, halfway between the top and bottom
        // lines.
        const float m = (upper_top + bottom) / 2.0f;
        pdf_stroke_curve(canvas, 34, upper_top, 25, upper_top + 4, 32, m - 5, 24, m, 1.1f);
        pdf_stroke_curve(canvas, 24, m, 32, m + 5, 25, bottom - 4, 34, bottom, 1.1f);
        float x = staves_left;
        for (std::size_t r = 0; r < system.count; ++r) {
            if (stop()) return std::unexpected(EngraveError{EngraveErrorKind::Cancelled, {}});
            const float x_end = x + system.widths[r];
            draw_measure(first + r, r, x, x_end, band_top, upper_top, lower_top);
            // Each right barline is the next measure's start. The widths were scaled to sum to the
            // system width, so the last one lands on staves_right, apart from rounding.
            x = x_end;
        }
        y += e.height;
        return {};
    }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, EngraveError> engrave_pdf_pages(const score_core::ScoreModel& score,
                                                                         std::span<const ChordMark> marks,
                                                                         const std::function<bool()>& cancelled) {
    if (score.parts.empty() || score.parts.front().measures.empty() ||
        score_core::score_lane_count(score.parts.front().measures.front().attributes) != 2) {
        return std::unexpected(EngraveError{EngraveErrorKind::TwoStaffScoreRequired, {}});
    }
    // The fallback title also goes into the font preparation, so its letters are collected like
    // those of a real title. This string must outlive the engraver, which keeps a view of it.
    const std::string title = score.title.value_or("Untitled");
    const std::optional<PdfTextFont> text_font = prepare_pdf_text_font(title, marks);
    auto music_font = MusicFont::parse(font_core::bravura_font_data(), 0);
    if (!music_font) {
        return std::unexpected(EngraveError{EngraveErrorKind::MusicFontUnreadable, std::move(music_font.error())});
    }
    // Without a text font nothing could be written: fail before drawing.
    auto assembly = PdfAssembly::begin(text_font ? &*text_font : nullptr);
    if (!assembly) {
        return std::unexpected(assembly.error());
    }
    const auto& measures = score.parts.front().measures;
    // Dereferencing text_font here relies on begin having returned an error for a null font.
    Engraver engraver{measures, marks, title, &*text_font, &*music_font, *assembly, cancelled, {}, 0.0f, 1};
    if (engraver.stop()) {
        return std::unexpected(EngraveError{EngraveErrorKind::Cancelled, {}});
    }
    engraver.start_page();
    // break_system takes at least one measure while first is in range, so the loop advances on
    // each pass.
    for (std::size_t first = 0; first < measures.size();) {
        const SystemBreak system = break_system(measures, first);
        if (auto drawn = engraver.draw_system(first, system); !drawn) {
            return std::unexpected(drawn.error());
        }
        first += system.count;
    }
    // draw_system closes a page just when another follows, so the last page is still open here.
    engraver.close_page();
    return std::move(*assembly).finish(title);
}

}  // namespace engrave_core
