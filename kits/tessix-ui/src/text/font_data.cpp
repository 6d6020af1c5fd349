/*
 * Holds font bytes, owned or borrowed, and the definitions that tie font names to data and
 * families to ordered chains of names. The add functions store data and list its name in a chain,
 * while the join functions list a name that is already stored. Both go through place, which keeps
 * a name from appearing twice in a chain.
 */
#include "tessix_ui/text/font_data.hpp"

#include <algorithm>

#include "font_core/embedded_fonts.hpp"

namespace tessix_ui {

FontBytes FontBytes::owned(std::vector<std::uint8_t> bytes) {
    FontBytes result;
    result.owner_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // The view points into the shared vector, not the moved-from argument, so it stays valid for
    // copies that share the owner.
    result.view_ = *result.owner_;
    return result;
}

// No owner is kept, so the bytes must outlive the result and its copies.
FontBytes FontBytes::borrowed(std::span<const std::uint8_t> static_bytes) {
    FontBytes result;
    result.view_ = static_bytes;
    return result;
}

FontData FontData::with_variations(std::vector<FontVariation> coordinates) const {
    FontData copy = *this;
    // Replaces the whole set of coordinates; it does not merge with the old ones.
    copy.variations = std::move(coordinates);
    return copy;
}

FontDefinitions FontDefinitions::defaults() {
    FontDefinitions definitions;
    const auto embedded = [](std::span<const std::uint8_t> bytes) {
        FontData data;
        data.bytes = FontBytes::borrowed(bytes);
        return data;
    };
    definitions.add_last("dejavu-sans", embedded(font_core::dejavu_sans_font_data()), FontFamily::proportional());
    definitions.add_last("dejavu-sans-mono", embedded(font_core::dejavu_sans_mono_font_data()),
                         FontFamily::monospace());
    return definitions;
}

namespace {

void place(std::vector<std::string>& chain, const std::string& name, bool first) {
    // Erasing first turns a repeat into a move: putting c first in a, b, c gives c, a, b.
    std::erase(chain, name);
    if (first) {
        chain.insert(chain.begin(), name);
    } else {
        chain.push_back(name);
    }
}

}  // namespace

void FontDefinitions::add_first(const std::string& name, FontData data, const FontFamily& family) {
    font_data.insert_or_assign(name, std::move(data));
    place(families[family], name, true);
}

void FontDefinitions::add_last(const std::string& name, FontData data, const FontFamily& family) {
    font_data.insert_or_assign(name, std::move(data));
    place(families[family], name, false);
}

bool FontDefinitions::join_first(const std::string& name, const FontFamily& family) {
    // Checked before families[family], which would otherwise create an empty chain for a new
    // family.
    if (!font_data.contains(name)) {
        return false;
    }
    place(families[family], name, true);
    return true;
}

bool FontDefinitions::join_last(const std::string& name, const FontFamily& family) {
    if (!font_data.contains(name)) {
        return false;
    }
    place(families[family], name, false);
    return true;
}

}  // namespace tessix_ui
