// The theme in the toolkit: applying a `KitTheme` to the context's style,
// resolving the theme a kit widget draws with in a region (a scoped override,
// else the applied theme kept in step with later style edits, else one
// derived from the style) and the window chrome's style sync. UI thread,
// inside a frame; each operation is one or a few short context steps.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/theme/kit_theme.hpp"
#include "tessix_ui/context.hpp"
#include "tessix_ui/ui.hpp"

namespace tessix_kit {

// The applied record, in the context's temporary memory under
// "tessix-theme": the style `apply_theme` installed and its theme.
struct AppliedThemeRecord {
  std::shared_ptr<const tessix_ui::Style> style;
  KitTheme theme;
};
inline constexpr tessix_ui::Id kAppliedThemeId = tessix_ui::Id::from_str(keys::kTheme);

// The scoped record, a region tag ("tessix-scoped-theme"): the region's
// style when the override began and the override theme.
struct ScopedThemeRecord {
  static constexpr std::string_view kTagName = "tessix-scoped-theme";
  std::shared_ptr<const tessix_ui::Style> snapshot;
  KitTheme theme;
};

// The theme of an appearance setting; `System` follows the desktop's report
// (dark only when it reports dark).
KitTheme theme_from_appearance(AppearancePrefs appearance, const tessix_ui::Context& ctx);

// A theme read back from any toolkit style.
KitTheme theme_from_style(const tessix_ui::Style& style);

// `theme` adjusted to what changed between the style it was made for
// (`snapshot`) and `current`; derived afresh when dark and light flipped.
KitTheme reconcile_theme(const KitTheme& theme, const tessix_ui::Style& snapshot, const tessix_ui::Style& current);

// The theme a kit widget uses in a region, and at context level (overlays
// and layers without a region yet). Nothing caches the result.
KitTheme theme_for_ui(const tessix_ui::Ui& ui);
KitTheme theme_for_context(const tessix_ui::Context& ctx);

// Writes the theme onto a style (colours, density, timings), keeping its
// text options and fonts.
void visuals_from_palette(const KitTheme& theme, tessix_ui::Style& style);

// Installs a style made from the theme and records it; stops after one
// comparison when the same theme is applied over the style it installed.
void apply_theme(const KitTheme& theme, const tessix_ui::Context& ctx);

// The current style's text rendering options copied into the dark and the
// light style where they differ, and the theme preference set to dark or
// light; one step.
void share_text_options(const tessix_ui::Context& ctx, bool dark);

// The current style's font override copied into the dark and the light
// style where it differs, and the theme preference set; one step.
void sync_theme_style(const tessix_ui::Context& ctx, tessix_ui::ThemePreference preference);

// Runs `contents` in a child region of `ui` whose kit widgets see `theme`
// (the toolkit style stays as it is); returns what `contents` returns.
template <class F>
decltype(auto) scoped_theme(tessix_ui::Ui& ui, const KitTheme& theme, F&& contents) {
  return ui.scope([&](tessix_ui::Ui& child) -> decltype(auto) {
    child.set_tag(ScopedThemeRecord{ui.style_shared(), theme});
    return std::forward<F>(contents)(child);
  });
}

// A card's hover value: toward 1 while `on`, toward 0 otherwise, over
// `duration` seconds (0.1 at the cards) with the easing curve, at once with
// the theme's reduce motion. Kept under `id` with "tessix-transition".
[[nodiscard]] float card_hover_transition(const KitTheme& theme, const tessix_ui::Context& ctx, tessix_ui::Id id,
                                          bool on, std::uint8_t easing, float duration);

// The radius of the client-side window frame: 0 when the window is
// maximized or fullscreen, else 10.
float window_corner_radius(const tessix_ui::Context& ctx);

}  // namespace tessix_kit
