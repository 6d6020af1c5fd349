// The text helpers every kit widget lays out with: one-line layout and
// width, painting a laid-out line in a colour, eliding to a width with "…",
// wrapped layout, shortcut texts, toned callouts and segment widths. They
// sit on the toolkit's `Fonts` and painter. UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/input.hpp"
#include "tessix_ui/style.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// The tone of a small label; any byte above 4 reads as neutral.
enum class ToneKind : std::uint8_t { neutral = 0, info = 1, success = 2, warning = 3, danger = 4 };
ToneKind tone_kind_from_byte(std::uint8_t value);
// The theme's text_muted, accent_strong, success, warning or danger.
tessix_ui::Color32 tone_color(const KitTheme& theme, ToneKind tone);

// One unwrapped line ("\n" still breaks it). A painter without fonts gives
// an empty galley.
tessix_ui::GalleyRef layout_text(tessix_ui::Fonts& fonts, std::string_view text, const tessix_ui::FontId& font);
tessix_ui::GalleyRef layout_text(const tessix_ui::Painter& painter, std::string_view text,
                                 const tessix_ui::FontId& font);
float measure_text_width(tessix_ui::Fonts& fonts, std::string_view text, const tessix_ui::FontId& font);
float measure_text_width(const tessix_ui::Painter& painter, std::string_view text, const tessix_ui::FontId& font);
// Text wrapped to the width (its galley's width is the widest row).
tessix_ui::GalleyRef layout_text_wrapped(tessix_ui::Fonts& fonts, std::string_view text,
                                         const tessix_ui::FontId& font, float width);
// The line with its top-left corner at (x, y), in the colour.
void paint_galley(const tessix_ui::Painter& painter, const tessix_ui::GalleyRef& galley, tessix_ui::Color32 color,
                  float x, float y);

struct ElidedText {
  tessix_ui::GalleyRef galley;
  bool elided = false;
};
// The text whole when it fits within max width + 0.5; else the longest
// prefix of whole characters followed by "…" that fits (a binary search,
// about log2(n) + 2 layouts), or "…" alone.
ElidedText layout_text_elided(tessix_ui::Fonts& fonts, std::string_view text, const tessix_ui::FontId& font,
                              float max_width);
ElidedText layout_text_elided(const tessix_ui::Painter& painter, std::string_view text,
                              const tessix_ui::FontId& font, float max_width);
// The same search over any one-line layout.
ElidedText layout_text_elided_with(const std::function<tessix_ui::GalleyRef(std::string_view)>& layout,
                                   std::string_view text, float max_width);

// A shortcut's text for menus and hints: the desktop's text with the key's
// symbol at its end (the arrows as "↓", "←", "→", "↑").
std::string key_glyph_text(const tessix_ui::Context& ctx, const tessix_ui::KeyboardShortcut& shortcut);
// A sequence of shortcuts pressed one after another, joined by spaces.
std::string shortcut_chord_text(const tessix_ui::Context& ctx, std::span<const tessix_ui::KeyboardShortcut> chord);

// A toned pill of 11-point text: (text width + 14) x (text height + 6).
tessix_ui::Response callout_banner(tessix_ui::Ui& ui, std::string_view text, ToneKind tone);

struct Segment {
  std::string_view label;
  IconKind icon = kNoIcon;
  bool enabled = true;  // a segmented control's disabled segment is faded and never reacts
};
// Per segment the label's one-line width plus 38 with an icon, 22 without.
std::vector<float> segment_widths(tessix_ui::Ui& ui, std::span<const Segment> segments, const tessix_ui::FontId& font);

struct ShortcutChordGroup {
  std::string title;
  std::vector<tessix_ui::KeyboardShortcut> shortcuts;
};
// The widest shortcut text (11 points) of the leading entries, the groups'
// entries and the trailing entries; 0 when there are none.
float widest_shortcut_width(tessix_ui::Ui& ui, std::span<const tessix_ui::KeyboardShortcut> leading,
                            std::span<const ShortcutChordGroup> groups,
                            std::span<const tessix_ui::KeyboardShortcut> trailing);

// UTF-8 by Unicode scalar values (an ill-formed byte sequence counts as one).
std::size_t char_count(std::string_view text);
// The first n characters.
std::string_view take_chars(std::string_view text, std::size_t n);
// The text without trailing "/" and "\".
std::string_view trim_trailing_separators(std::string_view text);
// Full Unicode lower-casing in the root locale (one character may become
// several: "İ" becomes "i" and a combining dot); the filters compare with it.
std::string to_lower_full(std::string_view text);

}  // namespace tessix_kit
