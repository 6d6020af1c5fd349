// Menus driven through the headless harness: keyboard navigation in the
// bar, its popups and submenus, row width alignment, hover switching and
// the swallowing of activation keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tessix_kit/menu/menu.hpp"
#include "tessix_kit/state/focus.hpp"
#include "tessix_kit/state/input.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/menu_state.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_kit {
namespace {

using tessix_ui::Context;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Response;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;

// Works on a plain row list without any UI. Only b and d are enabled, so the expected answers are
// b, d or, for a list without an enabled row, nothing.
TEST(MenuNavTarget, TableOfModes) {
  const Id a = Id::from_str("a"), b = Id::from_str("b"), c = Id::from_str("c"), d = Id::from_str("d");
  const std::vector<MenuItemEntry> rows{{a, false}, {b, true}, {c, false}, {d, true}};
  struct Case {
    const char* name;
    std::optional<Id> current;
    PendingHighlight mode;
    bool backwards;
    std::optional<Id> want;
  };
  const Case cases[] = {
      {"first skips disabled", std::nullopt, PendingHighlight::First, false, b},
      {"last", std::nullopt, PendingHighlight::Last, false, d},
      {"next from none", std::nullopt, PendingHighlight::None, false, b},
      {"previous from none", std::nullopt, PendingHighlight::None, true, d},
      {"down wraps", d, PendingHighlight::None, false, b},
      {"up wraps", b, PendingHighlight::None, true, d},
      {"down skips disabled", b, PendingHighlight::None, false, d},
      {"unknown current", a, PendingHighlight::None, false, b},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(menu_nav_target(rows, k.current, k.mode, k.backwards), k.want);
  }
  const std::vector<MenuItemEntry> none{{a, false}};
  EXPECT_EQ(menu_nav_target(none, std::nullopt, PendingHighlight::First, false), std::nullopt);
}

// A bar of File (New disabled, Open, Save, Recent ⏵ {One, Two}), Edit
// (Undo, Redo) and View (Zoom); the ids of what showed.
struct MenuBarFixture {
  Harness h;
  Id bar = Id::from_str("test-bar");
  // Heading ids in bar order: 0 is File, 1 is Edit, 2 is View. They are empty until the first
  // frame, so a test has to run settle() before it indexes them or calls open().
  std::vector<Id> headings;
  std::vector<tessix_ui::Rect> heading_rects;  // of the last pass
  // Each list is refilled only while its menu is being shown and otherwise keeps the ids of the
  // last time. In file_rows, index 0 is New, 1 Open, 2 Save and 3 Recent.
  std::vector<Id> file_rows, edit_rows, recent_rows;
  Id recent;
  tessix_ui::Rect recent_rect;
  Id focus_first;  // a heading or row to focus in the next frame
  // Read while the bar is being built, so a change takes effect in the next frame and the headings
  // of the previous pass still count as enabled.
  bool view_enabled = true;
  std::vector<std::string> activated;

  // Builds the whole bar once. One frame can run this callback more than once when a pass is
  // discarded, so the lists are cleared inside it and end up describing the last pass.
  void frame() {
    h.step([&](Ui& ui) {
      if (focus_first != Id{}) {
        request_focus(ui.ctx(), focus_first);
        // Cleared as soon as it is used, so the request is made once even if the frame takes a
        // second pass.
        focus_first = Id{};
      }
      headings.clear();
      heading_rects.clear();
      menu_bar(ui, bar, [&](Ui& row) {
        auto add = [&](const Response& r) {
          headings.push_back(r.id);
          heading_rects.push_back(r.rect);
        };
        add(menu_heading(row, "File", true, [&](Ui& m) {
          file_rows.clear();
          for (const char* label : {"New", "Open", "Save"}) {
            const Response r = MenuEntry(label).with_enabled(std::string(label) != "New").show(m);
            if (r.clicked) activated.push_back(label);
            file_rows.push_back(r.id);
          }
          const Response rr = submenu_row(m, MenuEntry("Recent"), [&](Ui& s) {
            recent_rows.clear();
            for (const char* label : {"One", "Two"}) recent_rows.push_back(MenuEntry(label).show(s).id);
          });
          recent = rr.id;
          recent_rect = rr.rect;
          // Added after the plain rows so that the index matches the row's place in the menu.
          file_rows.push_back(recent);
        }));
        add(menu_heading(row, "Edit", true, [&](Ui& m) {
          edit_rows.clear();
          for (const char* label : {"Undo", "Redo"}) edit_rows.push_back(MenuEntry(label).show(m).id);
        }));
        add(menu_heading(row, "View", view_enabled, [&](Ui& m) { (void)MenuEntry("Zoom").show(m); }));
      });
    });
  }
  // Runs three frames so that effects which reach past the frame of their input, such as focus
  // moving into a menu that has just opened, are in place before a test looks at them.
  void settle() {
    for (int i = 0; i < 3; ++i) frame();
  }
  // The key is handed over before the frames run, so the first of them handles it and the other
  // two let the result settle.
  void press(Key key) {
    h.key(key);
    settle();
  }
  std::optional<Id> focused() const { return focused_widget(h.ctx()); }
  // Rebuilds the popup id from the heading id and the word "popup". This must stay the same
  // derivation the menu code uses, or the function would look up a different popup.
  bool open(std::size_t heading) const { return h.ctx().is_popup_open(headings[heading].with("popup")); }
  // A submenu is not looked up like a heading's popup: the state of the File popup names its open
  // child, and that is compared with the popup id derived from the Recent row.
  bool recent_open() const {
    return menu_state_open_child(h.ctx(), headings[0].with("popup"), h.ctx().pass_nr()) == recent.with("popup");
  }
  void focus(Id id) {
    focus_first = id;
    settle();
  }
};

// Walks through the File menu, where the enabled rows are Open, Save and Recent. Down visits them
// in that order and then wraps to Open, while Home and End jump to Open and Recent. Escape hands
// focus back to the heading, which the second half needs to open the menu again with Up.
TEST(MenuKeyboard, HeadingOpensOnFirstOrLastAndRowsWrap) {
  MenuBarFixture f;
  f.settle();
  f.focus(f.headings[0]);
  f.press(Key::ArrowDown);
  ASSERT_TRUE(f.open(0));
  EXPECT_EQ(f.focused(), f.file_rows[1]) << "New is disabled: Open is the first enabled row";
  f.press(Key::ArrowDown);
  EXPECT_EQ(f.focused(), f.file_rows[2]);
  f.press(Key::ArrowDown);
  EXPECT_EQ(f.focused(), f.recent);
  f.press(Key::ArrowDown);
  EXPECT_EQ(f.focused(), f.file_rows[1]) << "Down wraps past the disabled row";
  f.press(Key::End);
  EXPECT_EQ(f.focused(), f.recent);
  f.press(Key::Home);
  EXPECT_EQ(f.focused(), f.file_rows[1]);
  f.press(Key::ArrowUp);
  EXPECT_EQ(f.focused(), f.recent) << "Up on the first enabled row wraps to the last";
  f.press(Key::Escape);
  EXPECT_FALSE(f.open(0));
  EXPECT_EQ(f.focused(), f.headings[0]) << "Escape returns focus to the heading";

  f.press(Key::ArrowUp);
  ASSERT_TRUE(f.open(0));
  EXPECT_EQ(f.focused(), f.recent) << "Up opens on the last enabled row";
}

TEST(MenuKeyboard, SubmenuEscapeAndLeftCloseOnlyTheSubmenu) {
  for (const Key key : {Key::Escape, Key::ArrowLeft}) {
    SCOPED_TRACE(tessix_ui::key_name(key));
    // A new fixture for each key keeps the pointer position and the menu state of the first run
    // out of the second.
    MenuBarFixture f;
    f.settle();
    f.focus(f.headings[0]);
    f.press(Key::ArrowDown);
    f.press(Key::End);
    // The steps below depend on focus being on Recent, so a wrong row stops the test here.
    ASSERT_EQ(f.focused(), f.recent);
    // The pointer comes to rest on the row (which opens the submenu by hover).
    f.h.pointer_move(f.recent_rect.center());
    // From here the pointer and the keyboard both point at the same row. That is what makes the
    // later check meaningful: a resting pointer must not undo what a key has closed.
    f.settle();
    f.press(Key::ArrowRight);
    ASSERT_TRUE(f.recent_open());
    EXPECT_EQ(f.focused(), f.recent_rows[0]) << "Right on a submenu row opens it on its first row";
    f.press(key);
    EXPECT_FALSE(f.recent_open());
    EXPECT_TRUE(f.open(0)) << "the parent menu stays open";
    EXPECT_EQ(f.focused(), f.recent);
    // Resting on the row does not reopen the submenu the keyboard closed;
    // moving on it does.
    f.settle();
    EXPECT_FALSE(f.recent_open());
    // Three points to the right of the centre is still on the same row, so it is the movement
    // itself and not a change of row that opens the submenu again.
    f.h.pointer_move(f.recent_rect.center() + Vec2{3, 0});
    f.settle();
    EXPECT_TRUE(f.recent_open());
  }
}

// Leaves the File menu while its submenu is open and comes back with the keyboard. File must start
// afresh on Open, its first enabled row, and must not bring back the submenu from the earlier
// visit.
TEST(MenuKeyboard, ASubmenuLeftInKeyboardModeStaysClosedWhenItsMenuOpensAgain) {
  MenuBarFixture f;
  f.settle();
  f.focus(f.headings[0]);
  f.press(Key::ArrowDown);
  f.press(Key::End);
  f.press(Key::ArrowRight);
  ASSERT_TRUE(f.recent_open());
  f.press(Key::ArrowRight);  // from the submenu along the bar: Edit opens
  ASSERT_TRUE(f.open(1));
  f.press(Key::ArrowLeft);  // back to File
  ASSERT_TRUE(f.open(0));
  EXPECT_EQ(f.focused(), f.file_rows[1]);
  EXPECT_FALSE(f.recent_open());
}

// With three headings the path is View, Right to File, Left to View, Left to Edit, so both ends of
// the bar are crossed. Each menu entered this way puts focus on its first enabled row.
TEST(MenuKeyboard, RightAndLeftMoveAlongTheBarWithWrap) {
  MenuBarFixture f;
  f.settle();
  f.focus(f.headings[2]);
  f.press(Key::ArrowDown);
  ASSERT_TRUE(f.open(2));
  f.press(Key::ArrowRight);
  EXPECT_FALSE(f.open(2));
  ASSERT_TRUE(f.open(0)) << "Right from the last heading opens the first";
  EXPECT_EQ(f.focused(), f.file_rows[1]);
  f.press(Key::ArrowLeft);
  ASSERT_TRUE(f.open(2));
  f.press(Key::ArrowLeft);
  ASSERT_TRUE(f.open(1));
  EXPECT_EQ(f.focused(), f.edit_rows[0]);
}

TEST(MenuKeyboard, PointerMoveEndsKeyboardMode) {
  MenuBarFixture f;
  f.settle();
  f.focus(f.headings[0]);
  f.press(Key::ArrowDown);
  // The navigation state is stored per popup, so its id is derived from the popup's id and not
  // from the heading's.
  const Id nav = menu_navigation_id(f.headings[0].with("popup"));
  ASSERT_TRUE(menu_navigation_get(f.h.ctx(), nav)->keyboard_open);
  f.h.pointer_move({700, 500});
  f.settle();
  // The check follows a second move from a known position, so it does not rest on how the
  // pointer's first appearance is treated.
  f.h.pointer_move({710, 520});
  f.settle();
  EXPECT_FALSE(menu_navigation_get(f.h.ctx(), nav)->keyboard_open);
}

TEST(MenuBarHover, SwitchingMeasuresTheNewMenuAndADisabledTargetReopensThePrevious) {
  MenuBarFixture f;
  f.settle();
  f.h.click(f.heading_rects[0].center());  // open File with the pointer
  f.settle();
  ASSERT_TRUE(f.open(0));
  f.focus(f.file_rows[1]);  // Open

  // Onto Edit: File closes, Edit opens in the same frame, measured first.
  f.h.pointer_move(f.heading_rects[1].center());
  // A single frame, not settle(): the discard reasons and the pass count below have to be those of
  // the frame in which the hover switches menus.
  f.frame();
  std::vector<std::string> reasons = f.h.discard_reasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "measure the newly hovered menu"), reasons.end());
  // The first pass measures Edit and is discarded, the second one is kept and shown.
  EXPECT_EQ(f.h.passes(), 2);
  EXPECT_FALSE(f.open(0));
  EXPECT_TRUE(f.open(1));
  EXPECT_EQ(f.edit_rows.size(), 2u) << "the kept pass shows Edit's rows";
  bool undo_painted = false;
  // The row ids alone would not prove that anything was drawn, so the painted text is searched as
  // well.
  for (const auto& g : f.h.shapes_of<tessix_ui::GalleyShape>()) undo_painted = undo_painted || g.galley->text == "Undo";
  EXPECT_TRUE(undo_painted);

  // Back to File, then onto View, which the headings disable in that very
  // pass: the pass is discarded and File opens again with its focused row.
  f.h.pointer_move(f.heading_rects[0].center());
  f.settle();
  ASSERT_TRUE(f.open(0));
  // Focus is put on Open so that the end of the test can tell a menu restored with its focused row
  // from one that merely opened again.
  f.focus(f.file_rows[1]);
  // Set between frames on purpose. When the pointer reaches View, the previous pass still had it
  // enabled, and only the pass now being built finds it disabled.
  f.view_enabled = false;
  f.h.pointer_move(f.heading_rects[2].center());
  f.frame();
  reasons = f.h.discard_reasons();
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "menu hover target became disabled this pass"), reasons.end());
  EXPECT_TRUE(f.open(0)) << "the previous menu opens again";
  EXPECT_FALSE(f.open(2));
  // One more frame shows that the reopened menu stays open and that the focus survives.
  f.frame();
  EXPECT_TRUE(f.open(0));
  EXPECT_EQ(f.focused(), f.file_rows[1]);
}

// The first list needs 20 x 7.8 + 6 x 7.2 + 64 = 263.2 points for its longest row, and all the
// rows must take that width. In the second list "Copy" needs only 31.2 + 43.2 + 64 = 138.4, so the
// minimum of 232 applies.
TEST(MenuRows, AllRowsTakeTheWidestRowsWidthAfterOneSizingDiscard) {
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    float want;
  };
  // The harness lays text out at 7.8 points a character at 13 points.
  // Rows of about 150, 180 and 260 points (label + shortcut + 64; the
  // shortcut's glyphs at 12 points are 7.2 a character).
  const Case cases[] = {
      {"the widest row sets every row's width", {"Paste", "Select all", "Export the selection"},
       20 * 7.8f + 6 * 7.2f + 64.0f},
      {"short rows take the minimum", {"Cut", "Copy"}, 232.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Harness h;
    std::vector<float> widths;
    const Id heading_popup = Id::from_str("popup-under-test");
    // The popup id is the one the area below uses, and the width is looked up under it at the end.
    const MenuContext menu{Id::from_str("opener"), heading_popup, Id{}, Id{}};
    auto ui = [&](Ui&) {
      // Emptied on each pass, so widths measured in the discarded pass don't mix with the final
      // ones.
      widths.clear();
      tessix_ui::Area(heading_popup).fixed_pos({10, 10}).show(h.ctx(), [&](Ui& area) {
        menu_body(area, menu, [&](Ui& m) {
          for (const std::string& l : k.labels) {
            const tessix_ui::KeyboardShortcut ctrl_k{tessix_ui::Modifiers::with_ctrl(), Key::K};  // "Ctrl+K"
            widths.push_back(MenuEntry(l).with_shortcut(ctrl_k).show(m).rect.width());
          }
        });
      });
    };
    h.step(ui);
    const std::vector<std::string>& reasons = h.discard_reasons();
    // The extra pass is needed only when a row is wider than the minimum; a menu of short rows is
    // right on the first pass.
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(), "align menu row widths"), k.want > 232.0f ? 1 : 0);
    for (const float w : widths) EXPECT_NEAR(w, k.want, 0.01f);
    // The width is also stored under the popup's id, and it must agree with what the rows
    // received.
    EXPECT_NEAR(menu_popup_width(h.ctx(), heading_popup), k.want, 0.01f);
  }
}

TEST(MenuLook, PopupShadowOpenHeadingFillAndRowColours) {
  MenuBarFixture f;
  f.settle();
  f.h.click(f.heading_rects[0].center());
  f.settle();
  ASSERT_TRUE(f.open(0));
  const KitTheme theme = theme_for_context(f.h.ctx());
  ASSERT_TRUE(theme.dark);
  std::optional<tessix_ui::RectShape> frame, shadow, heading;
  // The shapes are recognised by their look: the popup by its fill and corner radius, the shadow
  // by its blur of 34, the heading by its exact rect. If several match, the last one painted is
  // used.
  for (const tessix_ui::RectShape& r : f.h.shapes_of<tessix_ui::RectShape>()) {
    if (r.fill == theme.raised && r.corner_radius == tessix_ui::CornerRadius::same(10)) frame = r;
    if (r.blur_width == 34.0f) shadow = r;
    if (r.rect == f.heading_rects[0]) heading = r;
  }
  // The optionals are dereferenced right below, so a missing shape has to end the test here.
  ASSERT_TRUE(frame && shadow && heading);
  EXPECT_EQ(shadow->fill, (tessix_ui::Color32{0, 0, 0, 145}));
  EXPECT_EQ(shadow->rect, frame->rect.translate({0, 14}));
  EXPECT_EQ(heading->fill, theme.hover) << "the bar's highlight, not the popup's";

  // Row colours: a disabled row's text_muted halved (and faded with its
  // scope), danger, the attention orange and its amber highlight.
  Harness h;
  KitTheme still = KitTheme::dark_palette();
  // Without animations the colours have their final values at once, and no check catches a blend
  // halfway.
  still.reduce_motion = true;
  const MenuContext menu{Id::from_str("opener"), Id::from_str("colour-popup"), Id{}, Id{}};
  std::vector<tessix_ui::Rect> rows;
  auto ui = [&](Ui& u) {
    apply_theme(still, u.ctx());
    rows.clear();
    tessix_ui::Area(menu.popup).fixed_pos({10, 10}).show(h.ctx(), [&](Ui& area) {
      menu_body(area, menu, [&](Ui& m) {
        rows.push_back(MenuEntry("Off").with_enabled(false).show(m).rect);
        rows.push_back(MenuEntry("Erase").with_danger(true).show(m).rect);
        rows.push_back(MenuEntry("Update").with_attention(true).show(m).rect);
      });
    });
  };
  h.step(ui);
  // The first step is needed to learn where the rows are; only then can the pointer be put on
  // Update. Two further steps let the hover show.
  h.pointer_move(rows[2].center());
  h.step(ui);
  h.step(ui);
  auto text_color = [&](std::string_view text) {
    for (const auto& g : h.shapes_of<tessix_ui::GalleyShape>()) {
      if (g.galley->text == text) return g.color;
    }
    // An odd colour stands for text that was not painted, so a missing row fails the comparison.
    return tessix_ui::Color32{1, 2, 3, 4};
  };
  // Halves round upward, so 5 becomes 3. Plain integer division would give 2 and miss the painted
  // colour by one.
  auto half = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::lround(v / 2.0)); };
  const tessix_ui::Color32 m = still.text_muted;
  // The galley pointer stays null because only the colour matters. Passing the shape through
  // multiply_opacity reproduces its rounding; a channel of 200 is first halved to 100 and then
  // faded to about 50.
  tessix_ui::Shape off = tessix_ui::GalleyShape{{}, nullptr, {half(m.r), half(m.g), half(m.b), half(m.a)}};
  tessix_ui::multiply_opacity(off, 0.5f);  // the disabled scope's fade
  EXPECT_EQ(text_color("Off"), std::get<tessix_ui::GalleyShape>(off).color);
  EXPECT_EQ(text_color("Erase"), still.danger);
  EXPECT_EQ(text_color("Update"), tessix_ui::Color32::from_hex(0xFB923C));
  bool amber = false;
  for (const tessix_ui::RectShape& r : h.shapes_of<tessix_ui::RectShape>()) {
    // The pointer rests on Update, so the highlight is looked for among all the rects of the last
    // frame.
    amber = amber || r.fill == tessix_ui::Color32::from_rgba_unmultiplied(0xF5, 0x9E, 0x0B, 34);
  }
  EXPECT_TRUE(amber);
}

// The first step learns the row's id, the second gives it focus, and the third receives Space.
TEST(SwallowActivationKeys, SpaceOnAFocusedControlActivatesOnce) {
  Harness h;
  Id id;
  int clicks = 0;
  bool later_found = false;
  auto ui = [&](Ui& ui) {
    const Response r = MenuEntry("Play").show(ui);
    id = r.id;
    if (r.clicked) ++clicks;
    // Must come after the row has been shown, since the row needs the key for its own click, and
    // before the later lookup, which stands for the application's shortcut.
    swallow_activation_keys(ui, r);
    later_found = consume_plain_key(ui.ctx(), Key::Space);
  };
  h.step(ui);
  h.step([&](Ui& u) {
    // Focus is requested before the row is built in the same frame, using the id from the step
    // before.
    request_focus(u.ctx(), id);
    ui(u);
  });
  h.key(Key::Space);
  h.step(ui);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(later_found) << "the application's Space shortcut must not see the key";
}

}  // namespace
}  // namespace tessix_kit
