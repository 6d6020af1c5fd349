// The kit's buttons: the text button (`KitButton`: label, icons, status dot
// and shortcut hint in five tones and four sizes) and the square icon button
// (`IconButton`). Records built each pass; `show` returns the response and
// swallows the Space or Enter press that activated it. UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/input.hpp"
#include "tessix_ui/response.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

enum class ButtonTone : std::uint8_t { Primary = 0, Secondary = 1, Ghost = 2, Danger = 3, Destructive = 4 };
enum class ButtonSize : std::uint8_t { Auto = 0, Small = 1, Medium = 2, Large = 3 };
enum class DotTone : std::uint8_t { Neutral = 0, Accent = 1, Success = 2, Warning = 3, Danger = 4, None = 5 };

struct ButtonMetrics {
  float padding = 12.0f;
  float font_size = 13.0f;
  float height = 28.0f;
  float icon_size = 16.0f;
};
[[nodiscard]] ButtonMetrics button_metrics(ButtonSize size, bool comfortable);

struct ToneColors {
  std::optional<tessix_ui::Color32> outline;  // none for every tone
  tessix_ui::Color32 fill;
  tessix_ui::Color32 hover_fill;
  tessix_ui::Color32 text;
  friend constexpr bool operator==(const ToneColors&, const ToneColors&) = default;
};
[[nodiscard]] ToneColors tone_colors(const KitTheme& theme, ButtonTone tone, bool selected);
[[nodiscard]] tessix_ui::Color32 dot_color(const KitTheme& theme, DotTone tone);
// The background while pressed: the hover fill 8 % toward black (dark
// themes) or white (light themes).
[[nodiscard]] tessix_ui::Color32 pressed_fill(const KitTheme& theme, tessix_ui::Color32 hover_fill);

// The text button; the label is borrowed for the pass.
struct KitButton {
  std::string_view label;
  float min_width = 0.0f;
  std::optional<tessix_ui::KeyboardShortcut> shortcut;
  tessix_ui::Sense sense = tessix_ui::Sense::click_only();
  IconKind leading_icon = kNoIcon;
  IconKind trailing_icon = kNoIcon;
  DotTone dot = DotTone::None;
  ButtonTone tone = ButtonTone::Secondary;
  ButtonSize size = ButtonSize::Auto;
  bool selected = false;
  bool full_width = false;

  static KitButton primary(std::string_view label) { return make(label, ButtonTone::Primary); }
  static KitButton secondary(std::string_view label) { return make(label, ButtonTone::Secondary); }
  static KitButton ghost(std::string_view label) { return make(label, ButtonTone::Ghost); }
  static KitButton danger(std::string_view label) { return make(label, ButtonTone::Danger); }

  // A value that is not finite is ignored; below 0 counts as 0.
  KitButton& with_min_width(float w);
  KitButton& with_shortcut(tessix_ui::KeyboardShortcut s) { shortcut = s; return *this; }
  KitButton& with_sense(tessix_ui::Sense s) { sense = s; return *this; }
  KitButton& with_leading_icon(IconKind icon) { leading_icon = icon; return *this; }
  KitButton& with_trailing_icon(IconKind icon) { trailing_icon = icon; return *this; }
  KitButton& with_dot(DotTone d) { dot = d; return *this; }
  KitButton& with_tone(ButtonTone t) { tone = t; return *this; }
  KitButton& with_size(ButtonSize s) { size = s; return *this; }
  KitButton& with_selected(bool on) { selected = on; return *this; }
  KitButton& with_full_width(bool on) { full_width = on; return *this; }

  tessix_ui::Response show(tessix_ui::Ui& ui) const;

 private:
  static KitButton make(std::string_view label, ButtonTone tone) {
    KitButton b;
    b.label = label;
    b.tone = tone;
    return b;
  }
};

// Icon button sizes: 0 follows the density (24 or 28 square), 1 24 square,
// 2 28 square, 3 the toolbar's 30 x 26, 4 34 square.
struct IconButton {
  std::string_view tooltip;  // also the accessible label
  IconKind icon = kNoIcon;
  DotTone dot = DotTone::None;
  ButtonTone tone = ButtonTone::Ghost;
  std::uint8_t size = 0;
  bool selected = false;

  tessix_ui::Response show(tessix_ui::Ui& ui) const;
};

}  // namespace tessix_kit
