/*
 * Builds the built-in dark and light palettes, applies an accent to a palette, and packs the
 * appearance preferences into one 32-bit word. Both palettes finish through `with_accent`, which
 * fills in the accent colours and the tint derived from them. Unpacking checks the mode and accent
 * bytes, so a word with unknown values still yields named enum values.
 */
#include "tessix_kit/theme/kit_theme.hpp"

#include "tessix_kit/color.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;

struct AccentPair {
  Color32 accent;
  Color32 accent_strong;
};

// By accent, dark then light.
constexpr AccentPair kAccents[4][2] = {
    {{Color32::from_hex(0x4F5DF0), Color32::from_hex(0x94A3FF)},
     {Color32::from_hex(0x4353FF), Color32::from_hex(0x3442D4)}},
    {{Color32::from_hex(0x0F847C), Color32::from_hex(0x5EEAD4)},
     {Color32::from_hex(0x0B7872), Color32::from_hex(0x085C58)}},
    {{Color32::from_hex(0xCC4E12), Color32::from_hex(0xFDBA74)},
     {Color32::from_hex(0xC6480E), Color32::from_hex(0x9C3608)}},
    {{Color32::from_hex(0x4C505E), Color32::from_hex(0xD6DAE4)},
     {Color32::from_hex(0x2C2F38), Color32::from_hex(0x282B34)}},
};

}  // namespace

KitTheme KitTheme::dark_palette() {
  KitTheme t;
  t.background = Color32::from_hex(0x0E0F14);
  t.surface = Color32::from_hex(0x15171E);
  t.raised = Color32::from_hex(0x1D202A);
  t.text = Color32::from_hex(0xF4F5FA);
  t.text_muted = Color32::from_hex(0x9CA2B2);
  t.border = Color32::from_hex(0x2D313F);
  t.hover = Color32::from_hex(0x262A36);
  t.danger = Color32::from_hex(0xFA786C);
  t.success = Color32::from_hex(0x34D399);
  t.warning = Color32::from_hex(0xFBBF24);
  // Must be set, like `surface`, before `with_accent`: the flag selects the column of the accent
  // table and the tint strength, and the tint is mixed into the surface.
  t.dark = true;
  return t.with_accent(AccentColor::Indigo);
}

KitTheme KitTheme::light_palette() {
  KitTheme t;
  t.background = Color32::from_hex(0xF8F9FC);
  t.surface = Color32::from_hex(0xF0F2F7);
  t.raised = Color32::from_hex(0xFFFFFF);
  t.text = Color32::from_hex(0x17191F);
  t.text_muted = Color32::from_hex(0x5C616E);
  t.border = Color32::from_hex(0xDFE3EC);
  t.hover = Color32::from_hex(0xE8EBF3);
  t.danger = Color32::from_hex(0xB91C1C);
  t.success = Color32::from_hex(0x0A7248);
  t.warning = Color32::from_hex(0xA44800);
  t.dark = false;
  return t.with_accent(AccentColor::Indigo);
}

KitTheme KitTheme::with_accent(AccentColor accent_color) const {
  const auto index = static_cast<std::uint8_t>(accent_color);
  // An accent outside the table uses its first row. The bound here and the one in
  // `AppearancePrefs::accent` have to follow the number of rows in `kAccents`.
  const AccentPair& pair = kAccents[index < 4 ? index : 0][dark ? 0 : 1];
  KitTheme t = *this;
  t.accent = pair.accent;
  t.accent_strong = pair.accent_strong;
  t.on_accent = Color32::white();
  // Mixed last, from the surface of the copy and the accent just assigned to it. Assigning
  // `accent` elsewhere without redoing this step would leave a tint of the old colour.
  t.accent_tint = mix_rgb_opaque(t.surface, t.accent, accent_tint_factor(dark));
  return t;
}

ThemeMode AppearancePrefs::mode() const {
  // The narrowing cast keeps bits 16 to 23 and drops the accent byte above them.
  const auto byte = static_cast<std::uint8_t>(bits >> 16);
  return byte > 2 ? ThemeMode::Dark : static_cast<ThemeMode>(byte);
}

AccentColor AppearancePrefs::accent() const {
  const auto byte = static_cast<std::uint8_t>(bits >> 24);
  return byte > 3 ? AccentColor::Indigo : static_cast<AccentColor>(byte);
}

// One byte per field, from the lowest: comfortable, reduced motion, mode, accent. Comfortable with
// a mode value of 1 and an accent value of 2 gives 0x02010001. The enums are widened to unsigned
// 32 bits before the shift, so the top byte does not run into the sign bit of an int.
AppearancePrefs AppearancePrefs::pack(ThemeMode mode, AccentColor accent, bool comfortable, bool reduce_motion) {
  return {static_cast<std::uint32_t>(comfortable ? 1u : 0u) | (reduce_motion ? 1u << 8 : 0u) |
          (static_cast<std::uint32_t>(mode) << 16) | (static_cast<std::uint32_t>(accent) << 24)};
}

}  // namespace tessix_kit
