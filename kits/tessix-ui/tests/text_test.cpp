/*
 * Checks text layout along two paths: fixed-advance fonts, whose results can be worked out by
 * hand, and shaped fonts, whose glyphs are rasterised into a shared atlas. A Fonts object turns a
 * string, a font and a wrap width into a galley of rows, caret stops and glyph quads, and the
 * quads' uv rectangles point into the atlas. Galleys are cached and compared by reference, so the
 * cache tests depend on the order of begin_frame and layout calls. The atlas tests likewise depend
 * on order: take_dirty hands over pending changes once, and a changed generation means older uv
 * rectangles no longer apply.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "font_core/cjk_font.hpp"
#include "font_core/embedded_fonts.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace tessix_ui {
namespace {

// Both axes are pinned, so two faces built from the same bytes differ in weight alone and a width
// or ink difference can be put down to it.
FontData inter_at(float weight) {
    FontData data;
    data.bytes = FontBytes::borrowed(font_core::inter_font_data());
    data.variations = {{"wght", weight}, {"opsz", 14.0f}};
    return data;
}

FontData cjk_face() {
    FontData data;
    data.bytes = FontBytes::borrowed(font_core::cjk_font_data());
    return data;
}

// The row texts of a galley, line breaks left out.
std::vector<std::string> row_texts(const Galley& galley) {
    std::vector<std::string> texts;
    for (const GalleyRow& row : galley.rows) {
        // Row ranges are byte offsets into the galley's own text. A line feed that ends a row lies
        // outside the range, while a carriage return or a hanging space stays inside.
        texts.push_back(galley.text.substr(row.byte_begin, row.byte_end - row.byte_begin));
    }
    return texts;
}

// Sum of the atlas coverage under a galley's glyph quads.
double ink(Fonts& fonts, const Galley& galley) {
    // The sum means something only while the galley's atlas generation is the current one, since
    // the uv rectangles are read against the atlas as it is now.
    const GlyphAtlas& atlas = fonts.atlas();
    double sum = 0.0;
    for (const PlacedGlyph& glyph : galley.glyphs) {
        for (int y = glyph.uv.y; y < glyph.uv.y + glyph.uv.h; ++y) {
            for (int x = glyph.uv.x; x < glyph.uv.x + glyph.uv.w; ++x) {
                // Coverage is stored row by row, atlas.width() values to a row. The cast comes
                // before the multiplication so that the offset is computed in size_t rather than
                // int.
                sum += atlas.alpha()[static_cast<std::size_t>(y) * atlas.width() + x];
            }
        }
    }
    return sum;
}

TEST(FixedAdvanceText, CharactersRowsAndWrapping) {
    struct Row {
        const char* name;
        std::string text;
        float wrap;
        // Expected rows in order. Where a break is forbidden it moves back: at wrap 13 two
        // ideographs take 12 and would fit, but a full stop may not start a row, so the second
        // ideograph goes down with it.
        std::vector<std::string> rows;
        // Width of the widest row in points. Spaces hanging at a wrap are not counted: "aaa "
        // gives 18, not 24, though in an unwrapped row trailing spaces do count.
        float width;
    };
    // An infinite wrap width turns wrapping off, leaving line feeds as the only row ends. A
    // negative width, tried in the last case, does the same.
    const float inf = std::numeric_limits<float>::infinity();
    // Size 10: 6 points a character, rows 12.5 high.
    const std::vector<Row> rows = {
        {"one line", "abcd", inf, {"abcd"}, 24.0f},
        {"empty text is one empty row", "", inf, {""}, 0.0f},
        {"a character is a scalar value, not a byte", "\xE4\xB8\xAD\xC3\xA9x", inf, {"\xE4\xB8\xAD\xC3\xA9x"}, 18.0f},
        {"line breaks end rows", "ab\n\ncde", inf, {"ab", "", "cde"}, 18.0f},
        {"a line break at the end adds a row", "ab\n", inf, {"ab", ""}, 12.0f},
        {"breaks after spaces, which hang", "aaa bbb ccc", 30.0f, {"aaa ", "bbb ", "ccc"}, 18.0f},
        {"spaces at the end of an unwrapped row count", "ab  ", inf, {"ab  "}, 24.0f},
        {"a tab is four characters", "a\tb", inf, {"a\tb"}, 36.0f},
        {"other control characters take no room", "a\x01" "b\r\nc", inf, {"a\x01" "b\r", "c"}, 12.0f},
        {"a text at exactly its width stays one row", "aaa bb", 36.0f, {"aaa bb"}, 36.0f},
        {"a long word breaks anywhere", "abcdefghijkl", 30.0f, {"abcde", "fghij", "kl"}, 30.0f},
        {"a word longer than the row after a short one", "ab cdefghij", 30.0f, {"ab ", "cdefg", "hij"}, 30.0f},
        {"ideographs break on their own", "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87", 13.0f,
         {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"}, 12.0f},
        {"closing punctuation stays with the ideograph before it",
         "\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82\xE4\xB8\xAD", 13.0f,
         {"\xE4\xB8\xAD", "\xE6\x96\x87\xE3\x80\x82", "\xE4\xB8\xAD"}, 12.0f},
        {"an opening bracket stays with what follows", "\xE4\xB8\xAD\xE3\x80\x8C\xE6\x96\x87", 13.0f,
         {"\xE4\xB8\xAD", "\xE3\x80\x8C\xE6\x96\x87"}, 12.0f},
        {"a row too narrow for one character still holds one", "abc", 1.0f, {"a", "b", "c"}, 6.0f},
        {"no wrapping when the width is negative", "aaa bbb", -5.0f, {"aaa bbb"}, 42.0f},
    };
    auto fonts = Fonts::fixed_advance();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GalleyRef galley = fonts->layout(row.text, FontId::proportional(10.0f), row.wrap);
        EXPECT_EQ(row_texts(*galley), row.rows);
        EXPECT_FLOAT_EQ(galley->width, row.width);
        // Height follows from the row count alone, empty rows included: "ab\n\ncde" has three rows
        // and is 37.5 high.
        EXPECT_FLOAT_EQ(galley->height, 12.5f * static_cast<float>(row.rows.size()));
        // Stops the test before back() is called on an empty vector, which would be undefined
        // behaviour.
        ASSERT_FALSE(galley->rows.empty());
        EXPECT_FLOAT_EQ(galley->rows.back().baseline, galley->rows.back().top + 10.0f);
        // Fixed-advance layout makes no quads, so its galleys can be checked for geometry but not
        // with ink().
        EXPECT_TRUE(galley->glyphs.empty());
    }
    // Metrics scale with the size: the ascent equals it and the row height is 1.25 times it, so 20
    // gives 20 and 25.
    EXPECT_FLOAT_EQ(fonts->metrics(FontId::monospace(20.0f)).ascent, 20.0f);
    EXPECT_FLOAT_EQ(fonts->metrics(FontId::monospace(20.0f)).row_height, 25.0f);
}

TEST(FixedAdvanceText, CaretsAndHitTesting) {
    auto fonts = Fonts::fixed_advance();
    // Rows "ab " and "c\xC3\xA9" (c, é), then "d" after the line break.
    const GalleyRef galley = fonts->layout("ab c\xC3\xA9\nd", FontId::proportional(10.0f), 20.0f);
    // At wrap 20 the four characters "ab c" would need 24, so the row breaks after the space; "c"
    // and "é" then take 12 and fit.
    ASSERT_EQ(row_texts(*galley), (std::vector<std::string>{"ab ", "c\xC3\xA9", "d"}));
    struct Row {
        std::uint32_t byte;
        std::size_t row;
        float x;
    };
    // Byte 3 is both the end of the first row and the start of the second, and it resolves to the
    // later one. Byte 5 is inside the two-byte "é" and gets the caret of its first byte, x 6. Byte
    // 6 stands before the line feed, and byte 8 is the end of the text.
    for (const Row& row : std::vector<Row>{{0, 0, 0.0f}, {2, 0, 12.0f}, {3, 1, 0.0f}, {4, 1, 6.0f}, {5, 1, 6.0f},
                                           {6, 1, 12.0f}, {7, 2, 0.0f}, {8, 2, 6.0f}}) {
        SCOPED_TRACE(row.byte);
        EXPECT_EQ(galley->row_of(row.byte), row.row);
        EXPECT_FLOAT_EQ(galley->caret_x(row.byte), row.x);
    }
    // Rows are 12.5 high, so y 20 falls in the second. Its stops are at 0, 6 and 12, and 7 is
    // nearest to 6, which is byte 4.
    EXPECT_EQ(galley->byte_at(7.0f, 20.0f), 4u);   // nearest stop after "c" on the second row
    // A hit past the right edge gives byte 3, although row_of(3) names the second row: the byte
    // alone does not tell which side of a wrap was hit.
    EXPECT_EQ(galley->byte_at(100.0f, 1.0f), 3u);  // the first row's end
    EXPECT_EQ(galley->byte_at(-4.0f, 99.0f), 7u);  // below the text: the last row
    // Counts characters, not bytes: the text has eight bytes, "é" takes two of them, and the line
    // feed counts as one character.
    EXPECT_EQ(galley->char_count(), 7u);
}

TEST(ShapedText, InterWeightsAndTheCjkFallback) {
    ASSERT_FALSE(font_core::cjk_font_data().empty()) << "the Noto Sans CJK fonts are needed (scripts/setup)";
    FontDefinitions definitions = FontDefinitions::defaults();
    const FontFamily emphasis = FontFamily::named("emphasis");
    // The order within a family decides which face is tried first. Inter goes ahead of the default
    // faces and the CJK face behind them, so the defaults still serve characters Inter lacks.
    definitions.add_first("inter-400", inter_at(400.0f), FontFamily::proportional());
    definitions.add_first("inter-600", inter_at(600.0f), emphasis);
    definitions.add_last("cjk", cjk_face(), FontFamily::proportional());
    definitions.add_last("cjk", cjk_face(), emphasis);
    // A family of its own for a music font (CFF outlines, private-use glyphs).
    const FontFamily music = FontFamily::named("music");
    FontData bravura;
    bravura.bytes = FontBytes::borrowed(font_core::bravura_font_data());
    definitions.add_first("bravura", bravura, music);
    auto fonts = Fonts::shaped(definitions);
    // A face that failed to load would be skipped in favour of the next one, so this check comes
    // before any that depend on a particular face.
    EXPECT_TRUE(fonts->load_errors().empty());

    const std::string sample = "Hamburgefonstiv 0123";
    const GalleyRef regular = fonts->layout_no_wrap(sample, FontId::proportional(14.0f));
    const GalleyRef bold = fonts->layout_no_wrap(sample, FontId{14.0f, emphasis});
    // The advances (shaping) and the outlines (rasterising) both follow the
    // weight axis.
    EXPECT_GT(bold->width, regular->width * 1.02f);
    // Width alone would pass if only the advances followed the weight and the outlines stayed
    // regular, so the drawn coverage is compared as well.
    EXPECT_GT(ink(*fonts, *bold), ink(*fonts, *regular) * 1.1);

    struct Row {
        char32_t character;
        const char* family;
        const char* font;
    };
    // The two rows for U+4E2D in named chains and the one in monospace show that families do not
    // share faces: "cjk" was added to two families and not to monospace.
    for (const Row& row : std::vector<Row>{{U'A', "proportional", "inter-400"},
                                           {U'A', "emphasis", "inter-600"},
                                           {U'\u4E2D', "proportional", "cjk"},
                                           {U'\u4E2D', "emphasis", "cjk"},
                                           {U'\u2603', "proportional", "dejavu-sans"},  // snowman: not in Inter
                                           {U'\u4E2D', "monospace", ""}}) {
        SCOPED_TRACE(static_cast<int>(row.character));
        const FontFamily family =
            std::string(row.family) == "proportional"
                ? FontFamily::proportional()
                : (std::string(row.family) == "monospace" ? FontFamily::monospace() : emphasis);
        EXPECT_EQ(fonts->font_for_char(row.character, family), row.font);
    }

    // "中" in the CJK face is one em wide, and is drawn.
    const GalleyRef mixed = fonts->layout_no_wrap("Ab\xE4\xB8\xAD", FontId::proportional(20.0f));
    // "A" and "b" are bytes 0 and 1 and the ideograph is bytes 2 to 4, so the carets at 2 and 5
    // enclose exactly its advance.
    EXPECT_NEAR(mixed->caret_x(5) - mixed->caret_x(2), 20.0f, 0.01f);
    ASSERT_EQ(mixed->glyphs.size(), 3u);
    EXPECT_EQ(mixed->glyphs[2].byte_index, 2u);
    EXPECT_GT(mixed->glyphs[2].width, 12.0f);

    // The treble clef (U+E050) of the music font.
    EXPECT_EQ(fonts->font_for_char(U'\uE050', music), "bravura");
    // These three bytes are U+E050 in UTF-8.
    const GalleyRef clef = fonts->layout_no_wrap("\xEE\x81\x90", FontId{32.0f, music});
    ASSERT_EQ(clef->glyphs.size(), 1u);
    EXPECT_GT(clef->glyphs[0].height, 32.0f);  // a clef reaches past one em
    EXPECT_GT(ink(*fonts, *clef), 0.0);
}

TEST(ShapedText, FaceSummariesNameEachFaceAndItsCoverage) {
    const std::vector<FontFaceSummary> inter = summarize_font_faces(font_core::inter_font_data(), U"Ag");
    ASSERT_EQ(inter.size(), 1u);
    EXPECT_EQ(inter[0].family, "Inter");
    EXPECT_TRUE(inter[0].covers);
    // One missing character is enough to make covers false: Inter has "A" but not the ideograph.
    EXPECT_FALSE(summarize_font_faces(font_core::inter_font_data(), U"A\u4e2d")[0].covers);
    const std::string text = "plain text, no font";
    // Bytes that are not a font, like an empty span below, give an empty list, so callers must
    // check it before indexing.
    EXPECT_TRUE(summarize_font_faces(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), U"A")
                    .empty());
    EXPECT_TRUE(summarize_font_faces({}, U"A").empty());
    const std::span<const std::uint8_t> cjk = font_core::cjk_font_data();
    // "ttcf" is the tag that opens a font collection. The size is tested first so that four bytes
    // can be read, and font data in another format skips these checks.
    if (cjk.size() >= 4 && std::equal(cjk.begin(), cjk.begin() + 4, "ttcf")) {
        // One Chinese, one Japanese and one Korean character, which each face of the collection
        // has to cover.
        const std::vector<FontFaceSummary> faces = summarize_font_faces(cjk, U"\u4e2d\u3042\ud55c");
        ASSERT_GE(faces.size(), 3u);
        EXPECT_EQ(faces[2].family, "Noto Sans CJK SC");
        EXPECT_TRUE(std::all_of(faces.begin(), faces.end(), [](const FontFaceSummary& f) { return f.covers; }));
    }
}

TEST(ShapedText, WrappedRowsFitAndKeepTheText) {
    auto fonts = Fonts::shaped();
    const std::string text =
        "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs!\n"
        "Supercalifragilisticexpialidocious words break anywhere when they must.";
    const FontId font = FontId::proportional(13.0f);
    // Unwrapped width of the first paragraph, used below as a lower bound for the row count and as
    // the expected width of the first unwrapped row.
    const float one_line = fonts->text_width(text.substr(0, text.find('\n')), font);
    for (const float wrap : {40.0f, 90.0f, 150.0f, 300.0f}) {
        SCOPED_TRACE(wrap);
        const GalleyRef galley = fonts->layout(text, font, wrap);
        std::string joined;
        // Rows must tile the text with no gap or overlap: each begins where the one before ended,
        // plus one byte if that row ended with a line feed.
        std::uint32_t expected_begin = 0;
        for (std::size_t i = 0; i < galley->rows.size(); ++i) {
            const GalleyRow& row = galley->rows[i];
            EXPECT_EQ(row.byte_begin, expected_begin);
            expected_begin = row.byte_end + (row.ends_with_newline ? 1 : 0);
            const std::string piece = galley->text.substr(row.byte_begin, row.byte_end - row.byte_begin);
            joined += piece + (row.ends_with_newline ? "\n" : "");
            // A row wider than the limit holds a single character cluster.
            if (row.width > wrap + 0.01f) {
                // Stops are caret positions and stop_end is exclusive, so a single cluster has
                // two: one before it and one after.
                EXPECT_EQ(row.stop_end - row.stop_begin, 2u) << piece;
            }
            // Spaces at a break hang on the row they end, so none may start a row. front() needs a
            // non-empty piece, which holds because the text has no blank lines.
            EXPECT_NE(piece.front(), ' ') << piece;
            if (i > 0) {
                EXPECT_FLOAT_EQ(row.top, galley->rows[i - 1].top + galley->rows[i - 1].height);
            }
        }
        EXPECT_EQ(joined, text);
        // If the first paragraph were 520 wide, a wrap of 150 would give 3 after truncation, and
        // three rows could hold only 450, so there must be more.
        EXPECT_GT(galley->rows.size(), static_cast<std::size_t>(one_line / wrap));
        // The narrowest wrap gets 20 points of slack, because a single cluster may be wider than
        // the limit and cannot be split.
        EXPECT_LE(galley->width, std::max(wrap, 0.0f) + 0.01f + (wrap < 60.0f ? 20.0f : 0.0f));
    }
    // Unwrapped, the same text has two rows: one per paragraph.
    EXPECT_EQ(fonts->layout_no_wrap(text, font)->rows.size(), 2u);
    EXPECT_NEAR(fonts->layout_no_wrap(text, font)->rows[0].width, one_line, 0.01f);
}

TEST(TextCache, GalleysLiveWhileUsed) {
    for (const bool fixed : {true, false}) {
        SCOPED_TRACE(fixed ? "fixed advance" : "shaped");
        auto fonts = fixed ? Fonts::fixed_advance() : Fonts::shaped();
        const FontId font = FontId::proportional(12.0f);
        // These references are held on purpose: the galleys are compared and read again after the
        // cache has dropped them.
        const GalleyRef open = fonts->layout_no_wrap("Open", font);
        const GalleyRef first = fonts->layout_no_wrap("Save", font);
        EXPECT_EQ(fonts->layout_no_wrap("Save", font), first);
        // "Save" looks the same at this width, yet the wrap width is part of the cache key, as are
        // the size and the family below.
        EXPECT_NE(fonts->layout("Save", font, 100.0f), first);  // another wrap width
        EXPECT_NE(fonts->layout_no_wrap("Save", FontId::proportional(13.0f)), first);
        EXPECT_NE(fonts->layout_no_wrap("Save", FontId{12.0f, FontFamily::monospace()}), first);
        // "Open", "Save" and the three variants of "Save".
        EXPECT_EQ(fonts->cache_stats().cached_galleys, 5u);

        // Used in every frame: kept. Unused for one whole frame: dropped.
        for (int frame = 0; frame < 3; ++frame) {
            fonts->begin_frame();
            EXPECT_EQ(fonts->layout_no_wrap("Save", font), first);
        }
        EXPECT_EQ(fonts->cache_stats().cached_galleys, 1u);
        EXPECT_NE(fonts->layout_no_wrap("Open", font), open);
        EXPECT_EQ(fonts->layout_no_wrap("Save", font), first);
        // "Open" was just used, so it survives this call. The next call drops it, as only "Save"
        // was used in between, which leaves one galley; the third finds nothing used and empties
        // the cache.
        fonts->begin_frame();
        EXPECT_EQ(fonts->layout_no_wrap("Save", font), first);
        fonts->begin_frame();
        EXPECT_EQ(fonts->cache_stats().cached_galleys, 1u);  // used in the frame before
        fonts->begin_frame();
        EXPECT_EQ(fonts->cache_stats().cached_galleys, 0u);
        EXPECT_NE(fonts->layout_no_wrap("Save", font), first);
        EXPECT_EQ(fonts->layout_no_wrap("Save", font)->width, first->width);
    }
}

TEST(GlyphAtlasTest, GlyphsAreUploadedOnceAndKeptApart) {
    auto fonts = Fonts::shaped(FontDefinitions::defaults(), 2.0f);
    GlyphAtlas& atlas = fonts->atlas();
    // Takes the pending region and clears it, so the later call reports only what the layout
    // added. Another take_dirty in between would lose that information.
    const std::optional<AtlasRegion> start = atlas.take_dirty();
    ASSERT_TRUE(start.has_value());  // a new atlas is uploaded whole
    EXPECT_EQ(*start, (AtlasRegion{0, 0, atlas.width(), atlas.height()}));
    EXPECT_FALSE(atlas.take_dirty().has_value());

    const GalleyRef galley = fonts->layout_no_wrap("Wavy glyphs, 42!", FontId::proportional(16.0f));
    const std::optional<AtlasRegion> dirty = atlas.take_dirty();
    ASSERT_TRUE(dirty.has_value());
    ASSERT_EQ(galley->glyphs.size(), 14u);  // no quads for the two spaces
    for (std::size_t i = 0; i < galley->glyphs.size(); ++i) {
        const PlacedGlyph& g = galley->glyphs[i];
        SCOPED_TRACE(i);
        // The dirty region has to enclose every new bitmap, or some glyphs would be missing from
        // the uploaded copy.
        EXPECT_GE(g.uv.x, dirty->x);
        EXPECT_GE(g.uv.y, dirty->y);
        EXPECT_LE(g.uv.x + g.uv.w, dirty->x + dirty->w);
        EXPECT_LE(g.uv.y + g.uv.h, dirty->y + dirty->h);
        // Quads are whole device pixels, the bitmap's size at 2 pixels a point.
        EXPECT_FLOAT_EQ(g.width * 2.0f, static_cast<float>(g.uv.w));
        // At 2 pixels a point, x may only be a multiple of 0.5; otherwise the quad would not line
        // up with the pixel grid.
        EXPECT_FLOAT_EQ(g.x * 2.0f, std::round(g.x * 2.0f));
        for (std::size_t j = 0; j < i; ++j) {
            const AtlasRect& a = g.uv;
            const AtlasRect& b = galley->glyphs[j].uv;
            const bool same = a == b;  // glyphs at the same quarter pixel share one bitmap
            // Rectangles are half-open, so ones that merely touch count as apart: x 0 with width 5
            // and x 5 do not overlap.
            const bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
            EXPECT_TRUE(same || apart) << j;
        }
    }
    EXPECT_GT(ink(*fonts, *galley), 0.0);
    const AtlasRect white = atlas.white_pixel();
    EXPECT_EQ(atlas.alpha()[static_cast<std::size_t>(white.y) * atlas.width() + white.x], 255);

    // The same glyphs at the same places (another galley: a wrap width that
    // does not wrap) rasterise nothing new.
    const GalleyRef wide = fonts->layout("Wavy glyphs, 42!", FontId::proportional(16.0f), 1000.0f);
    EXPECT_NE(wide, galley);
    EXPECT_FALSE(atlas.take_dirty().has_value());

    // RGBA copies are white with the coverage as alpha.
    const AtlasRect uv = galley->glyphs[0].uv;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(uv.w) * uv.h * 4);
    ASSERT_TRUE(atlas.copy_rgba({uv.x, uv.y, uv.w, uv.h}, rgba));
    for (std::size_t p = 0; p < rgba.size() / 4; ++p) {
        EXPECT_EQ(rgba[p * 4], 255);
        // Turns the flat index back into a row and a column: with uv.w 10, pixel 23 is row 2,
        // column 3.
        EXPECT_EQ(rgba[p * 4 + 3], atlas.alpha()[static_cast<std::size_t>(uv.y + p / uv.w) * atlas.width() +
                                                 uv.x + p % uv.w]);
    }
    // Two pixels starting at the last column reach one past the right edge, so the copy is
    // refused.
    EXPECT_FALSE(atlas.copy_rgba({atlas.width() - 1, 0, 2, 1}, rgba));
    // A 64 by 64 copy needs 16384 bytes and the span has 10, so it is refused too.
    EXPECT_FALSE(atlas.copy_rgba({0, 0, 64, 64}, std::span<std::uint8_t>(rgba.data(), 10)));

    // A new scale clears the caches; glyphs come back twice as large.
    const std::uint64_t generation = atlas.generation();
    fonts->set_pixels_per_point(4.0f);
    EXPECT_NE(atlas.generation(), generation);
    const GalleyRef sharper = fonts->layout_no_wrap("Wavy glyphs, 42!", FontId::proportional(16.0f));
    EXPECT_NE(sharper, galley);
    // Bitmap sizes are whole pixels, so doubling the scale doubles them only to within rounding.
    // The width below is in points and stays nearly the same.
    EXPECT_NEAR(sharper->glyphs[0].uv.h, 2.0f * galley->glyphs[0].uv.h, 2.0f);
    EXPECT_NEAR(sharper->width, galley->width, 0.5f);

    // A glyph larger than the atlas allows is drawn from a smaller bitmap at
    // its full size, without clearing the atlas.
    const std::uint64_t before_giant = atlas.generation();
    // At 4 pixels a point this size is 2400 pixels to the em.
    const GalleyRef giant = fonts->layout_no_wrap("W", FontId::proportional(600.0f));
    ASSERT_EQ(giant->glyphs.size(), 1u);
    const PlacedGlyph& w = giant->glyphs[0];
    EXPECT_LE(std::max(w.uv.w, w.uv.h), 520);  // about 512 pixels
    EXPECT_NEAR(w.width, giant->width, 0.1f * giant->width);  // "W" is about all ink
    EXPECT_GT(w.height, 300.0f);
    EXPECT_GT(w.y + w.height, giant->rows[0].baseline - 5.0f);  // sits on the baseline
    EXPECT_LT(w.y + w.height, giant->rows[0].baseline + 5.0f);
    EXPECT_EQ(atlas.generation(), before_giant);
}

// The ink of a glyph keeps its place relative to the pen to a fraction of a
// pixel: glyphs are rasterised at the pen's quarter pixel.
TEST(GlyphAtlasTest, InkFollowsThePenBetweenPixels) {
    auto fonts = Fonts::shaped();
    const GlyphAtlas& atlas = fonts->atlas();
    const FontId font = FontId::proportional(10.0f);
    // Device-pixel x of the ink's centre of the last glyph, less the pen.
    const auto ink_offset = [&](const std::string& text) {
        const GalleyRef galley = fonts->layout_no_wrap(text, font);
        // Spaces make no quads, so the last quad belongs to the final "l" whatever stands before
        // it.
        const PlacedGlyph& g = galley->glyphs.back();
        double sum = 0.0;
        double moment = 0.0;
        for (int y = 0; y < g.uv.h; ++y) {
            for (int x = 0; x < g.uv.w; ++x) {
                const double a = atlas.alpha()[static_cast<std::size_t>(g.uv.y + y) * atlas.width() + g.uv.x + x];
                sum += a;
                // Pixel centres lie at x + 0.5, and moment / sum is their mean weighted by
                // coverage: 100 at x 0 and 300 at x 1 give 500 / 400 = 1.25.
                moment += a * (x + 0.5);
            }
        }
        // Adds a position in points to an offset in pixels, which works only at one pixel a point.
        // The last byte is the start of the last character because the samples are ASCII: for
        // "..l" it is caret_x(2).
        return g.x + moment / sum - galley->caret_x(static_cast<std::uint32_t>(text.size() - 1));
    };
    const double reference = ink_offset("l");
    // The prefixes bring the pen to different fractions of a pixel before the "l".
    for (const std::string text : {" l", "  l", "   l", "    l", ".l", "..l"}) {
        SCOPED_TRACE(text);
        // Rounding to the nearest quarter pixel moves the ink by at most 0.125, within the limit;
        // rounding to whole pixels could move it by 0.5.
        EXPECT_NEAR(ink_offset(text), reference, 0.2);
    }
}

TEST(GlyphAtlasTest, AFullAtlasStartsOverAndGalleysFollow) {
    auto fonts = Fonts::shaped(FontDefinitions::defaults(), 4.0f);
    GlyphAtlas& atlas = fonts->atlas();
    const FontId huge = FontId::proportional(100.0f);  // ~400-pixel glyphs
    const std::uint64_t generation = atlas.generation();
    const GalleyRef early = fonts->layout_no_wrap("A", huge);
    GalleyRef last;
    char32_t c = U'B';
    // Stops as soon as the generation changes, so that last is the very galley whose glyph did not
    // fit.
    for (; c <= U'z' && atlas.generation() == generation; ++c) {
        last = fonts->layout_no_wrap(std::string(1, static_cast<char>(c)), huge);
    }
    ASSERT_NE(atlas.generation(), generation) << "the atlas never filled";
    // The galley that overflowed was laid out again in the new atlas.
    EXPECT_EQ(last->atlas_generation, atlas.generation());
    ASSERT_EQ(last->glyphs.size(), 1u);
    EXPECT_GT(ink(*fonts, *last), 0.0);
    // Galleys of the old atlas are not handed out again.
    const GalleyRef again = fonts->layout_no_wrap("A", huge);
    // The text and font match the first request, but its uv rectangles belong to the old
    // generation, so a cached copy would draw the wrong pixels.
    EXPECT_NE(again, early);
    EXPECT_EQ(again->atlas_generation, atlas.generation());
    EXPECT_LE(atlas.height(), 4096);
}

TEST(ShapedText, BadFontsAndOddRequests) {
    FontDefinitions definitions = FontDefinitions::defaults();
    FontData broken;
    broken.bytes = FontBytes::owned({'n', 'o', 't', ' ', 'a', ' ', 'f', 'o', 'n', 't', '!', '!', '!'});
    definitions.add_first("broken", broken, FontFamily::proportional());
    FontData empty;
    definitions.add_first("empty", empty, FontFamily::proportional());
    // The bytes are those of a real font; what fails is the request for face 7.
    FontData wrong_face = FontData{FontBytes::borrowed(font_core::dejavu_sans_font_data()), 7, {}, {}};
    definitions.add_first("wrong-face", wrong_face, FontFamily::proportional());
    auto fonts = Fonts::shaped(definitions);
    const std::vector<FontLoadError> errors = fonts->load_errors();
    // One error for each bad font, and loading goes on after each, so a single bad entry does not
    // cost the family its other faces.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].font_name, "broken");
    EXPECT_TRUE(errors[0].message.starts_with("font \"broken\": ")) << errors[0].message;
    EXPECT_EQ(errors[1].font_name, "empty");
    EXPECT_EQ(errors[2].font_name, "wrong-face");
    // The chain goes on with the fonts that loaded.
    EXPECT_EQ(fonts->font_for_char(U'A', FontFamily::proportional()), "dejavu-sans");
    // Reference width at size 14 in the proportional family, which both fallbacks below must
    // reproduce.
    const float width = fonts->text_width("Text", FontId::proportional(14.0f));
    EXPECT_GT(width, 20.0f);

    // An unknown family is the proportional one; a size that is not finite is 14.
    EXPECT_FLOAT_EQ(fonts->text_width("Text", FontId{14.0f, FontFamily::named("nope")}), width);
    EXPECT_FLOAT_EQ(fonts->text_width("Text", FontId::proportional(std::nanf(""))), width);
    // Ill-formed bytes are laid out as replacement characters, one a byte run.
    const GalleyRef odd = fonts->layout_no_wrap("a\xFF\xC3(b", FontId::proportional(14.0f));
    // Five characters: "a", one replacement for FF, one for C3, "(" and "b". C3 opens a two-byte
    // sequence, but "(" cannot continue it and is kept as itself.
    EXPECT_EQ(odd->char_count(), 5u);
    EXPECT_GT(odd->width, fonts->text_width("a(b", FontId::proportional(14.0f)));

    // A tab is four spaces and draws nothing; a carriage return takes no room.
    const FontId font = FontId::proportional(14.0f);
    const GalleyRef tabbed = fonts->layout_no_wrap("a\tb\r", font);
    const float pieces =
        fonts->text_width("a", font) + 4.0f * fonts->text_width(" ", font) + fonts->text_width("b", font);
    EXPECT_NEAR(tabbed->width, pieces, 0.01f);
    EXPECT_EQ(tabbed->glyphs.size(), 2u);

    // The default families: DejaVu Sans Mono keeps every character one width.
    const FontId mono = FontId::monospace(14.0f);
    EXPECT_FLOAT_EQ(fonts->text_width("iiii", mono), fonts->text_width("WWWW", mono));
    EXPECT_LT(fonts->text_width("iiii", font), fonts->text_width("WWWW", font));

    // New definitions replace the old ones.
    EXPECT_TRUE(fonts->set_definitions(FontDefinitions::defaults()).empty());
    EXPECT_TRUE(fonts->load_errors().empty());
}

}  // namespace
}  // namespace tessix_ui
