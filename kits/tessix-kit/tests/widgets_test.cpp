// The kit's layout widgets and notices driven through the headless harness:
// progress bars, cards, the split pane, callouts, settings rows, the status
// bar and tone badges. Geometry comes from the harness's fixed text advance
// (0.6 x size a character).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::GalleyShape;
using tessix_ui::Rect;
using tessix_ui::RectShape;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui_harness::Harness;

// One frame of the body in a theme, inside a column of the given width.
void run_in_column(Harness& h, const KitTheme& theme, float width, const std::function<void(Ui&)>& body) {
  h.step([&](Ui& ui) {
    apply_theme(theme, ui.ctx());
    Ui column = ui.child_ui(Rect::from_min_size(ui.available_rect().min, {width, 400.0f}), tessix_ui::Layout::vertical());
    scoped_theme(column, theme, body);
  });
}

std::vector<std::string> painted_texts(const Harness& h) {
  std::vector<std::string> out;
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) out.push_back(g.galley->text);
  return out;
}

// Filled, unblurred rectangles of exactly the colour.
std::vector<Rect> rects_filled_with(const Harness& h, Color32 fill) {
  std::vector<Rect> out;
  for (const RectShape& r : h.shapes_of<RectShape>()) {
    if (r.fill == fill && r.blur_width == 0.0f) out.push_back(r.rect);
  }
  return out;
}

// ---- Progress bar ----

TEST(ProgressBarRecord, FractionAndHeightAreClampedAndNotFiniteIgnored) {
  struct Case {
    const char* name;
    float fraction;
    float expected;
  };
  for (const Case& c : {Case{"NaN", std::nanf(""), 0.0f}, Case{"above 1", 1.7f, 1.0f}, Case{"below 0", -0.2f, 0.0f},
                        Case{"infinite", INFINITY, 0.0f}, Case{"inside", 0.25f, 0.25f}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProgressBar("p", c.fraction).fraction, c.expected);
  }
  EXPECT_EQ(ProgressBar("p", 0).height(1).height_points, 3.0f);
  EXPECT_EQ(ProgressBar("p", 0).height(30).height_points, 14.0f);
  EXPECT_EQ(ProgressBar("p", 0).height(9).height(std::nanf("")).height_points, 9.0f);
}

TEST(ProgressBarLook, PercentTextFollowsTheLanguage) {
  struct Case {
    UiLanguage language;
    const char* expected;
  };
  for (const Case& c : {Case{UiLanguage::En, "46%"}, Case{UiLanguage::De, "46\u00A0%"},
                        Case{UiLanguage::Fr, "46\u00A0%"}, Case{UiLanguage::Pt, "46%"}}) {
    SCOPED_TRACE(c.expected);
    Harness h;
    h.step([&](Ui& ui) { store_language_selection(ui.ctx(), c.language); });
    run_in_column(h, KitTheme::dark_palette(), 200, [](Ui& ui) {
      (void)ProgressBar("job", 0.456f).with_show_percent(true).show(ui);
    });
    EXPECT_EQ(painted_texts(h), std::vector<std::string>{c.expected});
  }
  // A busy bar has no percentage, and without texts there is no caption row.
  Harness h;
  Response busy;
  run_in_column(h, KitTheme::dark_palette(), 200, [&](Ui& ui) {
    busy = ProgressBar("job", 0.5f).with_show_percent(true).with_indeterminate(true).show(ui);
  });
  EXPECT_TRUE(painted_texts(h).empty());
  EXPECT_FLOAT_EQ(busy.rect.height(), 6.0f);
}

TEST(ProgressBarLook, CaptionRowHoldsTheElidedLabelAndTheValue) {
  Harness h;
  Response r;
  run_in_column(h, KitTheme::light_palette(), 100, [&](Ui& ui) {
    r = ProgressBar("job", 0.5f).with_label("Analysing the recording").with_value_text("3 of 9").show(ui);
  });
  // Row 16, spacing 5, track 6.
  EXPECT_FLOAT_EQ(r.rect.height(), 27.0f);
  const std::vector<std::string> texts = painted_texts(h);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "3 of 9");
  // 100 - (6 x 6.9 + 8) = 50.6 points leave room for 6 characters and "…".
  EXPECT_EQ(texts[1], "Analys…");
}

TEST(ProgressBarLook, FillSpans) {
  const KitTheme dark = KitTheme::dark_palette();
  KitTheme still = dark;
  still.reduce_motion = true;
  struct Case {
    const char* name;
    ProgressBar bar;
    KitTheme theme;
    float x0;
    float width;
  };
  const Case cases[] = {
      // A just-started bar is a round dot as wide as the track is high.
      {"0.001 of 200", ProgressBar("p", 0.001f), dark, 0, 6},
      {"half, no motion", ProgressBar("p", 0.5f), still, 0, 100},
      {"full", ProgressBar("p", 1.0f), dark, 0, 200},
      {"busy, reduce motion", ProgressBar("p", 0).with_indeterminate(true), still, 70, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    run_in_column(h, c.theme, 200, [&](Ui& ui) { (void)c.bar.show(ui); });
    const std::vector<Rect> fills = rects_filled_with(h, dark.accent);
    ASSERT_EQ(fills.size(), 1u);
    const float left = h.shapes_of<RectShape>().front().rect.min.x;  // the track
    EXPECT_NEAR(fills[0].min.x - left, c.x0, 0.01f);
    EXPECT_NEAR(fills[0].width(), c.width, 0.01f);
    EXPECT_FLOAT_EQ(fills[0].height(), 6.0f);
  }
}

TEST(ProgressBarLook, FillEasesAndTheSheenStopsAtNinetyNinePointFivePercent) {
  const KitTheme theme = KitTheme::dark_palette();
  const Color32 cap{90, 90, 90, 90};
  Harness h;
  float fraction = 0.2f;
  const auto frame = [&](Ui& ui) { (void)ProgressBar("p", fraction).show(ui); };
  run_in_column(h, theme, 200, frame);  // first use jumps to the value
  EXPECT_EQ(rects_filled_with(h, theme.accent).at(0).width(), 40.0f);
  EXPECT_EQ(rects_filled_with(h, cap).size(), 1u);
  fraction = 0.6f;
  run_in_column(h, theme, 200, frame);  // the new target starts the transition
  h.advance(0.07);
  run_in_column(h, theme, 200, frame);  // halfway through 0.14 s
  EXPECT_NEAR(rects_filled_with(h, theme.accent).at(0).width(), 80.0f, 0.5f);
  EXPECT_TRUE(h.output().repaint_delay.has_value());
  for (const float f : {0.994f, 0.995f}) {
    SCOPED_TRACE(f);
    fraction = f;
    h.advance(1.0);
    run_in_column(h, theme, 200, frame);
    h.advance(1.0);
    run_in_column(h, theme, 200, frame);
    EXPECT_EQ(rects_filled_with(h, cap).size(), f < 0.995f ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tessix_kit
