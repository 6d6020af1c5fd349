/*
 * Turns the shaped glyphs of one paragraph into galley rows. append_paragraph first groups the
 * glyphs into clusters and marks where a row may break, then walks the clusters with a running
 * width and emits a row when the next one would overflow. Each row adds its placed glyphs and
 * caret stops to the galley's shared arrays and keeps index ranges into them. The galley's height
 * is the top of the next row, so paragraphs have to be appended from top to bottom.
 */
#include "text/line_layout.hpp"

#include <algorithm>
#include <cmath>

#include "text/utf8.hpp"

namespace tessix_ui::text {

namespace {

// The no-break space U+00A0 is left out, so text joined by it gets no break opportunity there.
bool is_space(char32_t c) {
    return c == U' ' || c == U'\t' || c == 0x3000 || (c >= 0x2000 && c <= 0x200A) || c == 0x205F;
}

// Ideographs, kana, hangul and their punctuation: a row may break on
// either side of them.
bool breaks_around(char32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Closing punctuation that must not start a row, and opening brackets that
// must not end one (the ideographic ones and their full-width forms).
bool no_break_before(char32_t c) {
    // These marks veto a break even next to an ideograph. When U+3002 overflows a row, the
    // ideograph before it moves to the next row with it, provided an earlier break exists.
    switch (c) {
        case 0x3001: case 0x3002: case 0x3009: case 0x300B: case 0x300D: case 0x300F: case 0x3011:
        case 0x3015: case 0x3017: case 0x3019: case 0x301B: case 0x30FC: case 0xFF01: case 0xFF09:
        case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0xFF3D: case 0xFF5D:
        case 0x2019: case 0x201D: case 0x2026:
            return true;
        default:
            return false;
    }
}

bool no_break_after(char32_t c) {
    switch (c) {
        case 0x3008: case 0x300A: case 0x300C: case 0x300E: case 0x3010: case 0x3014: case 0x3016:
        case 0x3018: case 0x301A: case 0xFF08: case 0xFF3B: case 0xFF5B: case 0x2018: case 0x201C:
            return true;
        default:
            return false;
    }
}

// The unit of row breaking: a row never splits a cluster. Byte offsets count in the whole text,
// glyph indices in the paragraph's own glyph list.
struct Cluster {
    std::uint32_t byte_begin = 0;
    std::uint32_t byte_end = 0;
    std::uint32_t glyph_begin = 0;
    std::uint32_t glyph_end = 0;
    float advance = 0.0f;
    bool space = false;
    bool break_before = false;
};

std::vector<Cluster> group_clusters(std::string_view text, std::uint32_t end,
                                    const std::vector<ShapedGlyph>& glyphs) {
    // A glyph knows only where its cluster starts, so the end is the next larger start, or the
    // paragraph's end. Starts 0, 3, 5 with end 8 give the byte ranges 0-3, 3-5 and 5-8. The binary
    // search needs them sorted.
    std::vector<std::uint32_t> starts;
    starts.reserve(glyphs.size() + 1);
    for (const ShapedGlyph& g : glyphs) {
        starts.push_back(g.cluster);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    const auto cluster_end = [&](std::uint32_t start) {
        const auto next = std::upper_bound(starts.begin(), starts.end(), start);
        return next == starts.end() ? end : *next;
    };

    std::vector<Cluster> clusters;
    char32_t previous = 0;
    for (std::uint32_t i = 0; i < glyphs.size();) {
        Cluster c;
        c.byte_begin = glyphs[i].cluster;
        c.byte_end = cluster_end(c.byte_begin);
        c.glyph_begin = i;
        while (i < glyphs.size() && glyphs[i].cluster == c.byte_begin) {
            c.advance += glyphs[i].advance;
            ++i;
        }
        c.glyph_end = i;
        const char32_t first = c.byte_begin < text.size() ? decode_at(text, c.byte_begin).code : U' ';
        c.space = is_space(first);
        // A space never opens a row, so white space stays with the word before it. The two vetoes
        // win over the reasons to break, and the first cluster has nothing before it to break
        // from.
        c.break_before = !clusters.empty() && !c.space && !no_break_before(first) && !no_break_after(previous) &&
                         (is_space(previous) || breaks_around(previous) || breaks_around(first));
        previous = first;
        clusters.push_back(c);
    }
    return clusters;
}

}  // namespace

void append_paragraph(Galley& galley, std::string_view text, std::uint32_t begin, std::uint32_t end,
                      std::vector<ShapedGlyph>& glyphs, RowMetrics metrics, float wrap_width,
                      bool ends_with_newline, GlyphPlacer& placer) {
    const std::vector<Cluster> clusters = group_clusters(text, end, glyphs);
    // An infinite, NaN or negative width turns wrapping off, leaving one row for the paragraph.
    const bool wraps = std::isfinite(wrap_width) && wrap_width >= 0.0f;
    // Rounding of advances must not wrap a text laid out at its own width.
    const float limit = wrap_width + 1e-3f;

    const auto emit_row = [&](std::size_t first, std::size_t last, bool last_row) {
        GalleyRow row;
        row.top = galley.height;
        row.height = metrics.row_height;
        row.baseline = row.top + metrics.ascent;
        // An empty paragraph has no clusters. Its single row then covers begin to end and still
        // gets one caret stop at x 0.
        row.byte_begin = first < clusters.size() ? clusters[first].byte_begin : begin;
        row.byte_end = last < clusters.size() ? clusters[last].byte_begin : end;
        row.ends_with_newline = last_row && ends_with_newline;
        row.glyph_begin = static_cast<std::uint32_t>(galley.glyphs.size());
        row.stop_begin = static_cast<std::uint32_t>(galley.stops.size());
        float pen = 0.0f;
        float ink_width = 0.0f;
        for (std::size_t k = first; k < last; ++k) {
            const Cluster& c = clusters[k];
            // Caret stops share a cluster's advance among its characters.
            std::uint32_t chars = 0;
            for (std::uint32_t b = c.byte_begin; b < c.byte_end; b += decode_at(text, b).length) {
                ++chars;
            }
            std::uint32_t index = 0;
            for (std::uint32_t b = c.byte_begin; b < c.byte_end; b += decode_at(text, b).length) {
                // A three-character ligature with an advance of 12 at pen 30 gets stops at 30, 34
                // and 38. The next cluster starts at 42.
                galley.stops.push_back({b, pen + c.advance * static_cast<float>(index) / static_cast<float>(chars)});
                ++index;
            }
            float glyph_pen = pen;
            for (std::uint32_t g = c.glyph_begin; g < c.glyph_end; ++g) {
                PlacedGlyph placed;
                placed.byte_index = glyphs[g].cluster;
                if (placer.place(glyphs[g], glyph_pen, row.baseline, placed)) {
                    galley.glyphs.push_back(placed);
                }
                // The pen advances even when the placer draws nothing, so glyphs without ink keep
                // their room.
                glyph_pen += glyphs[g].advance;
            }
            pen += c.advance;
            // With advances 10, 10 and a trailing space of 5, a wrapped row is 20 wide and a last
            // row 25.
            if (!c.space) {
                ink_width = pen;
            }
        }
        // The closing stop lets the caret stand after the last character. On a wrapped row its
        // byte is also the first stop of the next row.
        galley.stops.push_back({row.byte_end, pen});
        // White space hangs past the end of a wrapped row only.
        row.width = last_row ? pen : ink_width;
        row.glyph_end = static_cast<std::uint32_t>(galley.glyphs.size());
        row.stop_end = static_cast<std::uint32_t>(galley.stops.size());
        galley.width = std::max(galley.width, row.width);
        galley.height = row.top + row.height;
        galley.rows.push_back(row);
    };

    std::size_t row_start = 0;
    float x = 0.0f;
    std::size_t last_break = 0;
    for (std::size_t i = 0; i < clusters.size();) {
        const Cluster& c = clusters[i];
        if (i > row_start && c.break_before) {
            last_break = i;
        }
        // Requiring a cluster before i in the row guarantees progress: one wider than the limit
        // still gets placed.
        if (wraps && !c.space && i > row_start && x + c.advance > limit) {
            // Without a break opportunity inside this row the text is cut right before cluster i.
            // Clusters 8 wide spelling "ab cd" overflow a limit of 35 at "d", and the row splits
            // before "c".
            const std::size_t split = last_break > row_start ? last_break : i;
            emit_row(row_start, split, false);
            row_start = split;
            x = 0.0f;
            last_break = 0;
            // The clusters between the split and i move to the new row, so their width and break
            // positions are gathered afresh. In the example above x becomes 8 for "c".
            for (std::size_t k = row_start; k < i; ++k) {
                if (k > row_start && clusters[k].break_before) {
                    last_break = k;
                }
                x += clusters[k].advance;
            }
            if (split == i) {
                x += c.advance;
                ++i;
            }
            continue;  // cluster i is checked again against the new row
        }
        x += c.advance;
        ++i;
    }
    emit_row(row_start, clusters.size(), true);
}

}  // namespace tessix_ui::text
