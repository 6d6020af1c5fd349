// The font files built into the program: the Inter Variable UI font, the
// Bravura music font that the PDF engraver draws its glyphs from, and DejaVu
// Sans and DejaVu Sans Mono, the UI toolkit's default faces.
//
// All are static byte arrays made from the installed font files when the
// program is built; they stay valid for the life of the process. No
// allocation; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace font_core {

// The Inter Variable font (TrueType outlines with variation axes).
std::span<const std::uint8_t> inter_font_data();

// The Bravura SMuFL music font (OpenType with CFF outlines).
std::span<const std::uint8_t> bravura_font_data();

// DejaVu Sans Book and DejaVu Sans Mono Book (TrueType).
std::span<const std::uint8_t> dejavu_sans_font_data();
std::span<const std::uint8_t> dejavu_sans_mono_font_data();

}  // namespace font_core
