/*
 * Packs glyph coverage into one growing single-channel image and turns shaped glyphs into
 * positioned rectangles of it. The placer snaps the pen to a quarter pixel, looks the glyph up by
 * key and on a miss rasterises it, allocates space on a shelf and writes the pixels, which widens
 * the dirty region. When the image is full it is emptied and its generation raised, so that
 * rectangles handed out before can be recognised as stale.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "text/font_face.hpp"
#include "text/glyph_atlas_impl.hpp"

namespace tessix_ui::text {

namespace {

// Empty pixels kept to the right of and below a glyph, so that neighbours do not touch.
constexpr int padding = 1;
// The largest side of a bitmap drawn for a glyph too large for the atlas.
constexpr int max_bitmap_side = 512;

// Glyphs are rasterised at four horizontal positions within a pixel.
constexpr int subpixel_bins = 4;

// Face (12 bits), size in 1/64 pixels (20 bits), subpixel bin (2 bits) and
// glyph id (OpenType ids have 16 bits).
std::uint64_t glyph_key(int face, std::uint32_t glyph_id, float pixel_size, int bin) {
    // A size of 21 pixels becomes 1344; sizes that round to the same 1/64 share a glyph.
    const auto size_64 = static_cast<std::uint64_t>(std::lround(pixel_size * 64.0f)) & 0xFFFFF;
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(face) & 0xFFF) << 52) | (size_64 << 32) |
           (static_cast<std::uint64_t>(bin) << 30) | (glyph_id & 0x3FFFFFFF);
}

}  // namespace

AtlasImpl::AtlasImpl() { clear(); }

void AtlasImpl::clear() {
    height_ = initial_height;
    pixels_.assign(static_cast<std::size_t>(atlas_width) * static_cast<std::size_t>(height_), 0);
    pixels_[0] = 255;  // the white pixel
    glyphs.clear();
    // The first shelf starts after the white pixel and its padding, so glyphs do not overwrite it.
    shelf_x_ = 1 + padding;
    shelf_y_ = 0;
    shelf_height_ = 1;
    ++generation_;
    dirty_ = AtlasRegion{0, 0, atlas_width, height_};
}

void AtlasImpl::mark_dirty(AtlasRegion r) {
    if (!dirty_) {
        dirty_ = r;
        return;
    }
    // Grows to the box around both: (0, 0, 10, 10) and (20, 5, 4, 4) give (0, 0, 24, 10), which
    // may take in unchanged pixels.
    const int x0 = std::min(dirty_->x, r.x);
    const int y0 = std::min(dirty_->y, r.y);
    const int x1 = std::max(dirty_->x + dirty_->w, r.x + r.w);
    const int y1 = std::max(dirty_->y + dirty_->h, r.y + r.h);
    dirty_ = AtlasRegion{x0, y0, x1 - x0, y1 - y0};
}

std::optional<AtlasRegion> AtlasImpl::take_dirty() {
    std::optional<AtlasRegion> taken = dirty_;
    dirty_.reset();
    return taken;
}

// Writes white with the coverage as alpha, rows packed without gaps. A region outside the image or
// a buffer too small gives false and leaves the buffer untouched.
bool AtlasImpl::copy_rgba(AtlasRegion r, std::span<std::uint8_t> out) const {
    if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || r.x + r.w > atlas_width || r.y + r.h > height_ ||
        out.size() < static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h) * 4) {
        return false;
    }
    std::uint8_t* o = out.data();
    for (int y = r.y; y < r.y + r.h; ++y) {
        const std::uint8_t* row = pixels_.data() + static_cast<std::size_t>(y) * atlas_width;
        for (int x = r.x; x < r.x + r.w; ++x) {
            *o++ = 255;
            *o++ = 255;
            *o++ = 255;
            *o++ = row[x];
        }
    }
    return true;
}

bool AtlasImpl::fits(int w, int h) { return w + padding <= atlas_width && h + padding <= max_height / 4; }

// Fills a shelf from left to right; when the width runs out, the next shelf starts below the
// tallest glyph of this one.
std::optional<AtlasRect> AtlasImpl::allocate(int w, int h) {
    const int pw = w + padding;
    const int ph = h + padding;
    if (!fits(w, h)) {
        return std::nullopt;
    }
    if (shelf_x_ + pw > atlas_width) {
        shelf_y_ += shelf_height_;
        shelf_x_ = 0;
        shelf_height_ = 0;
    }
    while (shelf_y_ + ph > height_) {
        if (height_ >= max_height) {
            return std::nullopt;
        }
        // The width stays fixed, so added rows leave existing pixels and rectangles in place and
        // the generation need not change.
        height_ = std::min(height_ * 2, max_height);
        pixels_.resize(static_cast<std::size_t>(atlas_width) * static_cast<std::size_t>(height_), 0);
        // A renderer sees the new size and uploads the whole texture.
        mark_dirty({0, 0, atlas_width, height_});
    }
    const AtlasRect rect{static_cast<std::uint16_t>(shelf_x_), static_cast<std::uint16_t>(shelf_y_),
                         static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    shelf_x_ += pw;
    shelf_height_ = std::max(shelf_height_, ph);
    return rect;
}

void AtlasImpl::write(AtlasRect rect, const std::vector<std::uint8_t>& coverage) {
    for (int y = 0; y < rect.h; ++y) {
        std::memcpy(pixels_.data() + static_cast<std::size_t>(rect.y + y) * atlas_width + rect.x,
                    coverage.data() + static_cast<std::size_t>(y) * rect.w, rect.w);
    }
    mark_dirty({rect.x, rect.y, rect.w, rect.h});
}

bool AtlasPlacer::place(const ShapedGlyph& glyph, float pen_x, float baseline_y, PlacedGlyph& out) {
    if (glyph.face < 0) {
        return false;
    }
    const float ppp = pixels_per_point_;
    const float pixel_size = glyph.size * ppp;
    // The pen in device pixels: a whole pixel and a quarter-pixel bin.
    const float pen_px = (pen_x + glyph.x_offset) * ppp;
    float whole_px = std::floor(pen_px);
    // A pen at 10.3 gives pixel 10, bin 1. At 10.9 the fraction rounds to 4, one bin too many, and
    // becomes pixel 11, bin 0.
    int bin = static_cast<int>(std::lround((pen_px - whole_px) * subpixel_bins));
    if (bin == subpixel_bins) {
        whole_px += 1.0f;
        bin = 0;
    }
    const std::uint64_t key = glyph_key(glyph.face, glyph.glyph_id, pixel_size, bin);
    auto it = atlas_.glyphs.find(key);
    if (it == atlas_.glyphs.end()) {
        FontFace& face = *faces_[static_cast<std::size_t>(glyph.face)];
        GlyphBitmap bitmap =
            face.rasterize(glyph.glyph_id, pixel_size, static_cast<float>(bin) / static_cast<float>(subpixel_bins));
        AtlasImpl::Entry entry;
        if (!AtlasImpl::fits(bitmap.width, bitmap.height)) {
            // Drawn from a bitmap that fits, scaled up.
            const float largest = static_cast<float>(std::max(bitmap.width, bitmap.height));
            // A bitmap 1024 pixels on its longer side gets scale 2 and is drawn again at half
            // size; the shift is divided too, as it grows back with the scale.
            entry.scale = largest / static_cast<float>(max_bitmap_side);
            bitmap = face.rasterize(glyph.glyph_id, pixel_size / entry.scale,
                                    static_cast<float>(bin) / static_cast<float>(subpixel_bins) / entry.scale);
        }
        entry.left = static_cast<float>(bitmap.left) * entry.scale;
        entry.top = static_cast<float>(bitmap.top) * entry.scale;
        if (bitmap.width > 0 && bitmap.height > 0 && AtlasImpl::fits(bitmap.width, bitmap.height)) {
            std::optional<AtlasRect> rect = atlas_.allocate(bitmap.width, bitmap.height);
            if (!rect) {
                // Full: start over; the caller sees the new generation and
                // lays its galley out again.
                atlas_.clear();
                rect = atlas_.allocate(bitmap.width, bitmap.height);
            }
            if (rect) {
                atlas_.write(*rect, bitmap.coverage);
                entry.rect = *rect;
            }
        }
        // Glyphs without ink are stored too, with an empty rectangle, so they are not rasterised
        // again. Assigning the iterator anew also matters after a clear, which emptied the map.
        it = atlas_.glyphs.emplace(key, entry).first;
    }
    const AtlasImpl::Entry& entry = it->second;
    if (entry.rect.empty()) {
        return false;
    }
    const float x_px = whole_px + entry.left;
    // The baseline is rounded to a whole pixel, since bins exist just for the horizontal position;
    // top is subtracted because y grows downwards.
    const float y_px = std::round((baseline_y + glyph.y_offset) * ppp) - entry.top;
    out.x = x_px / ppp;
    out.y = y_px / ppp;
    out.width = static_cast<float>(entry.rect.w) * entry.scale / ppp;
    out.height = static_cast<float>(entry.rect.h) * entry.scale / ppp;
    out.uv = entry.rect;
    return true;
}

}  // namespace tessix_ui::text
