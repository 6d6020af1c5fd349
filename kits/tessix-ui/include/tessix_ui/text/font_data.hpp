// Font data and font families: what the text layout draws with.
//
// A `FontData` is the bytes of one font file plus the face to use in it,
// its variation coordinates (the instance of a variable font) and a tweak
// of size and vertical placement. A `FontDefinitions` names its font data
// and lists, per family, the names to try in order: the first font of a
// family's chain that holds a character draws it. Plain values; nothing is
// parsed until the definitions reach `Fonts` (fonts.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessix_ui {

// The bytes of a font file, shared and never changed. Either owned (kept
// alive by every copy) or borrowed from static storage (an embedded font).
class FontBytes {
public:
    FontBytes() = default;
    static FontBytes owned(std::vector<std::uint8_t> bytes);
    // The caller promises that the bytes outlive every copy.
    static FontBytes borrowed(std::span<const std::uint8_t> static_bytes);

    std::span<const std::uint8_t> span() const { return view_; }
    bool empty() const { return view_.empty(); }

    friend bool operator==(const FontBytes& a, const FontBytes& b) {
        return a.view_.data() == b.view_.data() && a.view_.size() == b.view_.size();
    }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> owner_;
    std::span<const std::uint8_t> view_;
};

// A four-letter OpenType tag such as "wght" or "opsz".
struct FontTag {
    std::uint32_t value = 0;
    constexpr FontTag() = default;
    constexpr FontTag(const char (&tag)[5])  // NOLINT: implicit from a literal
        : value(static_cast<std::uint32_t>(static_cast<unsigned char>(tag[0])) << 24 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(tag[1])) << 16 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(tag[2])) << 8 |
                static_cast<std::uint32_t>(static_cast<unsigned char>(tag[3]))) {}
    friend constexpr bool operator==(FontTag, FontTag) = default;
};

// One design coordinate of a variable font ("wght" 600). Axes the font
// lacks are ignored; values are clamped to the axis range by the font
// engine.
struct FontVariation {
    FontTag tag;
    float value = 0.0f;
    friend constexpr bool operator==(const FontVariation&, const FontVariation&) = default;
};

// Size and placement adjustments of one font within its family. The
// defaults change nothing.
struct FontTweak {
    float scale = 1.0f;            // multiplies the requested size
    float y_offset_factor = 0.0f;  // glyphs move down by this x the size
    float y_offset = 0.0f;         // and by this many points
    friend constexpr bool operator==(const FontTweak&, const FontTweak&) = default;
};

struct FontData {
    FontBytes bytes;
    std::uint32_t face_index = 0;  // the face within a collection (.ttc)
    std::vector<FontVariation> variations;
    FontTweak tweak;

    // The same bytes, face and tweak with other variation coordinates.
    FontData with_variations(std::vector<FontVariation> coordinates) const;
    friend bool operator==(const FontData&, const FontData&) = default;
};

// A family: the proportional one, the monospace one or one by name.
class FontFamily {
public:
    enum class Kind : std::uint8_t { proportional, monospace, named };

    static FontFamily proportional() { return FontFamily(Kind::proportional, {}); }
    static FontFamily monospace() { return FontFamily(Kind::monospace, {}); }
    static FontFamily named(std::string name) { return FontFamily(Kind::named, std::move(name)); }

    Kind kind() const { return kind_; }
    // Empty for the proportional and monospace families.
    const std::string& name() const { return name_; }

    friend bool operator==(const FontFamily&, const FontFamily&) = default;
    friend auto operator<=>(const FontFamily&, const FontFamily&) = default;

private:
    FontFamily(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_ = Kind::proportional;
    std::string name_;
};

// A font to lay text out in: a family at a size in points (one em).
struct FontId {
    float size = 14.0f;
    FontFamily family = FontFamily::proportional();

    static FontId proportional(float size) { return {size, FontFamily::proportional()}; }
    static FontId monospace(float size) { return {size, FontFamily::monospace()}; }
    friend bool operator==(const FontId&, const FontId&) = default;
};

struct FontDefinitions {
    std::map<std::string, FontData> font_data;
    // Per family, the font names to try, first to last.
    std::map<FontFamily, std::vector<std::string>> families;

    // DejaVu Sans ("dejavu-sans") as the proportional family and DejaVu Sans
    // Mono ("dejavu-sans-mono") as the monospace family, from the fonts
    // built into the program.
    static FontDefinitions defaults();

    // Adds (or replaces) the named data and puts the name first or last in
    // the family's chain, creating the family when it is new. A name
    // already in the chain is moved.
    void add_first(const std::string& name, FontData data, const FontFamily& family);
    void add_last(const std::string& name, FontData data, const FontFamily& family);
    // Puts an already named font first or last in a family; false when the
    // name has no data.
    bool join_first(const std::string& name, const FontFamily& family);
    bool join_last(const std::string& name, const FontFamily& family);
};

}  // namespace tessix_ui
