// The kit's layout widgets and notices driven through the headless harness:
// progress bars, cards, the split pane, callouts, settings rows, the status
// bar and tone badges. Geometry comes from the harness's fixed text advance
// (0.6 x size a character).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/callout.hpp"
#include "tessix_kit/components/card.hpp"
#include "tessix_kit/components/progress.hpp"
#include "tessix_kit/components/settings_row.hpp"
#include "tessix_kit/components/split_pane.hpp"
#include "tessix_kit/components/status_bar.hpp"
#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::CursorIcon;
using tessix_ui::GalleyShape;
using tessix_ui::Rect;
using tessix_ui::RectShape;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui_harness::Harness;

// One frame of the body in a theme, inside a column of the given width.
void run_in_column(Harness& h, const KitTheme& theme, float width, const std::function<void(Ui&)>& body) {
  // The whole frame runs inside one harness step, so input queued before the call is seen by the
  // body and the shapes read afterwards belong to this frame. The column starts at the top left of
  // the free area and is 400 points high.
  h.step([&](Ui& ui) {
    apply_theme(theme, ui.ctx());
    Ui column = ui.child_ui(Rect::from_min_size(ui.available_rect().min, {width, 400.0f}), tessix_ui::Layout::vertical());
    scoped_theme(column, theme, body);
  });
}

// Texts come out in the order they were painted, which callers rely on when they compare by index.
std::vector<std::string> painted_texts(const Harness& h) {
  std::vector<std::string> out;
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) out.push_back(g.galley->text);
  return out;
}

// Filled, unblurred rectangles of exactly the colour.
std::vector<Rect> rects_filled_with(const Harness& h, Color32 fill) {
  std::vector<Rect> out;
  for (const RectShape& r : h.shapes_of<RectShape>()) {
    // The colour must match exactly, so a tint of the same colour is not counted. The blur test
    // keeps soft-edged rectangles out of the result.
    if (r.fill == fill && r.blur_width == 0.0f) out.push_back(r.rect);
  }
  return out;
}

// ---- Progress bar ----

TEST(ProgressBarRecord, FractionAndHeightAreClampedAndNotFiniteIgnored) {
  // Infinity is expected to give 0, not 1, so the check for a finite value has to come before the
  // clamp to 0..1. Clamping first would turn it into a full bar.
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
  // Heights are held to 3..14 points.
  EXPECT_EQ(ProgressBar("p", 0).height(1).height_points, 3.0f);
  EXPECT_EQ(ProgressBar("p", 0).height(30).height_points, 14.0f);
  // A height that is not finite leaves the previous one in place: the 9 set just before survives,
  // rather than falling back to the default track height of 6.
  EXPECT_EQ(ProgressBar("p", 0).height(9).height(std::nanf("")).height_points, 9.0f);
}

// The fraction 0.456 is 45.6 %, so the expected 46 also shows that the percentage is rounded and
// not cut off. German and French put a no-break space before the sign, English and Portuguese put
// nothing.
TEST(ProgressBarLook, PercentTextFollowsTheLanguage) {
  struct Case {
    UiLanguage language;
    const char* expected;
  };
  for (const Case& c : {Case{UiLanguage::En, "46%"}, Case{UiLanguage::De, "46\u00A0%"},
                        Case{UiLanguage::Fr, "46\u00A0%"}, Case{UiLanguage::Pt, "46%"}}) {
    SCOPED_TRACE(c.expected);
    Harness h;
    // The language is kept in the context, not in the bar, so a frame of its own stores it before
    // the bar is drawn in the next one.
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
  // Six points is the bare track: a caption row would have added 16 + 5 and given 27.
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
  // The value text is painted before the label. Its width is taken off first, and the label gets
  // what is left.
  EXPECT_EQ(texts[0], "3 of 9");
  // 100 - (6 x 6.9 + 8) = 50.6 points leave room for 6 characters and "…".
  EXPECT_EQ(texts[1], "Analys…");
}

// Each case uses a fresh harness and a single frame. A bar jumps to its value on first use, so the
// spans can be measured without waiting for the easing.
TEST(ProgressBarLook, FillSpans) {
  const KitTheme dark = KitTheme::dark_palette();
  // Only the motion flag differs from the dark palette, so both themes share the accent colour
  // that the loop searches for.
  KitTheme still = dark;
  still.reduce_motion = true;
  struct Case {
    const char* name;
    ProgressBar bar;
    KitTheme theme;
    float x0;
    float width;
  };
  // On a 200-point track, 0.001 would be 0.2 points wide and is raised to the track height of 6.
  // The busy bar without motion is a 60-point piece in the middle: (200 - 60) / 2 = 70.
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
    // Positions are measured from the track, the first rectangle painted, so the column's own
    // offset on the screen drops out.
    const float left = h.shapes_of<RectShape>().front().rect.min.x;  // the track
    EXPECT_NEAR(fills[0].min.x - left, c.x0, 0.01f);
    EXPECT_NEAR(fills[0].width(), c.width, 0.01f);
    EXPECT_FLOAT_EQ(fills[0].height(), 6.0f);
  }
}

TEST(ProgressBarLook, FillEasesAndTheSheenStopsAtNinetyNinePointFivePercent) {
  const KitTheme theme = KitTheme::dark_palette();
  // The fill colour by which the sheen is recognised; the test counts rectangles of exactly this
  // colour.
  const Color32 cap{90, 90, 90, 90};
  Harness h;
  float fraction = 0.2f;
  // The fraction is captured by reference, so assigning it changes the target of the next frame.
  // The id stays the same, which ties the frames to one running transition.
  const auto frame = [&](Ui& ui) { (void)ProgressBar("p", fraction).show(ui); };
  run_in_column(h, theme, 200, frame);  // first use jumps to the value
  // 0.2 x 200 points, with no easing from zero.
  EXPECT_EQ(rects_filled_with(h, theme.accent).at(0).width(), 40.0f);
  EXPECT_EQ(rects_filled_with(h, cap).size(), 1u);
  fraction = 0.6f;
  run_in_column(h, theme, 200, frame);  // the new target starts the transition
  h.advance(0.07);
  run_in_column(h, theme, 200, frame);  // halfway through 0.14 s
  // From 40 to 0.6 x 200 = 120 points, the middle of the transition is 40 + 80 / 2 = 80.
  EXPECT_NEAR(rects_filled_with(h, theme.accent).at(0).width(), 80.0f, 0.5f);
  // While the fill is still moving the bar has to ask for another frame, or the transition would
  // stand still until the next input.
  EXPECT_TRUE(h.output().repaint_delay.has_value());
  // The two values sit on either side of the limit: at 0.994 the sheen is still drawn, at exactly
  // 0.995 it is gone.
  for (const float f : {0.994f, 0.995f}) {
    SCOPED_TRACE(f);
    fraction = f;
    // Two frames are needed for each value. The first hands over the new target, and the second, a
    // second later, shows the settled bar, since the sheen could otherwise reflect a fill that is
    // still on its way.
    h.advance(1.0);
    run_in_column(h, theme, 200, frame);
    h.advance(1.0);
    run_in_column(h, theme, 200, frame);
    EXPECT_EQ(rects_filled_with(h, cap).size(), f < 0.995f ? 1u : 0u);
  }
}

// ---- Cards ----

TEST(CardFrameLayout, ContentWidthFromTheFixedWidthAndTheColumn) {
  KitTheme theme = KitTheme::dark_palette();
  // Comfortable density gives the 16-point side margins. With the outline of 1 point on each side
  // the frame adds 34 points to the content width.
  theme.comfortable = true;
  struct Case {
    const char* name;
    std::optional<float> width;
    float column;
    float content;
  };
  // The fixed width includes margins and outline. The resulting content width is capped at the
  // column's (266 becomes 200) and never drops below 40 (20 - 34 would be negative). Without a
  // fixed width the column supplies it: 500 - 34 = 466.
  const Case cases[] = {
      {"300 in 500", 300.0f, 500, 266},  // 300 - 16 - 16 - 2
      {"300 in 200", 300.0f, 200, 200},
      {"20 in 500", 20.0f, 500, 40},
      {"no width fills the column", std::nullopt, 500, 466},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The start value matches no case, so a body that is never called fails the test.
    float seen = -1.0f;
    CardResponse r;
    run_in_column(h, theme, c.column, [&](Ui& ui) {
      CardFrame card;
      if (c.width) card.with_width(*c.width);
      r = card.show(ui, [&](Ui& inner) {
        // Read before anything is allocated, because an allocation would use up part of the space.
        seen = inner.available_size().x;
        (void)inner.allocate_space({10.0f, 10.0f});
      });
    });
    EXPECT_FLOAT_EQ(seen, c.content);
    EXPECT_FLOAT_EQ(r.frame.rect.width(), c.content + 34.0f);
    // A card that was not made interactive carries no click response at all, so callers must check
    // the optional before using it.
    EXPECT_FALSE(r.click.has_value());
  }
}

TEST(CardFrameLayout, HeaderOnlyWithATitleAndMinimumHeight) {
  const KitTheme theme = KitTheme::light_palette();  // comfortable: Medium margins 16, 14
  for (const bool titled : {false, true}) {
    SCOPED_TRACE(titled ? "titled" : "plain");
    Harness h;
    float content_top = 0.0f;
    CardResponse r;
    run_in_column(h, theme, 300, [&](Ui& ui) {
      CardFrame card;
      if (titled) card.with_title("Audio");
      card.with_min_height(100.0f);
      // The body allocates nothing, so the height of the frame comes from the minimum alone. The
      // minimum covers the entire frame with margins and outline: the result is 100, not 100 plus
      // the margins.
      r = card.show(ui, [&](Ui& inner) { content_top = inner.available_rect().min.y - ui.max_rect().min.y; });
    });
    // Margin 14 inside the 1-point outline; the title 13.5 x 1.25 high, then 10 points.
    EXPECT_NEAR(content_top, titled ? 15.0f + 16.875f + 10.0f : 15.0f, 0.01f);
    EXPECT_FLOAT_EQ(r.frame.rect.height(), 100.0f);
  }
}

TEST(CardFrameLook, HoverHaloFocusAndCursor) {
  const KitTheme theme = KitTheme::dark_palette();
  // The halo is recognised by its stroke width of 2.5 points, so changing that width in the card
  // means changing it here too.
  const auto halo_strokes = [](const Harness& h) {
    int n = 0;
    for (const RectShape& r : h.shapes_of<RectShape>()) n += r.stroke.width == 2.5f ? 1 : 0;
    return n;
  };
  // A plain card: no cursor, no halo; the selected one has the halo.
  for (const bool selected : {false, true}) {
    Harness h;
    h.pointer_move({20, 20});
    run_in_column(h, theme, 300, [&](Ui& ui) {
      (void)CardFrame().with_selected(selected).show(ui, [](Ui& inner) { (void)inner.allocate_space({10, 40}); });
    });
    // The pointer rests over the card, yet the cursor stays the default one: selection alone does
    // not make a card clickable.
    EXPECT_EQ(h.output().platform.cursor, CursorIcon::Default);
    EXPECT_EQ(halo_strokes(h), selected ? 1 : 0);
  }
  // An interactive, non-bordered card fades its outline in while hovered.
  Harness h;
  std::optional<Response> click;
  const auto frame = [&](Ui& ui) {
    click = CardFrame().with_bordered(false).with_interactive(true).show(ui, [](Ui& inner) {
      (void)inner.allocate_space({10, 40});
    }).click;
  };
  // The pointer has not been moved in this harness yet, so this frame shows the outline at rest.
  run_in_column(h, theme, 300, frame);
  // A function and not a value, since the outline must be read again from the shapes of the latest
  // frame. The first rectangle painted is the card itself.
  const auto outline = [&] { return h.shapes_of<RectShape>().front().stroke.color; };
  EXPECT_TRUE(outline().is_transparent());
  h.pointer_move({20, 20});
  // Several frames 0.2 s apart let the hover be noticed and the fade then run to its end. The
  // colour compared below is the final one, 45 % of the way from border to accent.
  for (int i = 0; i < 3; ++i) {
    h.advance(0.2);
    run_in_column(h, theme, 300, frame);
  }
  ASSERT_TRUE(click.has_value());
  EXPECT_TRUE(click->hovered);
  EXPECT_EQ(h.output().platform.cursor, CursorIcon::PointingHand);
  EXPECT_EQ(outline(), mix_color(theme.border, theme.accent, 0.45f));
  // The click is queued for the next frame, and its response is valid for that frame, so it is
  // read right after it.
  h.click({20, 20});
  run_in_column(h, theme, 300, frame);
  EXPECT_TRUE(click->clicked);
}

// ---- Split pane ----

TEST(PaneSplitBounds, TableOfLengths) {
  struct Case {
    const char* name;
    float a;
    float b;
    float content;
    float lo;
    float hi;
  };
  // The content is the width without the 8-point divider: 300 - 8 = 292, which leaves 292 - 40 =
  // 252 as the largest first pane. If both minimums do not fit, the content is shared in their
  // ratio, 52 x 40 / 120 = 17.33, and both bounds are equal, so the divider has no room to move.
  const Case cases[] = {
      {"300 wide, 40 and 40", 40, 40, 292, 40, 252},
      {"60 wide, 40 and 80: shared", 40, 80, 52, 52.0f * 40 / 120, 52.0f * 40 / 120},
      {"exactly both minimums", 40, 80, 120, 40, 40},
      {"nothing", 40, 40, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lo, hi] = PaneSplit(tessix_ui::Id::from_str("s")).min_sizes(c.a, c.b).size_bounds(c.content);
    EXPECT_FLOAT_EQ(lo, c.lo);
    EXPECT_FLOAT_EQ(hi, c.hi);
    // The lower bound must not exceed the upper one even in a window that is far too small,
    // because a size is clamped between them.
    EXPECT_LE(lo, hi);
  }
  PaneSplit s(tessix_ui::Id::from_str("s"));
  EXPECT_EQ(s.default_points, 240.0f);
  EXPECT_EQ(s.min_first, 140.0f);
  EXPECT_EQ(s.min_second, 160.0f);
  // A default of 10 is raised to 48 and a minimum of 5 to 40, while a minimum that is not a number
  // is ignored and leaves the 140 from before.
  s.default_size(10).min_sizes(std::nanf(""), 5);
  EXPECT_EQ(s.default_points, 48.0f);
  EXPECT_EQ(s.min_first, 140.0f);
  EXPECT_EQ(s.min_second, 40.0f);
}

// A split over a fixed rectangle at the origin of the screen.
struct SplitRun {
  PaneSplit split;
  float width;
  // The size belongs to the caller and lives across frames; the split writes drags and resets back
  // into it.
  float size;
  // The rectangle the first pane's body received in the latest frame.
  Rect first_pane;
  void frame(Harness& h) {
    h.step([&](Ui& ui) {
      // With the area at the origin, pointer positions and pane coordinates are the same numbers.
      Ui area = ui.child_ui(Rect::from_min_size({0, 0}, {width, 100}), tessix_ui::Layout::vertical());
      (void)split.show(area, size, [&](Ui& p) { first_pane = p.max_rect(); }, [](Ui&) {});
    });
  }
};

TEST(PaneSplitDrag, DragsClampAndMirrorAndADoubleClickRestoresTheDefault) {
  struct Case {
    const char* name;
    std::uint8_t orientation;
    float width;
    float a;
    float b;
    float drag;
    float expected;
  };
  // Each drag starts from a size of 100: 100 - 500 stops at 40, 100 + 60 gives 160, and with the
  // pane on the right 100 - 30 gives 70. In the narrow case both bounds are 17.33, so the starting
  // 100 is pulled there whatever the drag.
  const Case cases[] = {
      {"left, -500 stops at the minimum", 0, 300, 40, 40, -500, 40},
      {"left, +60", 0, 300, 40, 40, 60, 160},
      {"right pane: dragging right shrinks it", 1, 300, 40, 40, 30, 70},
      {"too narrow: no drag moves it", 0, 60, 40, 80, 30, 52.0f * 40 / 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    SplitRun run{PaneSplit(tessix_ui::Id::from_str("s"), c.orientation).min_sizes(c.a, c.b), c.width, 100.0f, {}};
    run.frame(h);
    // The divider is 8 points wide, so its centre lies 4 points beyond the pane's edge: to the
    // right of a left pane, to the left of a right one.
    const float divider_x = c.orientation == 0 ? run.first_pane.max.x + 4 : run.first_pane.min.x - 4;
    // Press and move each get a frame of their own, so the drag is known to have begun on the
    // divider before the pointer leaves it.
    h.pointer_press({divider_x, 50});
    run.frame(h);
    h.pointer_move({divider_x + c.drag, 50});
    run.frame(h);
    EXPECT_NEAR(run.size, c.expected, 0.01f);
    EXPECT_NEAR(run.first_pane.width(), c.expected, 0.01f);
    h.pointer_release({divider_x + c.drag, 50});
    run.frame(h);
    // Moving the pointer back after the release must change nothing; a drag still held would
    // return the size to its start.
    h.pointer_move({divider_x, 50});
    run.frame(h);
    EXPECT_NEAR(run.size, c.expected, 0.01f) << "the drag ended with the release";
  }
  Harness h;
  SplitRun run{PaneSplit(tessix_ui::Id::from_str("s")).default_size(120).min_sizes(40, 40), 300, 200.0f, {}};
  run.frame(h);
  // The first pane is 200 wide, so 204 is the middle of the divider. The two clicks are 0.1 s
  // apart and count as a double click.
  h.click({204, 50});
  run.frame(h);
  h.advance(0.1);
  h.click({204, 50});
  run.frame(h);
  EXPECT_FLOAT_EQ(run.size, 120.0f);
  // A size that is not finite is the default.
  run.size = std::nanf("");
  run.frame(h);
  EXPECT_FLOAT_EQ(run.first_pane.width(), 120.0f);
}

// ---- Callout ----

TEST(CalloutLayoutRule, TableOfWidths) {
  struct Case {
    const char* name;
    float inner;
    std::optional<float> label;
    bool dismissible;
    float action;
    float remaining;
    bool one_row;
    bool wide;
  };
  // The action is its label plus 22 points, at least 76. The text loses 30 points, and another 30
  // when dismissible. With an action, one row needs 170 points left after the action and a gap of
  // 10: 270 - 122 - 10 = 138 is too little, 370 - 76 - 10 = 284 is enough. The wide layout starts
  // at 88 remaining points.
  const Case cases[] = {
      {"label 100 in 300: action below", 300, 100.0f, false, 122, 270, false, true},
      {"short label takes 76", 400, 30.0f, false, 76, 370, true, true},
      {"no action is one row", 100, std::nullopt, false, 0, 70, true, false},
      {"117 stacks", 117, std::nullopt, false, 0, 87, true, false},
      {"118 is wide", 118, std::nullopt, false, 0, 88, true, true},
      {"147 dismissible stacks", 147, std::nullopt, true, 0, 87, true, false},
      {"148 dismissible is wide", 148, std::nullopt, true, 0, 88, true, true},
      {"dismissible with a fitting action", 400, 50.0f, true, 76, 340, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CalloutLayout l = callout_layout(c.inner, c.label, c.dismissible);
    EXPECT_FLOAT_EQ(l.action, c.action);
    EXPECT_FLOAT_EQ(l.remaining, c.remaining);
    EXPECT_EQ(l.one_row, c.one_row);
    EXPECT_EQ(l.wide, c.wide);
  }
  const Callout plain("c", "Saved");
  EXPECT_EQ(plain.tone, 0);
  EXPECT_EQ(plain.shown_icon(), 132);
  EXPECT_FALSE(plain.action.has_value());
  EXPECT_FALSE(plain.dismissible);
  EXPECT_EQ(plain.dismiss_label, "Dismiss");
  // The icon follows the tone until one is set explicitly, which then wins over the tone.
  EXPECT_EQ(Callout("c", "x").with_tone(2).shown_icon(), 131);
  EXPECT_EQ(Callout("c", "x").with_tone(4).with_icon(7).shown_icon(), 7);
}

// The accessibility nodes of one frame of the body.
std::vector<tessix_ui::AccessNode> described(Harness& h, const KitTheme& theme, float width,
                                             const std::function<void(Ui&)>& body) {
  // The request for the tree is stored in the context by a frame of its own, so it is already in
  // force when the body's frame runs.
  h.step([](Ui& ui) { ui.ctx().set_access_tree_wanted(true); });
  run_in_column(h, theme, width, body);
  // The nodes are returned by value, so they stay usable after later frames. Without a tree the
  // list is empty and the lookups find nothing.
  return h.output().access_tree ? h.output().access_tree->nodes : std::vector<tessix_ui::AccessNode>{};
}

// Returns the first node with exactly this label, or null. The pointer leads into the caller's
// vector and must not outlive it.
const tessix_ui::AccessNode* node_labelled(const std::vector<tessix_ui::AccessNode>& nodes, std::string_view label) {
  for (const tessix_ui::AccessNode& n : nodes) {
    if (n.info.label == label) return &n;
  }
  return nullptr;
}

TEST(CalloutShow, WhereTheActionAndTheDismissControlGo) {
  const KitTheme theme = KitTheme::dark_palette();
  // 326 wide leaves an inner width of 300; "Download again" is 14 x 7.2 =
  // 100.8 at 12 points, so A = 122.8 and 270 - 132.8 < 170: a row below.
  {
    Harness h;
    CalloutResult res;
    const auto nodes = described(h, theme, 326, [&](Ui& ui) {
      res = Callout("c", "Incomplete").with_action("Download again").with_tone(4).show(ui);
    });
    const tessix_ui::AccessNode* message = node_labelled(nodes, "Incomplete");
    const tessix_ui::AccessNode* button = node_labelled(nodes, "Download again");
    ASSERT_TRUE(message && button);
    EXPECT_NEAR(button->bounds.max.x, res.response.rect.max.x - 13.0f, 0.01f);
    // The button starts more than 32 points below the callout's top edge, which it could not do if
    // it shared the first row with the message.
    EXPECT_GT(button->bounds.min.y, res.response.rect.min.y + 10.0f + 22.0f);
    EXPECT_NEAR(button->bounds.width(), 122.8f, 0.01f);
    // A danger callout's button is a Danger one.
    EXPECT_FALSE(rects_filled_with(h, tone_colors(theme, ButtonTone::Danger, false).fill).empty());
  }
  // Wide enough, dismissible: from the right edge the dismiss control, 6
  // points, the action.
  {
    Harness h;
    CalloutResult res;
    const auto nodes = described(h, theme, 626, [&](Ui& ui) {
      res = Callout("c", "Update ready").with_action("Restart").with_dismissible(true).with_tone(1).show(ui);
    });
    const tessix_ui::AccessNode* dismiss = node_labelled(nodes, "Dismiss");
    const tessix_ui::AccessNode* button = node_labelled(nodes, "Restart");
    ASSERT_TRUE(dismiss && button);
    EXPECT_NEAR(dismiss->bounds.max.x, res.response.rect.max.x - 13.0f, 0.01f);
    // "Restart" is 7 x 7.2 + 22 = 72.4 and is raised to 76. An inner width of 600 leaves 540 for
    // text and action, so everything fits in one row.
    EXPECT_NEAR(button->bounds.max.x, dismiss->bounds.min.x - 6.0f, 0.01f);
    EXPECT_NEAR(button->bounds.center().y, dismiss->bounds.center().y, 2.1f);
    EXPECT_TRUE(rects_filled_with(h, tone_colors(theme, ButtonTone::Danger, false).fill).empty());
    // A click on the dismiss control dismisses, not the action.
    h.click(dismiss->bounds.center());
    // The same id draws the callout again, so the queued click lands on the control found in the
    // previous frame. The result only reports the dismissal.
    run_in_column(h, theme, 626, [&](Ui& ui) {
      res = Callout("c", "Update ready").with_action("Restart").with_dismissible(true).show(ui);
    });
    EXPECT_TRUE(res.dismissed);
    EXPECT_FALSE(res.action_clicked);
  }
}

TEST(ToneBadge, PillInTheToneColour) {
  const KitTheme theme = KitTheme::light_palette();
  Harness h;
  Response r;
  run_in_column(h, theme, 300, [&](Ui& ui) { r = tone_badge(ui, "1.4.2", 2); });
  // Five characters of 6.6 points and 14 points of padding: 47.
  EXPECT_FLOAT_EQ(r.rect.width(), 5 * 6.6f + 14);
  const std::vector<RectShape> rects = h.shapes_of<RectShape>();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].corner_radius, tessix_ui::CornerRadius::same(6));
  ASSERT_EQ(h.shapes_of<GalleyShape>().size(), 1u);
  EXPECT_EQ(h.shapes_of<GalleyShape>()[0].color, theme.success);
}

// ---- Settings rows and the toolbar separator ----

TEST(SettingsRowLabelBlock, ColumnsAndHeights) {
  struct Case {
    const char* name;
    bool icon;
    float width;
    float column;
  };
  // An icon takes 26 points off the column, 300 - 26 = 274, and the column is never narrower than
  // 40: 50 - 26 = 24 becomes 40.
  for (const Case& c : {Case{"300 with an icon", true, 300, 274}, Case{"50 with an icon", true, 50, 40},
                        Case{"50 without", false, 50, 50}, Case{"30 without", false, 30, 40}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(SettingsRow::label_column_width(c.icon, c.width), c.column);
  }
  const KitTheme theme = KitTheme::dark_palette();
  Harness h;
  // Measuring the label needs text layout, so the heights are checked inside a frame.
  h.step([&](Ui& ui) {
    // One 13-point line is 16.25 high: an icon raises it to 24.
    EXPECT_FLOAT_EQ(SettingsRow::label_height(ui, theme, 5, "Language", std::nullopt, 300), 24.0f);
    EXPECT_FLOAT_EQ(SettingsRow::label_height(ui, theme, kNoIcon, "Language", std::nullopt, 300), 16.25f);
    // 40 characters of 7.8 in a 100-point column wrap to several lines.
    EXPECT_GT(SettingsRow::label_height(ui, theme, kNoIcon, "Show the piano roll beside the staff view", std::nullopt, 100),
              3 * 16.25f - 0.01f);
    // The description adds a gap of 2 and a line of 13.75 to the label's 16.25, which makes 32.
    EXPECT_FLOAT_EQ(SettingsRow::label_height(ui, theme, kNoIcon, "Language", "Of the menus", 300),
                    16.25f + 2 + 13.75f);
  });
}

TEST(SettingsRowLayout, SideBySideFromThreeHundredPoints) {
  struct Case {
    const char* name;
    float width;
    bool description;
    bool beside;
  };
  // A description moves the limit for the side-by-side layout from 300 to 440 points; each pair
  // tests the last width below and the first one at the limit.
  const Case cases[] = {
      {"299 stacks", 299, false, false},
      {"300 side by side", 300, false, true},
      {"439 with a description stacks", 439, true, false},
      {"440 with a description side by side", 440, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Rect control;
    Rect row_area;
    SettingsRowResponse r;
    run_in_column(h, KitTheme::dark_palette(), c.width, [&](Ui& ui) {
      row_area = ui.max_rect();
      const std::optional<std::string_view> description =
          c.description ? std::optional<std::string_view>("Used by the menus") : std::nullopt;
      r = SettingsRow::show(ui, "Language", description, [&](Ui& inner) {
        control = inner.max_rect();
        return true;
      });
    });
    // The control's body returned true, and the row hands that on as its changed flag.
    EXPECT_TRUE(r.changed);
    if (c.beside) {
      // Label column max(0.48 x width, 120), then the gap.
      EXPECT_NEAR(control.min.x - row_area.min.x, 0.48f * c.width + 12.0f, 0.01f);
      EXPECT_FLOAT_EQ(control.min.y, row_area.min.y);
    } else {
      EXPECT_FLOAT_EQ(control.min.x, row_area.min.x);
      EXPECT_FLOAT_EQ(control.width(), c.width);
      // Stacked, the control starts below the label block and a gap of 8: at 24.25 without a
      // description, at 40 with one.
      const float block = 16.25f + (c.description ? 2 + 13.75f : 0.0f);
      EXPECT_NEAR(control.min.y - row_area.min.y, block + 8.0f, 0.01f);
    }
    EXPECT_FLOAT_EQ(control.height(), 32.0f);
  }
}

TEST(ToolbarSeparator, ThirteenByEighteenWithASixteenPointLine) {
  Harness h;
  Response r;
  run_in_column(h, KitTheme::dark_palette(), 300, [&](Ui& ui) { r = toolbar_separator(ui); });
  EXPECT_FLOAT_EQ(r.rect.width(), 13.0f);
  EXPECT_FLOAT_EQ(r.rect.height(), 18.0f);
  const auto lines = h.shapes_of<tessix_ui::LineSegmentShape>();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FLOAT_EQ(lines[0].b.y - lines[0].a.y, 16.0f);
}

// ---- Status bar ----

TEST(StatusBarInfo, SegmentsAndTheRightSidesShare) {
  const std::string_view segments[] = {"A", "B", "C"};
  StatusBar bar;
  bar.info_segments = segments;
  EXPECT_EQ(bar.info(), "A \u00B7 B \u00B7 C");
  bar.info_text = "48 kHz";
  // A text set directly takes precedence over the segments, which are still present here.
  EXPECT_EQ(bar.info(), "48 kHz");
  struct Case {
    float strip;
    float text;
    float width;
    float gap;
  };
  // The info text gets at most half the strip, so 400 in 300 is cut to 150. The gap is 8 points
  // but no more than what remains: in a strip of 10 the text takes 5 and leaves 5. No text means
  // no gap either.
  for (const Case& c : {Case{300, 400, 150, 8}, Case{300, 60, 60, 8}, Case{300, 0, 0, 0}, Case{10, 6, 5, 5}}) {
    SCOPED_TRACE(c.text);
    const StatusInfoSpan s = status_info_span(c.strip, c.text);
    EXPECT_FLOAT_EQ(s.width, c.width);
    EXPECT_FLOAT_EQ(s.gap, c.gap);
  }
}

TEST(StatusBarLook, ToneFrameAndCorners) {
  const KitTheme theme = KitTheme::dark_palette();
  const std::string_view segments[] = {"A", "B", "C"};
  for (const bool maximized : {false, true}) {
    SCOPED_TRACE(maximized ? "maximized" : "windowed");
    Harness h;
    // Set before the first frame, so the bar is drawn with the window state already known.
    h.window().maximized = maximized;
    Response panel;
    h.step([](Ui&) {});
    run_in_column(h, theme, 400, [&](Ui& ui) {
      StatusBar bar;
      bar.message = "Disk almost full";
      bar.tone = 3;
      bar.info_segments = segments;
      bar.rounded = true;
      panel = status_bar_frame(bar, ui);
    });
    EXPECT_FLOAT_EQ(panel.rect.height(), 29.0f);
    const std::vector<RectShape> rects = h.shapes_of<RectShape>();
    ASSERT_GE(rects.size(), 2u);
    // The bar asks for rounding in both runs, but a maximized window overrides it and gets square
    // corners.
    const std::uint8_t corner = maximized ? 0 : 10;
    EXPECT_EQ(rects[0].corner_radius, (tessix_ui::CornerRadius{0, 0, corner, corner}));
    EXPECT_EQ(rects[0].fill, theme.surface);
    // The warning pill and the message tinted 38 % toward the warning colour.
    EXPECT_EQ(rects[1].fill, theme.warning.gamma_multiply(0.14f));
    // The checks inside the loop run only if the text turns up, so these flags make a missing text
    // fail the test.
    bool message_seen = false;
    bool info_seen = false;
    for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
      if (g.galley->text == "Disk almost full") {
        message_seen = true;
        EXPECT_EQ(g.color, mix_color(theme.text, theme.warning, 0.38f));
        // The message starts 40 points from the bar's left edge: 14, then 26 more.
        EXPECT_FLOAT_EQ(g.pos.x - panel.rect.min.x, 14.0f + 26.0f);
      }
      info_seen = info_seen || g.galley->text == "A \u00B7 B \u00B7 C";
    }
    EXPECT_TRUE(message_seen);
    EXPECT_TRUE(info_seen);
  }
}

}  // namespace
}  // namespace tessix_kit
