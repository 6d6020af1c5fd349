#include <gtest/gtest.h>

#include <cmath>

#include "tessix_kit/dialogs/about.hpp"
#include "tessix_kit/dialogs/chrome.hpp"
#include "tessix_kit/dialogs/modal.hpp"
#include "tessix_kit/dialogs/motion.hpp"
#include "tessix_kit/dialogs/sheet.hpp"
#include "tessix_kit/dialogs/shortcuts.hpp"
#include "tessix_kit/dialogs/startup.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/state/shortcuts.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/keys.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_kit/window/window.hpp"
#include "painted_shapes.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using namespace tessix_ui;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

void set_reduce_motion(Harness& h) {
  h.step_ctx([](const Context& ctx) {
    KitTheme t = theme_for_context(ctx);
    t.reduce_motion = true;
    apply_theme(t, ctx);
  });
}

// One frame at an absolute clock reading.
template <class F>
void frame_at(Harness& h, double time, F&& body) {
  h.advance(time - h.time());
  h.step_ctx(body);
}

bool repaints_now(const Harness& h) { return h.repaint_delay() == 0.0; }

TEST(DialogMotion, EntranceEasesRestartsAndSettles) {
  Harness h;
  const Id sheet = Id::from_str("sheet");
  DialogEntrance e;
  auto at = [&](double t) {
    frame_at(h, t, [&](const Context& ctx) { e = dialog_entrance(ctx, sheet, false); });
    return e;
  };
  EXPECT_EQ(at(10.0).scrim_opacity, 0.0f);
  EXPECT_FLOAT_EQ(at(10.0).offset_y, 12.0f);
  EXPECT_NEAR(at(10.065).content_opacity, 0.875f, 1e-5f);
  EXPECT_FALSE(e.instant);
  EXPECT_FLOAT_EQ(at(10.17).scrim_opacity, 1.0f);
  EXPECT_TRUE(repaints_now(h));
  EXPECT_FLOAT_EQ(at(10.23).lift, 1.0f);
  EXPECT_FLOAT_EQ(e.offset_y, 0.0f);
  at(10.34);
  EXPECT_TRUE(repaints_now(h)) << "until 0.348 s";
  at(10.35);
  EXPECT_FALSE(repaints_now(h));

  // One frame without the sheet: it rises again from the start.
  frame_at(h, 10.4, [](const Context&) {});
  EXPECT_EQ(at(10.5).scrim_opacity, 0.0f);
  EXPECT_NEAR(at(10.565).content_opacity, 0.875f, 1e-5f) << "consecutive frames keep the start";

  frame_at(h, 11.0, [&](const Context& ctx) { e = dialog_entrance(ctx, Id::from_str("other"), true); });
  EXPECT_TRUE(e.instant);
  EXPECT_EQ(e.content_opacity, 1.0f);
  EXPECT_EQ(e.elapsed, 1.0f);

  set_reduce_motion(h);
  frame_at(h, 12.0, [&](const Context& ctx) { e = dialog_entrance(ctx, Id::from_str("third"), false); });
  EXPECT_TRUE(e.instant);
  EXPECT_FALSE(repaints_now(h));
}

TEST(DialogMotion, HoverStartsAtItsTargetAndDecaysWithBoundedSteps) {
  Harness h;
  const Id row = Id::from_str("row");
  float v = -1.0f;
  auto at = [&](double t, bool hovered) {
    frame_at(h, t, [&](const Context& ctx) { v = dialog_hover(ctx, row, hovered); });
    return v;
  };
  EXPECT_EQ(at(1.0, true), 1.0f) << "a row first drawn hovered is full at once";
  EXPECT_FALSE(repaints_now(h));
  EXPECT_NEAR(at(1.05, false), std::exp(-13.0 * 0.05), 1e-4);
  EXPECT_TRUE(repaints_now(h));
  const float before = v;
  EXPECT_NEAR(at(3.0, false), before * std::exp(-13.0 * 0.08), 1e-4) << "a long gap moves one 0.08 s step";
  double t = 3.0;
  while (v > 0.0f && t < 4.0) at(t += 1.0 / 60.0, false);
  EXPECT_EQ(v, 0.0f) << "snaps to rest";
  EXPECT_FALSE(repaints_now(h));

  set_reduce_motion(h);
  EXPECT_EQ(at(5.0, true), 1.0f);
}

TEST(DialogMotion, ShakeOnlyWhenAStartIsStored) {
  Harness h;
  const Id key = Id::from_str("sheet");
  float off = 1.0f;
  frame_at(h, 1.0, [&](const Context& ctx) { off = dialog_shake_offset(ctx, key); });
  EXPECT_EQ(off, 0.0f);
  memory_insert<double>(h.ctx(), key.with(keys::kShake), 1.0);
  frame_at(h, 1.05, [&](const Context& ctx) { off = dialog_shake_offset(ctx, key); });
  EXPECT_NEAR(off, std::sin(2 * M_PI * 4.5 * 0.05) * std::exp(-8.5 * 0.05) * 7.5, 1e-4);
  EXPECT_TRUE(repaints_now(h));
  frame_at(h, 1.32, [&](const Context& ctx) { off = dialog_shake_offset(ctx, key); });
  EXPECT_EQ(off, 0.0f);
  EXPECT_FALSE(repaints_now(h));
}

TEST(DialogMotion, CopyFeedbackLastsFromTheLastCopy) {
  Harness h;
  const Id button = Id::from_str("copy");
  bool active = false;
  std::optional<float> progress;
  auto at = [&](double t, bool copy) {
    frame_at(h, t, [&](const Context& ctx) {
      if (copy) copy_feedback_start(ctx, button);
      active = copy_feedback_active(ctx, button);
      progress = copy_feedback_progress(ctx, button);
    });
  };
  at(2.0, false);
  EXPECT_FALSE(active);
  at(3.0, true);
  EXPECT_TRUE(active);
  EXPECT_EQ(progress, 0.0f);
  at(3.23, false);
  EXPECT_NEAR(progress.value_or(-1.0f), 0.5f, 1e-5f);
  at(3.5, false);
  EXPECT_EQ(progress, std::nullopt);
  EXPECT_TRUE(active);
  at(4.79, false);
  EXPECT_TRUE(active);
  at(4.81, false);
  EXPECT_FALSE(active);
  EXPECT_FALSE(repaints_now(h));
  at(2.5, false);
  EXPECT_FALSE(active) << "a clock that went back";

  set_reduce_motion(h);
  at(6.0, true);
  EXPECT_TRUE(active);
  EXPECT_EQ(progress, std::nullopt) << "no ring with reduce motion";
}

TEST(ModalChrome, ScrimShadowAndEdgeFollowTheirParameters) {
  Harness h;
  const Rect r = Rect::from_min_size({10, 10}, {200, 100});
  struct ScrimCase {
    const char* name;
    bool dark;
    float opacity;
    Rect rect;
    std::optional<Color32> color;
  };
  const ScrimCase scrims[] = {
      {"dark at 0.5", true, 0.5f, r, Color32::from_rgba_unmultiplied(0x08, 0x0A, 0x0E, 64)},
      {"light at 0.5", false, 0.5f, r, Color32::from_rgba_unmultiplied(0x0F, 0x14, 0x1E, 26)},
      {"above 1 clamps", true, 7.0f, r, Color32::from_rgba_unmultiplied(0x08, 0x0A, 0x0E, 128)},
      {"at 0.002 nothing", true, 0.002f, r, std::nullopt},
      {"NaN nothing", true, NAN, r, std::nullopt},
      {"2 points high nothing", true, 1.0f, Rect::from_min_size({0, 0}, {100, 2}), std::nullopt},
  };
  for (const ScrimCase& c : scrims) {
    SCOPED_TRACE(c.name);
    const auto shapes = painted(h, [&](const Painter& p) { paint_dialog_scrim(p, c.rect, 10, c.dark, c.opacity); });
    if (!c.color) {
      EXPECT_TRUE(shapes.empty());
      continue;
    }
    ASSERT_EQ(shapes.size(), 1u);
    const auto& rect = std::get<RectShape>(shapes[0].shape);
    EXPECT_EQ(rect.fill, *c.color);
    EXPECT_EQ(rect.corner_radius, CornerRadius::same(10));
    EXPECT_EQ(shapes[0].clip_rect, c.rect);
  }

  struct ShadowCase {
    const char* name;
    bool dark;
    float strength;
    float dy;
    float blur;
    std::uint8_t alpha;
  };
  const ShadowCase shadows[] = {{"dark at 1", true, 1.0f, 10, 28, 96}, {"light at 0.5", false, 0.5f, 6, 24, 12}};
  for (const ShadowCase& c : shadows) {
    SCOPED_TRACE(c.name);
    const auto shape = std::get<RectShape>(modal_shadow(r, 12, c.dark, c.strength));
    EXPECT_EQ(shape.rect, (Rect{r.min + Vec2{0, c.dy}, r.max + Vec2{0, c.dy}}));
    EXPECT_EQ(shape.blur_width, c.blur);
    EXPECT_EQ(shape.fill, Color32::from_rgba_unmultiplied(0, 0, 0, c.alpha));
    EXPECT_EQ(shape.corner_radius, CornerRadius::same(12));
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(modal_shadow(r, 12, true, 0.01f)));

  KitTheme dark = theme_for_context(h.ctx());
  dark.dark = true;
  auto edge = painted(h, [&](const Painter& p) { paint_surface_edge(p, r, 12, dark, 1.0f); });
  ASSERT_EQ(edge.size(), 2u) << "outline and top highlight";
  EXPECT_EQ(std::get<LineSegmentShape>(edge[1].shape).a, (Vec2{22, 11}));
  edge = painted(h, [&](const Painter& p) { paint_surface_edge(p, Rect::from_min_size({0, 0}, {28, 40}), 10, dark, 1.0f); });
  EXPECT_EQ(edge.size(), 1u) << "28 is not more than 2 x 10 + 8";
  KitTheme light = dark;
  light.dark = false;
  edge = painted(h, [&](const Painter& p) { paint_surface_edge(p, r, 12, light, 0.5f); });
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(std::get<RectShape>(edge[0].shape).stroke.color,
            Color32::from_rgba_unmultiplied(0x0F, 0x17, 0x2A, 24).gamma_multiply(0.5f));
  EXPECT_TRUE(painted(h, [&](const Painter& p) { paint_surface_edge(p, r, 12, light, 0.01f); }).empty());
}

TEST(ModalChrome, SafeRectAndEntrance) {
  struct Case {
    const char* name;
    Vec2 screen;
    Rect safe;
  };
  const Case cases[] = {
      {"20 x 20 keeps 32 x 32", {20, 20}, Rect::from_min_size({2, 2}, {32, 32})},
      {"800 x 600", {800, 600}, Rect{{12, 8}, {788, 592}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(HarnessOptions{.screen_size = c.screen});
    Rect safe;
    h.step_ctx([&](const Context& ctx) { safe = modal_safe_rect(ctx); });
    EXPECT_EQ(safe, c.safe);
  }

  Harness h;
  const Id modal = Id::from_str("modal");
  ModalEntrance e;
  frame_at(h, 5.0, [&](const Context& ctx) { e = modal_entrance(ctx, modal, false); });
  EXPECT_EQ(e.content_opacity, 0.0f);
  frame_at(h, 5.065, [&](const Context& ctx) { e = modal_entrance(ctx, modal, false); });
  EXPECT_NEAR(e.content_opacity, 0.875f, 1e-5f);
  frame_at(h, 5.23, [&](const Context& ctx) { e = modal_entrance(ctx, modal, false); });
  EXPECT_NEAR(e.lift, 1.0f, 1e-6f);
  EXPECT_FALSE(repaints_now(h));
  frame_at(h, 5.3, [](const Context&) {});
  frame_at(h, 5.4, [&](const Context& ctx) { e = modal_entrance(ctx, modal, false); });
  EXPECT_EQ(e.scrim_opacity, 0.0f) << "absent for a frame: starts again";
  set_reduce_motion(h);
  frame_at(h, 6.0, [&](const Context& ctx) { e = modal_entrance(ctx, Id::from_str("fresh"), false); });
  EXPECT_EQ(e.lift, 1.0f);
  EXPECT_FALSE(repaints_now(h)) << "no entrance repaints with reduce motion";
}

// A modal whose scrim covers the screen and whose content, drawn above it,
// is the rectangle (300, 200)-(500, 400).
class ScrimRule : public ::testing::Test {
 protected:
  const Id modal = Id::from_str("modal");
  const Rect content{{300, 200}, {500, 400}};
  const Vec2 on_scrim{50, 50};
  const Vec2 on_dialog{400, 300};
  Harness h;

  bool frame(bool shown = true) {
    bool close = false;
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      if (!shown) return;
      const Response scrim = ui.interact(ui.ctx().screen_rect(), modal.with("scrim"), Sense::click_only());
      (void)ui.interact(content, modal.with("content"), Sense::click_only());
      close = modal_scrim(ui.ctx(), modal, scrim, content);
    });
    return close;
  }
};

TEST_F(ScrimRule, OnlyAPressAndReleaseOutsideTheDialogClose) {
  struct Case {
    const char* name;
    Vec2 press;
    Vec2 release;
    bool closes;
  };
  const Case cases[] = {
      {"scrim then dialog", on_scrim, on_dialog, false},
      {"dialog then scrim", on_dialog, on_scrim, false},
      {"both on the scrim", on_scrim, {60, 80}, true},
      {"both on the dialog", on_dialog, on_dialog, false},
      {"the dialog's edge counts as inside", on_scrim, content.max, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame();
    h.pointer_move(c.press);
    h.pointer_press(c.press);
    EXPECT_FALSE(frame());
    h.pointer_move(c.release);
    h.pointer_release(c.release);
    EXPECT_EQ(frame(), c.closes);
  }
  h.click(on_scrim);
  EXPECT_TRUE(frame()) << "a click on the scrim in one frame";
}

TEST_F(ScrimRule, AFreshModalIgnoresAStaleArmedPress) {
  frame();
  h.pointer_move(on_scrim);
  h.pointer_press(on_scrim);
  EXPECT_FALSE(frame());
  frame(false);  // closed while the button is held
  EXPECT_FALSE(frame()) << "reopened";
  h.pointer_release({60, 60});
  EXPECT_FALSE(frame()) << "a release without a new press";
}

// The dialog sheet.

TEST(DialogSheet, SizesFallBackAndKeepTheirMinimums) {
  const Rect window{{0, 0}, {500, 400}};
  EXPECT_EQ(sheet_size(window, 520, std::nullopt).width, 460.0f) << "avail is 500 - 2 x 20";
  EXPECT_EQ(sheet_size(window, NAN, std::nullopt).width, 460.0f);
  EXPECT_EQ(sheet_size(window, 50, std::nullopt).width, 200.0f);
  EXPECT_EQ(sheet_size(Rect{{0, 0}, {150, 100}}, 520, std::nullopt).width, 138.0f) << "as wide as avail";
  EXPECT_EQ(sheet_size(window, 520, 100.0f).height_limit, 140.0f);
  EXPECT_EQ(sheet_size(window, 520, NAN).height_limit, 368.0f);
  const SheetBodyLimits tiny = sheet_body_limits(sheet_size(Rect{{0, 0}, {60, 60}}, 520, std::nullopt), true, 60, true, 58);
  EXPECT_EQ(tiny.height_limit, 40.0f);
  EXPECT_EQ(tiny.content_width, 60.0f);
  EXPECT_EQ(dialog_request_width(NAN), 520.0f);
  EXPECT_EQ(dialog_request_width(100), 240.0f);
  EXPECT_EQ(dialog_request_width(600), 600.0f);
}

class Sheet : public ::testing::Test {
 protected:
  Harness h;
  SheetConfig config = [] {
    SheetConfig c;
    c.id = Id::from_str("sheet");
    c.title = "Title";
    c.close_label = "Close";
    c.width = 400;
    return c;
  }();
  float footer_height = 60.0f;
  bool with_footer = true;
  std::function<void(Ui&)> body_extra;
  SheetResult<bool> last{};
  std::vector<float> pass_heights;  // of the last frame's passes

  SheetResult<bool> frame() {
    h.advance(1.0 / 60.0);
    pass_heights.clear();
    h.step_ctx([&](const Context& ctx) {
      last = sheet_surface(
          ctx, config,
          [&](Ui& ui) {
            ui.allocate_space({100, 120});
            if (body_extra) body_extra(ui);
            return true;
          },
          with_footer ? std::function<void(Ui&)>([&](Ui& ui) { ui.allocate_space({50, footer_height}); })
                      : std::function<void(Ui&)>());
      pass_heights.push_back(last.rect.height());
    });
    return last;
  }
  std::optional<float> stored_footer() const { return memory_get<float>(h.ctx(), config.id.with(keys::kFooterHeight)); }
};

TEST_F(Sheet, FooterIsAssumedThenStoredWithOneRepaint) {
  footer_height = 80.0f - 26.0f - 1.0f;  // a footer frame of 80 with its separator
  frame();
  EXPECT_EQ(stored_footer(), 80.0f);
  EXPECT_TRUE(last.body);
  for (int i = 0; i < 40; ++i) frame();  // the entrance settles
  EXPECT_EQ(stored_footer(), 80.0f);
  EXPECT_FALSE(repaints_now(h)) << "quiet once measured";
  EXPECT_EQ(last.rect.width(), 400.0f);
  EXPECT_NEAR(last.rect.center().x, 400.0f, 0.5f) << "centred";
}

TEST_F(Sheet, ABoundBodyIsLaidOutWithTheStoredFooterAndRepaintsOnceOnAChange) {
  config.instant = true;  // no entrance repaints
  footer_height = 58.0f - 26.0f - 1.0f;
  body_extra = [](Ui& ui) { ui.allocate_space({100, 2000}); };
  // H = 600 - 2 x 24; the body's limit is H - 22 - 16 - F - 4, the sheet
  // 22 + limit + 16 + the footer frame's 80 with its separator.
  for (int i = 0; i < 3; ++i) frame();
  EXPECT_FALSE(repaints_now(h));
  footer_height = 80.0f - 26.0f - 1.0f;
  frame();
  EXPECT_EQ(pass_heights.back(), 22.0f + (552.0f - 42.0f - 58.0f) + 16.0f + 80.0f) << "laid out with 58";
  EXPECT_TRUE(repaints_now(h)) << "the footer's change";
  EXPECT_EQ(stored_footer(), 80.0f);
  frame();
  EXPECT_EQ(pass_heights.back(), 22.0f + (552.0f - 42.0f - 80.0f) + 16.0f + 80.0f) << "then with 80";
  frame();
  EXPECT_FALSE(repaints_now(h)) << "quiet once the footer is stored";
}

TEST_F(Sheet, TheShadowFadesByItsOwnStrengthOnly) {
  with_footer = false;
  KitTheme t = theme_for_context(h.ctx());
  t.dark = true;
  apply_theme(t, h.ctx());
  frame();
  h.advance(0.065 - 1.0 / 60.0);
  frame();
  const double p = 0.065 / 0.23;
  const double lift = (1.0 - std::exp(-7.5 * p) * (1.0 + 7.5 * p)) / (1.0 - 8.5 * std::exp(-7.5));
  bool found = false;
  for (const RectShape& r : h.shapes_of<RectShape>()) {
    if (r.blur_width != 28.0f) continue;
    found = true;
    EXPECT_NEAR(r.fill.a, std::round(96.0 * lift), 1.0) << "not also faded by the content's 0.875";
  }
  EXPECT_TRUE(found);
}

TEST_F(Sheet, BackdropClickClosesOnlyOutsideAndNeverInTheFirstFrame) {
  with_footer = false;
  config.instant = true;  // at rest, so R stays put between frames
  h.click({5, 5});
  EXPECT_FALSE(frame().close) << "the first frame ever shown";
  frame();
  frame();
  const Rect r = last.rect;
  struct Case {
    const char* name;
    Vec2 pos;
    bool closes;
  };
  const Case cases[] = {{"outside", {5, 5}, true},
                        {"inside", r.center(), false},
                        {"on the corner", r.min, false},
                        {"on the far edge", {r.center().x, r.max.y}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.click(c.pos);
    EXPECT_EQ(frame().close, c.closes);
  }
}

TEST_F(Sheet, EscapeIsLeftToAnOpenPopup) {
  with_footer = false;
  frame();
  frame();
  h.ctx().open_popup(Id::from_str("select-list"));
  h.key(Key::Escape);
  EXPECT_FALSE(frame().close);
  h.ctx().close_popup();
  h.key(Key::Escape);
  EXPECT_TRUE(frame().close);
}

TEST_F(Sheet, AnInstantSheetIsFinalInItsFirstVisibleFrame) {
  config.instant = true;
  footer_height = 58.0f - 27.0f;  // the assumed footer
  frame();
  EXPECT_EQ(h.passes(), 2);
  ASSERT_FALSE(h.discard_reasons().empty());
  EXPECT_NE(std::find(h.discard_reasons().begin(), h.discard_reasons().end(),
                      "measure tessix_kit::dialogs sheet before presenting workspace"),
            h.discard_reasons().end());
  const auto fills = h.shapes_of<RectShape>();
  const KitTheme theme = theme_for_context(h.ctx());
  const auto scrim = std::find_if(fills.begin(), fills.end(), [&](const RectShape& s) {
    return s.rect == Rect{{0, 0}, {800, 600}} && s.fill.a > 0;
  });
  ASSERT_NE(scrim, fills.end());
  EXPECT_EQ(scrim->fill.a, theme.dark ? 128 : 52) << "full opacity at once";
  const Rect first = last.rect;
  frame();
  EXPECT_EQ(last.rect, first) << "already at its final place";
}

TEST(ModalSpecWidth, RaisesFiniteWidthsAndKeepsTheRest) {
  ModalSpec modal;
  EXPECT_EQ(modal.width_points, 480.0f);
  EXPECT_EQ(modal.width(NAN).width_points, 480.0f);
  EXPECT_EQ(modal.width(INFINITY).width_points, 480.0f);
  EXPECT_EQ(modal.width(150).width_points, 200.0f);
  EXPECT_EQ(modal.width(640).width_points, 640.0f);
  EXPECT_EQ(kModalFooterAssumed, 54.0f);
}

// The window chrome.

TEST(WindowChrome, ZonesCornersFirstAndThePressSendsTheResize) {
  const Rect s{{0, 0}, {800, 600}};
  struct Case {
    const char* name;
    Vec2 pos;
    std::optional<ResizeDirection> zone;
    CursorIcon cursor;
  };
  const Case cases[] = {
      {"(l + 10, t + 5) north-west", {10, 5}, ResizeDirection::NW, CursorIcon::ResizeNwSe},
      // The edge zones are 7 points deep: x = l + 10 beside the corners is
      // no zone at all.
      {"(l + 10, middle) outside the 7-point edge", {10, 300}, std::nullopt, CursorIcon::Default},
      {"(l + 7, middle) west", {7, 300}, ResizeDirection::W, CursorIcon::ResizeHorizontal},
      {"(l + 20, t + 5) north", {20, 5}, ResizeDirection::N, CursorIcon::ResizeVertical},
      {"south-east corner", {795, 590}, ResizeDirection::SE, CursorIcon::ResizeNwSe},
      {"north-east corner", {790, 3}, ResizeDirection::NE, CursorIcon::ResizeNeSw},
      {"south edge", {400, 595}, ResizeDirection::S, CursorIcon::ResizeVertical},
      {"inside", {400, 300}, std::nullopt, CursorIcon::Default},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_resize_zone(s, c.pos), c.zone);
    Harness h;
    h.pointer_move(c.pos);
    h.pointer_press(c.pos);
    h.step_ctx([](const Context& ctx) { window_edge_resize(ctx); });
    EXPECT_EQ(h.output().platform.cursor, c.cursor);
    EXPECT_EQ(h.window().last_resize, c.zone);
  }

  struct Hook : ResizeHook {
    std::vector<ResizeDirection> seen;
    void begin_resize(ResizeDirection d) override { seen.push_back(d); }
  } hook;
  Harness h;
  h.pointer_move({10, 5});
  h.step_ctx([&](const Context& ctx) { window_edge_resize(ctx, &hook); });
  EXPECT_TRUE(hook.seen.empty()) << "only a press hands the resize over";
  h.pointer_press({10, 5});
  h.step_ctx([&](const Context& ctx) { window_edge_resize(ctx, &hook); });
  EXPECT_EQ(hook.seen, std::vector<ResizeDirection>{ResizeDirection::NW});
  EXPECT_EQ(h.window().last_resize, std::nullopt);
}

struct ButtonsFrame {
  bool close = false;
  std::vector<CircleShape> circles;
  std::size_t glyph_shapes = 0;
};

ButtonsFrame buttons_frame(Harness& h, bool maximized, bool tinted) {
  ButtonsFrame out;
  const WindowControlTitles titles = window_control_titles(UiLanguage::En);
  h.step([&](Ui& ui) { out.close = window_control_buttons(ui, window_control_style(ui.ctx()), maximized, tinted, titles); });
  out.circles = h.shapes_of<CircleShape>();
  out.glyph_shapes = h.shapes_of<LineSegmentShape>().size() + h.shapes_of<PathShape>().size();
  return out;
}

TEST(WindowChrome, ButtonsPaintSendAndClose) {
  Harness h;
  ButtonsFrame f = buttons_frame(h, false, false);
  ASSERT_EQ(f.circles.size(), 6u) << "a fill and a ring each";
  for (std::size_t i = 0; i < 6; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.circles[i].fill, Color32::from_hex(0x55555C)) << "untinted buttons are grey";
    EXPECT_FLOAT_EQ(f.circles[i].radius, 6.5f);
  }
  const Vec2 origin = f.circles[0].center - Vec2{6.5f, 0};
  EXPECT_FLOAT_EQ(f.circles[4].center.x - f.circles[0].center.x, 42.0f);
  EXPECT_EQ(f.glyph_shapes, 0u) << "no glyphs away from the strip";

  f = buttons_frame(h, false, true);
  EXPECT_EQ(f.circles[0].fill, Color32::from_hex(0xFEBC2E));
  EXPECT_EQ(f.circles[2].fill, Color32::from_hex(0x28C840));
  EXPECT_EQ(f.circles[4].fill, Color32::from_hex(0xFF5F57));

  // Between the zoom and close buttons' areas, still inside the strip.
  h.pointer_move(origin + Vec2{52.5f, 0});
  f = buttons_frame(h, false, true);
  EXPECT_EQ(f.glyph_shapes, 2u + 2u + 1u) << "close, zoom and minimize glyphs while the strip is hovered";

  h.click(f.circles[2].center);
  buttons_frame(h, true, true);
  ASSERT_FALSE(h.window().commands.empty());
  const auto* zoom = std::get_if<command::SetMaximized>(&h.window().commands.back());
  ASSERT_NE(zoom, nullptr);
  EXPECT_FALSE(zoom->maximized) << "a maximized window's zoom button restores";

  h.click(f.circles[0].center);
  buttons_frame(h, false, true);
  EXPECT_TRUE(std::holds_alternative<command::Minimize>(h.window().commands.back()));

  h.click(f.circles[4].center);
  EXPECT_TRUE(buttons_frame(h, false, true).close);

  h.ctx().request_focus_id(kNoId.with("quillfen-window-control", 0));
  buttons_frame(h, false, true);
  h.key(Key::Enter);
  EXPECT_TRUE(buttons_frame(h, false, true).close) << "keyboard close returns true";
}

TEST(WindowChrome, HairlineOnlyWhenRestored) {
  Harness h;
  h.step_ctx([](const Context& ctx) { paint_root_hairline(ctx); });
  const LayerId layer{Order::Foreground, Id::from_str("quillfen-root-hairline")};
  ASSERT_EQ(h.shapes(layer).size(), 1u);
  const auto& line = std::get<RectShape>(h.shapes(layer)[0].shape);
  EXPECT_EQ(line.rect, (Rect{{0.5f, 0.5f}, {799.5f, 599.5f}}));
  EXPECT_EQ(line.stroke.color, Color32::from_rgba_unmultiplied(255, 255, 255, 26));

  h.window().maximized = true;
  h.pointer_move({5, 5});
  h.pointer_press({5, 5});
  h.step_ctx([](const Context& ctx) {
    paint_root_hairline(ctx);
    window_edge_resize(ctx);
  });
  EXPECT_TRUE(h.shapes(layer).empty());
  EXPECT_EQ(h.window().last_resize, std::nullopt) << "no zones on a maximized window";
  EXPECT_EQ(h.output().platform.cursor, CursorIcon::Default);
}

// The application's modal.

TEST(ShowModal, SizesInTheSafeRectAndStoresItsFooterFromFiftyFour) {
  const Rect safe{{12, 8}, {788, 592}};
  ModalSpec modal_spec;
  modal_spec.id = Id::from_str("modal");
  EXPECT_EQ(modal_geometry(safe, modal_spec).width, 480.0f);
  EXPECT_EQ(modal_geometry(safe, modal_spec).content_width, 440.0f);
  EXPECT_EQ(modal_geometry(Rect{{2, 2}, {34, 34}}, modal_spec).width, 32.0f) << "never wider than the safe rect";
  modal_spec.width_points = 100.0f;
  EXPECT_EQ(modal_geometry(safe, modal_spec).width, 180.0f);
  modal_spec.has_max_height = true;
  modal_spec.max_height = 50.0f;
  EXPECT_EQ(modal_geometry(safe, modal_spec).height_limit, 120.0f);

  Harness h;
  modal_spec.width(NAN).width_points = 400.0f;
  float footer = 10.0f;
  ModalResult r;
  auto frame = [&] {
    h.advance(1.0 / 60.0);
    h.step_ctx([&](const Context& ctx) {
      r = show_modal(modal_spec, ctx, [](Ui& ui) { ui.allocate_space({100, 80}); return std::optional<bool>(true); },
                     [&](Ui& ui) { ui.allocate_space({50, footer}); });
    });
  };
  const Id key = modal_spec.id.with("footer-height");
  frame();
  EXPECT_EQ(memory_get<float>(h.ctx(), key), std::nullopt) << "a small footer keeps the assumed 54";
  EXPECT_EQ(r.body, std::optional<bool>(true));
  EXPECT_EQ(r.rect.width(), 400.0f);
  footer = 60.0f;
  frame();
  EXPECT_EQ(memory_get<float>(h.ctx(), key), 84.0f) << "60 with the 12-point margins";
  for (int i = 0; i < 30; ++i) frame();
  EXPECT_FALSE(repaints_now(h)) << "quiet once measured and entered";
  EXPECT_NEAR(r.rect.center().x, 400.0f, 0.5f);
  h.key(Key::Escape);
  frame();
  EXPECT_TRUE(r.dismissed);
}

TEST(ShowModal, HeaderCloseDismissesAndPresentAtOnceMeasuresFirst) {
  Harness h;
  ModalSpec modal_spec;
  modal_spec.id = Id::from_str("startup");
  modal_spec.title = "Title";
  modal_spec.subtitle = "Sub";
  modal_spec.header_tone = 1;
  modal_spec.present_at_once = true;
  ModalResult r;
  auto frame = [&] {
    h.advance(1.0 / 60.0);
    h.step_ctx([&](const Context& ctx) { r = show_modal(modal_spec, ctx, [](Ui&) { return std::optional<bool>(); }); });
  };
  frame();
  EXPECT_NE(std::find(h.discard_reasons().begin(), h.discard_reasons().end(),
                      "measure startup dialog before presenting the workspace"),
            h.discard_reasons().end());
  EXPECT_EQ(r.body, std::nullopt);
  frame();
  // The close button: the 28-point square at the header's right end.
  const Vec2 close{r.rect.max.x - 16.0f - 14.0f, r.rect.min.y + 15.0f + 17.0f};
  h.click(close);
  frame();
  EXPECT_TRUE(r.dismissed);
}

TEST(SurfacePainters, RadiusSurfaceAndInnerStroke) {
  EXPECT_EQ(corner_radius_for(6.4f), CornerRadius::same(6));
  EXPECT_EQ(corner_radius_for(900.0f), CornerRadius::same(255));
  EXPECT_EQ(corner_radius_for(NAN), CornerRadius::same(0));
  EXPECT_EQ(corner_radius_for(-3.0f), CornerRadius::same(0));
  Harness h;
  const Rect r = Rect::from_min_size({10, 10}, {40, 20});
  auto shapes = painted(h, [&](const Painter& p) {
    paint_surface(p, r, CornerRadius::same(4), Color32::transparent());
    paint_surface(p, r, CornerRadius::same(4), Color32::from_hex(0x202020));
    paint_inner_stroke(p, r, CornerRadius::same(4), Color32::from_hex(0x505050));
  });
  ASSERT_EQ(shapes.size(), 2u) << "a transparent surface paints nothing";
  EXPECT_EQ(std::get<RectShape>(shapes[1].shape).stroke.width, 1.0f);
  EXPECT_EQ(std::get<RectShape>(shapes[1].shape).stroke_kind, StrokeKind::Inside);
}

TEST(WindowBuilder, TitleSetAndMarkedTransparent) {
  const WindowOptions w = window_builder("Lorvane");
  EXPECT_EQ(w.title, "Lorvane");
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(w.inner_size, WindowOptions{}.inner_size) << "the rest stays the shell's default";
  EXPECT_TRUE(w.app_id.empty());
}

// Texts painted in the last frame, in paint order.
std::vector<std::string> dialog_painted_texts(const Harness& h) {
  std::vector<std::string> out;
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) out.push_back(g.galley->text);
  return out;
}
bool dialog_painted_text(const Harness& h, std::string_view text) {
  const auto all = dialog_painted_texts(h);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// The decision dialog.

class Decision : public ::testing::Test {
 protected:
  Harness h;
  DecisionDialog dialog = [] {
    DecisionDialog d;
    d.id = Id::from_str("start");
    d.title = "Lorvane";
    d.actions = {{std::nullopt, "song", "Open Song", 57, true}, {std::string("A project"), "project", "Open Project", 51, false}};
    d.recent = {"/home/ana/Music/take.WAV", "take.mid"};
    d.demo_label = std::string("Demo");
    d.version("0.1.0");
    return d;
  }();
  DecisionOutcome last;
  bool enter_left = false;

  DecisionOutcome frame() {
    h.advance(1.0 / 60.0);
    h.step_ctx([&](const Context& ctx) {
      last = dialog.show(ctx);
      enter_left = consume_plain_key(ctx, Key::Enter);
    });
    return last;
  }
};

TEST_F(Decision, OutcomePriorityFirstMatchWins) {
  const StartupPick action_and_recent{std::string("song"), {RecentKind::Open, "a.wav"}};
  const StartupPick recent_only{std::nullopt, {RecentKind::Open, "a.wav"}};
  const StartupPick clear{std::nullopt, {RecentKind::Clear, {}}};
  struct Case {
    const char* name;
    StartupPick pick;
    DecisionKind footer;
    bool close;
    DecisionOutcome expected;
  };
  const Case cases[] = {
      {"an action beats a recent row", action_and_recent, DecisionKind::Dismiss, true, {DecisionKind::Action, "song"}},
      {"recent beats the footer", recent_only, DecisionKind::Demo, true, {DecisionKind::Recent, "a.wav"}},
      {"clear recent", clear, DecisionKind::None, true, {DecisionKind::ClearRecent, {}}},
      {"the footer's demo beats close", {}, DecisionKind::Demo, true, {DecisionKind::Demo, {}}},
      {"Escape or backdrop dismiss", {}, DecisionKind::None, true, {DecisionKind::Dismiss, {}}},
      {"nothing", {}, DecisionKind::None, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decision_outcome(c.pick, c.footer, c.close), c.expected);
  }
}

TEST_F(Decision, ShowsItsPartsAndDeliversAKeyboardPickOnce) {
  dialog.hint("Pick one").hint("");
  EXPECT_EQ(dialog.hint_text, std::optional<std::string>("Pick one")) << "an empty hint keeps the previous one";
  dialog.width = NAN;
  frame();
  EXPECT_GE(h.passes(), 2) << "measured in a discarded pass";
  frame();
  for (const char* text : {"Lorvane", "v0.1.0", "Pick one", "Open Song", "A project", "RECENT", "take.WAV", "~/Music",
                           "take.mid", "Start Blank", "Demo"}) {
    EXPECT_TRUE(dialog_painted_text(h, text)) << text;
  }
  h.ctx().request_focus_id(dialog.id.with("action", 1));
  frame();
  h.key(Key::Enter);
  EXPECT_EQ(frame(), (DecisionOutcome{DecisionKind::Action, "project"}));
  EXPECT_FALSE(enter_left) << "the focused row's Enter is not left for the dialog's own keys";
  EXPECT_EQ(frame().kind, DecisionKind::None) << "delivered once";

  h.key(Key::Escape);
  EXPECT_EQ(frame().kind, DecisionKind::Dismiss);
}

TEST_F(Decision, AClickInADiscardedPassComesInTheKeptOne) {
  frame();
  frame();
  // The recent row 'take.mid' is the last row; find its name on screen.
  Vec2 at{};
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
    if (g.galley->text == "take.mid") at = g.pos + Vec2{4, 4};
  }
  ASSERT_NE(at, Vec2{});
  h.click(at);
  int pass = 0;
  h.advance(1.0 / 60.0);
  std::vector<DecisionOutcome> seen;
  h.step_ctx([&](const Context& ctx) {
    if (pass++ == 0) ctx.request_discard("test: throw the first pass away");
    seen.push_back(dialog.show(ctx));
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, DecisionKind::None) << "held in the discarded pass";
  EXPECT_EQ(seen[1], (DecisionOutcome{DecisionKind::Recent, "take.mid"}));
  EXPECT_EQ(frame().kind, DecisionKind::None);
}

TEST(RecentFiles, SplitShortenAndIcon) {
  struct Case {
    const char* text;
    std::optional<std::string> folder;  // as shown
    std::string name;
    IconKind icon;
  };
  const Case cases[] = {
      {"/home/ana/Music/take.WAV", "~/Music", "take.WAV", 57},
      {"take.mid", std::nullopt, "take.mid", 115},
      {"/take.wav", "/", "take.wav", 57},
      {"C:\\Songs\\a.mxl", "C:\\Songs", "a.mxl", 115},
      {"notes", std::nullopt, "notes", 197},
      {"/home/ana/Music/", "~", "Music", 197},
      {"/Users/bo/Scores/x.json", "~/Scores", "x.json", 56},
      {"/opt/a.PDF", "/opt", "a.PDF", 54},
      {"//", std::nullopt, "//", 197},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RecentPath p = split_recent_path(c.text);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.folder ? std::optional<std::string>(shorten_home(*p.folder, HomeForm::BareHomeAsTilde)) : std::nullopt,
              c.folder);
    EXPECT_EQ(file_kind_for_extension(c.text), c.icon);
  }
  // The about dialog's form keeps a bare home folder.
  EXPECT_EQ(shorten_home("/home/ana/Music/take.wav", HomeForm::KeepBareHome), "~/Music/take.wav");
  EXPECT_EQ(shorten_home("/home/ana", HomeForm::KeepBareHome), "/home/ana");
  EXPECT_EQ(shorten_home("/home/ana", HomeForm::BareHomeAsTilde), "~");
  EXPECT_EQ(shorten_home("/home//x", HomeForm::BareHomeAsTilde), "/home//x") << "no user name";
  EXPECT_EQ(shorten_home("/srv/home/ana", HomeForm::BareHomeAsTilde), "/srv/home/ana");
}

TEST(RecentFiles, AFolderThatDoesNotFitKeepsItsTail) {
  Harness h;
  tessix_ui::Fonts& fonts = *h.ctx().fonts();
  const std::string folder = "/srv/recordings/2026/december/session";  // 6.6 points a character
  EXPECT_EQ(recent_folder_text(fonts, folder, 47.9f), std::nullopt) << "none below 48 points";
  EXPECT_EQ(recent_folder_text(fonts, folder, 400.0f), folder);
  const std::optional<std::string> shown = recent_folder_text(fonts, folder, 60.0f);
  ASSERT_TRUE(shown);
  // "…" and 8 characters take 59.4 points; 9 would take 66.
  EXPECT_EQ(*shown, "\u2026" + folder.substr(folder.size() - 8));
  EXPECT_EQ(recent_folder_text(fonts, "ab", 48.0f), "ab");
}

// The shortcuts dialog.

std::vector<ShortcutGroup> shortcut_groups_fixture() {
  return {{"Playback", {{"Space", "Play or pause"}, {"A / B / L", "Loop points"}}, 104},
          {"Editing", {{"Ctrl / \u2318 + O", "Open"}, {"Cmd+S", "Save"}, {"Option+Z", "Undo"}}, 115}};
}

TEST(ShortcutsFilter, MatchesTitlesLabelsKeysAndPlatformKeys) {
  const auto groups = shortcut_groups_fixture();
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::uint64_t> category;
    std::vector<std::pair<std::size_t, std::size_t>> shown;  // (group index, rows)
  };
  const Case cases[] = {
      {"empty shows all", "", std::nullopt, {{0, 2}, {1, 3}}},
      {"a title match shows all its rows", "  PLAYBACK ", std::nullopt, {{0, 2}}},
      {"a label", "loop", std::nullopt, {{0, 1}}},
      {"cmd finds Cmd+S", "cmd", std::nullopt, {{1, 1}}},
      {"the platform text", "alt+z", std::nullopt, {{1, 1}}},
      {"a category", "", 1, {{1, 3}}},
      {"a category excludes other matches", "space", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = filter_shortcuts(groups, c.query, c.category);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (const auto& g : shown) got.emplace_back(g.index, g.rows.size());
    EXPECT_EQ(got, c.shown);
  }
  const auto cmd = filter_shortcuts(groups, "cmd", std::nullopt);
  EXPECT_EQ(cmd[0].rows[0].keys, "Ctrl+S") << "shown as the platform writes it";
  EXPECT_EQ(platform_key_text("Ctrl / Cmd + K, Option, \u2318"), "Ctrl + K, Alt, \u2318") << "the command sign stays";
  EXPECT_EQ(platform_key_text("Ctrl / \u2318 + O, Ctrl/\u2318+S"), "Ctrl + O, Ctrl+S") << "both platforms' command keys";
  EXPECT_EQ(fill_placeholder("No “{query}” or {query}", "query", "x"), "No “x” or x");
}

TEST(ShortcutsFilter, ChordsSplitIntoAlternativesAndKeys) {
  using Chords = std::vector<std::vector<std::string>>;
  struct Case {
    const char* keys;
    Chords chords;
  };
  const Case cases[] = {
      {"Ctrl++", {{"Ctrl", "+"}}},
      {"+", {{"+"}}},
      {"A / B / L", {{"A"}, {"B"}, {"L"}}},
      {"Ctrl / \u2318 + O", {{"Ctrl"}, {"\u2318", "O"}}},
      {"Shift + Drag", {{"Shift", "Drag"}}},
      {" ++", {{"+"}}},
      {"a++b", {{"a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(chord_alternatives(c.keys), c.chords);
  }
  Harness h;
  float w = 0.0f;
  h.step([&](Ui& ui) { w = chord_width(ui, "Ctrl / \u2318 + O"); });
  // Caps max(name + 16, 26): Ctrl 26.4 + 16, ⌘ 26, O 26; "/" 6.6 + 8, "+" 6.3 + 8.
  EXPECT_NEAR(w, 42.4f + 14.6f + 26.0f + 14.3f + 26.0f, 1e-3f);
}

class ShortcutsSheet : public ::testing::Test {
 protected:
  Harness h;
  ShortcutsDialog dialog = [] {
    ShortcutsDialog d;
    d.id = Id::from_str("shortcuts");
    d.groups = shortcut_groups_fixture();
    d.width = 600;
    return d;
  }();
  bool closed = false;
  bool frame() {
    h.advance(1.0 / 60.0);
    h.step_ctx([&](const Context& ctx) { closed = dialog.show(ctx); });
    return closed;
  }
};

TEST_F(ShortcutsSheet, EmptyStateNamesTheQueryAndClearResetsBoth) {
  frame();
  frame();
  EXPECT_TRUE(dialog_painted_text(h, "Keyboard Shortcuts"));
  EXPECT_TRUE(dialog_painted_text(h, "Save"));
  shortcuts_state_insert(h.ctx(), dialog.id, "  zzz ", 0);
  frame();
  EXPECT_TRUE(dialog_painted_text(h, "No shortcuts match “zzz”."));
  EXPECT_FALSE(dialog_painted_text(h, "Save"));
  shortcuts_state_insert(h.ctx(), dialog.id, "", 7);
  frame();
  EXPECT_TRUE(dialog_painted_text(h, "Save")) << "a category past the count is ignored";

  shortcuts_state_insert(h.ctx(), dialog.id, "", 0);
  dialog.groups[0].rows.clear();
  for (int i = 0; i < 30; ++i) frame();  // at rest, so the button stays put
  EXPECT_TRUE(dialog_painted_text(h, "No matching results")) << "only a category, no query";
  Vec2 clear{};
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
    if (g.galley->text == "Clear") clear = g.pos + Vec2{3, 3};
  }
  ASSERT_NE(clear, Vec2{});
  h.click(clear);
  frame();
  frame();
  EXPECT_EQ(shortcuts_category_get(h.ctx(), dialog.id, 2), std::nullopt);
  EXPECT_TRUE(dialog_painted_text(h, "Save"));
}

TEST_F(ShortcutsSheet, OneChipPerGroupAndNoneForASingleGroup) {
  const auto count = [&](std::string_view text) {
    const auto all = dialog_painted_texts(h);
    return std::count(all.begin(), all.end(), text);
  };
  for (int i = 0; i < 30; ++i) frame();
  EXPECT_EQ(count("Editing"), 2) << "its chip and its header";
  EXPECT_TRUE(dialog_painted_text(h, "Filter shortcuts or keys…"));
  Vec2 chip{};
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
    if (g.galley->text == "Editing" && chip == Vec2{}) chip = g.pos + Vec2{3, 3};
  }
  h.click(chip);
  frame();
  EXPECT_EQ(shortcuts_category_get(h.ctx(), dialog.id, 2), std::optional<std::uint64_t>(1));
  EXPECT_FALSE(dialog_painted_text(h, "Play or pause"));
  h.click(chip);
  frame();
  EXPECT_EQ(shortcuts_category_get(h.ctx(), dialog.id, 2), std::nullopt) << "a second click clears it";

  dialog.groups.pop_back();
  frame();
  EXPECT_EQ(count("Playback"), 1) << "a single group shows no chips";
}

TEST_F(ShortcutsSheet, KeyCapsStayClearOfTheListsScrollBar) {
  // The key caps: 24 high, rounded by 6 (their bases).
  const auto caps = [&] {
    std::vector<Rect> out;
    for (const RectShape& r : h.shapes_of<RectShape>()) {
      if (r.rect.height() == 24.0f && r.corner_radius == CornerRadius::same(6)) out.push_back(r.rect);
    }
    return out;
  };
  // The list's bar: the shapes a few points wide and taller than a cap,
  // track first.
  const auto bar = [&] {
    std::vector<Rect> out;
    for (const RectShape& r : h.shapes_of<RectShape>()) {
      if (r.rect.width() <= 10.0f && r.rect.height() > 30.0f) out.push_back(r.rect);
    }
    return out;
  };
  const auto rightmost = [](const std::vector<Rect>& rects) {
    float x = -1e9f;
    for (const Rect& r : rects) x = std::max(x, r.max.x);
    return x;
  };
  set_reduce_motion(h);
  for (int i = 0; i < 5; ++i) frame();
  ASSERT_TRUE(bar().empty()) << "a short list has nothing to scroll";
  const float short_right = rightmost(caps());

  for (int i = 0; i < 30; ++i) dialog.groups[1].rows.push_back({"Ctrl+" + std::to_string(i), "Row " + std::to_string(i)});
  for (int i = 0; i < 5; ++i) frame();
  const std::vector<Rect> dormant = bar();
  ASSERT_EQ(dormant.size(), 2u);
  EXPECT_FLOAT_EQ(dormant[0].width(), 2.0f);
  // The caps give up the bar's allocated width and keep their 8 points to
  // the row's end: nothing lies under the resting bar or the margin before it.
  const std::vector<Rect> long_caps = caps();
  ASSERT_FALSE(long_caps.empty());
  EXPECT_FLOAT_EQ(rightmost(long_caps), short_right - 6.0f);
  EXPECT_FLOAT_EQ(dormant[0].max.x, short_right + 8.0f) << "the bar lies against the list's edge";

  // Under the pointer the bar widens over the row's end, still short of
  // the caps.
  h.pointer_move({dormant[0].max.x - 4.0f, dormant[0].center().y});
  frame();
  frame();
  const std::vector<Rect> hovered = bar();
  ASSERT_EQ(hovered.size(), 2u);
  EXPECT_FLOAT_EQ(hovered[0].width(), 10.0f);
  for (const Rect& cap : caps()) EXPECT_FALSE(cap.intersects(hovered[0])) << cap.min.x << " " << cap.max.x;
}

TEST_F(ShortcutsSheet, ClosingDropsTheState) {
  frame();
  shortcuts_state_insert(h.ctx(), dialog.id, "save", 1);
  frame();
  h.key(Key::Escape);
  EXPECT_TRUE(frame());
  EXPECT_EQ(shortcuts_query_get(h.ctx(), dialog.id), "");
  EXPECT_EQ(shortcuts_category_get(h.ctx(), dialog.id, 2), std::nullopt);
  EXPECT_FALSE(frame()) << "reported once";
}

// The about dialog.

class About : public ::testing::Test {
 protected:
  Harness h;
  AboutDialog dialog{"lorvane", "Lorvane", "0.1.0", "Scores from recordings"};
  AboutOutcome last = AboutOutcome::None;
  AboutOutcome frame() {
    h.advance(1.0 / 60.0);
    h.step_ctx([&](const Context& ctx) { last = dialog.show(ctx); });
    return last;
  }
};

TEST_F(About, WithoutAddressesTheFooterHasNoLinks) {
  // The kit knows no addresses: the footer holds only the owner line.
  frame();
  frame();
  EXPECT_TRUE(dialog_painted_text(h, "Made for keyboard players"));
  EXPECT_FALSE(dialog_painted_text(h, "Website"));
  EXPECT_FALSE(dialog_painted_text(h, "Privacy Policy"));
  EXPECT_FALSE(dialog_painted_text(h, "\u00B7"));
}

TEST_F(About, BuilderCopyTextAndLinks) {
  EXPECT_EQ(dialog.width(200).width_points, 320.0f);
  EXPECT_EQ(dialog.width(NAN).width_points, 320.0f);
  EXPECT_EQ(dialog.engine("").engine_text, std::nullopt);
  dialog.facts = {{"Engine", "Pitch 2", false}};
  const std::string copy = about_copy_text(dialog, dialog_texts_for_language(UiLanguage::En));
  EXPECT_EQ(copy,
            "Lorvane v0.1.0\nBuild: Official Direct Release\nPlatform: Linux \u00B7 x86_64\nEngine: Pitch 2");
  dialog.engine("Studio");
  EXPECT_NE(about_copy_text(dialog, dialog_texts_for_language(UiLanguage::En)).find("\nEdition: Studio\n"),
            std::string::npos);

  // Each link shows once it has an address, and opens that address.
  dialog.privacy_address = "https://pages.test/privacy";
  frame();
  frame();
  EXPECT_FALSE(dialog_painted_text(h, "Website"));
  EXPECT_TRUE(dialog_painted_text(h, "Privacy Policy"));
  dialog.website_address = "https://pages.test/lorvane";
  frame();
  frame();
  EXPECT_TRUE(dialog_painted_text(h, "Website"));
  for (const auto& [link, address] : {std::pair{"link-web", "https://pages.test/lorvane"},
                                      std::pair{"link-priv", "https://pages.test/privacy"}}) {
    SCOPED_TRACE(link);
    const std::size_t opened = h.opened_urls().size();
    h.ctx().request_focus_id(dialog.id.with(link));
    frame();
    h.key(Key::Enter);
    frame();
    ASSERT_EQ(h.opened_urls().size(), opened + 1);
    EXPECT_EQ(h.opened_urls().back(), address);
  }
}

TEST_F(About, FactsCardOnlyWithFactsAndLongValuesElide) {
  const auto card_frames = [&] {
    std::size_t n = 0;
    for (const RectShape& r : h.shapes_of<RectShape>()) n += r.corner_radius == CornerRadius::same(10) && r.fill.a > 0;
    return n;
  };
  frame();
  frame();
  const std::size_t without = card_frames();
  EXPECT_TRUE(dialog_painted_text(h, "Official Direct Release \u00B7 Linux \u00B7 x86_64"));
  dialog.facts = {{"Engine", std::string(200, 'x'), true}, {"Short", "ok", false}};
  frame();
  frame();
  EXPECT_EQ(card_frames(), without + 1) << "the facts card appears with facts";
  bool elided = false;
  for (const std::string& t : dialog_painted_texts(h)) elided |= t.size() > 3 && t.ends_with("\u2026") && t.starts_with("xx");
  EXPECT_TRUE(elided);
  EXPECT_TRUE(dialog_painted_text(h, "ok"));
}

TEST_F(About, FooterWrapsOnlyWithButtonsAndCopyFeedbackLastsFromTheLastCopy) {
  Harness fh;
  const DialogTexts& en = dialog_texts_for_language(UiLanguage::En);
  bool wraps_narrow = false, wraps_none = true, wraps_wide = true, wraps_linked = false, wraps_unlinked = true;
  AboutDialog footer{"lorvane", "Lorvane", "0.1.0", ""};
  fh.step([&](Ui& ui) {
    footer.show_shortcuts = true;
    wraps_narrow = about_footer_wraps(ui, en, footer, 100.0f);
    footer.show_notices = true;
    wraps_wide = about_footer_wraps(ui, en, footer, 2000.0f);
    // The links count only when they show: in the harness's fixed advance
    // the owner line and both buttons take about 380 points, the two links
    // about 175 more.
    wraps_unlinked = about_footer_wraps(ui, en, footer, 450.0f);
    footer.website_address = "https://pages.test/lorvane";
    footer.privacy_address = "https://pages.test/privacy";
    wraps_linked = about_footer_wraps(ui, en, footer, 450.0f);
    footer.show_notices = footer.show_shortcuts = false;
    wraps_none = about_footer_wraps(ui, en, footer, 10.0f);
  });
  EXPECT_TRUE(wraps_narrow);
  EXPECT_FALSE(wraps_none) << "no buttons never wrap";
  EXPECT_FALSE(wraps_wide);
  EXPECT_FALSE(wraps_unlinked);
  EXPECT_TRUE(wraps_linked);

  Harness ch;
  const Id id = Id::from_str("copy-info");
  Vec2 at{};
  bool copied = false;
  auto copy_frame = [&](double t) {
    frame_at(ch, t, [&](const Context& ctx) {
      Ui ui = ctx.background_ui();
      at = ui.cursor();
      copied = copy_info_button(ui, id, en, en.copy_info, "summary");
    });
  };
  copy_frame(1.0);
  EXPECT_TRUE(dialog_painted_text(ch, "Copy Info"));
  ch.click(at + Vec2{8, 8});
  copy_frame(2.0);
  EXPECT_TRUE(copied);
  EXPECT_EQ(ch.clipboard(), "summary");
  ch.click(at + Vec2{8, 8});
  copy_frame(3.0);
  copy_frame(4.7);
  EXPECT_TRUE(dialog_painted_text(ch, "Copied")) << "1.7 s after the second copy";
  copy_frame(4.81);
  EXPECT_TRUE(dialog_painted_text(ch, "Copy Info"));
}

}  // namespace
}  // namespace tessix_kit
