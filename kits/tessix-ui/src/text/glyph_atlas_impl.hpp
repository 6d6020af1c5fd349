// The glyph atlas behind GlyphAtlas: glyph bitmaps packed on shelves into
// a texture 1024 pixels wide that grows downwards up to 4096 rows, and the
// placer that rasterises a shaped glyph into it on first use, at the pen's
// quarter of a device pixel (quads stay on whole pixels). A glyph too
// large for the atlas is rasterised smaller and its quad scaled up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "tessix_ui/text/glyph_atlas.hpp"
#include "text/line_layout.hpp"

namespace tessix_ui::text {

class FontFace;

class AtlasImpl final : public GlyphAtlas {
public:
    static constexpr int atlas_width = 1024;
    static constexpr int initial_height = 256;
    static constexpr int max_height = 4096;

    AtlasImpl();

    int width() const override { return atlas_width; }
    int height() const override { return height_; }
    std::uint64_t generation() const override { return generation_; }
    std::span<const std::uint8_t> alpha() const override { return pixels_; }
    std::optional<AtlasRegion> take_dirty() override;
    bool copy_rgba(AtlasRegion region, std::span<std::uint8_t> out) const override;
    AtlasRect white_pixel() const override { return {0, 0, 1, 1}; }

    // Empties the atlas (the white pixel stays) and starts a new generation.
    void clear();

    // A place for a w x h bitmap (1 pixel of padding kept around it); none
    // when the atlas is full, in which case the caller clears it.
    std::optional<AtlasRect> allocate(int w, int h);
    void write(AtlasRect rect, const std::vector<std::uint8_t>& coverage);

    // Whether a w x h bitmap fits into an empty atlas.
    static bool fits(int w, int h);

    struct Entry {
        AtlasRect rect;
        float left = 0.0f;  // device pixels from the pen to the quad's left edge
        float top = 0.0f;   // device pixels from the baseline up to the quad's top
        float scale = 1.0f; // device pixels per bitmap pixel (above 1 for glyphs
                            // too large for the atlas, drawn from a smaller bitmap)
    };
    // Rasterised glyphs by (face, glyph, size in 1/64 pixels, quarter pixel).
    std::unordered_map<std::uint64_t, Entry> glyphs;

private:
    void mark_dirty(AtlasRegion region);

    int height_ = initial_height;
    std::uint64_t generation_ = 1;
    std::vector<std::uint8_t> pixels_;
    int shelf_x_ = 0;
    int shelf_y_ = 0;
    int shelf_height_ = 0;
    std::optional<AtlasRegion> dirty_;
};

class AtlasPlacer final : public GlyphPlacer {
public:
    AtlasPlacer(AtlasImpl& atlas, std::vector<std::unique_ptr<FontFace>>& faces, float pixels_per_point)
        : atlas_(atlas), faces_(faces), pixels_per_point_(pixels_per_point) {}
    bool place(const ShapedGlyph& glyph, float pen_x, float baseline_y, PlacedGlyph& out) override;

private:
    AtlasImpl& atlas_;
    std::vector<std::unique_ptr<FontFace>>& faces_;
    float pixels_per_point_;
};

}  // namespace tessix_ui::text
