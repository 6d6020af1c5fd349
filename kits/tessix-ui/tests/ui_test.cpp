// Regions (layouts, allocation, visibility, clips, tags, opacity), the
// painter (placeholders, moved ranges, layer transforms) and shape helpers,
// through the headless harness with fixed-advance text.
#include <gtest/gtest.h>

#include <cmath>

#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui/text_edit.hpp"

#include <functional>
#include <string>
#include "tessix_ui_harness/harness.hpp"

using namespace tessix_ui;
using tessix_ui_harness::Harness;

// Traced on the x axis, right to left gives 100 - 30 = 70, then 70 - 8 - 30 = 32, then -6, so an
// item that no longer fits runs past the region's edge instead of being clamped or dropped. In the
// wrapping row the third item would span 96 to 136, so it starts again at x = 0, y = 10 + 4 = 14.
TEST(Layout, PlacesItemsInItsDirectionWithItemSpacing) {
  struct Row {
    const char* name;
    Layout layout;
    std::vector<Vec2> expected_mins;  // three 30 x 10 items (40 x 10 when wrapping) in a 100 x 100 region
  };
  // Item spacing 8 x 4; wrapping starts a new row when the next item passes x = 100.
  const Row rows[] = {
      {"vertical", Layout::vertical(), {{0, 0}, {0, 14}, {0, 28}}},
      {"horizontal", Layout::horizontal(), {{0, 0}, {38, 0}, {76, 0}}},
      {"right to left", Layout::right_to_left(), {{70, 0}, {32, 0}, {-6, 0}}},
      {"bottom up", Layout::bottom_up(), {{0, 90}, {0, 76}, {0, 62}}},
      {"wrapping", Layout::horizontal_wrapped(), {{0, 0}, {48, 0}, {0, 14}}},
      {"centred", Layout::vertical().with_cross_align(Align::Center), {{35, 0}, {35, 14}, {35, 28}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    std::vector<Vec2> mins;
    // The callback has to run exactly once per step: a second pass would append three more
    // positions and the comparison below would fail.
    h.step([&](Ui& ui) {
      Ui region = ui.child_ui(Rect::from_min_size({0, 0}, {100, 100}), row.layout);
      // The name is wrapped in a string_view so that the characters are compared; == on two const
      // char pointers would compare addresses.
      const float w = std::string_view(row.name) == "wrapping" ? 40.0f : 30.0f;
      for (int i = 0; i < 3; ++i) mins.push_back(region.allocate_space({w, 10}).min);
    });
    EXPECT_EQ(mins, row.expected_mins);
  }
}

TEST(Layout, ChildRegionsAdvanceTheParentAndJustifyFillsTheWidth) {
  Harness h;
  Rect after, justified;
  h.step([&](Ui& ui) {
    Ui region = ui.child_ui(Rect::from_min_size({10, 10}, {200, 200}), Layout::vertical());
    // The nested row measures 50 + 8 + 50 = 108 wide and 30 high, and the parent's cursor moves
    // past that whole area when the row ends.
    region.horizontal([](Ui& row) {
      row.allocate_space({50, 20});
      row.allocate_space({50, 30});
    });
    after = region.allocate_space({10, 10});
    // Unlike horizontal(), a child_ui with an explicit rectangle takes no space from its parent,
    // whose next item would still follow the 10 x 10 one.
    Ui just = region.child_ui(Rect::from_min_size({10, 100}, {200, 50}), Layout::vertical().with_cross_justify(true));
    justified = just.allocate_space({10, 10});
    // Right edge 10 + 108 = 118, bottom edge 44 + 10 = 54. The justified item at y = 100 was
    // allocated before this check and still must not enlarge the bounds.
    EXPECT_EQ(region.min_rect(), (Rect{{10, 10}, {118, 54}}));
  });
  EXPECT_EQ(after.min, (Vec2{10, 44}));  // below the taller item of the row, plus spacing
  EXPECT_EQ(justified.width(), 200.0f);
}

TEST(Ui, ClipsVisibilityTagsAndOpacity) {
  Harness h;
  struct Theme {
    int value;
  };
  h.step([&](Ui& ui) {
    ui.set_tag(Theme{1});
    // A tag is inherited downwards and can be overridden per region; the override must end with
    // its scope, which the last lookup on the outer region proves by finding 1 again.
    ui.scope([&](Ui& child) {
      EXPECT_EQ(child.find_tag<Theme>()->value, 1);
      child.set_tag(Theme{2});
      child.scope([&](Ui& grandchild) { EXPECT_EQ(grandchild.find_tag<Theme>()->value, 2); });
      // Lookup goes by type, and a type that was never set gives a null pointer, so callers that
      // can't be sure of a tag must test the result.
      EXPECT_EQ(child.find_tag<int>(), nullptr);
    });
    EXPECT_EQ(ui.find_tag<Theme>()->value, 1);

    Ui clipped = ui.child_ui(ui.max_rect(), Layout::vertical());
    clipped.set_clip_rect(Rect::from_min_size({0, 0}, {50, 50}));
    // Partial overlap is enough to count as visible: this one spans 40 to 60 against a clip ending
    // at 50, while the next starts at x = 60 and misses it.
    EXPECT_TRUE(clipped.is_rect_visible(Rect::from_min_size({40, 40}, {20, 20})));
    EXPECT_FALSE(clipped.is_rect_visible(Rect::from_min_size({60, 0}, {20, 20})));
    clipped.multiply_opacity(0.5f);
    // Opacity is applied when the shape is painted. Colours are premultiplied, so all four
    // channels scale: 200, 100, 50, 255 become 100, 50, 25 and 127.5 rounded to 128.
    clipped.painter().rect_filled(Rect::from_min_size({0, 0}, {10, 10}), {}, Color32{200, 100, 50, 255});
  });
  const auto rects = h.shapes_of<RectShape>();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].fill, (Color32{100, 50, 25, 128}));
  // The stored clip is the region's, not the bounds of the 10 x 10 shape.
  EXPECT_EQ(h.shapes(LayerId::background())[0].clip_rect, (Rect::from_min_size({0, 0}, {50, 50})));
}

TEST(Painter, PlaceholdersRangesAndLayerTransforms) {
  Harness h;
  const LayerId layer{Order::Middle, Id::from_str("canvas")};
  h.ctx().set_transform_layer(layer, TSTransform{2.0f, {10, 20}});
  h.step([&](Ui& ui) {
    const Painter p(ui.ctx(), layer, Rect::everything());
    // Reserves the first place in paint order for a shape that is filled in later, after the
    // shapes that lie above it have been added.
    const ShapeIdx slot = p.add_placeholder();
    // Taken after the placeholder, so the range below covers the circle and the line but not the
    // slot. The end index is exclusive.
    const std::size_t begin = p.next_index();
    p.circle_filled({5, 5}, 2, Color32::white());
    p.line_segment({0, 0}, {4, 0}, {1, Color32::white()});
    p.translate_range(begin, p.next_index(), {100, 0});
    p.set(slot, RectShape{Rect::from_min_size({0, 0}, {4, 4}), CornerRadius::same(2), Color32::black(), {}});
  });
  const auto& shapes = h.shapes(layer);
  ASSERT_EQ(shapes.size(), 3u);
  // The placeholder is painted first, then the moved range; the layer's
  // transform scales by 2 and moves by (10, 20).
  const auto& rect = std::get<RectShape>(shapes[0].shape);
  EXPECT_EQ(rect.rect, (Rect{{10, 20}, {18, 28}}));
  EXPECT_EQ(rect.corner_radius, CornerRadius::same(4));
  const auto& circle = std::get<CircleShape>(shapes[1].shape);
  // The range move comes first and the layer transform second: 5 + 100 = 105, then 105 x 2 + 10 =
  // 220; for y, 5 x 2 + 20 = 30. Radii and stroke widths take the scale but not the offset.
  EXPECT_EQ(circle.center, (Vec2{220, 30}));
  EXPECT_EQ(circle.radius, 4.0f);
  EXPECT_EQ(std::get<LineSegmentShape>(shapes[2].shape).stroke.width, 2.0f);
}

// A frame's size depends on its content, yet its fill must come first in paint order or it would
// cover that content. Here 20 x 10 of content plus a margin of 5 on each side makes a 30 x 20
// background.
TEST(Painter, FrameBackgroundGoesBehindItsContent) {
  Harness h;
  h.step([&](Ui& ui) {
    Frame f;
    f.inner_margin = {5, 5};
    f.fill = Color32::black();
    // Four different radii, so that swapped corners would show up.
    f.corner_radius = CornerRadius{1, 2, 3, 4};
    f.show(ui, [](Ui& inner) { inner.painter().rect_filled(inner.allocate_space({20, 10}), {}, Color32::white()); });
  });
  const auto rects = h.shapes_of<RectShape>();
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].rect, (Rect{{0, 0}, {30, 20}}));
  EXPECT_EQ(rects[0].corner_radius, (CornerRadius{1, 2, 3, 4}));
  EXPECT_EQ(rects[1].rect, (Rect{{5, 5}, {25, 15}}));
}

TEST(Widgets, LabelsAndButtonsUseFixedAdvanceText) {
  Harness h;
  Response label, button;
  h.step([&](Ui& ui) {
    label = ui.label("abcd");
    button = ui.button("OK");
  });
  // Body text is 13 points: 4 x 0.6 x 13 wide, 1.25 x 13 high.
  EXPECT_FLOAT_EQ(label.rect.width(), 4 * 0.6f * 13);
  EXPECT_FLOAT_EQ(label.rect.height(), 1.25f * 13);
  // Two characters take 15.6 points and the button adds 12 of horizontal padding, 27.6 in all.
  EXPECT_FLOAT_EQ(button.rect.width(), 2 * 0.6f * 13 + 12);
  const auto galleys = h.shapes_of<GalleyShape>();
  ASSERT_EQ(galleys.size(), 2u);
  EXPECT_EQ(galleys[0].galley->text, "abcd");
  EXPECT_EQ(galleys[1].galley->text, "OK");
}

// A stroke of width 2 adds 0, 1 or 2 on each side depending on its kind, and a blur of 6 adds half
// its width. The circle's stroke is centred on its outline: 5 + 1 = 6.
TEST(Shapes, BoundsIncludeStrokesAndBlur) {
  struct Row {
    const char* name;
    Shape shape;
    Rect expected;
  };
  const Rect r{{10, 10}, {20, 20}};
  const Stroke s{2, Color32::white()};
  const Row rows[] = {
      {"inside stroke", RectShape{r, {}, {}, s, StrokeKind::Inside}, r},
      {"middle stroke", RectShape{r, {}, {}, s, StrokeKind::Middle}, r.expand(1)},
      {"outside stroke", RectShape{r, {}, {}, s, StrokeKind::Outside}, r.expand(2)},
      {"blur", RectShape{r, {}, Color32::black(), {}, StrokeKind::Inside, 6.0f}, r.expand(3)},
      {"circle", CircleShape{{0, 0}, 5, {}, s}, Rect{{-6, -6}, {6, 6}}},
      {"empty", std::monostate{}, Rect::nothing()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shape_bounds(row.shape), row.expected);
  }
}

TEST(Shapes, FlattenedBeziersStayWithinTheTolerance) {
  const Vec2 cubic[4] = {{0, 0}, {30, 100}, {70, -100}, {100, 0}};
  const Vec2 quad[3] = {{0, 0}, {50, 80}, {100, 0}};
  for (const float tol : {1.0f, 0.1f}) {
    SCOPED_TRACE(tol);
    const std::vector<Vec2> pc = flatten_cubic(cubic, tol);
    const std::vector<Vec2> pq = flatten_quadratic(quad, tol);
    // End points are compared exactly, without tolerance, so that joined curves leave no gap.
    EXPECT_EQ(pc.front(), cubic[0]);
    EXPECT_EQ(pc.back(), cubic[3]);
    EXPECT_EQ(pq.back(), quad[2]);
    // Dense samples of the curve lie within the tolerance of the polyline.
    auto dist_to_polyline = [](const std::vector<Vec2>& pts, Vec2 q) {
      // A polyline with fewer than two points has no segment, so this huge value is returned and
      // the tolerance check fails.
      float best = 1e30f;
      for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
        const Vec2 a = pts[i], d = pts[i + 1] - a;
        // Projects the point onto the segment and clamps to its ends. The lower bound on the
        // divisor keeps a zero-length segment from dividing by zero; t is then 0 and the distance
        // is taken to its start.
        const float t = std::clamp((q - a).dot(d) / std::max(d.dot(d), 1e-12f), 0.0f, 1.0f);
        best = std::min(best, (a + d * t - q).length());
      }
      return best;
    };
    for (int i = 0; i <= 1000; ++i) {
      const float t = i / 1000.0f, u = 1 - t;
      // The Bernstein form, evaluated independently of the flattening code. At t = 0.5 the cubic
      // weights are 1/8, 3/8, 3/8, 1/8, which gives (50, 0); the quadratic gives (50, 40).
      const Vec2 c = cubic[0] * (u * u * u) + cubic[1] * (3 * u * u * t) + cubic[2] * (3 * u * t * t) + cubic[3] * (t * t * t);
      const Vec2 q = quad[0] * (u * u) + quad[1] * (2 * u * t) + quad[2] * (t * t);
      // One percent of slack absorbs float rounding. ASSERT stops at the first bad sample instead
      // of reporting up to a thousand of them.
      ASSERT_LE(dist_to_polyline(pc, c), tol * 1.01f) << t;
      ASSERT_LE(dist_to_polyline(pq, q), tol * 1.01f) << t;
    }
  }
}

TEST(Colors, PremultipliedConversions) {
  EXPECT_EQ(Color32::from_rgba_unmultiplied(255, 0, 0, 128), (Color32{128, 0, 0, 128}));
  EXPECT_EQ((Color32{128, 0, 0, 128}).to_unmultiplied(), (Color32{255, 0, 0, 128}));
  // Zero alpha can't be divided out, so fully transparent stays all zeros.
  EXPECT_EQ((Color32{0, 0, 0, 0}).to_unmultiplied(), (Color32{0, 0, 0, 0}));
  EXPECT_EQ(Color32::white().gamma_multiply(0.5f), (Color32{128, 128, 128, 128}));
}

// ---------------------------------------------------------------------------
// The single-line editor, at the fixed advance (13-point text: 7.8 a character).

namespace {

// Holds the text buffer as an owner would, while the cursor and selection live in the context
// under `id`. Tests queue input on `h`, call frame() to have it handled, then read `text`, `last`
// and state().
struct EditorRig {
  Harness h;
  std::string text;
  std::string mask;
  Id id = Id::from_str("editor");
  TextEditOutput last;

  explicit EditorRig(std::string initial, std::string mask_text = {}) : text(std::move(initial)), mask(std::move(mask_text)) {
    // Focus is requested and one frame run before any input, so that keys queued by a test reach a
    // focused editor.
    h.ctx().focus_request(id);
    frame();
  }
  // The widget is rebuilt on each call from the rig's fields. The returned reference points at
  // `last`, so the next frame overwrites what it shows.
  const TextEditOutput& frame() {
    h.step([&](Ui& ui) {
      last = SingleLineEdit(text).with_id(id).with_mask(mask).with_font(FontId::proportional(13)).with_width(200).show(ui);
    });
    return last;
  }
  TextEditState state() const { return SingleLineEdit::load_state(h.ctx(), id).value_or(TextEditState{}); }
};

}  // namespace

// Cursor and anchor count characters, not bytes: "abcé" is five bytes in UTF-8 but ends at 4.
// Equal values mean no selection; after ctrl+shift+right the anchor stays at 0 while the cursor
// goes to 2.
TEST(SingleLineEdit, KeysEditTheBufferByCharactersAndWords) {
  const Modifiers ctrl = Modifiers::with_ctrl(), shift = Modifiers::with_shift();
  const Modifiers ctrl_shift{.ctrl = true, .shift = true};
  struct Case {
    const char* name;
    std::string initial;
    std::function<void(Harness&)> input;
    std::string text;
    std::size_t cursor;
    std::size_t anchor;
  };
  const Case cases[] = {
      {"typing at the end", "ab", [](Harness& h) { h.key(Key::End); h.type_text("cé"); }, "abcé", 4, 4},
      {"backspace removes one multi-byte character", "aé", [](Harness& h) { h.key(Key::End); h.key(Key::Backspace); }, "a", 1, 1},
      {"delete at the start", "xyz", [](Harness& h) { h.key(Key::Home); h.key(Key::Delete); }, "yz", 0, 0},
      {"left, then insert", "ac", [](Harness& h) { h.key(Key::End); h.key(Key::ArrowLeft); h.type_text("b"); }, "abc", 2, 2},
      {"ctrl+left to the word start", "one two", [=](Harness& h) { h.key(Key::End); h.key(Key::ArrowLeft, ctrl); }, "one two", 4, 4},
      {"ctrl+backspace deletes the word", "one two", [=](Harness& h) { h.key(Key::End); h.key(Key::Backspace, ctrl); }, "one ", 4, 4},
      {"ctrl+delete deletes the next word", "one two", [=](Harness& h) { h.key(Key::Home); h.key(Key::Delete, ctrl); }, " two", 0, 0},
      {"shift selects, typing replaces", "hello", [=](Harness& h) { h.key(Key::Home); h.key(Key::ArrowRight, shift); h.key(Key::ArrowRight, shift); h.type_text("J"); }, "Jllo", 1, 1},
      {"ctrl+shift+right selects a word", "ab cd", [=](Harness& h) { h.key(Key::Home); h.key(Key::ArrowRight, ctrl_shift); }, "ab cd", 2, 0},
      {"select all and delete", "abc", [=](Harness& h) { h.key(Key::A, ctrl); h.key(Key::Delete); }, "", 0, 0},
      {"line breaks typed become spaces", "", [](Harness& h) { h.type_text("a\r\nb\tc\x01"); }, "a b c", 5, 5},
      {"left collapses a selection to its start", "abcd", [=](Harness& h) { h.key(Key::A, ctrl); h.key(Key::ArrowLeft); }, "abcd", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorRig rig(c.initial);
    // Only queues the events; the single frame below handles them all, in order.
    c.input(rig.h);
    const bool changed = rig.frame().response.changed;
    EXPECT_EQ(rig.text, c.text);
    // Pure cursor movement or selection must not report a change.
    EXPECT_EQ(changed, c.text != c.initial);
    EXPECT_EQ(rig.state().cursor, c.cursor);
    EXPECT_EQ(rig.state().anchor, c.anchor);
  }
}

TEST(SingleLineEdit, ClipboardWorksUnlessMasked) {
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "plain");
    EditorRig rig("pass word", masked ? "\u2022" : "");
    // A marker value: if it survives the cut, nothing from the masked field reached the clipboard.
    rig.h.clipboard() = "old";
    rig.h.key(Key::A, Modifiers::with_ctrl());
    rig.h.cut();
    rig.frame();
    EXPECT_EQ(rig.h.clipboard(), masked ? "old" : "pass word");
    EXPECT_EQ(rig.text, masked ? "pass word" : "");
    rig.h.paste();
    rig.frame();
    EXPECT_EQ(rig.text, masked ? "pass word" : "pass word");
    rig.h.key(Key::Home);
    rig.h.key(Key::End, Modifiers::with_shift());
    rig.h.copy();
    // Set after the copy is queued but before the frame that carries it out, so a plain editor
    // overwrites it and a masked one leaves it.
    rig.h.clipboard() = "kept";
    rig.frame();
    EXPECT_EQ(rig.h.clipboard(), masked ? "kept" : "pass word");
  }
}

TEST(SingleLineEdit, MaskShowsOneBulletPerCharacterAndPreeditStaysOutOfTheBuffer) {
  EditorRig rig("aé漢", "\u2022");
  auto drawn = [&] {
    std::vector<std::string> out;
    for (const GalleyShape& g : rig.h.shapes_of<GalleyShape>()) out.push_back(g.galley->text);
    return out;
  };
  // Three characters of one, two and three bytes give three bullets, not six.
  EXPECT_EQ(drawn(), std::vector<std::string>{"\u2022\u2022\u2022"});
  rig.h.key(Key::End);
  rig.h.ime_preedit("ka");
  const TextEditOutput& out = rig.frame();
  EXPECT_EQ(rig.text, "aé漢");  // composing does not touch the buffer
  EXPECT_EQ(drawn(), std::vector<std::string>{"\u2022\u2022\u2022ka"});
  // The pre-edit is underlined from the cursor to its end, and the caret and
  // the input method's box sit after it.
  ASSERT_TRUE(out.cursor_rect.has_value());
  // Three bullets and the two pre-edit letters, 5 x 7.8 = 39, with the text starting at x = 0.
  EXPECT_NEAR(out.cursor_rect->center().x, 5 * 7.8f, 0.01f);
  EXPECT_EQ(rig.h.output().platform.ime_cursor_rect, out.cursor_rect);
  bool underline = false;
  // Other segments may be drawn as well, so one horizontal match from 23.4 to 39 is enough.
  for (const LineSegmentShape& l : rig.h.shapes_of<LineSegmentShape>()) {
    if (l.a.y == l.b.y && std::abs(l.a.x - 3 * 7.8f) < 0.01f && std::abs(l.b.x - 5 * 7.8f) < 0.01f) underline = true;
  }
  EXPECT_TRUE(underline);
  EXPECT_TRUE(wants_keyboard_input(rig.h.ctx()));
  rig.h.ime_commit("か");
  EXPECT_TRUE(rig.frame().response.changed);
  EXPECT_EQ(rig.text, "aé漢か");
  EXPECT_TRUE(rig.state().preedit.empty());
}

TEST(SingleLineEdit, PressPlacesTheCursorAndDragSelects) {
  EditorRig rig("abcdef");
  // The rig starts focused; giving that up first shows that the press itself brings focus.
  rig.h.ctx().surrender_focus(rig.id);
  rig.frame();
  EXPECT_FALSE(rig.last.response.has_focus);
  // x = 16.6 lies between the stops at 15.6 and 23.4 and is nearer the first, hence cursor 2.
  rig.h.pointer_press({7.8f * 2 + 1, 5});  // nearest stop: after "ab"
  rig.frame();
  EXPECT_TRUE(rig.last.response.has_focus);
  EXPECT_EQ(rig.state().cursor, 2u);
  // Moved in a frame of its own, after the press has fixed the anchor at 2. x = 38 is nearest the
  // stop at 39, so only the cursor goes to 5.
  rig.h.pointer_move({7.8f * 5 - 1, 5});
  rig.frame();
  rig.h.pointer_release({7.8f * 5 - 1, 5});
  rig.frame();
  EXPECT_EQ(rig.state().anchor, 2u);
  EXPECT_EQ(rig.state().cursor, 5u);
  // A buffer shortened by its owner leaves no cursor past its end.
  rig.text = "ab";
  // The stored cursor is still 5 while the buffer now has two characters; it must be brought back
  // to 2 before the insertion.
  rig.h.type_text("!");
  rig.frame();
  EXPECT_EQ(rig.text, "ab!");
}
