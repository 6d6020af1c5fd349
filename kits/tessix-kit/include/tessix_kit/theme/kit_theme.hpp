// The kit's colour theme: fourteen opaque colour roles and three flags, the
// dark and light base palettes, the four accents and the user's appearance
// setting packed into 32 bits. Values; any thread.
#pragma once

#include <cstdint>

#include "tessix_ui/geometry.hpp"

namespace tessix_kit {

// Stored bytes; never renumber. Any byte above 3 reads as Indigo.
enum class AccentColor : std::uint8_t { Indigo, Lagoon, Ember, Slate };
// Stored bytes; never renumber. Any byte above 2 reads as Dark.
enum class ThemeMode : std::uint8_t { System, Light, Dark };

struct KitTheme {
  tessix_ui::Color32 background;     // panel fill
  tessix_ui::Color32 surface;        // faint background, resting widgets
  tessix_ui::Color32 raised;         // windows, dialogs, popups, text fields
  tessix_ui::Color32 text;
  tessix_ui::Color32 text_muted;     // secondary text, hints
  tessix_ui::Color32 border;         // strokes, separators, outlines
  tessix_ui::Color32 accent;         // selection, pressed and open outlines
  tessix_ui::Color32 accent_strong;  // links, text cursor, hovered foreground
  tessix_ui::Color32 on_accent;      // drawn on an accent fill
  tessix_ui::Color32 accent_tint;    // pressed and open fill
  tessix_ui::Color32 hover;
  tessix_ui::Color32 danger;
  tessix_ui::Color32 success;
  tessix_ui::Color32 warning;
  bool reduce_motion = false;  // animations end at once
  bool dark = false;
  bool comfortable = true;  // larger spacing; off is compact

  // The base palettes (motion on, comfortable density, Indigo).
  static KitTheme dark_palette();
  static KitTheme light_palette();

  // The theme with the accent pair of `accent` for its `dark` flag, white
  // `on_accent` and `accent_tint` mixed afresh from `surface`.
  KitTheme with_accent(AccentColor accent) const;

  // Grid lines and dividers: the background 10 % toward the text colour.
  tessix_ui::Color32 faint_line() const;

  friend bool operator==(const KitTheme&, const KitTheme&) = default;
};

// The share of the accent in `accent_tint` over `surface`.
constexpr float accent_tint_factor(bool dark) { return dark ? 0.14f : 0.08f; }

// Byte 0 bit 0: comfortable density; byte 1 bit 0: reduce motion; byte 2:
// `ThemeMode`; byte 3: `AccentColor`. Other bits are ignored.
struct AppearancePrefs {
  std::uint32_t bits = 0;

  bool comfortable() const { return (bits & 0x1u) != 0; }
  bool reduce_motion() const { return ((bits >> 8) & 0x1u) != 0; }
  ThemeMode mode() const;
  AccentColor accent() const;

  static AppearancePrefs pack(ThemeMode mode, AccentColor accent, bool comfortable, bool reduce_motion);
  friend bool operator==(AppearancePrefs, AppearancePrefs) = default;
};

}  // namespace tessix_kit
