
/*
 * Turns layout coordinates, text and music glyphs into PDF content operators on a canvas. Lines,
 * curves and glyph outlines share one sink that scales points and flips them to PDF's upward y;
 * text is encoded as glyph codes and placed by its own matrix. Text or glyphs that cannot be drawn
 * are left out without an error.
 */
#include "draw/pdf_canvas.hpp"
#include "text/utf8.hpp"

namespace engrave_core {

namespace {

// Turns outline commands in font units into content operations: X = origin
// x + px x scale, Y = (841.89 - origin y) + py x scale.
class PdfOutlineSink final : public OutlineReceiver {
public:
    PdfOutlineSink(PdfCanvas& canvas, float origin_x, float origin_y, float scale)
        : canvas_(canvas), origin_x_(origin_x), origin_y_(origin_y), scale_(scale) {}

    void move_to(float x, float y) override {
        point(x, y);
        canvas_.content.op("m");
        last_x_ = x, last_y_ = y;
    }
    void line_to(float x, float y) override {
        point(x, y);
        canvas_.content.op("l");
        last_x_ = x, last_y_ = y;
    }
    // A quadratic segment is the cubic with controls 2/3 of the way from
    // each end point to the quadratic control.
    void quad_to(float qx, float qy, float x, float y) override {
        // From (0, 0) with control (3, 3) and end (6, 0) the cubic controls become (2, 2) and (4,
        // 2). PDF has no quadratic operator, so this conversion is needed.
        const float c1x = last_x_ + 2.0f / 3.0f * (qx - last_x_);
        const float c1y = last_y_ + 2.0f / 3.0f * (qy - last_y_);
        const float c2x = x + 2.0f / 3.0f * (qx - x);
        const float c2y = y + 2.0f / 3.0f * (qy - y);
        curve_to(c1x, c1y, c2x, c2y, x, y);
    }
    void curve_to(float x1, float y1, float x2, float y2, float x, float y) override {
        point(x1, y1);
        point(x2, y2);
        point(x, y);
        canvas_.content.op("c");
        last_x_ = x, last_y_ = y;
    }
    void close() override { canvas_.content.op("h"); }

private:
    void point(float px, float py) {
        // Scaling applies to the outline alone; the origin is already in points.
        canvas_.content.real(origin_x_ + px * scale_);
        canvas_.content.real((page_height - origin_y_) + py * scale_);
    }

    PdfCanvas& canvas_;
    // The current point in unscaled input units, needed as the start of the next quadratic
    // segment. Each drawing operation must update it.
    float last_x_ = 0.0f;
    float last_y_ = 0.0f;
    float origin_x_;
    float origin_y_;
    float scale_;
};

}  // namespace

void pdf_stroke_line(PdfCanvas& canvas, float x1, float y1, float x2, float y2, float width) {
    // The width is set before the path starts, since PDF allows no graphics state operators
    // between building a path and painting it.
    canvas.content.real(width);
    canvas.content.op("w");
    // Scale 1, origin (0, 0) and negated y give exactly 841.89 - y.
    PdfOutlineSink sink(canvas, 0.0f, 0.0f, 1.0f);
    sink.move_to(x1, -y1);
    sink.line_to(x2, -y2);
    canvas.content.op("S");
}

void pdf_stroke_curve(PdfCanvas& canvas, float x0, float y0, float x1, float y1, float x2, float y2, float x3,
                      float y3, float width) {
    canvas.content.real(width);
    canvas.content.op("w");
    // As for a line, y is negated: a layout y of 100 becomes 841.89 - 100 = 741.89.
    PdfOutlineSink sink(canvas, 0.0f, 0.0f, 1.0f);
    sink.move_to(x0, -y0);
    sink.curve_to(x1, -y1, x2, -y2, x3, -y3);
    canvas.content.op("S");
}

std::vector<std::uint8_t> text_glyph_ids(const PdfTextFont& font, std::string_view text) {
    std::vector<std::uint8_t> bytes;
    for (const char32_t c : decode_utf8(text)) {
        const TextGlyph* drawn = font.drawn_glyph(c);
        // Code 0 is reached only when both the character and its replacement are missing;
        // encode_pdf_text turns such a text away before calling here.
        const std::uint16_t glyph = drawn == nullptr ? 0 : drawn->glyph;
        bytes.push_back(static_cast<std::uint8_t>(glyph >> 8));
        bytes.push_back(static_cast<std::uint8_t>(glyph));
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> encode_pdf_text(const PdfTextFont& font, std::string_view text) {
    for (const char32_t c : decode_utf8(text)) {
        if (is_control_character(c) || font.drawn_glyph(c) == nullptr) {
            return std::nullopt;
        }
    }
    return text_glyph_ids(font, text);
}

float text_advance_em(const PdfTextFont& font, std::string_view text) {
    float sum = 0.0f;
    for (const char32_t c : decode_utf8(text)) {
        const TextGlyph* drawn = font.drawn_glyph(c);
        // Follows the same choice of glyph as the encoding, so measured and drawn widths agree.
        // The sum is in em: 1.5 at size 12 is 18 points.
        sum += drawn == nullptr ? font.default_advance : drawn->advance;
    }
    return sum;
}

void pdf_text_run(PdfCanvas& canvas, std::string_view text, float x, float y, float size) {
    if (canvas.text_font == nullptr) {
        return;
    }
    // Encoded before anything is written, so a refused text leaves no half-finished text object in
    // the page.
    auto glyphs = encode_pdf_text(*canvas.text_font, text);
    if (!glyphs) {
        return;
    }
    pdf::ContentStream& content = canvas.content;
    content.op("BT");
    content.name("F1");
    content.real(size);
    content.op("Tf");
    // 1 0 0 1 is the unrotated, unscaled part of the matrix; x and the flipped y complete its six
    // operands.
    for (const int unit : {1, 0, 0, 1}) content.integer(unit);
    content.real(x);
    content.real(page_height - y);
    content.op("Tm");
    content.hex_string(*glyphs);
    content.op("Tj");
    content.op("ET");
}

void pdf_music_glyph(PdfCanvas& canvas, char32_t code_point, bool centred, float x, float y, float s) {
    if (canvas.music_font == nullptr) {
        return;
    }
    const MusicFont& font = *canvas.music_font;
    const auto glyph = font.glyph_of(code_point);
    if (!glyph) {
        return;
    }
    // With 1000 units per em and s = 5 the scale is 4 x 5 / 1000 = 0.02, so a centred glyph with
    // an advance of 500 moves left by 500 x 0.02 / 2 = 5 points.
    const float scale = 4.0f * s / static_cast<float>(font.units_per_em());
    if (centred) {
        x -= static_cast<float>(font.advance(*glyph)) * scale / 2.0f;
    }
    PdfOutlineSink sink(canvas, x, y, scale);
    // One fill after all contours lets inner ones cut holes; filling each contour alone would
    // paint them solid. Without an outline there is no path to fill.
    if (font.outline(*glyph, sink)) {
        canvas.content.op("f");
    }
}

}  // namespace engrave_core
