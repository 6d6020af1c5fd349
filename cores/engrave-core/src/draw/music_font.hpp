// MusicFont: the parsed music font (Bravura, SMuFL code points) whose glyph
// outlines the engraver draws. Parsed once per export from the embedded
// bytes, which must outlive it. Each glyph's outline is read from the font
// once and kept (a score draws a few dozen glyphs many thousand times).
// Outlining is not thread-safe: one export uses one MusicFont on its own
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace engrave_core {

// Receives a glyph outline in font units, y upward.
class OutlineReceiver {
public:
    virtual ~OutlineReceiver() = default;
    virtual void move_to(float x, float y) = 0;
    virtual void line_to(float x, float y) = 0;
    virtual void quad_to(float qx, float qy, float x, float y) = 0;
    virtual void curve_to(float x1, float y1, float x2, float y2, float x, float y) = 0;
    virtual void close() = 0;
};

class MusicFont {
public:
    [[nodiscard]] static std::expected<MusicFont, std::string> parse(std::span<const std::uint8_t> bytes,
                                                                      unsigned face_index);
    MusicFont(MusicFont&&) noexcept;
    MusicFont& operator=(MusicFont&&) noexcept;
    ~MusicFont();

    std::uint16_t units_per_em() const;
    std::optional<std::uint32_t> glyph_of(char32_t code_point) const;
    // Horizontal advance in font units; 0 when unknown.
    std::int32_t advance(std::uint32_t glyph) const;
    // Sends the glyph's contours; false when the glyph has none.
    bool outline(std::uint32_t glyph, OutlineReceiver& receiver) const;

private:
    struct Impl;
    bool read_outline(std::uint32_t glyph, OutlineReceiver& receiver) const;
    explicit MusicFont(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace engrave_core
