/*
 * Follows a kit theme from packed appearance bits to painted pixels. theme_from_appearance turns
 * the bits and the desktop's report into a KitTheme, apply_theme writes it into the context's
 * style and keeps a record of what it installed, and theme_for_context and theme_for_ui read it
 * back, allowing for scoped overrides and later style edits. Where no theme was applied,
 * theme_from_style derives one from the style alone. The tests drive these steps through a
 * Harness, whose frames matter: some results are read in the frame that applies the theme, others
 * in a later one.
 */
#include "tessix_kit/theme/theme.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/color.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::DesktopTheme;
using tessix_ui::Style;
using tessix_ui::Ui;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

// Leaves alpha out, so colours that differ in alpha alone give the same string; checks that depend
// on alpha compare Color32 values instead.
std::string hex(Color32 c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

// Packs one setting per byte, from the lowest: comfortable, reduce motion, mode, accent. prefs(1,
// 3) is 0x03010001. The values are widened before the shift because an accent such as 200, moved
// up 24 bits, is past the range of int.
AppearancePrefs prefs(std::uint8_t mode, std::uint8_t accent, bool comfortable = true, bool reduce_motion = false) {
  return {static_cast<std::uint32_t>(comfortable) | (static_cast<std::uint32_t>(reduce_motion) << 8) |
          (static_cast<std::uint32_t>(mode) << 16) | (static_cast<std::uint32_t>(accent) << 24)};
}

// Every theme the appearance setting can make.
std::vector<KitTheme> every_theme() {
  // Two modes, four accents and two flags give 2 x 4 x 2 x 2 = 32 themes. Mode 0 is left out
  // because its result depends on the desktop and is one of the other two.
  std::vector<KitTheme> out;
  for (std::uint8_t mode : {1, 2}) {
    for (std::uint8_t accent = 0; accent < 4; ++accent) {
      for (const bool comfortable : {false, true}) {
        for (const bool reduce : {false, true}) {
          Harness h;
          out.push_back(theme_from_appearance(prefs(mode, accent, comfortable, reduce), h.ctx()));
        }
      }
    }
  }
  return out;
}

// Rows with a fixed mode report the opposite desktop theme, so a result that followed the desktop
// would fail; accent byte 200 is the exception, dark on both sides. Mode 0 alone follows the
// report. Out-of-range bytes do not fail: a mode above 2 is dark and an accent above 3 is Indigo.
TEST(ThemeFromAppearance, PalettesAccentsModesAndTheDesktopReport) {
  struct Case {
    const char* name;
    AppearancePrefs appearance;
    DesktopTheme desktop;
    bool dark;
    const char* accent;
    const char* accent_strong;
    const char* accent_tint;
  };
  const Case cases[] = {
      {"light Slate", prefs(1, 3), DesktopTheme::Dark, false, "#2C2F38", "#282B34", "#E0E2E8"},
      {"dark Indigo", prefs(2, 0), DesktopTheme::Light, true, "#4F5DF0", "#94A3FF", "#1D213B"},
      {"light Indigo", prefs(1, 0), DesktopTheme::Dark, false, "#4353FF", "#3442D4", "#E2E5F8"},
      {"mode byte 3 is dark", prefs(3, 0), DesktopTheme::Light, true, "#4F5DF0", "#94A3FF", "#1D213B"},
      {"mode byte 255 is dark", prefs(255, 1), DesktopTheme::Light, true, "#0F847C", "#5EEAD4", nullptr},
      {"accent byte 4 is Indigo", prefs(1, 4), DesktopTheme::Dark, false, "#4353FF", "#3442D4", "#E2E5F8"},
      {"accent byte 200 is Indigo", prefs(2, 200), DesktopTheme::Dark, true, "#4F5DF0", "#94A3FF", "#1D213B"},
      {"system without a report is light", prefs(0, 2), DesktopTheme::Unknown, false, "#C6480E", "#9C3608", nullptr},
      {"system reporting light", prefs(0, 2), DesktopTheme::Light, false, "#C6480E", "#9C3608", nullptr},
      {"system reporting dark", prefs(0, 2), DesktopTheme::Dark, true, "#CC4E12", "#FDBA74", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(HarnessOptions{.desktop_theme = c.desktop});
    h.step([](Ui&) {});  // the desktop's report arrives with a frame
    const KitTheme theme = theme_from_appearance(c.appearance, h.ctx());
    EXPECT_EQ(theme.dark, c.dark);
    EXPECT_EQ(hex(theme.accent), c.accent);
    EXPECT_EQ(hex(theme.accent_strong), c.accent_strong);
    // Rows without a tint in the table still have it checked, through the mixing formula at the
    // end of the loop.
    if (c.accent_tint != nullptr) {
      EXPECT_EQ(hex(theme.accent_tint), c.accent_tint);
    }
    // Every other role is the base palette's; the tint is always mixed afresh.
    const KitTheme base = c.dark ? KitTheme::dark_palette() : KitTheme::light_palette();
    EXPECT_EQ(theme.background, base.background);
    EXPECT_EQ(theme.success, base.success);
    EXPECT_EQ(theme.on_accent, Color32::white());
    // The tint is the surface moved 14 % toward the accent in dark themes and 8 % in light ones,
    // so it has to be mixed again whenever either colour changes.
    EXPECT_EQ(theme.accent_tint, mix_rgb_opaque(base.surface, theme.accent, c.dark ? 0.14f : 0.08f));
  }
}

TEST(ThemeFromAppearance, FlagsComeFromTheirBitsOnly) {
  Harness h;
  const KitTheme plain = theme_from_appearance(prefs(1, 0, false, false), h.ctx());
  EXPECT_FALSE(plain.comfortable);
  EXPECT_FALSE(plain.reduce_motion);
  // Bits beside bit 0 of bytes 0 and 1 are ignored.
  const KitTheme both = theme_from_appearance(AppearancePrefs{prefs(1, 0, true, true).bits | 0xFEu | 0xFE00u}, h.ctx());
  EXPECT_TRUE(both.comfortable);
  EXPECT_TRUE(both.reduce_motion);
  // Ties the local prefs helper to the library's own packing; if the layout of the bits changed,
  // the other tests would be feeding in the wrong settings.
  EXPECT_EQ(AppearancePrefs::pack(ThemeMode::Light, AccentColor::Indigo, true, true), prefs(1, 0, true, true));
}

TEST(ApplyTheme, WritesTheStyleAndResolvesBackToTheTheme) {
  for (const KitTheme& theme : every_theme()) {
    SCOPED_TRACE(fmt::format("dark {} accent {} comfortable {} reduce {}", theme.dark, hex(theme.accent),
                             theme.comfortable, theme.reduce_motion));
    Harness h;
    KitTheme in_frame;
    h.step([&](Ui& ui) {
      apply_theme(theme, ui.ctx());
      // Read inside the same frame: an applied theme counts at once, not from the next frame on.
      in_frame = theme_for_context(ui.ctx());
    });
    EXPECT_EQ(in_frame, theme);
    EXPECT_EQ(h.ctx().dark_mode(), theme.dark);
    const Style style = h.ctx().style();
    EXPECT_EQ(style.visuals.dark, theme.dark);
    EXPECT_EQ(style.visuals.background, theme.background);
    EXPECT_EQ(style.visuals.raised, theme.raised);
    EXPECT_EQ(style.visuals.accent_tint, theme.accent_tint);
    EXPECT_EQ(style.spacing.interact_height, theme.comfortable ? 28.0f : 24.0f);
    EXPECT_EQ(style.spacing.item_spacing.y, theme.comfortable ? 8.0f : 4.0f);
    EXPECT_EQ(style.spacing.icon_width, theme.comfortable ? 16.0f : 14.0f);
    EXPECT_DOUBLE_EQ(style.tooltip_delay, 0.45);
    // Reduce motion: no animation time, scrolling at once, and it reads back.
    EXPECT_EQ(style.animation_time, theme.reduce_motion ? 0.0f : 0.14f);
    EXPECT_EQ(style.scroll_animation_max, theme.reduce_motion ? 0.0 : 0.3);
    // theme_from_style is given the style and nothing else, so density and motion have to be
    // recovered from it: an interact height of 28 reads as comfortable, 24 as compact, and an
    // animation time of 0 as reduce motion.
    const KitTheme derived = theme_from_style(style);
    EXPECT_EQ(derived.reduce_motion, theme.reduce_motion);
    EXPECT_EQ(derived.comfortable, theme.comfortable);
    EXPECT_EQ(derived.dark, theme.dark);
    EXPECT_EQ(derived.accent, theme.accent);
    // A region drawing in the next frame resolves the same theme.
    KitTheme in_region;
    // This frame does not apply the theme again, which shows that it stays with the context
    // between frames.
    h.step([&](Ui& ui) { in_region = theme_for_ui(ui); });
    EXPECT_EQ(in_region, theme);
  }
}

TEST(ApplyTheme, ReduceMotionScrollsAtOnce) {
  for (const bool reduce : {false, true}) {
    SCOPED_TRACE(reduce ? "reduce motion" : "with motion");
    Harness h;
    const KitTheme theme = theme_from_appearance(prefs(2, 0, true, reduce), h.ctx());
    tessix_ui::ScrollAreaOutput out;
    bool scroll = false;
    const auto ui = [&](Ui& ui) {
      apply_theme(theme, ui.ctx());
      out = tessix_ui::ScrollArea::vertical().max_height(100).show(ui, [&](Ui& c) {
        // 1000 points of content in a view of 100 leave 900 to scroll, so the 400 asked for below
        // are not cut short by the end of the content.
        c.allocate_space({100, 1000});
        if (scroll) c.scroll_with_delta({0, -400}, true);
        // Makes the request a single one. Left set, the flag would ask for another 400 in the
        // following frame, and the offset check would no longer hold.
        scroll = false;
      });
    };
    h.step(ui);
    h.step(ui);
    scroll = true;
    h.step(ui);
    h.step(ui);  // the new offset shows from the next frame on
    // With motion the scroll is still under way in this frame, so an animation is pending and the
    // offset is short of 400. With reduce motion no animation exists and the offset is already
    // there.
    EXPECT_EQ(out.state.animation.has_value(), !reduce);
    if (reduce) {
      EXPECT_EQ(out.state.offset.y, 400.0f);
    } else {
      EXPECT_LT(out.state.offset.y, 400.0f);
    }
  }
}

// apply_theme recognises its own work by the identity of the installed style object, not by
// comparing contents. Repeating a theme over its own style is therefore free, while an equal copy
// set by someone else counts as foreign and is replaced.
TEST(ApplyTheme, InstallsNothingTheSecondTimeAndAFreshStyleAfterAnotherWasInstalled) {
  Harness h;
  Harness other;  // the record of another context is never consulted
  const KitTheme theme = theme_from_appearance(prefs(1, 2), h.ctx());
  const auto installed = [&] { return h.ctx().style_shared(); };
  const auto record = [&] {
    // Looks the record up afresh on each call, as apply_theme replaces it; it is empty until a
    // theme has been applied.
    return h.ctx().write([](tessix_ui::ContextState& s) { return s.data.get<AppliedThemeRecord>(kAppliedThemeId); });
  };
  apply_theme(theme, h.ctx());
  // Holding the pointer keeps the style alive, so a later style cannot be given the same address
  // and the identity checks stay meaningful.
  const std::shared_ptr<const Style> first = installed();
  ASSERT_TRUE(record().has_value());
  EXPECT_EQ(record()->style, first);

  apply_theme(theme, h.ctx());
  EXPECT_EQ(installed(), first) << "the same theme over its own style changes nothing";

  // Someone installs an equal copy: not the style the theme installed.
  h.ctx().set_style(*first);
  const std::shared_ptr<const Style> replaced = installed();
  ASSERT_NE(replaced, first);
  apply_theme(theme, h.ctx());
  EXPECT_NE(installed(), replaced);
  EXPECT_NE(installed(), first);
  EXPECT_EQ(record()->style, installed());

  // Another theme replaces the record; the dark preference flips with it.
  const KitTheme dark = theme_from_appearance(prefs(2, 2), h.ctx());
  apply_theme(dark, h.ctx());
  EXPECT_TRUE(h.ctx().dark_mode());
  EXPECT_EQ(record()->theme, dark);
  EXPECT_EQ(theme_for_context(h.ctx()), dark);
  // No theme was applied to this context, so its theme comes from its own style, whatever was
  // applied to the first one.
  EXPECT_EQ(theme_for_context(other.ctx()), theme_from_style(other.ctx().style()));
}

// Text rendering and the font override belong to the user of the toolkit, not to the theme. They
// are set on the dark style, then a light theme is applied: unless both styles receive them, they
// would be lost when the context switches over.
TEST(ApplyTheme, TextOptionsAndTheFontOverrideReachBothStyles) {
  Harness h;
  Style custom = h.ctx().style();
  custom.text_rendering = {1.4f, false};
  custom.override_font = tessix_ui::FontSelection{"monospace", 15.0f};
  h.ctx().set_style(custom);  // the dark style (the harness desktop is dark)
  apply_theme(theme_from_appearance(prefs(1, 0), h.ctx()), h.ctx());
  EXPECT_FALSE(h.ctx().dark_mode());
  // Copies the styles out by value, so they can be examined after the read has ended.
  const auto [dark, light, preference] = h.ctx().read([](const tessix_ui::ContextState& s) {
    return std::tuple{*s.dark_style, *s.light_style, s.theme_preference};
  });
  EXPECT_EQ(preference, tessix_ui::ThemePreference::Light);
  for (const Style* s : {&dark, &light}) {
    EXPECT_EQ(s->text_rendering, custom.text_rendering);
    EXPECT_EQ(s->override_font, custom.override_font);
  }
  EXPECT_FALSE(light.visuals.dark);
}

// The three themes differ in accent, and in mode or flags as well, so each lookup can be traced to
// the scope that answered it. The innermost override wins, child layouts inherit it, and the end
// of a scope restores what was in force before.
TEST(ThemeForUi, ScopedOverridesNestAndEnd) {
  Harness h;
  const KitTheme applied = theme_from_appearance(prefs(2, 0), h.ctx());
  const KitTheme outer = theme_from_appearance(prefs(1, 2, false), h.ctx());
  const KitTheme inner = theme_from_appearance(prefs(2, 1, true, true), h.ctx());
  std::vector<std::pair<const char*, KitTheme>> seen;
  h.step([&](Ui& ui) {
    apply_theme(applied, ui.ctx());
    // scoped_theme passes on what its callback returns.
    const int returned = scoped_theme(ui, outer, [&](Ui& a) {
      seen.emplace_back("outer", theme_for_ui(a));
      scoped_theme(a, inner, [&](Ui& b) {
        seen.emplace_back("inner", theme_for_ui(b));
        b.horizontal([&](Ui& c) { seen.emplace_back("nested in inner", theme_for_ui(c)); });
      });
      seen.emplace_back("outer after the inner child", theme_for_ui(a));
      return 7;
    });
    EXPECT_EQ(returned, 7);
    seen.emplace_back("outside", theme_for_ui(ui));
    // The toolkit style of the overridden region is untouched.
    scoped_theme(ui, outer, [&](Ui& a) { EXPECT_EQ(a.style().visuals, ui.style().visuals); });
  });
  const std::pair<const char*, KitTheme> expected[] = {{"outer", outer},
                                                       {"inner", inner},
                                                       {"nested in inner", inner},
                                                       {"outer after the inner child", outer},
                                                       {"outside", applied}};
  // Stops the test before the loop indexes expected by the size of seen.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(seen[i].first, std::string_view(expected[i].first));
    EXPECT_EQ(seen[i].second, expected[i].second);
  }
}

// An applied theme is not returned blindly: the region's style is compared with it, and a changed
// text colour, accent, background, surface or animation time is carried over. A switch between
// dark and light drops the applied theme altogether and derives a new one from the style.
TEST(ThemeForUi, FollowsStyleEditsMadeAfterApplying) {
  struct Case {
    const char* name;
    void (*edit)(Style&);
    void (*expect)(const KitTheme& before, const KitTheme& after, const Style& edited);
  };
  const Case cases[] = {
      {"switched to light: derived afresh with the light success colour",
       [](Style& s) { s = Style::light(); },
       [](const KitTheme&, const KitTheme& after, const Style& edited) {
         EXPECT_FALSE(after.dark);
         EXPECT_EQ(hex(after.success), "#0A7248");
         EXPECT_EQ(after, theme_from_style(edited));
       }},
      {"text colour only",
       [](Style& s) { s.visuals.text = Color32::from_hex(0x123456); },
       [](const KitTheme& before, const KitTheme& after, const Style&) {
         KitTheme expected = before;
         expected.text = Color32::from_hex(0x123456);
         EXPECT_EQ(after, expected);
       }},
      {"selection fill: accent and a fresh tint",
       [](Style& s) { s.visuals.accent = Color32::from_hex(0xFF0000); },
       [](const KitTheme& before, const KitTheme& after, const Style&) {
         EXPECT_EQ(after.accent, Color32::from_hex(0xFF0000));
         EXPECT_EQ(after.accent_tint, mix_rgb_opaque(before.surface, after.accent, 0.14f));
         // The strong accent has no counterpart among the edited colours, so it keeps the applied
         // value even though it then belongs to another accent.
         EXPECT_EQ(after.accent_strong, before.accent_strong);
       }},
      {"panel fill under a translucent faint background",
       [](Style& s) {
         s.visuals.background = Color32::from_hex(0x000000);
         s.visuals.surface = Color32{50, 50, 50, 128};
       },
       [](const KitTheme&, const KitTheme& after, const Style&) {
         EXPECT_EQ(after.background, Color32::from_hex(0x000000));
         EXPECT_EQ(after.surface, (Color32{50, 50, 50, 255}));  // over black: the premultiplied colour
         EXPECT_EQ(after.accent_tint, mix_rgb_opaque(after.surface, after.accent, 0.14f));
       }},
      {"animation time 0 is reduce motion; success and density never change",
       [](Style& s) {
         // A height of 10 would read as compact in theme_from_style. Over an applied theme neither
         // it nor the success colour is taken up, so reduce_motion is the one field that differs.
         s.animation_time = 0.0f;
         s.spacing.interact_height = 10.0f;
         s.visuals.success = Color32::from_hex(0x010203);
       },
       [](const KitTheme& before, const KitTheme& after, const Style&) {
         KitTheme expected = before;
         expected.reduce_motion = true;
         EXPECT_EQ(after, expected);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const KitTheme theme = theme_from_appearance(prefs(2, 0), h.ctx());
    Style edited;
    KitTheme region;
    h.step([&](Ui& ui) {
      apply_theme(theme, ui.ctx());
      edited = ui.ctx().style();
      // The edit is made on a copy and set on the child alone, so the context keeps the style that
      // apply_theme installed and the region is what departs from it.
      c.edit(edited);
      ui.scope([&](Ui& child) {
        child.set_style(edited);
        region = theme_for_ui(child);
      });
    });
    c.expect(theme, region, edited);
  }
}

TEST(ThemeFromStyle, WithoutAnAppliedThemeTheStyleDecides) {
  Harness h;
  Style compact = Style::light();
  // Just under the 28 that a comfortable theme writes, so the smallest shortfall already reads as
  // compact.
  compact.spacing.interact_height = 27.9f;
  const KitTheme t = theme_from_style(compact);
  EXPECT_FALSE(t.dark);
  EXPECT_FALSE(t.comfortable);
  EXPECT_FALSE(t.reduce_motion);
  // The tint: #4353FF scaled to 8 % (5, 7, 20, alpha 20) over #F0F2F7 keeps
  // 235/255 of it: 226, 230, 248.
  EXPECT_EQ(hex(t.accent_tint), "#E2E6F8");
  KitTheme in_region;
  h.step([&](Ui& ui) { in_region = theme_for_ui(ui); });
  EXPECT_EQ(in_region, theme_from_style(h.ctx().style()));
}

// The painted rectangle at `rect` (blurred ones apart), if any.
std::optional<tessix_ui::RectShape> rect_at(const Harness& h, tessix_ui::Rect rect) {
  // The match is exact and the first one in the list is returned. Blurred rectangles are skipped
  // because shadows are painted as rectangles too.
  for (const tessix_ui::RectShape& r : h.shapes_of<tessix_ui::RectShape>()) {
    if (r.rect == rect && r.blur_width == 0.0f) return r;
  }
  return std::nullopt;
}

TEST(ApplyTheme, WindowsPopupsAndButtonsTakeTheThemesShapes) {
  using tessix_ui::CornerRadius;
  using tessix_ui::Rect;
  using tessix_ui::RectShape;
  using tessix_ui::Stroke;
  // Each look is read from the painted shapes, not from the style, so the whole way from theme to
  // widget is covered. The same harness goes through resting, hovered and pressed in turn, and
  // each state is read before the pointer moves on.
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const KitTheme theme = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
    Harness h;
    const tessix_ui::Id popup = tessix_ui::Id::from_str("popup");
    Rect button;
    Rect window;
    Rect menu;
    const auto frame = [&] {
      h.step([&](Ui& ui) {
        apply_theme(theme, ui.ctx());
        // The column ends at x = 320 and the popup is placed at x = 400, so the popup does not
        // cover the button that the pointer goes to.
        Ui column = ui.child_ui(Rect::from_min_size({20, 20}, {300, 400}), tessix_ui::Layout::vertical());
        button = column.button("Play").rect;
        window = tessix_ui::Frame::window(column.style()).show(column, [](Ui& inner) { inner.label("window"); }).rect;
        // Repeated in each frame, so the popup is open whenever the shapes are collected, also
        // after the click on the button.
        ui.ctx().open_popup(popup);
        tessix_ui::popup_at(ui.ctx(), popup, {400, 300}, Rect::nothing(), [&](Ui& inner) {
          inner.label("menu");
          menu = inner.min_rect();
        });
      });
    };
    frame();
    // The second frame is the first to begin with the theme already installed; the shapes below
    // come from it.
    frame();

    // A resting button: the weak fill, its stroke and text, radius 6.
    const auto rest = rect_at(h, button);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->corner_radius, CornerRadius::same(6));
    EXPECT_EQ(hex(rest->fill), hex(mix_rgb_opaque(theme.surface, theme.hover, 0.35f)));
    EXPECT_EQ(rest->stroke, (Stroke{1.0f, mix_rgb_opaque(theme.surface, theme.border, 0.55f)}));
    // Hovered: the accent creeps into fill and stroke, the text turns strong.
    h.pointer_move(button.center());
    frame();
    frame();
    const auto hovered = rect_at(h, button);
    ASSERT_TRUE(hovered.has_value());
    EXPECT_EQ(hovered->corner_radius, CornerRadius::same(6));
    EXPECT_EQ(hex(hovered->fill), hex(mix_rgb_opaque(theme.raised, theme.accent, dark ? 0.14f : 0.07f)));
    EXPECT_EQ(hovered->stroke, (Stroke{1.0f, mix_rgb_opaque(theme.border, theme.accent, 0.55f)}));
    bool strong_text = false;
    for (const tessix_ui::GalleyShape& g : h.shapes_of<tessix_ui::GalleyShape>()) {
      // The text is found by its position, moved in by one point so that a galley starting right
      // on the button's edge counts as inside.
      strong_text |= button.contains(g.pos + tessix_ui::Vec2{1, 1}) && g.color == theme.accent_strong;
    }
    EXPECT_TRUE(strong_text);
    // Pressed: the tint with an accent outline.
    h.pointer_press(button.center());
    frame();
    const auto pressed = rect_at(h, button);
    ASSERT_TRUE(pressed.has_value());
    EXPECT_EQ(pressed->fill, theme.accent_tint);
    EXPECT_EQ(pressed->stroke, (Stroke{1.0f, theme.accent}));
    h.pointer_release(button.center());
    frame();

    // Windows and popups: corners of 10 and their shadows below them.
    const std::vector<RectShape> rects = h.shapes_of<RectShape>();
    // The frame is larger than its content by its margins, so it is found by containment and by
    // its raised fill, not by an exact rectangle.
    const auto framed = [&](Rect content) {
      for (const RectShape& r : rects) {
        if (r.blur_width == 0.0f && r.rect.contains_rect(content) && r.fill == theme.raised) return std::optional(r);
      }
      return std::optional<RectShape>();
    };
    // A shadow has the size of its frame and is moved straight down by dy; the blur tells it apart
    // from the frame itself.
    const auto shadow_of = [&](Rect rect, float dy) {
      for (const RectShape& r : rects) {
        if (r.blur_width > 0.0f && r.rect == rect.translate({0.0f, dy})) return std::optional(r);
      }
      return std::optional<RectShape>();
    };
    // Taken in by one point, so that a small difference between the reported and the painted edge
    // does not hide the frame.
    const auto window_frame = framed(window.shrink(1.0f));
    ASSERT_TRUE(window_frame.has_value());
    EXPECT_EQ(window_frame->corner_radius, CornerRadius::same(10));
    EXPECT_EQ(window_frame->stroke, (Stroke{1.0f, theme.border}));
    const auto window_shadow = shadow_of(window_frame->rect, 10.0f);
    ASSERT_TRUE(window_shadow.has_value());
    EXPECT_EQ(window_shadow->blur_width, dark ? 36.0f : 30.0f);
    EXPECT_EQ(window_shadow->fill, (Color32{0, 0, 0, static_cast<std::uint8_t>(dark ? 150 : 38)}));
    const auto menu_frame = framed(menu);
    ASSERT_TRUE(menu_frame.has_value());
    EXPECT_EQ(menu_frame->corner_radius, CornerRadius::same(10));
    // The popup's shadow falls 14 points in the dark theme, further than the window's 10; in the
    // light theme both fall 10.
    const auto popup_shadow = shadow_of(menu_frame->rect, dark ? 14.0f : 10.0f);
    ASSERT_TRUE(popup_shadow.has_value());
    EXPECT_EQ(popup_shadow->blur_width, dark ? 36.0f : 30.0f);
  }
}

TEST(WindowCornerRadius, SquareWhenMaximizedOrFullscreen) {
  struct Case {
    const char* name;
    bool maximized;
    bool fullscreen;
    float radius;
  };
  for (const Case& c : {Case{"normal", false, false, 10.0f}, Case{"maximized", true, false, 0.0f},
                        Case{"fullscreen", false, true, 0.0f}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The window state is set before the step, which brings it to the context that
    // window_corner_radius reads.
    h.window().maximized = c.maximized;
    h.window().fullscreen = c.fullscreen;
    h.step([](Ui&) {});
    EXPECT_EQ(window_corner_radius(h.ctx()), c.radius);
  }
}

TEST(CardHoverTransition, EasesTowardOnAndJumpsWithReduceMotion) {
  struct Case {
    const char* name;
    bool reduce_motion;
    float values[4];  // frames at 0, 0.05 (hover starts), 0.10, 0.15 s
  };
  // Ease-out over 0.1 s from 0.05 s: half-way 1 - 0.5^3 = 0.875.
  const Case cases[] = {{"with motion", false, {0.0f, 0.0f, 0.875f, 1.0f}},
                        {"reduce motion", true, {0.0f, 1.0f, 1.0f, 1.0f}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    KitTheme theme = KitTheme::dark_palette();
    theme.reduce_motion = c.reduce_motion;
    const tessix_ui::Id id = tessix_ui::Id::from_str("card");
    for (int frame = 0; frame < 4; ++frame) {
      SCOPED_TRACE(frame);
      float value = -1.0f;
      // Hover starts with the second frame. The theme is passed in and not applied, so
      // reduce_motion has to be taken from the argument.
      h.step([&](Ui& ui) { value = card_hover_transition(theme, ui.ctx(), id, frame > 0, 1, 0.1f); });
      EXPECT_NEAR(value, c.values[frame], 1e-5f);
      const bool moving = value > 0.0f && value < 1.0f;
      // At frame 1 the value is still 0, yet the transition has begun, so a repaint must be asked
      // for or it would never advance. Once the value reaches 1 the requests stop.
      EXPECT_EQ(h.repaint_delay() == 0.0, moving || (!c.reduce_motion && frame == 1));
      h.advance(0.05);
    }
  }
}

TEST(KitTheme, FaintLineIsTheBackgroundTenPercentTowardTheText) {
  // The comparison ties faint_line to mix_color; the fixed hex value below also catches a change
  // in the palette or in the mixing itself.
  EXPECT_EQ(KitTheme::dark_palette().faint_line(),
            mix_color(KitTheme::dark_palette().background, KitTheme::dark_palette().text, 0.1f));
  // #0E0F14 toward #F4F5FA: 14 + 0.1 x 230 = 37, 15 + 23 = 38, 20 + 23 = 43.
  EXPECT_EQ(hex(KitTheme::dark_palette().faint_line()), "#25262B");
}

}  // namespace
}  // namespace tessix_kit
