// The glyph atlas: one alpha (coverage) texture that every rasterised glyph
// is packed into, for the window's renderer to upload.
//
// Pixels are 8-bit coverage, row-major, `width()` bytes a row. What changed
// since the last upload is one dirty rectangle; the renderer takes it with
// `take_dirty` and uploads those rows (or the whole texture when the size or
// the generation changed). When the atlas is full it is cleared: the
// generation grows and galleys of an older generation must be laid out
// again (Fonts drops its cached galleys at the same moment). UI thread only,
// under the same hold as the Fonts it belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "tessix_ui/text/galley.hpp"

namespace tessix_ui {

struct AtlasRegion {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    friend constexpr bool operator==(const AtlasRegion&, const AtlasRegion&) = default;
};

class GlyphAtlas {
public:
    virtual ~GlyphAtlas() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual std::uint64_t generation() const = 0;
    // width() x height() coverage bytes.
    virtual std::span<const std::uint8_t> alpha() const = 0;
    // The changed region since the last call, cleared by the call; none when
    // nothing changed.
    virtual std::optional<AtlasRegion> take_dirty() = 0;
    // The region as straight-alpha RGBA8 (white with the coverage as alpha),
    // w x h x 4 bytes into `out`, for renderers without alpha textures.
    // False when the region is outside the atlas or `out` is too small.
    virtual bool copy_rgba(AtlasRegion region, std::span<std::uint8_t> out) const = 0;
    // A fully covered pixel, for filled shapes drawn from the same texture.
    virtual AtlasRect white_pixel() const = 0;
};

}  // namespace tessix_ui
