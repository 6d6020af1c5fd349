// The kit's widgets driven through the headless harness: sizes from the
// metrics, what each tone paints in each state, and key swallowing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::Key;
using tessix_ui::RectShape;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui_harness::Harness;

// One frame of a widget in a theme; its response.
Response show_once(Harness& h, const KitTheme& theme, const std::function<Response(Ui&)>& widget) {
  Response out;
  h.step([&](Ui& ui) {
    apply_theme(theme, ui.ctx());
    out = widget(ui);
  });
  return out;
}

std::vector<RectShape> filled_rects(const Harness& h) {
  std::vector<RectShape> out;
  for (const RectShape& r : h.shapes_of<RectShape>()) {
    if (!r.fill.is_transparent() && r.blur_width == 0.0f) out.push_back(r);
  }
  return out;
}

TEST(KitButtonSize, WidthsFromTheContent) {
  const KitTheme theme = KitTheme::dark_palette();
  struct Case {
    const char* name;
    KitButton button;
    float width;
    float height;
  };
  const Case cases[] = {
      {"icon only is square", KitButton::secondary("").with_leading_icon(5).with_size(ButtonSize::Medium), 28, 28},
      {"icon only, small", KitButton::ghost("").with_leading_icon(5).with_size(ButtonSize::Small), 24, 24},
      {"min width 84", KitButton::primary("OK").with_size(ButtonSize::Medium).with_min_width(84), 84, 28},
      // "Save" is 4 x 7.8 = 31.2 at 13 points; padding 12 on each side.
      {"label and padding", KitButton::secondary("Save").with_size(ButtonSize::Medium), 55.2f, 28},
      {"not finite min width ignored",
       KitButton::secondary("Save").with_size(ButtonSize::Large).with_min_width(std::nanf("")), 31.2f * 13.5f / 13 + 30, 34},
      {"never narrower than high", KitButton::secondary("").with_size(ButtonSize::Large), 34, 34},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    const Response r = show_once(h, theme, [&](Ui& ui) { return k.button.show(ui); });
    EXPECT_NEAR(r.rect.width(), k.width, 0.05f);
    EXPECT_NEAR(r.rect.height(), k.height, 0.01f);
  }
}

TEST(KitButtonLook, RestingGhostPaintsNoBackgroundAndSelectedGhostIsTinted) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const KitTheme theme = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
    Harness h;
    (void)show_once(h, theme, [](Ui& ui) { return KitButton::ghost("Tools").show(ui); });
    EXPECT_TRUE(filled_rects(h).empty());
    (void)show_once(h, theme, [](Ui& ui) { return KitButton::ghost("Tools").with_selected(true).show(ui); });
    ASSERT_EQ(filled_rects(h).size(), 1u);
    EXPECT_EQ(filled_rects(h)[0].fill, theme.accent_tint);
    ASSERT_FALSE(h.shapes_of<tessix_ui::GalleyShape>().empty());
    EXPECT_EQ(h.shapes_of<tessix_ui::GalleyShape>()[0].color, theme.accent_strong);
  }
}

TEST(KitButtonLook, DisabledPrimaryIsFlatAndMutedAndIgnoresHover) {
  const KitTheme theme = KitTheme::dark_palette();
  Harness h;
  // A probe painted in the same disabled scope shows how the scope fades
  // the muted text colour.
  Color32 muted_in_scope{};
  auto disabled = [&](Ui& ui) {
    return ui.add_enabled_ui(false, [&](Ui& inner) {
      const Response r = KitButton::primary("Export").show(inner);
      muted_in_scope = theme.text_muted.gamma_multiply(inner.opacity());
      return r;
    });
  };
  const Response r = show_once(h, theme, disabled);
  const std::vector<RectShape> resting = filled_rects(h);
  ASSERT_EQ(resting.size(), 1u) << "no shadow, no highlight";
  h.pointer_move(r.rect.center());
  h.pointer_press(r.rect.center());
  for (int i = 0; i < 3; ++i) (void)show_once(h, theme, disabled);
  const std::vector<RectShape> rects = filled_rects(h);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].fill, resting[0].fill) << "no hover or pressed change";
  for (const RectShape& s : h.shapes_of<RectShape>()) EXPECT_EQ(s.blur_width, 0.0f);
  const Color32 text = h.shapes_of<tessix_ui::GalleyShape>()[0].color;
  EXPECT_EQ(text, muted_in_scope);
}

TEST(KitButtonLook, PressingDarkensInDarkThemesAndLightensInLight) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const KitTheme theme = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
    const Color32 hover = tone_colors(theme, ButtonTone::Primary, false).hover_fill;
    const Color32 want = shade_color(hover, dark, 0.08f);
    EXPECT_EQ(pressed_fill(theme, hover), want);
    Harness h;
    auto button = [](Ui& ui) { return KitButton::primary("Go").show(ui); };
    const Response r = show_once(h, theme, button);
    h.pointer_move(r.rect.center());
    (void)show_once(h, theme, button);
    h.pointer_press(r.rect.center());
    (void)show_once(h, theme, button);
    bool found = false;
    for (const RectShape& s : filled_rects(h)) found = found || s.fill == want;
    EXPECT_TRUE(found);
  }
}

TEST(KitButtonLook, FullWidthWithTrailingIconLeftAlignsTheLabel) {
  const KitTheme theme = KitTheme::dark_palette();
  Harness h;
  const Response r = show_once(h, theme, [](Ui& ui) {
    return KitButton::secondary("Open").with_size(ButtonSize::Medium).with_trailing_icon(3).with_full_width(true).show(ui);
  });
  EXPECT_NEAR(r.rect.width(), 800.0f - 2 * 0.0f, 20.0f);
  const auto texts = h.shapes_of<tessix_ui::GalleyShape>();
  ASSERT_FALSE(texts.empty());
  EXPECT_NEAR(texts[0].pos.x, r.rect.min.x + 12.0f, 0.01f);
}

TEST(KitButtonKeys, SpaceOnAFocusedButtonActivatesItOnce) {
  Harness h;
  tessix_ui::Id id;
  int clicks = 0;
  bool later = false;
  auto frame = [&](bool focus) {
    h.step([&](Ui& ui) {
      if (focus) request_focus(ui.ctx(), id);
      const Response r = KitButton::primary("Play").show(ui);
      id = r.id;
      if (r.clicked) ++clicks;
      later = consume_plain_key(ui.ctx(), Key::Space);
    });
  };
  frame(false);
  frame(true);
  h.key(Key::Space);
  frame(false);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(later);
}

TEST(IconButtonLook, SizesAndTheNotificationDot) {
  const KitTheme theme = KitTheme::dark_palette();
  const std::pair<std::uint8_t, tessix_ui::Vec2> sizes[] = {{0, {28, 28}}, {1, {24, 24}}, {3, {30, 26}}, {4, {34, 34}}};
  for (const auto& [size, want] : sizes) {
    SCOPED_TRACE(int(size));
    Harness h;
    const Response r = show_once(h, theme, [&](Ui& ui) { return IconButton{"Mixer", 5, DotTone::Danger, ButtonTone::Ghost, size}.show(ui); });
    EXPECT_EQ(r.rect.size(), want);
    const auto circles = h.shapes_of<tessix_ui::CircleShape>();
    ASSERT_GE(circles.size(), 2u);
    EXPECT_EQ(circles[circles.size() - 2].fill, theme.surface);
    EXPECT_EQ(circles.back().fill, theme.danger);
    EXPECT_FLOAT_EQ(circles[circles.size() - 2].radius, 4.0f);
  }
}

}  // namespace
}  // namespace tessix_kit
