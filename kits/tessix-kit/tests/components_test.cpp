// The kit's widgets driven through the headless harness: sizes from the
// metrics, what each tone paints in each state, and key swallowing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/components/buttons.hpp"
#include "tessix_kit/components/select.hpp"
#include "tessix_kit/components/text_field.hpp"
#include "tessix_kit/components/toggles.hpp"
#include "tessix_kit/primitives/primitives.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_ui/shapes.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui/text_edit.hpp"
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
    // The theme goes into the context before the widget runs, so the widget finds it there in the
    // same frame.
    apply_theme(theme, ui.ctx());
    out = widget(ui);
  });
  return out;
}

// Keeps the rects that make up a background: those without a fill are outlines, and those with a
// blur are shadows. Tests that care about shadows have to go through shapes_of instead.
std::vector<RectShape> filled_rects(const Harness& h) {
  std::vector<RectShape> out;
  for (const RectShape& r : h.shapes_of<RectShape>()) {
    if (!r.fill.is_transparent() && r.blur_width == 0.0f) out.push_back(r);
  }
  return out;
}

// Glyphs in the harness measure 0.6 of the font size, so text widths can be worked out by hand.
TEST(KitButtonSize, WidthsFromTheContent) {
  const KitTheme theme = KitTheme::dark_palette();
  struct Case {
    const char* name;
    KitButton button;
    float width;
    float height;
  };
  // Large text is set at 13.5 points with 15 of padding on each side: 4 x 8.1 + 30 = 62.4. The
  // heights are 24, 28 and 34 for small, medium and large, and they are also the least width, as
  // the last row shows with neither text nor icon.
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

// A label drawn at the button's natural width is clipped nowhere near its
// last glyph: the start screen's "Try demo" lost the right of its "o".
TEST(KitButtonLook, ALabelAtTheNaturalWidthKeepsRoomPastItsLastGlyph) {
  const KitTheme theme = KitTheme::dark_palette();
  struct Case {
    const char* name;
    KitButton button;
  };
  const Case cases[] = {
      {"label", KitButton::secondary("Try demo").with_size(ButtonSize::Medium)},
      {"leading icon", KitButton::secondary("Try demo").with_size(ButtonSize::Medium).with_leading_icon(104)},
      {"trailing icon", KitButton::ghost("Open").with_size(ButtonSize::Medium).with_trailing_icon(5)},
      {"large, both icons", KitButton::primary("Export").with_size(ButtonSize::Large).with_leading_icon(5).with_trailing_icon(5)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    (void)show_once(h, theme, [&](Ui& ui) { return k.button.show(ui); });
    bool seen = false;
    // Walks the layers by hand because the clip rect is stored next to the shape, and shapes_of
    // gives the shapes without it.
    for (const tessix_ui::LayerShapes& layer : h.output().layers) {
      for (const tessix_ui::ClippedShape& c : layer.shapes) {
        const auto* text = std::get_if<tessix_ui::GalleyShape>(&c.shape);
        if (!text) continue;
        seen = true;
        // The clip has to reach at least 2 points past the measured end of the text, since a glyph
        // may paint beyond its advance.
        EXPECT_GE(c.clip_rect.max.x, text->pos.x + text->galley->width + 2.0f);
      }
    }
    // Without this a button that painted no text would pass, as the loop would have checked
    // nothing.
    EXPECT_TRUE(seen);
  }
}

// One harness shows both looks in turn; the checks read the output of the latest frame.
TEST(KitButtonLook, RestingGhostPaintsNoBackgroundAndSelectedGhostIsTinted) {
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    const KitTheme theme = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
    Harness h;
    (void)show_once(h, theme, [](Ui& ui) { return KitButton::ghost("Tools").show(ui); });
    EXPECT_TRUE(filled_rects(h).empty());
    (void)show_once(h, theme, [](Ui& ui) { return KitButton::ghost("Tools").with_selected(true).show(ui); });
    // Asserted, not expected, because the next line indexes the first rect.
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
      // Read inside the disabled scope, where the opacity is the faded one; outside it the colour
      // would not match the button's text.
      muted_in_scope = theme.text_muted.gamma_multiply(inner.opacity());
      return r;
    });
  };
  const Response r = show_once(h, theme, disabled);
  const std::vector<RectShape> resting = filled_rects(h);
  ASSERT_EQ(resting.size(), 1u) << "no shadow, no highlight";
  h.pointer_move(r.rect.center());
  h.pointer_press(r.rect.center());
  // More than one frame, so a hover or press change that is eased in would have time to show.
  for (int i = 0; i < 3; ++i) (void)show_once(h, theme, disabled);
  const std::vector<RectShape> rects = filled_rects(h);
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].fill, resting[0].fill) << "no hover or pressed change";
  // filled_rects leaves blurred rects out, so the absence of a shadow is checked on the unfiltered
  // list.
  for (const RectShape& s : h.shapes_of<RectShape>()) EXPECT_EQ(s.blur_width, 0.0f);
  const Color32 text = h.shapes_of<tessix_ui::GalleyShape>()[0].color;
  EXPECT_EQ(text, muted_in_scope);
}

// The highlight is the one line segment these buttons paint, so counting segments is enough. A
// selected ghost and a danger button do fill their background but get no highlight.
TEST(KitButtonLook, InsetHighlightOnlyOnPrimaryDestructiveAndSecondary) {
  struct Case {
    const char* name;
    KitButton button;
    bool highlight;
  };
  // Made from a primary button by changing its tone, which keeps everything else alike.
  KitButton destructive = KitButton::primary("Delete");
  destructive.tone = ButtonTone::Destructive;
  const Case cases[] = {
      {"primary", KitButton::primary("Go"), true},
      {"destructive", destructive, true},
      {"secondary", KitButton::secondary("Go"), true},
      {"selected ghost", KitButton::ghost("Go").with_selected(true), false},
      {"danger", KitButton::danger("Go"), false},
  };
  for (const bool dark : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dark ? ", dark" : ", light"));
      Harness h;
      (void)show_once(h, dark ? KitTheme::dark_palette() : KitTheme::light_palette(), [&](Ui& ui) { return c.button.show(ui); });
      EXPECT_EQ(filled_rects(h).size(), 1u);
      EXPECT_EQ(h.shapes_of<tessix_ui::LineSegmentShape>().size(), c.highlight ? 1u : 0u);
    }
  }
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
    // Searches the fills instead of taking a fixed index, so other rects in the frame do not
    // matter.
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
  // The harness is about 800 points wide; the tolerance of 20 leaves room for margins.
  EXPECT_NEAR(r.rect.width(), 800.0f - 2 * 0.0f, 20.0f);
  const auto texts = h.shapes_of<tessix_ui::GalleyShape>();
  ASSERT_FALSE(texts.empty());
  // 12 is the padding of a medium button. A centred label would start far to the right of it in a
  // button this wide.
  EXPECT_NEAR(texts[0].pos.x, r.rect.min.x + 12.0f, 0.01f);
}

// Takes three frames: one to learn the button's id, one to give it the focus and one to receive
// the key.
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
      // Asks for Space after the button has run in the same frame. False in the last frame means
      // the button consumed the key, so nothing drawn later can react to it again.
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

TEST(IconButtonLook, SecondaryOutlineFollowsTheSelection) {
  for (const bool dark : {true, false}) {
    for (const bool selected : {false, true}) {
      SCOPED_TRACE(std::string(dark ? "dark" : "light") + (selected ? ", selected" : ""));
      const KitTheme t = dark ? KitTheme::dark_palette() : KitTheme::light_palette();
      Harness h;
      for (int i = 0; i < 2; ++i) {  // the first frame switches the harness's dark look to the theme's
        (void)show_once(h, t, [&](Ui& ui) { return IconButton{"Mixer", 5, DotTone::None, ButtonTone::Secondary, 2, selected}.show(ui); });
      }
      // The border moves towards the accent when selected and towards the muted text otherwise, by
      // a larger share in the dark theme.
      const Color32 want = selected ? mix_color(t.border, t.accent, dark ? 0.45f : 0.35f)
                                    : mix_color(t.border, t.text_muted, dark ? 0.20f : 0.14f);
      bool found = false;
      // The stroke width of 1 picks out the outline among the other rects.
      for (const RectShape& r : h.shapes_of<RectShape>()) found = found || (r.stroke.width == 1.0f && r.stroke.color == want);
      EXPECT_TRUE(found);
    }
  }
}

TEST(IconButtonLook, SizesAndTheNotificationDot) {
  const KitTheme theme = KitTheme::dark_palette();
  // Size codes with the width and height they must give; code 3 is the one here that is not
  // square.
  const std::pair<std::uint8_t, tessix_ui::Vec2> sizes[] = {{0, {28, 28}}, {1, {24, 24}}, {3, {30, 26}}, {4, {34, 34}}};
  for (const auto& [size, want] : sizes) {
    SCOPED_TRACE(int(size));
    Harness h;
    const Response r = show_once(h, theme, [&](Ui& ui) { return IconButton{"Mixer", 5, DotTone::Danger, ButtonTone::Ghost, size}.show(ui); });
    EXPECT_EQ(r.rect.size(), want);
    const auto circles = h.shapes_of<tessix_ui::CircleShape>();
    // The dot is painted last, as a circle in the surface colour with the danger circle on top.
    // Counting from the back keeps the check apart from circles in the icon, and the assertion
    // guards the index size() - 2, which would wrap below zero.
    ASSERT_GE(circles.size(), 2u);
    EXPECT_EQ(circles[circles.size() - 2].fill, theme.surface);
    EXPECT_EQ(circles.back().fill, theme.danger);
    EXPECT_FLOAT_EQ(circles[circles.size() - 2].radius, 4.0f);
  }
}

// ---------------------------------------------------------------------------
// Text fields

// A field shown every frame in a column of the given width, with the access
// tree on; `show` draws it and returns the editor's response.
struct FieldRig {
  Harness h;
  std::string text;
  // Width of the column the field is laid out in. The column starts at (10, 10), which is where
  // the 10 in the position checks below comes from.
  float column = 400.0f;
  Response last;
  tessix_ui::Id region;

  // Switched on before the first frame, since node_labeled reads the tree without checking that
  // there is one.
  explicit FieldRig(std::string initial = {}) : text(std::move(initial)) { h.ctx().set_access_tree_wanted(true); }
  // The text belongs to the rig and goes in by reference, so edits made in one frame are there in
  // the next.
  void frame(const std::function<Response(Ui&, std::string&)>& show) {
    h.step([&](Ui& ui) {
      apply_theme(KitTheme::dark_palette(), ui.ctx());
      region = ui.id();
      Ui col = ui.child_ui(tessix_ui::Rect::from_min_size({10, 10}, {column, 300}), tessix_ui::Layout::vertical());
      last = show(col, text);
    });
  }
  // Returns the first node with the label, or null. The pointer leads into the current output, so
  // use it before the next frame.
  const tessix_ui::AccessNode* node_labeled(std::string_view label) const {
    for (const tessix_ui::AccessNode& n : h.output().access_tree->nodes) {
      if (n.info.label == label) return &n;
    }
    return nullptr;
  }
  // The text of each galley in the frame, in the order the shapes are listed.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) out.push_back(g.galley->text);
    return out;
  }
};

TEST(TextInputSecret, OneBulletPerCharacterAndTheEyeRevealsIt) {
  FieldRig rig("p\u00e4\u6f22\U0001F600");  // 1-, 2-, 3- and 4-byte characters
  auto show = [](Ui& ui, std::string& t) { return TextInput("pw", t).with_secret(true).with_label("Password").show(ui); };
  rig.frame(show);
  // The text is 1 + 2 + 3 + 4 = 10 bytes long, so a count by bytes would give ten bullets instead
  // of four.
  EXPECT_EQ(rig.texts(), std::vector<std::string>{"\u2022\u2022\u2022\u2022"});
  const tessix_ui::AccessNode* field = rig.node_labeled("Password");
  ASSERT_NE(field, nullptr);
  // Assistive tools get the bullets too, not the text behind them.
  EXPECT_EQ(field->info.value, tessix_ui::AccessValue(std::string("\u2022\u2022\u2022\u2022")));
  ASSERT_NE(rig.node_labeled("Show secret"), nullptr);
  // Copied out as a point, because the node is gone once the next frame is drawn.
  const tessix_ui::Vec2 eye = rig.node_labeled("Show secret")->bounds.center();
  rig.h.click(eye);
  rig.frame(show);
  rig.frame(show);  // the click's frame asked for this one
  EXPECT_EQ(rig.texts(), std::vector<std::string>{rig.text});
  EXPECT_EQ(rig.node_labeled("Show secret"), nullptr);
  ASSERT_NE(rig.node_labeled("Hide secret"), nullptr);
  // The tooltip after resting on the eye says the same.
  rig.h.pointer_move(eye);
  rig.frame(show);
  // The frame before this one puts the pointer on the eye; the two seconds then outlast the
  // tooltip's delay.
  rig.h.advance(2.0);
  rig.frame(show);
  const std::vector<std::string> shown = rig.texts();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "Hide secret"), shown.end());
}

TEST(TextInputState, WarningShowsItsIconAndTheMessageWrappedToTheFieldWidth) {
  FieldRig rig;
  const KitTheme theme = KitTheme::dark_palette();
  const std::string message = "This name is already taken by another instrument in the project";
  rig.frame([&](Ui& ui, std::string& t) {
    return TextInput("name", t).width(200).with_state(FieldState::Warning, message).show(ui);
  });
  const tessix_ui::Rect box = rig.last.rect;  // the editor's row inside the 24-point box
  const auto galleys = rig.h.shapes_of<tessix_ui::GalleyShape>();
  // Points into galleys, which has to stay alive until the last check on it.
  const tessix_ui::GalleyShape* msg = nullptr;
  for (const auto& g : galleys) {
    if (g.galley->text == message) msg = &g;
  }
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->color, theme.warning);
  EXPECT_GT(msg->galley->rows.size(), 1u);
  // The message is indented by 19, the 14-point icon plus a gap of 5. That is taken off the width
  // of 200 here and added to the left edge in the next check.
  EXPECT_LE(msg->galley->width, 200.0f - 19.0f);
  EXPECT_NEAR(msg->pos.x, 10.0f + 19.0f, 0.01f);
  const float below = 10.0f + field_metrics(0, theme.comfortable).height + 4.0f;  // 4 points under the field
  EXPECT_NEAR(msg->pos.y, below, 0.01f);
  EXPECT_LT(box.max.y, msg->pos.y);
  // Icon 133 in the warning colour fills the 14-point square before the text.
  const tessix_ui::Rect icon_area = tessix_ui::Rect::from_min_size({10, below}, {14, 14});
  bool icon = false;
  for (const tessix_ui::LayerShapes& l : rig.h.output().layers) {
    for (const tessix_ui::ClippedShape& c : l.shapes) {
      const tessix_ui::Rect b = tessix_ui::shape_bounds(c.shape);
      // A shape with empty bounds could count as lying inside the square, so it is skipped. The
      // half point around the square allows for edges that overshoot slightly.
      if (b.is_positive() && icon_area.expand(0.5f).contains_rect(b)) icon = true;
    }
  }
  EXPECT_TRUE(icon);
  // None and Valid show no message line.
  FieldRig valid;
  valid.frame([&](Ui& ui, std::string& t) { return TextInput("v", t).with_state(FieldState::Valid, message).show(ui); });
  // Neither the message nor a placeholder is drawn, and the field's text is empty, so no galley is
  // left.
  EXPECT_EQ(valid.texts().size(), 0u);
}

TEST(SearchFieldLayout, ClearButtonMagnifierAndBadgeByWidth) {
  struct Case {
    const char* name;
    float width;
    std::string text;
    bool clear;
    float editor_left;  // from the field's left edge
    bool badge;
  };
  // The editor starts 4 points in without the magnifier and 28 with it. The clear button needs
  // both text and enough width; the badge needs an empty text.
  const Case cases[] = {
      {"50 wide: no clear button", 50, "abc", false, 4, false},
      {"60 wide: clear, no magnifier", 60, "abc", true, 4, false},
      {"100 wide, empty, idle: the badge", 100, "", false, 28, true},
      {"100 wide with text: no badge", 100, "x", true, 28, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldRig rig(c.text);
    rig.column = c.width;  // the minimum 72 gives way to a narrower column
    rig.frame([&](Ui& ui, std::string& t) {
      return search_field(SearchField("find", t, "Search", "Clear search").with_shortcut_hint("/"), ui).response;
    });
    EXPECT_EQ(rig.node_labeled("Clear search") != nullptr, c.clear);
    // Subtracts the column's left edge of 10 to get the offset inside the field.
    EXPECT_NEAR(rig.last.rect.min.x - 10.0f, c.editor_left, 0.01f);
    const std::vector<std::string> texts = rig.texts();
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "/") != texts.end(), c.badge);
  }
}

TEST(SearchFieldClear, TheClearButtonEmptiesTheTextAndFocusesTheEditor) {
  FieldRig rig("organ");
  SearchFieldResult result;
  auto show = [&](Ui& ui, std::string& t) {
    result = search_field(SearchField("find", t, "Search", "Clear search"), ui);
    return result.response;
  };
  rig.frame(show);
  ASSERT_FALSE(rig.last.has_focus);
  ASSERT_NE(rig.node_labeled("Clear search"), nullptr);
  // The click is handled in the next frame, which already empties the text and reports it. The
  // focus on the editor shows one frame later.
  rig.h.click(rig.node_labeled("Clear search")->bounds.center());
  rig.frame(show);
  EXPECT_EQ(rig.text, "");
  EXPECT_TRUE(result.cleared);
  // Clearing counts as a change, so a caller that watches just the response still notices it.
  EXPECT_TRUE(rig.last.changed);
  rig.frame(show);
  EXPECT_TRUE(rig.last.has_focus);
  EXPECT_EQ(rig.node_labeled("Clear search"), nullptr) << "no clear button for an empty text";
  // Typing shows that the editor really takes input, beyond reporting the focus.
  rig.h.type_text("x");
  rig.frame(show);
  EXPECT_EQ(rig.text, "x");
}

// The steps build on each other: composing is started, ended by a press, and then Escape is sent
// twice with the focus still in place.
TEST(SearchFieldKeys, EscapeClearsThenDropsFocusAndBelongsToTheInputMethodWhileComposing) {
  FieldRig rig("piano");
  SearchFieldResult result;
  auto show = [&](Ui& ui, std::string& t) {
    result = search_field(SearchField("find", t, "Search", "Clear"), ui);
    return result.response;
  };
  rig.frame(show);
  const tessix_ui::Id editor = rig.last.id;
  rig.h.ctx().focus_request(editor);
  rig.frame(show);
  ASSERT_TRUE(rig.last.has_focus);
  // The field keeps its composing flag in the context's memory under the editor's id; this repeats
  // that key to read it.
  const tessix_ui::Id composing = editor.with("ime-composition");

  // Pre-edit: Escape neither clears nor drops focus.
  rig.h.ime_preedit("ni");
  rig.frame(show);
  // The fallback is the opposite of what is expected, here and in the check after the press, so a
  // missing flag fails in both places.
  EXPECT_TRUE(memory_get<bool>(rig.h.ctx(), composing).value_or(false));
  rig.h.key(Key::Escape);
  rig.frame(show);
  EXPECT_EQ(rig.text, "piano");
  EXPECT_FALSE(result.cleared);
  EXPECT_TRUE(rig.last.has_focus);

  // A pointer press in a frame with an input-method event ends composing.
  rig.h.ime_preedit("nih");
  rig.h.pointer_press(rig.last.rect.center());
  rig.frame(show);
  EXPECT_FALSE(memory_get<bool>(rig.h.ctx(), composing).value_or(true));
  rig.h.pointer_release(rig.last.rect.center());
  // Releases the button and ends the composition with an empty commit, so nothing is pending when
  // Escape follows.
  rig.h.ime_commit("");
  rig.frame(show);

  // With text present, Escape clears it and keeps the focus. The second Escape finds nothing to
  // clear and drops the focus, which is read a frame later.
  rig.h.key(Key::Escape);
  rig.frame(show);
  EXPECT_EQ(rig.text, "");
  EXPECT_TRUE(result.cleared);
  EXPECT_TRUE(rig.last.changed);
  EXPECT_TRUE(rig.last.has_focus);
  rig.h.key(Key::Escape);
  rig.frame(show);
  rig.frame(show);
  EXPECT_FALSE(rig.last.has_focus);
}

TEST(FieldWidth, ClampsToTheColumnAndIgnoresBadWidths) {
  struct Case {
    const char* name;
    float column;
    float set;
    float want;
  };
  // The minimum of 64 is applied before the column's limit: 100 in a column of 50 ends at 50,
  // below the minimum. -1 marks a row that sets no width.
  const Case cases[] = {
      {"default 260 in a wide column", 400, -1, 260},
      {"set width below the minimum rises to 64", 400, 10, 64},
      {"narrow column wins over the minimum", 50, 100, 50},
      {"not finite is ignored", 400, std::nanf(""), 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldRig rig;
    rig.column = c.column;
    float width = 0;
    rig.frame([&](Ui& ui, std::string& t) {
      TextInput in("w", t);
      // NaN needs its own test because a comparison with it is false, and the row would otherwise
      // run with no width set at all.
      if (c.set >= 0 || std::isnan(c.set)) in.width(c.set);
      const Response r = in.show(ui);
      // Measured on the ui, since the response's rect is that of the editor inside the box and is
      // narrower.
      width = ui.min_rect().width();
      return r;
    });
    EXPECT_NEAR(width, c.want, 0.01f);
  }
}

// ---------------------------------------------------------------------------
// Select

struct SelectRig {
  // Supplies the harness, the column and the access tree; its text is not used by the select.
  FieldRig field;
  // Index into options, or nullopt while nothing is chosen.
  std::optional<std::size_t> selection;
  // The filter holds a pointer to this string, so it has to outlive the frame and stay in place.
  std::string filter_text;
  bool with_filter = false;
  std::vector<SelectOption> options;
  Response last;

  explicit SelectRig(std::vector<SelectOption> opts) : options(std::move(opts)) {}
  // The SelectField is built anew in each frame. Whether the popup is open is remembered by the
  // context, not by the field.
  void frame() {
    field.frame([&](Ui& ui, std::string&) {
      SelectField select(ui.ctx(), "instrument");
      if (with_filter) select.filter = SelectFilter{&filter_text, "Filter"};
      last = select_popup(select, ui, selection, options);
      // Repeats the way the popup's id is derived from the ui and the name, so that is_open can
      // ask the context about it. It has to be made from the same ui the select is shown in.
      popup_id = ui.make_id("instrument").with("popup");
      return last;
    });
  }
  // Needs an earlier frame, because it clicks at the centre of the last response. One frame takes
  // the click, and the second puts the opened popup into the output.
  void open() {
    field.h.click(last.rect.center());
    frame();
    frame();
  }
  // The option rows shown, in order.
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const tessix_ui::AccessNode& n : field.h.output().access_tree->nodes) {
      if (n.info.role == tessix_ui::AccessRole::SelectableLabel) out.push_back(n.info.label);
    }
    return out;
  }
  // The option row of a label, copied (the tree is replaced every frame).
  std::optional<tessix_ui::AccessNode> row(std::string_view label) const {
    for (const tessix_ui::AccessNode& n : field.h.output().access_tree->nodes) {
      if (n.info.role == tessix_ui::AccessRole::SelectableLabel && n.info.label == label) return n;
    }
    return std::nullopt;
  }
  tessix_ui::Id popup_id;
  // Meaningful after the first frame, which is what sets popup_id.
  bool is_open() const { return field.h.ctx().is_popup_open(popup_id); }
};

TEST(SelectSize, FieldAndPopupWidths) {
  // The field takes the column's width within 72 and 180. Unlike a text input it keeps its minimum
  // in a narrower column: 50 gives 72.
  for (const auto& [column, want] : {std::pair{120.0f, 120.0f}, {50.0f, 72.0f}, {400.0f, 180.0f}}) {
    SCOPED_TRACE(column);
    SelectRig rig({{"Piano"}});
    rig.field.column = column;
    rig.frame();
    EXPECT_EQ(rig.last.rect.width(), want);
  }
  // Without a wanted width the popup is 220 wide, less when the last argument is small, but not
  // below 140. A wanted width of 300 is used as it is when there is room.
  EXPECT_EQ(select_popup_width(std::nullopt, 100, 800), 220.0f);
  EXPECT_EQ(select_popup_width(std::nullopt, 100, 200), 176.0f);
  EXPECT_EQ(select_popup_width(std::nullopt, 100, 100), 140.0f);
  EXPECT_EQ(select_popup_width(300.0f, 100, 800), 300.0f);
  SelectField s(tessix_ui::Context{}, "x");
  // A width that is not a number leaves the field's width unset, while a popup width of 10 is
  // raised to the minimum of 140.
  s.width(std::nanf("")).popup_width(10);
  EXPECT_FALSE(s.field_width.has_value());
  EXPECT_EQ(s.popup_field_width, 140.0f);
}

TEST(SelectPopup, FilterAndArrowsStepThroughTheShownOptions) {
  SelectRig rig({{"Piano"}, {"Organ"}, {"Pipe"}});
  rig.with_filter = true;
  // Stands for text from an earlier use of the popup.
  rig.filter_text = "left over";
  rig.frame();
  rig.open();
  ASSERT_TRUE(rig.is_open());
  EXPECT_EQ(rig.filter_text, "");  // opening empties the filter
  EXPECT_EQ(rig.rows(), (std::vector<std::string>{"Piano", "Organ", "Pipe"}));
  rig.field.h.type_text("PI");  // the filter field has the focus; matching ignores case
  rig.frame();
  EXPECT_EQ(rig.filter_text, "PI");
  // A frame more than the typing needs, so the rows that are read come from the new filter.
  rig.frame();
  EXPECT_EQ(rig.rows(), (std::vector<std::string>{"Piano", "Pipe"}));
  std::vector<std::size_t> chosen;
  // Nothing is selected at first, so the first Down takes the first row shown. Piano is 0 and Pipe
  // is 2, and the third step wraps round to Piano. The numbers index the full list and not the
  // filtered rows, which is why 1 does not appear.
  for (int i = 0; i < 3; ++i) {
    rig.field.h.key(Key::ArrowDown);
    rig.frame();
    EXPECT_TRUE(rig.last.changed);
    // 99 is no valid index, so a missing selection shows up in the comparison.
    chosen.push_back(rig.selection.value_or(99));
  }
  EXPECT_EQ(chosen, (std::vector<std::size_t>{0, 2, 0}));
  EXPECT_TRUE(rig.is_open());
  // Nothing matching: the empty text, and the arrows change nothing.
  rig.field.h.type_text("x");
  rig.frame();
  rig.field.h.key(Key::ArrowUp);
  rig.frame();
  EXPECT_TRUE(rig.rows().empty());
  // The selection stays on Piano although the filter now hides it.
  EXPECT_EQ(rig.selection, 0u);
  EXPECT_FALSE(rig.last.changed);
  const std::vector<std::string> texts = rig.field.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "No matching options"), texts.end());
}

TEST(SelectPopup, ChoosingTheSelectedOptionClosesWithoutAChangeAndDisabledOptionsStayUnchosen) {
  // The last value turns Organ off; it sits between two enabled options so that a step has to pass
  // over it.
  SelectRig rig({{"Piano"}, {"Organ", "Drawbars", kNoIcon, false}, {"Pipe"}});
  rig.selection = 0;
  rig.frame();
  rig.open();
  ASSERT_TRUE(rig.is_open());
  const std::optional<tessix_ui::AccessNode> piano = rig.row("Piano");
  ASSERT_TRUE(piano.has_value());
  EXPECT_EQ(piano->info.selected, true);
  rig.field.h.click(piano->bounds.center());
  rig.frame();
  // Clicking the row that is already selected closes the popup but reports no change.
  EXPECT_FALSE(rig.last.changed);
  EXPECT_FALSE(rig.is_open());
  EXPECT_EQ(rig.selection, 0u);

  // By key: Down skips the disabled Organ; a disabled row takes no focus,
  // so Space on it activates nothing.
  rig.open();
  // Starts from Piano at 0 and lands on Pipe at 2.
  rig.field.h.key(Key::ArrowDown);
  rig.frame();
  EXPECT_EQ(rig.selection, 2u);
  const std::optional<tessix_ui::AccessNode> organ = rig.row("Organ");
  ASSERT_TRUE(organ.has_value());
  EXPECT_FALSE(organ->info.enabled);
  // Requests the focus for the disabled row directly, then tries Space and a click on it; the
  // selection must stay at 2 after both.
  rig.field.h.ctx().focus_request(organ->id);
  rig.field.h.key(Key::Space);
  rig.frame();
  rig.field.h.click(organ->bounds.center());
  rig.frame();
  EXPECT_EQ(rig.selection, 2u);
}

TEST(SelectPopup, ADisabledFieldDoesNotOpenAndClosesAnOpenPopup) {
  SelectRig rig({{"Piano"}, {"Organ"}});
  bool enabled = false;
  // Replaces SelectRig::frame because the select has to sit inside a scope that can be disabled.
  // The popup id is made from the inner ui for the same reason, and enabled is read anew in each
  // frame.
  auto frame = [&] {
    rig.field.frame([&](Ui& ui, std::string&) {
      return ui.add_enabled_ui(enabled, [&](Ui& inner) {
        rig.last = select_popup(SelectField(inner.ctx(), "instrument"), inner, rig.selection, rig.options);
        rig.popup_id = inner.make_id("instrument").with("popup");
        return rig.last;
      });
    });
  };
  // The first click falls on a disabled field and must do nothing. The same sequence is then
  // repeated with the field enabled, which shows that the click itself was well placed.
  frame();
  rig.field.h.click(rig.last.rect.center());
  frame();
  frame();
  EXPECT_FALSE(rig.is_open());
  enabled = true;
  frame();
  rig.field.h.click(rig.last.rect.center());
  frame();
  frame();
  ASSERT_TRUE(rig.is_open());
  // Disabling the scope has to close the open popup within the next frame, without any input.
  enabled = false;
  frame();
  EXPECT_FALSE(rig.is_open());
}

TEST(SelectIndex, ShowIndexClampsAndWritesBack) {
  const std::vector<SelectOption> options = {{"Piano"}, {"Organ"}, {"Pipe"}};
  FieldRig rig;
  // Past the end of the three options, so the field shows the last one. The caller's value is
  // overwritten when an option is chosen, not while it is just displayed.
  std::size_t index = 7;
  Response r;
  auto frame = [&](std::span<const SelectOption> opts) {
    rig.frame([&](Ui& ui, std::string&) {
      r = SelectField(ui.ctx(), "i").show_index(ui, index, opts);
      return r;
    });
  };
  frame(options);
  std::vector<std::string> texts = rig.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Pipe"), texts.end());
  EXPECT_EQ(index, 7u);  // nothing chosen, nothing written
  rig.h.click(r.rect.center());
  frame(options);
  frame(options);
  const tessix_ui::AccessNode* piano = rig.node_labeled("Piano");
  ASSERT_NE(piano, nullptr);
  rig.h.click(piano->bounds.center());
  frame(options);
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(r.changed);
  // An empty list has no last option to clamp to, so the field falls back to its placeholder.
  frame({});
  texts = rig.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Select\u2026"), texts.end());
}

// ---------------------------------------------------------------------------
// Toggle, chips and segmented control

TEST(ToggleSwitchLook, WidthKnobAndFlip) {
  const KitTheme theme = KitTheme::dark_palette();
  Harness h;
  bool on = false;
  bool with_label = false;
  Response r;
  // Reads with_label and on by reference, so a later call shows the switch with the changed
  // values.
  auto frame = [&] { r = show_once(h, theme, [&](Ui& ui) { return toggle_switch(ToggleSwitch(with_label ? "Metronome" : "", on), ui); }); };
  frame();
  EXPECT_EQ(r.rect.width(), 38.0f);
  with_label = true;
  frame();
  // "Metronome" has 9 letters: 9 x 13 x 0.6 = 70.2, plus 49 gives 119.2.
  EXPECT_NEAR(r.rect.width(), 9 * 13 * 0.6f + 49.0f, 0.01f);  // label + 8 + 35 + 6
  // The knob is the last circle painted. Its radius is 7 at rest and 6 while pressed.
  auto knob = [&] { return h.shapes_of<tessix_ui::CircleShape>().back().radius; };
  EXPECT_EQ(knob(), 7.0f);
  h.pointer_move(r.rect.center());
  // Press and release go in separate frames, because the value flips on the release and must still
  // be off while the button is held.
  h.pointer_press(r.rect.center());
  frame();
  EXPECT_EQ(knob(), 6.0f);
  EXPECT_FALSE(on);
  h.pointer_release(r.rect.center());
  frame();
  EXPECT_TRUE(on);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(knob(), 7.0f);
  // A frame without new input, to show that the click is not counted a second time.
  frame();
  EXPECT_TRUE(on);  // once per click
  EXPECT_FALSE(r.changed);
}

TEST(ChipClicks, RemoveReportsRemovedNotClickedAndTheBodyTheOpposite) {
  const KitTheme theme = KitTheme::dark_palette();
  Harness h;
  ChipResult res;
  Chip c;
  c.label = "Transport";
  c.removable = true;
  c.remove_hint = "Remove filter";
  auto frame = [&] { (void)show_once(h, theme, [&](Ui& ui) { res = chip(c, ui); return res.response; }); };
  frame();
  // Kept as a copy, since res is replaced in the next frame and the second click still needs the
  // position.
  const tessix_ui::Rect body = res.response.rect;
  // 12 points in from the right end lies on the remove button; the same distance from the left
  // lies on the body. A click must set exactly one of the two flags.
  h.click({body.max.x - 12.0f, body.center().y});
  frame();
  EXPECT_TRUE(res.removed);
  EXPECT_FALSE(res.response.clicked);
  h.click({body.min.x + 12.0f, body.center().y});
  frame();
  EXPECT_FALSE(res.removed);
  EXPECT_TRUE(res.response.clicked);
}

TEST(SegmentedKeys, ArrowsWrapAndHomeEndReachTheEnds) {
  const KitTheme theme = KitTheme::dark_palette();
  const Segment segments[] = {{"Select"}, {"Draw"}, {"Erase"}};
  Harness h;
  std::size_t selected = 1;
  Response r;
  tessix_ui::Id control;
  auto frame = [&] {
    r = show_once(h, theme, [&](Ui& ui) {
      // Repeats how the control derives its id, so the test can name single segments through
      // segment_id.
      control = ui.make_id("tools").with("segments");
      return SegmentedControl("tools").show(ui, selected, segments);
    });
  };
  frame();
  // Focus starts on segment 1, the selected one, since the arrow keys go to the focused segment.
  h.ctx().focus_request(segment_id(control, 1));
  frame();
  struct Step {
    Key key;
    std::size_t want;
  };
  // The steps run on from each other: 1 goes to 0, Left wraps from 0 to 2, Home gives 0 and End
  // gives 2.
  for (const Step& s : {Step{Key::ArrowLeft, 0}, Step{Key::ArrowLeft, 2}, Step{Key::Home, 0}, Step{Key::End, 2}}) {
    SCOPED_TRACE(tessix_ui::key_name(s.key));
    h.key(s.key);
    frame();
    EXPECT_EQ(selected, s.want);
    EXPECT_TRUE(r.changed);
    // The focus has to move along with the selection, or the next arrow key would start from the
    // old segment.
    EXPECT_TRUE(h.ctx().has_focus(segment_id(control, s.want)));
  }
  // Narrower than its natural width: the segments share the room in proportion.
  const Response narrow = show_once(h, theme, [&](Ui& ui) { return SegmentedControl("n").width(60).show(ui, selected, segments); });
  EXPECT_EQ(narrow.rect.width(), 60.0f);
}

}  // namespace
}  // namespace tessix_kit
