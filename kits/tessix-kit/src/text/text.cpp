/*
 * Lays out, measures, shortens and paints text, and builds the strings and widths that shortcut
 * labels and segments need. The overloads taking a painter fetch the fonts from its context and
 * fall back to a galley without laid-out text when there are none; the others use the fonts they
 * are given. Shortening cuts by character, for which `char_count` and `take_chars` step through
 * the text with the same decoder. Tone colours, the callout banner and Unicode lower-casing build
 * on the theme, the text layout and ICU.
 */
#include "tessix_kit/text/text.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "tessix_kit/state/accessibility.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/text/galley.hpp"
#include "text_core/utf8_text.hpp"

namespace tessix_kit {

using tessix_ui::Color32;
using tessix_ui::FontId;
using tessix_ui::Fonts;
using tessix_ui::GalleyRef;
using tessix_ui::Vec2;

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Used when the context has no fonts. Text and font are kept and one blank row is added, so
// callers can use the galley without a null check.
GalleyRef empty_galley(std::string_view text, const FontId& font) {
  auto g = std::make_shared<tessix_ui::Galley>();
  g->text = std::string(text);
  g->font = font;
  g->rows.emplace_back();
  return g;
}

}  // namespace

ToneKind tone_kind_from_byte(std::uint8_t value) {
  // The range is tested before the cast, so a byte of 5 or more becomes neutral and never an enum
  // value without a name.
  return value <= 4 ? static_cast<ToneKind>(value) : ToneKind::neutral;
}

Color32 tone_color(const KitTheme& v, ToneKind tone) {
  switch (tone) {
    case ToneKind::info: return v.accent_strong;
    case ToneKind::success: return v.success;
    case ToneKind::warning: return v.warning;
    case ToneKind::danger: return v.danger;
    case ToneKind::neutral: break;
  }
  // Reached by neutral and also by any value outside the enum.
  return v.text_muted;
}

GalleyRef layout_text(Fonts& fonts, std::string_view text, const FontId& font) {
  return fonts.layout_no_wrap(text, font);
}

GalleyRef layout_text(const tessix_ui::Painter& painter, std::string_view text, const FontId& font) {
  const auto fonts = painter.ctx().fonts();
  return fonts ? layout_text(*fonts, text, font) : empty_galley(text, font);
}

float measure_text_width(Fonts& fonts, std::string_view text, const FontId& font) {
  return layout_text(fonts, text, font)->width;
}

float measure_text_width(const tessix_ui::Painter& painter, std::string_view text, const FontId& font) {
  return layout_text(painter, text, font)->width;
}

GalleyRef layout_text_wrapped(Fonts& fonts, std::string_view text, const FontId& font, float width) {
  return fonts.layout(text, font, width);
}

void paint_galley(const tessix_ui::Painter& painter, const GalleyRef& galley, Color32 color, float x, float y) {
  if (galley) painter.galley({x, y}, galley, color);
}

// Finds the longest prefix that fits together with an ellipsis, by binary search over the number
// of characters. This relies on the width not shrinking as the prefix grows. If 6 of 10 characters
// fit, the probes are 5 (fits), 8 (too wide), 6 (fits) and 7 (too wide), which leaves 6. `layout`
// must return a galley that does not refer to the view it was given, because `probe` is
// overwritten in each round.
ElidedText layout_text_elided_with(const std::function<GalleyRef(std::string_view)>& layout, std::string_view text,
                                   float max_width) {
  GalleyRef whole = layout(text);
  // Half a point of tolerance keeps text from being cut over a rounding difference.
  if (whole->width <= max_width + 0.5f) return {std::move(whole), false};
  GalleyRef ellipsis = layout(kEllipsis);
  // Even when the ellipsis alone is too wide it is returned, so the result may exceed `max_width`.
  if (ellipsis->width > max_width) return {std::move(ellipsis), true};
  // The bare ellipsis is the answer for a prefix of zero characters, so `best` is valid even if no
  // probe fits.
  GalleyRef best = std::move(ellipsis);
  std::size_t low = 0;
  std::size_t high = char_count(text);
  std::string probe;
  while (low < high) {
    // Rounding up is what ends the loop: with low = 3 and high = 4 the middle is 4, whereas
    // rounding down would give 3 and `low = mid` would change nothing.
    const std::size_t mid = (low + high + 1) / 2;
    probe.assign(take_chars(text, mid));
    probe.append(kEllipsis);
    GalleyRef g = layout(probe);
    if (g->width <= max_width + 0.5f) {
      best = std::move(g);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return {std::move(best), true};
}

ElidedText layout_text_elided(Fonts& fonts, std::string_view text, const FontId& font, float max_width) {
  return layout_text_elided_with([&](std::string_view t) { return layout_text(fonts, t, font); }, text, max_width);
}

ElidedText layout_text_elided(const tessix_ui::Painter& painter, std::string_view text, const FontId& font,
                              float max_width) {
  return layout_text_elided_with([&](std::string_view t) { return layout_text(painter, t, font); }, text,
                                 max_width);
}

std::string key_glyph_text(const tessix_ui::Context&, const tessix_ui::KeyboardShortcut& shortcut) {
  const std::string formatted = tessix_ui::format_shortcut(shortcut);
  const std::string_view name = tessix_ui::key_name(shortcut.key);
  // The toolkit's symbols already hold the four arrow glyphs.
  const std::string_view symbol = tessix_ui::key_symbol(shortcut.key);
  if (symbol == name) return formatted;
  const std::string_view f = formatted;
  // Only a name at the very end is replaced, so modifiers in front of it stay. For a text such as
  // Ctrl+Enter with the key name Enter, the last five characters give way to the symbol. If the
  // text ends differently it is returned unchanged.
  if (f.ends_with(name)) return std::string(f.substr(0, f.size() - name.size())) + std::string(symbol);
  return formatted;
}

std::string shortcut_chord_text(const tessix_ui::Context& ctx, std::span<const tessix_ui::KeyboardShortcut> chord) {
  std::string out;
  for (const auto& s : chord) {
    if (!out.empty()) out += ' ';
    out += key_glyph_text(ctx, s);
  }
  return out;
}

tessix_ui::Response callout_banner(tessix_ui::Ui& ui, std::string_view text, ToneKind tone) {
  const Color32 color = tone_color(theme_for_ui(ui), tone);
  const GalleyRef g = layout_text(ui.painter(), text, FontId::proportional(11));
  // The text is centred below, so the extra 14 and 6 points become 7 on each side and 3 above and
  // below. A text of 100 by 12 takes up 114 by 18.
  tessix_ui::Response r = ui.allocate_exact_size({g->width + 14, g->height + 6}, tessix_ui::Sense::hover());
  if (ui.is_rect_visible(r.rect)) {
    ui.painter().rect_filled(r.rect, tessix_ui::CornerRadius::same(6), color.gamma_multiply(20.0f / 255.0f));
    if (!g->text.empty()) {
      const Vec2 at = r.rect.center() - Vec2{g->width, g->height} * 0.5f;
      paint_galley(ui.painter(), g, color, at.x, at.y);
    }
  }
  // Runs even when the banner is out of view, where only the painting is skipped. The message is
  // copied into the callback because `text` is just a view of the caller's string.
  describe_response(r, [message = std::string(text), enabled = r.enabled] { return callout_widget_info(message, enabled); });
  return r;
}

std::vector<float> segment_widths(tessix_ui::Ui& ui, std::span<const Segment> segments, const FontId& font) {
  std::vector<float> out;
  out.reserve(segments.size());
  for (const Segment& s : segments) {
    // A label 50 points wide gives 72 without an icon and 88 with one. The results keep the order
    // of `segments`, so both can be walked by the same index.
    out.push_back(measure_text_width(ui.painter(), s.label, font) + (s.icon == kNoIcon ? 22.0f : 38.0f));
  }
  return out;
}

// Measures each shortcut on its own, not a whole chord, in the same glyph text that
// `shortcut_chord_text` joins. With no shortcuts at all the result is 0.
float widest_shortcut_width(tessix_ui::Ui& ui, std::span<const tessix_ui::KeyboardShortcut> leading,
                            std::span<const ShortcutChordGroup> groups,
                            std::span<const tessix_ui::KeyboardShortcut> trailing) {
  float widest = 0.0f;
  const auto consider = [&](const tessix_ui::KeyboardShortcut& s) {
    const float w = measure_text_width(ui.painter(), key_glyph_text(ui.ctx(), s), FontId::proportional(11));
    if (w > widest) widest = w;  // NaN never wins
  };
  for (const auto& s : leading) consider(s);
  for (const ShortcutChordGroup& g : groups)
    for (const auto& s : g.shortcuts) consider(s);
  for (const auto& s : trailing) consider(s);
  return widest;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  // Each round advances by one decoded character and the loop header counts it, so the loop
  // depends on the decoder reporting a length of at least 1.
  for (std::size_t i = 0; i < text.size(); ++n) i += text_core::decode_utf8_char(text.substr(i)).length;
  return n;
}

// The result is a view into `text` and lives no longer than it does. Asking for more characters
// than there are returns the whole text. A cut falls between characters: one character of a text
// starting with "é" is two bytes.
std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) i += text_core::decode_utf8_char(text.substr(i)).length;
  return text.substr(0, i);
}

// Every trailing slash or backslash goes, so a text made up only of separators becomes empty.
std::string_view trim_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::string to_lower_full(std::string_view text) {
  const std::string clean = text_core::lossy_utf8(text);
  if (clean.size() > (1u << 29)) return clean;  // beyond what ICU counts in 32 bits
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return clean;
  // Lower-casing can lengthen UTF-8: "İ" has two bytes and becomes "i" plus a combining dot, three
  // bytes. The spare room often avoids a second attempt.
  std::string out(clean.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The status must be reset for each attempt, because ICU functions return at once when they
    // are handed a failure code.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), clean.data(),
                                           static_cast<int32_t>(clean.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has room for all of it
      // and a terminator. Any other failure gives back the text with its case unchanged.
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return clean;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return clean;
}

}  // namespace tessix_kit
