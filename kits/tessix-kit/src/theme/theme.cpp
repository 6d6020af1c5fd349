/*
 * Translates between the kit's theme and the toolkit's style, in both directions. `apply_theme`
 * writes a theme into a copy of the current style, installs it and records the theme together with
 * that style. When a widget asks for its theme, the recorded style is compared with the one now in
 * force, and what has changed since is carried into the recorded theme. Without a usable record
 * the theme is derived from the style alone. Values such as the animation time and the interaction
 * height therefore carry meaning both ways and must agree between the writing and the reading
 * functions.
 */
#include "tessix_kit/theme/theme.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/animation/transition.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_kit/state/memory.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::Style;
using tessix_ui::Visuals;

// Premultiplied "over": under x (1 - over.a / 255) + over per channel,
// rounded to nearest and saturated.
Color32 over(Color32 top, Color32 under) {
  // An opaque top gives 0 here and hides what lies under it. With alpha 128 the factor is about
  // 0.498, so a channel of 200 under one of 50 gives 99.6 + 50, rounded to 150.
  const float keep = 1.0f - static_cast<float>(top.a) / 255.0f;
  const auto channel = [&](std::uint8_t u, std::uint8_t o) {
    const float v = std::round(static_cast<float>(u) * keep + static_cast<float>(o));
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  };
  return {channel(under.r, top.r), channel(under.g, top.g), channel(under.b, top.b), channel(under.a, top.a)};
}

// All four channels scaled, each rounded by adding 0.5 and clamped.
Color32 scaled(Color32 c, float factor) {
  // Alpha is scaled along with the colour, which keeps a premultiplied colour consistent as it
  // fades.
  const auto channel = [&](std::uint8_t v) {
    const float s = std::floor(static_cast<float>(v) * factor + 0.5f);
    return static_cast<std::uint8_t>(std::clamp(s, 0.0f, 255.0f));
  };
  return {channel(c.r), channel(c.g), channel(c.b), channel(c.a)};
}

// Empty until `apply_theme` has run for this context.
std::optional<AppliedThemeRecord> applied_record(const tessix_ui::Context& ctx) {
  return memory_get<AppliedThemeRecord>(ctx, kAppliedThemeId);
}

}  // namespace

tessix_ui::Color32 KitTheme::faint_line() const { return mix_color(background, text, 0.1f); }

KitTheme theme_from_appearance(AppearancePrefs appearance, const tessix_ui::Context& ctx) {
  bool dark = true;
  switch (appearance.mode()) {
    case ThemeMode::Light: dark = false; break;
    case ThemeMode::Dark: dark = true; break;
    // Only a desktop that reports Dark selects the dark palette; any other report gives the light
    // one.
    case ThemeMode::System: dark = ctx.viewport().desktop_theme == tessix_ui::DesktopTheme::Dark; break;
  }
  KitTheme theme = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
  theme.comfortable = appearance.comfortable();
  theme.reduce_motion = appearance.reduce_motion();
  // The palettes arrive with the Indigo accent, so the chosen one replaces it here. `with_accent`
  // works on a copy of the whole theme, so the two flags set above are kept.
  return theme.with_accent(appearance.accent());
}

KitTheme theme_from_style(const Style& style) {
  const Visuals& v = style.visuals;
  KitTheme theme = v.dark ? KitTheme::dark_palette() : KitTheme::light_palette();
  theme.background = v.background;
  // The style's surface may be translucent. The theme holds it as it looks on the background.
  theme.surface = over(v.surface, v.background);
  theme.raised = v.raised;
  theme.text = v.text;
  theme.text_muted = v.text_muted;
  theme.border = v.border;
  theme.accent = v.accent;
  theme.accent_strong = v.accent_strong;
  theme.on_accent = v.on_accent;
  // Needs the flattened surface from above, so it cannot move before that assignment.
  theme.accent_tint = over(scaled(v.accent, accent_tint_factor(theme.dark)), theme.surface);
  theme.hover = v.hover;
  theme.danger = v.danger;
  theme.warning = v.warning;
  // Written as a negation so that NaN, like zero or a negative time, counts as reduced motion.
  theme.reduce_motion = !(style.animation_time > 0.0f);
  // Separates the two heights that `visuals_from_palette` writes, 28 for comfortable and 24
  // otherwise, so the choice survives the way through a style.
  theme.comfortable = style.spacing.interact_height >= 28.0f;
  return theme;
}

// `snapshot` is the style recorded with `theme`, and `current` the one in force. A field that is
// equal in both keeps the theme's own value, and a field that differs takes the current one. This
// way an edit to a single colour does not disturb the rest. `comfortable` is not compared and
// stays as the theme has it, unless the dark flag flips.
KitTheme reconcile_theme(const KitTheme& theme, const Style& snapshot, const Style& current) {
  const Visuals& was = snapshot.visuals;
  const Visuals& now = current.visuals;
  // After a switch between dark and light the recorded palette no longer applies, so the whole
  // theme is derived afresh.
  if (was.dark != now.dark) return theme_from_style(current);
  KitTheme t = theme;
  const bool panel_changed = now.background != was.background;
  const bool faint_changed = now.surface != was.surface;
  // Remembers that the flattened surface was recomputed, since the accent tint is mixed from it
  // and has to follow.
  bool surface_new = false;
  if (panel_changed) {
    t.background = now.background;
    if (faint_changed) {
      t.surface = over(now.surface, now.background);
      surface_new = true;
    } else if (!was.surface.is_opaque()) {
      // The style's surface is unchanged but translucent, so a new background shows through it and
      // alters the result. An opaque surface needs no such update.
      t.surface = over(was.surface, now.background);
      surface_new = true;
    }
  } else if (faint_changed) {
    t.surface = over(now.surface, now.background);
    surface_new = true;
  }
  if (now.raised != was.raised) t.raised = now.raised;
  if (now.text != was.text) t.text = now.text;
  if (now.text_muted != was.text_muted) t.text_muted = now.text_muted;
  if (now.border != was.border) t.border = now.border;
  if (now.accent_strong != was.accent_strong) t.accent_strong = now.accent_strong;
  if (now.on_accent != was.on_accent) t.on_accent = now.on_accent;
  if (now.hover != was.hover) t.hover = now.hover;
  if (now.danger != was.danger) t.danger = now.danger;
  if (now.warning != was.warning) t.warning = now.warning;
  if (surface_new || now.accent != was.accent || (panel_changed && !now.surface.is_opaque())) {
    t.accent = now.accent;
    t.accent_tint = mix_rgb_opaque(t.surface, t.accent, accent_tint_factor(t.dark));
  }
  // Compared first, so a theme keeps its own motion setting as long as nobody has touched the
  // animation time.
  if (current.animation_time != snapshot.animation_time) t.reduce_motion = !(current.animation_time > 0.0f);
  return t;
}

// The nearest source wins: a theme scoped to this part of the interface, then the one applied to
// the context, then the bare style. A record without its style is passed over, because there would
// be nothing to compare with. All three use the style of `ui`, so local edits to it are respected.
KitTheme theme_for_ui(const tessix_ui::Ui& ui) {
  if (const ScopedThemeRecord* scoped = ui.find_tag<ScopedThemeRecord>(); scoped != nullptr && scoped->snapshot) {
    return reconcile_theme(scoped->theme, *scoped->snapshot, ui.style());
  }
  if (const std::optional<AppliedThemeRecord> record = applied_record(ui.ctx()); record && record->style) {
    return reconcile_theme(record->theme, *record->style, ui.style());
  }
  return theme_from_style(ui.style());
}

KitTheme theme_for_context(const tessix_ui::Context& ctx) {
  // Holding the shared pointer keeps this style alive while it is compared. There is no `Ui` here,
  // so scoped themes play no part.
  const std::shared_ptr<const Style> style = ctx.style_shared();
  if (const std::optional<AppliedThemeRecord> record = applied_record(ctx); record && record->style) {
    return reconcile_theme(record->theme, *record->style, *style);
  }
  return theme_from_style(*style);
}

void visuals_from_palette(const KitTheme& theme, Style& style) {
  // Starts from the toolkit's visuals for the mode, so whatever is not assigned below has the
  // toolkit's value and not the one `style` had before.
  Visuals v = theme.dark ? Visuals::dark_visuals() : Visuals::light_visuals();
  v.dark = theme.dark;
  v.background = theme.background;
  v.surface = theme.surface;
  v.raised = theme.raised;
  v.text = theme.text;
  v.text_muted = theme.text_muted;
  v.border = theme.border;
  v.accent = theme.accent;
  v.accent_strong = theme.accent_strong;
  v.on_accent = theme.on_accent;
  v.accent_tint = theme.accent_tint;
  v.hover = theme.hover;
  v.danger = theme.danger;
  v.success = theme.success;
  v.warning = theme.warning;

  // Windows and menus round by 10; both cast a soft black shadow.
  using tessix_ui::CornerRadius;
  using tessix_ui::Stroke;
  const bool dark = theme.dark;
  v.window_corner_radius = CornerRadius::same(10);
  v.menu_corner_radius = CornerRadius::same(10);
  const Color32 shade{0, 0, 0, static_cast<std::uint8_t>(dark ? 150 : 38)};
  const float blur = dark ? 36.0f : 30.0f;
  v.window_shadow = {{0.0f, 10.0f}, blur, 0.0f, shade};
  v.popup_shadow = {{0.0f, dark ? 14.0f : 10.0f}, blur, 0.0f, shade};

  // The widget states. Plain frames keep the toolkit's fills, radius and
  // expansion and take the palette's strokes.
  tessix_ui::WidgetStates& w = v.widgets;
  w.noninteractive.bg_stroke = {1.0f, theme.border};
  w.noninteractive.fg_stroke = {1.0f, theme.text};
  const CornerRadius six = CornerRadius::same(6);
  // The last member reads the old expansion. The braces are evaluated before the assignment, so
  // the toolkit's value is kept.
  w.inactive = {theme.surface, mix_rgb_opaque(theme.surface, theme.hover, 0.35f),
                Stroke{1.0f, mix_rgb_opaque(theme.surface, theme.border, 0.55f)}, Stroke{1.25f, theme.text}, six,
                w.inactive.expansion};
  w.hovered = {mix_rgb_opaque(theme.surface, theme.accent, dark ? 0.14f : 0.06f),
               mix_rgb_opaque(theme.raised, theme.accent, dark ? 0.14f : 0.07f),
               Stroke{1.0f, mix_rgb_opaque(theme.border, theme.accent, 0.55f)}, Stroke{1.5f, theme.accent_strong}, six,
               0.0f};
  w.active = {theme.accent_tint, theme.accent_tint, Stroke{1.0f, theme.accent}, Stroke{1.5f, theme.accent_strong}, six,
              0.0f};
  // Copies the finished active state, so it has to stay after that assignment.
  w.open = w.active;
  style.visuals = v;

  tessix_ui::Spacing& s = style.spacing;
  if (theme.comfortable) {
    s.item_spacing = {8.0f, 8.0f};
    s.button_padding = {10.0f, 5.0f};
    s.interact_height = 28.0f;
    s.icon_width = 16.0f;
    s.icon_width_inner = 10.0f;
    s.icon_spacing = 8.0f;
  } else {
    s.item_spacing = {6.0f, 4.0f};
    s.button_padding = {8.0f, 3.0f};
    // Must stay below the 28 that `theme_from_style` tests for, or a compact theme would be read
    // back as comfortable.
    s.interact_height = 24.0f;
    s.icon_width = 14.0f;
    s.icon_width_inner = 8.0f;
    s.icon_spacing = 6.0f;
  }
  // The toolkit's thin floating scroll bars: 2 points at rest against the
  // edge, 10 under the pointer, 6 kept clear by the content while there is
  // something to scroll.
  s.set_thin_floating_scroll_bars();

  style.tooltip_delay = 0.45;
  // Zero is the value that `theme_from_style` and `reconcile_theme` read back as reduced motion.
  // The scroll animation limits below drop to zero with it.
  style.animation_time = theme.reduce_motion ? 0.0f : 0.14f;
  style.scroll_animation_speed = 1000.0f;
  style.scroll_animation_min = theme.reduce_motion ? 0.0 : 0.1;
  style.scroll_animation_max = theme.reduce_motion ? 0.0 : 0.3;
}

namespace {

// The current style's text rendering options and/or font override written
// into the dark and the light style where they differ, then the preference.
void share_into_both(tessix_ui::ContextState& s, bool text_options, bool font_override,
                     tessix_ui::ThemePreference preference) {
  // Both values are copied before the loop, because the current style may itself be one of the two
  // that are changed there.
  const tessix_ui::TextRendering options = s.style().text_rendering;
  const std::optional<tessix_ui::FontSelection> font = s.style().override_font;
  for (const bool variant : {true, false}) {
    const Style& style = variant ? *s.dark_style : *s.light_style;
    const bool options_differ = text_options && style.text_rendering != options;
    const bool font_differs = font_override && style.override_font != font;
    // A variant that already agrees is skipped before `style_mut` is called, so its shared pointer
    // stays the same. `apply_theme` relies on that identity to recognise an untouched style.
    if (!options_differ && !font_differs) continue;
    Style& changed = s.style_mut(variant);
    if (options_differ) changed.text_rendering = options;
    if (font_differs) changed.override_font = font;
  }
  // Set last, after the options and the font have been taken from the style that was current on
  // entry.
  s.theme_preference = preference;
}

tessix_ui::ThemePreference preference_of(bool dark) {
  return dark ? tessix_ui::ThemePreference::Dark : tessix_ui::ThemePreference::Light;
}

}  // namespace

void share_text_options(const tessix_ui::Context& ctx, bool dark) {
  ctx.write([&](tessix_ui::ContextState& s) { share_into_both(s, true, false, preference_of(dark)); });
}

// Shares the font override and leaves the text rendering options alone, the reverse of
// `share_text_options`. The preference is taken as given and not derived from a dark flag.
void sync_theme_style(const tessix_ui::Context& ctx, tessix_ui::ThemePreference preference) {
  ctx.write([&](tessix_ui::ContextState& s) { share_into_both(s, false, true, preference); });
}

void apply_theme(const KitTheme& theme, const tessix_ui::Context& ctx) {
  const std::optional<AppliedThemeRecord> record = applied_record(ctx);
  // Both values come from one read, so the dark flag belongs to the style returned with it.
  const auto [current, dark_now] = ctx.read([](const tessix_ui::ContextState& s) {
    return std::pair{s.style_shared(), s.dark_mode()};
  });
  // Repeating the call with the same theme costs only this check. The styles are compared by
  // pointer, so a style replaced since the last call leads to a new installation even if the theme
  // is equal.
  if (dark_now == theme.dark && record && record->theme == theme && record->style == current) return;

  // The current style may be shared, so a copy is changed. What `visuals_from_palette` does not
  // set, such as the font override, carries over from it.
  auto installed = std::make_shared<Style>(*current);
  visuals_from_palette(theme, *installed);
  std::shared_ptr<const Style> shared = std::move(installed);
  ctx.write([&](tessix_ui::ContextState& s) {
    // What `share_text_options` and `sync_theme_style` do, both from the
    // style current before the preference changes.
    share_into_both(s, true, true, preference_of(theme.dark));
    s.install_style(shared);
    // The record holds the very pointer that was just installed. It serves as the identity for the
    // check at the top and as the snapshot for `reconcile_theme`.
    s.data.insert_temp<AppliedThemeRecord>(kAppliedThemeId, AppliedThemeRecord{shared, theme});
  });
}

float card_hover_transition(const KitTheme& theme, const tessix_ui::Context& ctx, tessix_ui::Id id, bool on,
                            std::uint8_t easing, float duration) {
  // The target is 1 while `on` holds and 0 otherwise, and the theme's reduced motion setting is
  // handed on with it.
  return kit_transition(easing, ctx, id, theme.reduce_motion, false, duration, on ? 1.0f : 0.0f);
}

float window_corner_radius(const tessix_ui::Context& ctx) {
  const tessix_ui::ViewportInfo viewport = ctx.viewport();
  // A window that fills the screen gets square corners. Otherwise the radius is the same 10 that
  // `visuals_from_palette` gives to windows, so the two should change together.
  return viewport.maximized || viewport.fullscreen ? 0.0f : 10.0f;
}

}  // namespace tessix_kit
