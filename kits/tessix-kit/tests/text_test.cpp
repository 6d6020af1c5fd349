/*
 * Checks the text helpers against fonts with one fixed advance, so that expected widths can be
 * worked out by hand. Helpers that need only fonts are called directly. Those that paint or
 * measure through a Ui run inside Harness::step, hand their results out through captured
 * variables, and are judged afterwards by the shapes and access tree that the step left behind.
 * The last test covers the plain string helpers, which need neither.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tessix_kit/text/text.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/accessibility.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "text_core/utf8_text.hpp"

namespace tessix_kit {
namespace {

using namespace tessix_ui;
using tessix_ui_harness::Harness;

// Fixed advance: every character is 0.6 x size wide; at 10 points, 6.
const FontId kFont = FontId::proportional(10);

// A text fits up to half a point past the limit: "Hello" is 5 x 6 = 30, so 29.6 (30.1 allowed)
// keeps it and 29.4 (29.9 allowed) cuts it. Three letters and the ellipsis take 24; a fourth
// letter would be back at 30.
TEST(ElideText, KeepsWholeTextsCutsOnCharactersAndFallsBackToTheEllipsis) {
  auto fonts = Fonts::fixed_advance();
  struct Case {
    const char* name;
    std::string_view text;
    float limit;
    std::string_view expected;
    bool elided;
  };
  const Case cases[] = {
      {"narrower than the limit", "Hello", 40, "Hello", false},
      {"exactly the limit", "Hello", 30, "Hello", false},
      {"0.4 points over the limit", "Hello", 29.6f, "Hello", false},
      {"0.6 points over the limit", "Hello", 29.4f, "Hel\u2026", true},
      {"a limit under the ellipsis", "Hello", 5.9f, "\u2026", true},
      {"room for the ellipsis alone", "Hello", 6, "\u2026", true},
      {"trailing spaces of the prefix kept", "ab  cdefgh", 30, "ab  \u2026", true},
      {"Cyrillic", "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", 30.5f,
       "\u041f\u0440\u0438\u0432\u2026", true},
      {"CJK", "\u4e2d\u6587\u5b57\u4f53\u6d4b\u8bd5", 24, "\u4e2d\u6587\u5b57\u2026", true},
      {"empty text", "", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ElidedText e = layout_text_elided(*fonts, c.text, kFont, c.limit);
    EXPECT_EQ(e.galley->text, c.expected);
    EXPECT_EQ(e.elided, c.elided);
    EXPECT_TRUE(text_core::is_valid_utf8(e.galley->text));
  }
}

// The bound grows as a binary search over the prefix length does: one character allows 0 + 3 = 3
// layouts, 4097 allow 12 + 3 = 15. Dropping one character at a time would break it on the long
// texts.
TEST(ElideText, LaysOutAtMostLog2NPlusThreeTimes) {
  auto fonts = Fonts::fixed_advance();
  for (std::size_t n : {1u, 2u, 3u, 7u, 64u, 100u, 1000u, 4097u}) {
    SCOPED_TRACE(n);
    std::string text;
    // Mixing two-byte and one-byte characters makes byte offsets and character counts drift apart,
    // while each character stays 6 points wide.
    for (std::size_t i = 0; i < n; ++i) text += (i % 3 == 0) ? "\u0436" : "x";
    int layouts = 0;
    const auto counting = [&](std::string_view t) {
      ++layouts;
      return fonts->layout_no_wrap(t, kFont);
    };
    // Every limit from nothing to just under the whole text.
    for (float limit : {1.0f, 6.0f, 13.0f, static_cast<float>(n) * 3.0f, static_cast<float>(n) * 6.0f - 1.0f}) {
      layouts = 0;
      const ElidedText e = layout_text_elided_with(counting, text, limit);
      EXPECT_LE(layouts, static_cast<int>(std::floor(std::log2(static_cast<double>(n)))) + 3) << limit;
      // The ellipsis is returned even where it does not fit, so a limit of 1 is held to its 6
      // points, not to 1.5.
      EXPECT_LE(e.galley->width, std::max(limit + 0.5f, 6.0f));
    }
  }
}

TEST(KeyGlyphText, EndsInTheKeysSymbol) {
  Harness h;
  struct Case {
    const char* name;
    KeyboardShortcut shortcut;
    std::string_view expected;
  };
  const Case cases[] = {
      {"Ctrl and the up arrow", {Modifiers::with_ctrl(), Key::ArrowUp}, "Ctrl+\u2191"},
      {"the left arrow alone", {{}, Key::ArrowLeft}, "\u2190"},
      {"Shift and the down arrow", {Modifiers::with_shift(), Key::ArrowDown}, "Shift+\u2193"},
      {"a letter is the toolkit's text", {{.ctrl = true, .shift = true}, Key::S}, "Ctrl+Shift+S"},
      {"a digit", {{.alt = true}, Key::Num1}, "Alt+1"},
      {"a named key with a symbol", {Modifiers::with_ctrl(), Key::Minus}, "Ctrl+-"},
      {"a named key without one", {{}, Key::Escape}, "Escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_glyph_text(h.ctx(), c.shortcut), c.expected);
  }
  // Ctrl comes out ahead of Alt although the initializer names alt first: the order is the
  // formatter's own.
  EXPECT_EQ(format_shortcut({{.alt = true, .ctrl = true, .shift = true, .super = true}, Key::F5}),
            "Ctrl+Alt+Shift+Super+F5");
  const KeyboardShortcut chord[] = {{Modifiers::with_ctrl(), Key::K}, {Modifiers::with_ctrl(), Key::ArrowRight}};
  EXPECT_EQ(shortcut_chord_text(h.ctx(), chord), "Ctrl+K Ctrl+\u2192");
}

TEST(KitTextWidgets, CalloutSegmentsAndShortcutWidths) {
  Harness h;
  Rect empty_pill, pill;
  std::vector<float> widths;
  // No width is negative, so a result of 0 further down proves that the call ran.
  float widest = -1, none = -1;
  // The banner takes its tone from the kit theme of its region, not from
  // the toolkit's visuals: a scoped theme with colours of its own shows it.
  KitTheme theme = KitTheme::dark_palette();
  theme.warning = Color32{200, 10, 20, 255};
  theme.success = Color32{10, 210, 30, 255};
  // If these tones equalled the toolkit's, the colour checks below would pass whichever theme the
  // banner read.
  ASSERT_NE(theme.warning, Visuals::dark_visuals().warning);
  ASSERT_NE(theme.success, Visuals::dark_visuals().success);
  h.step([&](Ui& ui) {
    scoped_theme(ui, theme, [&](Ui& inner) { empty_pill = callout_banner(inner, "", ToneKind::warning).rect; });
  });
  // Without text the padding remains, 7 on either side, and the height of one 11-point row: 13.75
  // + 6 = 19.75.
  EXPECT_FLOAT_EQ(empty_pill.width(), 14);
  EXPECT_FLOAT_EQ(empty_pill.height(), 11 * 1.25f + 6);
  EXPECT_TRUE(h.shapes_of<GalleyShape>().empty());
  ASSERT_EQ(h.shapes_of<RectShape>().size(), 1u);
  EXPECT_EQ(h.shapes_of<RectShape>()[0].fill, theme.warning.gamma_multiply(20.0f / 255.0f));

  Id pill_id;
  // Has to be set before the step, since the tree is read from that step's output.
  h.ctx().set_access_tree_wanted(true);
  h.step([&](Ui& ui) {
    scoped_theme(ui, theme, [&](Ui& inner) {
      const Response r = callout_banner(inner, "Saved", static_cast<ToneKind>(2));
      pill = r.rect;
      pill_id = r.id;
    });
    const Segment segments[] = {{"Mix", icon::sliders_vertical}, {"Mix", kNoIcon}, {"", kNoIcon}};
    widths = segment_widths(ui, segments, FontId::proportional(13));
    const KeyboardShortcut lead[] = {{Modifiers::with_ctrl(), Key::S}};
    const ShortcutChordGroup groups[] = {{"Edit", {{{.ctrl = true, .shift = true}, Key::Z}}}, {"Empty", {}}};
    const KeyboardShortcut trail[] = {{{}, Key::F1}};
    widest = widest_shortcut_width(ui, lead, groups, trail);
    none = widest_shortcut_width(ui, {}, {}, {});
  });
  EXPECT_FLOAT_EQ(pill.width(), 5 * 6.6f + 14);
  const auto texts = h.shapes_of<GalleyShape>();
  // One galley, the banner's, although segments and shortcuts were measured in the same frame:
  // measuring paints nothing.
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].color, theme.success);
  // The banner tells assistive technology its message, as a label.
  ASSERT_TRUE(h.output().access_tree.has_value());
  const AccessNode* node = h.output().access_tree->find(pill_id);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->info.role, AccessRole::Label);
  EXPECT_EQ(node->info.label, "Saved");
  EXPECT_TRUE(node->info.enabled);
  EXPECT_FLOAT_EQ(texts[0].pos.x, pill.min.x + 7);
  EXPECT_FLOAT_EQ(texts[0].pos.y, pill.min.y + 3);
  ASSERT_EQ(widths.size(), 3u);
  // At 13 points a character takes 7.8, so "Mix" is 23.4. Padding adds 22, which an empty label
  // keeps, and an icon 16 more.
  EXPECT_FLOAT_EQ(widths[0], 3 * 7.8f + 38);
  EXPECT_FLOAT_EQ(widths[1], 3 * 7.8f + 22);
  EXPECT_FLOAT_EQ(widths[2], 22);
  EXPECT_FLOAT_EQ(widest, 12 * 6.6f);  // "Ctrl+Shift+Z"
  EXPECT_EQ(none, 0);

  // A byte outside the known tones falls back to neutral instead of becoming an invalid enum
  // value.
  EXPECT_EQ(tone_kind_from_byte(9), ToneKind::neutral);
  const KitTheme light = KitTheme::light_palette();
  EXPECT_EQ(tone_color(light, tone_kind_from_byte(1)), light.accent_strong);
  EXPECT_EQ(tone_color(light, ToneKind::neutral), light.text_muted);
}

TEST(KitTextWidgets, PaintGalleyAndMeasureUseTheLine) {
  Harness h;
  float width = 0;
  h.step([&](Ui& ui) {
    const GalleyRef g = layout_text(ui.painter(), "Tempo", kFont);
    width = measure_text_width(ui.painter(), "Tempo", kFont);
    paint_galley(ui.painter(), g, Color32::from_hex(0x112233), 5, 7);
  });
  EXPECT_FLOAT_EQ(width, 30);
  const auto texts = h.shapes_of<GalleyShape>();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].pos, (Vec2{5, 7}));
  EXPECT_EQ(texts[0].color, Color32::from_hex(0x112233));
  auto fonts = Fonts::fixed_advance();
  const GalleyRef wrapped = layout_text_wrapped(*fonts, "one two three", kFont, 50);
  // The 13 characters need 78 points, so a limit of 50 forces a break.
  EXPECT_GT(wrapped->rows.size(), 1u);
  EXPECT_LE(wrapped->width, 50);
}

TEST(Utf8Helpers, CountTakeTrimAndLowerCase) {
  EXPECT_EQ(char_count("a\u0436\u4e2d\U0001F3B9"), 4u);
  // An invalid byte counts as one character. The literal is split because "\xffb" would be read as
  // a single hex escape.
  EXPECT_EQ(char_count("a\xff" "b"), 3u);
  EXPECT_EQ(take_chars("\u0436\u4e2dxy", 2), "\u0436\u4e2d");
  EXPECT_EQ(take_chars("ab", 9), "ab");
  // The whole trailing run goes, whichever separators it mixes, and inner ones stay. A path of
  // nothing but separators ends up empty.
  EXPECT_EQ(trim_trailing_separators("C:\\Music\\/\\"), "C:\\Music");
  EXPECT_EQ(trim_trailing_separators("///"), "");
  EXPECT_EQ(trim_trailing_separators("a/b"), "a/b");
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Lower-casing is not one to one: U+0130 becomes two code points, and a capital sigma at the end
  // of a word takes its final form, which depends on its neighbours.
  for (const Case& c : {Case{"Grand PIANO", "grand piano"}, Case{"\u00c4\u00d6\u00dc", "\u00e4\u00f6\u00fc"},
                        Case{"\u0130", "i\u0307"}, Case{"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
                        Case{"\u041c\u0418\u0420", "\u043c\u0438\u0440"}, Case{"\u4e2d\u6587", "\u4e2d\u6587"},
                        Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_lower_full(c.in), c.out);
  }
  // The invalid byte is replaced by U+FFFD, three bytes long, so the result can be longer than the
  // input.
  EXPECT_EQ(to_lower_full("A\xff"), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace tessix_kit
