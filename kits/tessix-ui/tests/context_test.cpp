// The context's frames, passes, memory, input, focus, layers, modals,
// popups, scroll areas, tooltips and window output, driven through the
// headless harness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui_harness/harness.hpp"

using namespace tessix_ui;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

namespace {

// A button-like widget of a fixed size that counts what happened to it.
struct Probe {
  // The counters add up over passes, not frames: a frame that runs twice calls `show` twice, and a
  // click reported in both passes would count as two. Tests that expect exactly 1 rely on this.
  int clicks = 0;
  int keyboard_clicks = 0;
  int double_clicks = 0;
  int secondary_clicks = 0;
  int drag_starts = 0;
  int drag_stops = 0;
  int long_touches = 0;
  Vec2 dragged_by;
  // Holds `pass_index()` at the moment of each click, so a test can tell a click seen in the first
  // pass (0) from one seen in a repeated pass (1 and up).
  std::vector<int> click_passes;
  // Overwritten by each `show`, so after a step it holds the response of the frame's last pass.
  // Copy out a rectangle or id that is needed across a later step.
  Response last;

  // The id comes from the name through `make_id`, so two probes in the same `Ui` need different
  // names. Space is taken and input sensed in one call, and the response is both recorded and
  // handed back for the caller's own checks.
  Response show(Ui& ui, std::string_view name, Vec2 size = {100, 30}, Sense sense = Sense::click_only()) {
    Response r = ui.allocate_exact_size(size, sense, ui.make_id(name));
    if (r.clicked) {
      ++clicks;
      click_passes.push_back(ui.ctx().pass_index());
    }
    // The flags are bools added to ints: true adds 1, false adds 0. A keyboard activation is
    // counted here in addition to `clicks`, which follows `clicked` alone.
    keyboard_clicks += r.keyboard_activated;
    double_clicks += r.double_clicked;
    secondary_clicks += r.secondary_clicked;
    drag_starts += r.drag_started;
    drag_stops += r.drag_stopped;
    long_touches += r.long_touched;
    // Sums the movement of the separate frames, so that a test can compare the whole drag with the
    // distance between press and release.
    if (r.dragged) dragged_by += r.drag_delta;
    last = r;
    return r;
  }
};

}  // namespace

TEST(Id, SameInEveryRunAndBuild) {
  // FNV-1a 64 of the bytes, worked out independently (Python: the offset
  // basis 0xcbf29ce484222325, xor each byte, multiply by 0x100000001b3).
  EXPECT_EQ(Id::from_str("a").value, 0xaf63dc4c8601ec8cull);
  // The parent's hash is the starting point for the derived ids below. Its own value is pinned
  // first, so that a change in the plain string hash shows here and not just in the child ids.
  const Id parent = Id::from_str("parent");
  EXPECT_EQ(parent.value, 0x664c41d7f144ef5dull);
  EXPECT_EQ(id_hash_str(parent, "child").value, 0x5e4d2c2ad2a0203eull);
  // The number takes part in the hash: "row" 3 and "row" 4 under one parent must differ, as the
  // rows of a list share a name and are told apart by index.
  EXPECT_EQ(id_with_str(parent, "row", 3).value, 0xc4e10f379856e7cfull);
  EXPECT_NE(id_with_str(parent, "row", 3), id_with_str(parent, "row", 4));
  // Being a static_assert, this also requires `from_str`, `with` and the comparison to be usable
  // in constant expressions; losing constexpr on one of them breaks the build here.
  static_assert(Id::from_str("x").with("y") == Id::from_str("x").with("y"));
}

// A click is queued and the following frame is made to run twice. The button counts it in pass 0,
// and pass 1, run on the same frame, must not report it again, or one press would trigger an
// action twice.
TEST(Passes, ADiscardRunsTheFrameTwiceAndTheClickReachesOnlyThePassOne) {
  Harness h;
  Probe probe;
  bool discard_once = false;
  auto ui = [&](Ui& ui) {
    probe.show(ui, "button");
    // Asking in pass 0 alone lets pass 1 finish the frame; without the index check each pass would
    // ask again until the pass limit.
    if (discard_once && ui.ctx().pass_index() == 0) ui.ctx().request_discard("align widths");
  };
  h.step(ui);  // the widget is seen once before it can be hit
  // Both counters are read after the first step, so that passes or frames spent on it do not enter
  // the differences: the clicked frame must add 2 passes but 1 frame.
  const std::uint64_t passes_before = h.ctx().pass_nr();
  const std::uint64_t frames_before = h.ctx().frame_nr();
  discard_once = true;
  h.click({50, 15});
  h.step(ui);
  EXPECT_EQ(h.passes(), 2);
  EXPECT_EQ(h.ctx().pass_nr(), passes_before + 2);
  EXPECT_EQ(h.ctx().frame_nr(), frames_before + 1);
  EXPECT_EQ(h.discard_reasons(), std::vector<std::string>{"align widths"});
  ASSERT_EQ(probe.clicks, 1);
  EXPECT_EQ(probe.click_passes, std::vector<int>{0});
}

// The callback asks for a discard in every pass, so nothing but `max_passes` ends the frame. With
// a limit of 1 the single pass must be kept although it asked to be thrown away.
TEST(Passes, EndlessDiscardsStopAtTheLimitAndOnlyTheLastPassPaints) {
  for (const int limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    HarnessOptions o;
    o.max_passes = limit;
    Harness h(o);
    std::vector<int> passes_seen;
    h.step([&](Ui& ui) {
      const int pass = ui.ctx().pass_index();
      passes_seen.push_back(pass);
      // The width carries the pass number, which identifies the pass whose shapes survive: with a
      // limit of 3 the passes paint widths 10, 11 and 12, and just the 12 may be left.
      ui.painter().rect_filled(Rect::from_min_size({0, 0}, {10.0f + pass, 10}), {}, Color32::white());
      ui.ctx().request_discard("again");
    });
    EXPECT_EQ(h.passes(), limit);
    EXPECT_EQ(passes_seen.size(), static_cast<std::size_t>(limit));
    const auto rects = h.shapes_of<RectShape>();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].rect.width(), 10.0f + (limit - 1));
    // The discard of the last pass asks for another frame.
    EXPECT_EQ(h.repaint_delay(), std::optional<double>(0.0));
  }
}

// An area shown for the first time has no known size, so one frame runs its content twice: first
// to measure, with nothing from it kept, then at the measured size. The next frame knows the size
// and needs a single pass.
TEST(Passes, ANewAreaMeasuresInAnInvisibleSizingPass) {
  Harness h;
  std::vector<bool> sizing;
  auto ui = [&](Ui& ui) {
    Area(Id::from_str("popup")).fixed_pos({100, 100}).show(ui.ctx(), [&](Ui& a) {
      // The flags are appended in call order, so the vector shows both how many passes ran and
      // which of them measured.
      sizing.push_back(a.is_sizing_pass());
      a.painter().rect_filled(a.allocate_space({40, 20}), {}, Color32::white());
    });
  };
  h.step(ui);
  EXPECT_EQ(sizing, (std::vector<bool>{true, false}));
  EXPECT_EQ(h.discard_reasons(), std::vector<std::string>{"new area"});
  EXPECT_EQ(h.shapes_of<RectShape>().size(), 1u);
  // Cleared so that the second frame is judged alone; it must add a single `false`.
  sizing.clear();
  h.step(ui);
  EXPECT_EQ(sizing, std::vector<bool>{false});
  EXPECT_EQ(h.passes(), 1);
}

// One id may hold a bool, a float and a byte at the same time, because the type is part of the
// key. Reading or removing one of them must leave the others as they were.
TEST(Memory, EntriesAreKeptApartByIdAndType) {
  IdTypeMap m;
  const Id a = Id::from_str("a"), b = Id::from_str("b");
  m.insert_temp<bool>(a, true);
  m.insert_temp<float>(a, 2.5f);
  m.insert_temp<std::uint8_t>(a, 7);
  m.insert_temp<bool>(b, false);
  EXPECT_EQ(m.get<bool>(a), true);
  EXPECT_EQ(m.get<float>(a), 2.5f);
  EXPECT_EQ(m.get<std::uint8_t>(a), 7);
  EXPECT_EQ(m.get<double>(a), std::nullopt);  // stored as float, read as double: nothing
  EXPECT_EQ(m.get<bool>(b), false);
  // Removing hands back the stored value; a second look finds nothing, while the bool under the
  // same id is still there.
  EXPECT_EQ(m.remove<float>(a), 2.5f);
  EXPECT_EQ(m.get<float>(a), std::nullopt);
  EXPECT_EQ(m.get<bool>(a), true);
}

// Values of several types go through the stored text into a second context and back out again. The
// texts of the two saves are compared whole, so the order of entries and the form of the numbers
// must be stable too.
TEST(Memory, PersistedTextRoundTripsAndKeepsWhatNobodyRead) {
  Harness h;
  const Id a = Id::from_str("tessix-theme"), b = Id::from_str("tessix.language.selection");
  // A newline, a carriage return and a backslash are the characters that clash with a format of
  // one entry per line with backslash escapes, so they must survive the round trip.
  const std::string tricky = "line one\nback\\slash\r end";
  h.ctx().write([&](ContextState& s) {
    s.data.insert_persisted<std::string>(a, tricky);
    s.data.insert_persisted<double>(a, 0.1);
    s.data.insert_persisted<std::int64_t>(b, -42);
    s.data.insert_persisted<bool>(b, true);
    s.data.insert_temp<float>(b, 9.0f);  // temporary: not written
  });
  h.save();
  const std::string text = h.storage().values.at(std::string(kMemoryStorageKey));
  // The first line break must come right after the header, so the first line is the header and
  // nothing else; the length is taken from the literal to keep the two in step.
  EXPECT_EQ(text.find("\n", 0), std::string("tessix-ui.memory 1").size());

  // A separate context with no earlier state, so the values found in it can come from nowhere but
  // the storage.
  Context fresh;
  fresh.load_memory(h.storage());
  fresh.write([&](ContextState& s) {
    EXPECT_EQ(s.data.get<std::string>(a), tricky);
    EXPECT_EQ(s.data.get<double>(a), 0.1);
    EXPECT_EQ(s.data.get<std::int64_t>(b), -42);
    EXPECT_EQ(s.data.get<float>(b), std::nullopt);
  });
  // Entries not read in this run are written back unchanged.
  tessix_ui_harness::FakeStorage again;
  // The bool under `b` was never read in this context, so it is still in the form it was loaded
  // in, and saving must write it out all the same. Dropping it would lose settings whose widget
  // did not show in this run.
  fresh.save_memory(again);
  EXPECT_EQ(again.values.at(std::string(kMemoryStorageKey)), text);
}

// A damaged line costs just its own entry: the valid i64 on the last line is still read after
// three bad ones. The numbers in `Id{1}` to `Id{3}` match the hexadecimal ids at the start of the
// lines.
TEST(Memory, DamagedPersistedLinesAreSkipped) {
  IdTypeMap m;
  m.load_text("tessix-ui.memory 1\n"
              "zz bool true\n"                              // bad id
              "0000000000000001 bool maybe\n"               // bad value: dropped on read
              "0000000000000002 str cut\\\n"                // bad escape
              "0000000000000003 i64 12\n");
  EXPECT_EQ(m.get<bool>(Id{1}), std::nullopt);
  EXPECT_EQ(m.get<std::string>(Id{2}), std::nullopt);
  EXPECT_EQ(m.get<std::int64_t>(Id{3}), 12);
  // The entry is the same valid line as above; just the number in the header differs. An unknown
  // format version must load nothing, not a guess at its entries.
  IdTypeMap other_version;
  other_version.load_text("tessix-ui.memory 2\n0000000000000003 i64 12\n");
  EXPECT_EQ(other_version.size(), 0u);
}

// The pointer gestures run one after another on the same two widgets, and the counters are never
// reset, so the expected numbers include what earlier parts added.
TEST(Input, ClicksDoubleClicksSecondaryDragsAndLongTouch) {
  Harness h;
  Probe click, drag;
  auto ui = [&](Ui& ui) {
    click.show(ui, "click");
    drag.show(ui, "drag", {100, 30}, Sense::click_and_drag());
  };
  h.step(ui);
  h.click({10, 10});
  h.step(ui);
  h.advance(0.1);
  // The second click comes 0.1 s after the first and 2 points beside it, which still makes a
  // double click. It counts as an ordinary click as well, hence 2 clicks and 1 double click.
  h.click({12, 10});
  h.step(ui);
  EXPECT_EQ(click.clicks, 2);
  EXPECT_EQ(click.double_clicks, 1);
  // A second passes before the secondary click, which must raise its own counter and leave
  // `clicks` at 2.
  h.advance(1.0);
  h.click({10, 10}, PointerButton::Secondary);
  h.step(ui);
  EXPECT_EQ(click.secondary_clicks, 1);
  EXPECT_EQ(click.clicks, 2);

  // Drag: press, move past the click tolerance, move, release.
  const float y = 30 + 4 + 15;  // second widget's middle (item spacing 4)
  h.pointer_press({20, y});
  h.step(ui);
  h.pointer_move({30, y});
  h.step(ui);
  h.pointer_move({45, y + 5});
  h.step(ui);
  EXPECT_EQ(drag.drag_starts, 1);
  h.pointer_release({45, y + 5});
  h.step(ui);
  EXPECT_EQ(drag.drag_stops, 1);
  EXPECT_EQ(drag.clicks, 0);  // a drag is not a click
  // From (20, y) to (45, y + 5) is (25, 5), made of steps of (10, 0) and (15, 5). The first step,
  // which turns the press into a drag, is included; losing it would let a dragged thing lag behind
  // the pointer.
  EXPECT_EQ(drag.dragged_by, (Vec2{25, 5}));

  // Long touch: held still for 0.6 s; a repaint is asked for when it is due
  // (after the frame that settles the press).
  h.pointer_press({20, y});
  h.step(ui);
  EXPECT_EQ(h.repaint_delay(), 0.0);
  h.step(ui);
  ASSERT_TRUE(h.repaint_delay().has_value());
  EXPECT_NEAR(*h.repaint_delay(), 0.6, 1e-9);
  // Just past the 0.6 s that the repaint was asked for, with the pointer unmoved.
  h.advance(0.61);
  h.step(ui);
  EXPECT_EQ(drag.long_touches, 1);
  // The press is still held 0.5 s later, but a long touch is reported once for a press and must
  // not fire again on each following frame.
  h.advance(0.5);
  h.step(ui);
  EXPECT_EQ(drag.long_touches, 1);
  h.pointer_release({20, y});
  h.step(ui);
}

// Input that may close a dialog or move what is drawn is followed by one
// more frame, so that the next click is hit-tested against what shows: a
// button under a modal that a key closed takes the very next click.
TEST(Input, AFrameWithInputSettlesAndAClosedModalFreesTheNextClick) {
  Harness h;
  int clicks = 0;
  bool modal = true;
  // The button is laid out before the dialog, and the dialog still shows in the frame that reads
  // Escape, since `modal` turns false after it. That frame therefore registers the backdrop over
  // the button, and it takes one more frame for the button to be free.
  const auto ui = [&](Ui& root) {
    if (root.button("under").clicked) ++clicks;
    if (modal) {
      Area(Id::from_str("dialog")).order(Order::Foreground).fixed_pos({0, 0}).modal(true).show(root.ctx(), [&](Ui& d) {
        (void)d.interact(root.ctx().screen_rect(), Id::from_str("backdrop"), Sense::click_only());
      });
      // Consuming the key takes it out of the input, so it is acted on once even if the frame runs
      // another pass.
      if (root.ctx().write([](ContextState& st) { return st.input.consume_key({}, Key::Escape); })) modal = false;
    }
  };
  h.run_until_idle(ui);
  // The delay is optional: none at all and one later than 0 both count as idle. The check is that
  // no frame is wanted at once.
  EXPECT_FALSE(h.repaint_delay() && *h.repaint_delay() == 0.0);
  h.pointer_move({20, 12});
  h.step(ui);
  EXPECT_FALSE(h.repaint_delay() && *h.repaint_delay() == 0.0) << "a move alone asks for nothing";
  h.key(Key::Escape);
  h.step(ui);
  EXPECT_FALSE(modal);
  EXPECT_EQ(h.repaint_delay(), 0.0) << "the key's frame asks for one more";
  h.step(ui);
  EXPECT_FALSE(h.repaint_delay() && *h.repaint_delay() == 0.0) << "and that one for none";
  // The same point lay under the backdrop two frames earlier; the click must reach the button
  // without a further frame in between.
  h.click({20, 12});
  h.step(ui);
  EXPECT_EQ(clicks, 1);
}

TEST(Input, DisabledRegionsSenseNothing) {
  Harness h;
  Probe probe;
  // The probe sits at the top left, under the click at (10, 10). Its response must show neither
  // the click nor the hover, so a disabled widget does not light up either.
  auto ui = [&](Ui& ui) { ui.add_enabled_ui(false, [&](Ui& inner) { probe.show(inner, "off"); }); };
  h.step(ui);
  h.click({10, 10});
  h.step(ui);
  EXPECT_EQ(probe.clicks, 0);
  EXPECT_FALSE(probe.last.hovered);
}

// Everything is queued before a single frame, which then has to hold all of it: two key presses,
// three input method events, a zoom by wheel and a dropped file.
TEST(Input, EventsArriveInOrderAndAreConsumedOnce) {
  Harness h;
  h.key(Key::S, Modifiers::with_ctrl());
  h.key(Key::S, Modifiers::with_ctrl());
  h.ime_enable();
  h.ime_preedit("ni");
  h.ime_commit("你");
  h.wheel({0, 50}, Modifiers::with_ctrl());
  h.drop_files({"/tmp/a.mid"});
  std::vector<int> consumed;
  std::vector<event::Ime::Kind> ime;
  float zoom = 0;
  std::vector<std::string> dropped;
  h.step_ctx([&](const Context& ctx) {
    ctx.write([&](ContextState& s) {
      // A repeated pass would append to the vectors again and find the keys already consumed, so
      // just the first pass is recorded.
      if (s.pass_index > 0) return;
      int n = 0;
      while (s.input.consume_key(Modifiers::with_ctrl(), Key::S)) ++n;
      consumed.push_back(n);
      consumed.push_back(s.input.consume_key(Modifiers::with_ctrl(), Key::S));
      // The input method events are left in the event list, where a text field would read them;
      // their order matters, as the commit replaces the text being composed.
      for (const Event& e : s.input.events) {
        if (const auto* i = std::get_if<event::Ime>(&e)) ime.push_back(i->kind);
      }
      zoom = s.input.zoom_factor;
      dropped = s.input.dropped_files;
    });
  });
  EXPECT_EQ(consumed, (std::vector<int>{2, 0}));
  EXPECT_EQ(ime, (std::vector<event::Ime::Kind>{event::Ime::Kind::Enabled, event::Ime::Kind::Preedit,
                                                  event::Ime::Kind::Commit}));
  EXPECT_NEAR(zoom, 1.1f, 1e-5f);  // one wheel notch with Ctrl: 10 %
  EXPECT_EQ(dropped, std::vector<std::string>{"/tmp/a.mid"});
}

// The rows run in sequence on one harness, each starting from the focus the row before left.
// Reordering or removing a row changes what the next ones should expect.
TEST(Focus, TabMovesThroughWidgetsAndSpaceActivates) {
  Harness h;
  Probe a, b, c;
  auto ui = [&](Ui& ui) {
    a.show(ui, "a");
    b.show(ui, "b");
    c.show(ui, "c");
  };
  h.step(ui);
  struct Row {
    const char* name;
    Key key;
    Modifiers mods;
    Probe* expected;
  };
  const Row rows[] = {
      {"tab to first", Key::Tab, {}, &a},
      {"tab to second", Key::Tab, {}, &b},
      {"down to third", Key::ArrowDown, {}, &c},
      {"tab wraps", Key::Tab, {}, &a},
      {"shift tab wraps back", Key::Tab, Modifiers::with_shift(), &c},
      {"up", Key::ArrowUp, {}, &b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.key(row.key, row.mods);
    h.step(ui);
    // Two frames run for each key, so the check does not depend on whether the new focus already
    // shows in the response of the key's own frame.
    h.step(ui);
    EXPECT_TRUE(row.expected->last.has_focus);
  }
  // The last row left the focus on `b`, so Space must click it. A keyboard activation sets
  // `clicked` too, so a widget needs just one check to handle both pointer and keyboard.
  h.key(Key::Space);
  h.step(ui);
  EXPECT_EQ(b.keyboard_clicks, 1);
  EXPECT_EQ(b.clicks, 1);
  h.key(Key::Escape);
  h.step(ui);
  h.step(ui);
  EXPECT_FALSE(b.last.has_focus);
}

// Covers two ways in which a widget overrules focus movement: a filter that claims the arrows and
// Escape while it has focus, and an explicit request that beats Tab in the same frame.
TEST(Focus, LockFiltersKeepTheirKeysAndRequestsCancelMoves) {
  Harness h;
  Probe a, b;
  bool lock = false;
  std::vector<bool> arrows_seen;
  auto ui = [&](Ui& ui) {
    const Response r = a.show(ui, "a");
    b.show(ui, "b");
    if (lock && r.has_focus) {
      // Set again in each pass in which `a` has focus and the lock is on; once `lock` is false the
      // widget stops asking and no filter is renewed.
      ui.ctx().set_focus_lock_filter(r.id, {.vertical_arrows = true, .escape = true});
    }
    // One entry for each frame, so that the front of the vector is the frame in which the arrow
    // was pressed.
    if (ui.ctx().pass_index() == 0) {
      arrows_seen.push_back(ui.ctx().read([](const ContextState& s) { return s.input.key_pressed(Key::ArrowDown); }));
    }
  };
  h.step(ui);
  const Id a_id = a.last.id;
  h.ctx().focus_request(a_id);
  lock = true;
  h.step(ui);  // the filter is set while a holds focus
  // Drops what the frames without an arrow recorded; otherwise `front()` would be the false of the
  // very first frame.
  arrows_seen.clear();
  h.key(Key::ArrowDown);
  h.key(Key::Escape);
  h.step(ui);
  h.step(ui);
  EXPECT_TRUE(a.last.has_focus);  // neither the arrow nor Escape moved focus
  EXPECT_EQ(arrows_seen.front(), true);  // and the arrow is still there for the widget

  lock = false;
  h.step(ui);
  // A focus request in the same frame as Tab replaces the move.
  h.key(Key::Tab);
  // The context form of the step is used so that the request can follow the whole layout, when Tab
  // has had its chance to move the focus. `background_ui` gives the root that the other steps pass
  // in themselves.
  h.step_ctx([&](const Context& ctx) {
    Ui root = ctx.background_ui();
    ui(root);
    ctx.focus_request(a_id);
  });
  h.step(ui);
  EXPECT_TRUE(a.last.has_focus);
  // The same key with no request beside it does move from `a` to `b`, which shows that the result
  // above came from the request.
  h.key(Key::Tab);
  h.step(ui);
  h.step(ui);
  EXPECT_TRUE(b.last.has_focus);
}

// The widget below covers 400 x 400 from the top left and is clicked at the same point with the
// modal open and after it has closed. Just the second click may reach it.
TEST(Layers, AModalStopsClicksAndFocusBelowIt) {
  Harness h;
  Probe below, inside;
  bool modal_open = false;
  ModalResponse modal;
  auto ui = [&](Ui& ui) {
    below.show(ui, "below", {400, 400});
    if (modal_open) {
      // The modal reports backdrop clicks and Escape but stays open until the caller stops showing
      // it: `modal_open` belongs to the test, which is why the modal can be clicked again after
      // the backdrop was.
      modal = Modal(Id::from_str("dialog")).show(ui.ctx(), [&](Ui& m) { inside.show(m, "inside", {60, 20}); });
    }
  };
  h.step(ui);
  modal_open = true;
  h.step(ui);
  // The second frame lets the new modal settle at its measured size before anything is clicked.
  h.step(ui);
  // A second `Modal` built from the same id names the same layer, so the layer can be asked for
  // without keeping the object that was shown.
  EXPECT_TRUE(h.ctx().is_top_modal(Modal(Id::from_str("dialog")).layer()));
  // A click on the backdrop, over the widget below.
  h.click({20, 20});
  h.step(ui);
  EXPECT_EQ(below.clicks, 0);
  EXPECT_TRUE(modal.backdrop_clicked);
  // A click on the modal's own widget.
  const Vec2 centre = inside.last.rect.center();
  h.click(centre);
  h.step(ui);
  EXPECT_EQ(inside.clicks, 1);
  EXPECT_FALSE(modal.backdrop_clicked);
  // Tab reaches only the modal's widgets.
  for (int i = 0; i < 3; ++i) {
    h.key(Key::Tab);
    h.step(ui);
    EXPECT_FALSE(below.last.has_focus);
  }
  h.key(Key::Escape);
  h.step(ui);
  EXPECT_TRUE(modal.escape_pressed);
  modal_open = false;
  h.step(ui);
  h.step(ui);
  h.click({20, 20});
  h.step(ui);
  EXPECT_EQ(below.clicks, 1);
}

// The layer is drawn doubled and shifted, and pointer positions must be taken back through that
// transform before they are compared with the widget's rectangle.
TEST(Layers, LayerAtAndTransformedInput) {
  Harness h;
  Probe in_area;
  const Id area = Id::from_str("zoomed");
  const LayerId layer{Order::Middle, area};
  h.ctx().set_transform_layer(layer, TSTransform{2.0f, {100, 50}});
  auto ui = [&](Ui& ui) {
    Area(area).fixed_pos({0, 0}).constrain(false).show(ui.ctx(), [&](Ui& a) { in_area.show(a, "w", {20, 10}); });
  };
  h.step(ui);
  h.step(ui);
  // The widget's (0..20, 0..10) shows at (100..140, 50..70).
  EXPECT_EQ(h.ctx().layer_at({120, 60}), layer);
  // (10, 5) lies in the widget's untransformed rectangle, yet nothing of the layer shows there, so
  // the background must be found and the click below must miss.
  EXPECT_EQ(h.ctx().layer_at({10, 5}), LayerId::background());
  h.click({10, 5});
  h.step(ui);
  EXPECT_EQ(in_area.clicks, 0);
  // (138, 68) goes back to ((138 - 100) / 2, (68 - 50) / 2) = (19, 9), just inside the 20 x 10
  // widget. A click that ignored the scale would give (38, 18) and miss.
  h.click({138, 68});
  h.step(ui);
  EXPECT_EQ(in_area.clicks, 1);
}

// A popup opens from a click on its opener, survives that click and one on its own item, and
// closes on a click elsewhere. The item does not close it; code that wants this has to do so
// itself.
TEST(Layers, PopupsCloseOnAClickOutside) {
  Harness h;
  const Id popup = Id::from_str("menu");
  Probe opener, item;
  auto ui = [&](Ui& ui) {
    const Response r = opener.show(ui, "opener");
    if (r.clicked) ui.ctx().open_popup(popup);
    popup_below_widget(ui, popup, r, [&](Ui& p) { item.show(p, "item", {80, 20}); });
  };
  h.step(ui);
  h.click({10, 10});
  h.step(ui);
  EXPECT_TRUE(h.ctx().is_popup_open(popup));
  // An extra frame lets the popup's item reach its final place before its rectangle is used as the
  // target of a click.
  h.step(ui);
  h.click(item.last.rect.center());
  h.step(ui);
  EXPECT_EQ(item.clicks, 1);
  EXPECT_TRUE(h.ctx().is_popup_open(popup));
  h.click({500, 500});
  h.step(ui);
  EXPECT_FALSE(h.ctx().is_popup_open(popup));
}

// The rectangle an area took in the last pass.
Rect area_rect(const Harness& h, Id id) {
  return h.ctx().read([&](const ContextState& s) { return s.areas.at(id).rect(); });
}

// The screen is 800 wide. A popup 120 wide at x = 760 would end at 880, so it has to move left by
// 80 and keep its width; a requested width of 5000 is cut to 800.
TEST(Layers, APopupIsAsWideAsItsContentOrTheWidthGiven) {
  // Content: a 120-point item and a rule across the available width, as a
  // menu's rows and separators are.
  struct Case {
    const char* name;
    Vec2 pos;
    std::optional<float> width;
    float item_width;
    float expected;
  };
  const Case cases[] = {
    {"own width, at the left", {20, 40}, std::nullopt, 120, 120},
    {"own width, near the right edge (moved left)", {760, 40}, std::nullopt, 120, 120},
    {"wider content", {20, 40}, std::nullopt, 300, 300},
    {"the caller's width", {20, 40}, 200.0f, 120, 200},
    {"the caller's width beyond the screen's", {20, 40}, 5000.0f, 120, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const Id id = Id::from_str("popup");
    // The separator takes the whole available width, so its own width shows what the popup offered
    // its content. It must equal the popup's width and must not stretch it.
    Rect rule;
    auto ui = [&](Ui& root) {
      Area area(id);
      area.fixed_pos(c.pos);
      // Without a width in the case, the area is left to take the width of its content.
      if (c.width) area.width(*c.width);
      area.show(root.ctx(), [&](Ui& a) {
        a.allocate_space({c.item_width, 20});
        rule = a.allocate_space({a.available_size().x, 1});
      });
    };
    for (int i = 0; i < 3; ++i) h.step(ui);
    const Rect r = area_rect(h, id);
    EXPECT_FLOAT_EQ(r.width(), c.expected);
    EXPECT_FLOAT_EQ(rule.width(), c.expected);
    EXPECT_LE(r.max.x, 800.0f);
  }
}

// Five words and eighty words go through the same popup. The unwrapped layout of the same text in
// the same font gives the size to compare with.
TEST(Layers, APopupsTextKeepsItsLinesAndWrapsOnlyAtTheScreensWidth) {
  // A text in a popup of its content's width is as wide as its line, not
  // wrapped at the no width of the measuring pass; a line wider than the
  // screen wraps at the screen's width.
  struct Case {
    const char* name;
    int words;
  };
  for (const Case c : {Case{"one line", 5}, Case{"wider than the screen", 80}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string text;
    for (int i = 0; i < c.words; ++i) text += i == 0 ? "word" : " word";
    const Id id = Id::from_str("popup");
    Rect label;
    auto ui = [&](Ui& root) {
      Area(id).fixed_pos({20, 40}).show(root.ctx(), [&](Ui& a) { label = a.label(text).rect; });
    };
    for (int i = 0; i < 4; ++i) h.step(ui);
    const FontId font = font_of(h.ctx().style().widget_font(TextStyle::Body));
    const GalleyRef line = h.ctx().fonts()->layout_no_wrap(text, font);
    const Rect r = area_rect(h, id);
    // The branch follows the measured width, not the case's name, so the test does not depend on
    // how wide the font draws a word.
    if (line->width <= 800.0f) {
      EXPECT_FLOAT_EQ(label.width(), line->width);
      EXPECT_FLOAT_EQ(label.height(), line->height);
    } else {
      EXPECT_GT(label.width(), 700.0f);
      EXPECT_LE(label.width(), 800.0f);
      // A wrapped line breaks between words and so ends a little short of the screen, but past
      // 700. That bounds the number of lines: a text 1500 wide may take at most ceil(1500 / 700) =
      // 3.
      EXPECT_LE(label.height(), line->height * std::ceil(line->width / 700.0f));
    }
    EXPECT_FLOAT_EQ(r.width(), label.width());
    EXPECT_GE(r.min.x, 0.0f);
    EXPECT_LE(r.max.x, 800.0f);
  }
}

// An area's size is remembered from frame to frame, but a popup that was closed must not come back
// with the old one. Its separator takes the available width, so a remembered 300 would keep the
// popup at 300 although the item is now 140.
TEST(Layers, APopupShownAgainMeasuresItsNewContent) {
  Harness h;
  const Id id = Id::from_str("popup");
  float item_width = 300;
  bool open = true;
  auto ui = [&](Ui& root) {
    if (!open) return;
    Area(id).fixed_pos({20, 40}).show(root.ctx(), [&](Ui& a) {
      a.allocate_space({item_width, 20});
      a.allocate_space({a.available_size().x, 1});
    });
  };
  for (int i = 0; i < 3; ++i) h.step(ui);
  EXPECT_FLOAT_EQ(area_rect(h, id).width(), 300.0f);
  open = false;
  // One frame without the area is enough for the next one to count it as new, with a fresh
  // measuring pass and the discard reason that goes with it.
  h.step(ui);
  open = true;
  item_width = 140;
  h.step(ui);
  EXPECT_EQ(h.discard_reasons(), std::vector<std::string>{"new area"});
  EXPECT_FLOAT_EQ(area_rect(h, id).width(), 140.0f);
}

// Three positions must give the same tooltip size. Wrapping the text in the room right of the
// pointer would make the tooltip narrow and tall near the edge, 2 points of room at x = 798.
TEST(Tooltips, ATooltipAtTheRightEdgeKeepsItsWidthAndMovesLeft) {
  // A text that wraps at the tooltip's width; shown with the pointer at
  // the left and at the right edge of the window, the tooltip has the same
  // size and stays inside.
  const std::string text = "Choose what you hear: the recording, the separated keyboard, the backing, the score";
  std::vector<Rect> rects;
  for (const float x : {40.0f, 780.0f, 798.0f}) {
    SCOPED_TRACE(x);
    Harness h;
    Response tip;
    auto ui = [&](Ui& root) {
      root.add_space(100);
      root.horizontal([&](Ui& row) {
        // Places the widget so that the pointer's x falls on it; for 798 part of the widget lies
        // beyond the window's edge.
        row.add_space(x - 10);
        tip = row.allocate_exact_size({20, 20}, Sense::hover(), row.make_id("tip"));
      });
      tip.on_hover_text(text);
    };
    h.step(ui);
    h.pointer_move({x, 110});
    h.step(ui);
    // Long enough at rest for the tooltip to be due, so it is there in the very next frame.
    h.advance(1.0);
    // From the first frame it shows in, and in the frames after.
    h.step(ui);
    // The tooltip's area id is derived from the id of the widget's response. The rectangle of its
    // first frame is kept to show that it neither grows nor jumps afterwards.
    const Rect first = area_rect(h, tip.id.with("tooltip"));
    for (int i = 0; i < 3; ++i) h.step(ui);
    const Rect r = area_rect(h, tip.id.with("tooltip"));
    EXPECT_NEAR(first.width(), r.width(), 0.01f);
    EXPECT_NEAR(first.min.x, r.min.x, 0.01f);
    EXPECT_GE(r.min.x, 0.0f);
    EXPECT_LE(r.max.x, 800.0f);
    EXPECT_GT(r.width(), 200.0f);
    EXPECT_LE(r.width(), 320.0f);
    rects.push_back(r);
  }
  for (const Rect& r : rects) {
    EXPECT_NEAR(r.width(), rects.front().width(), 0.01f);
    EXPECT_NEAR(r.height(), rects.front().height(), 0.01f);
  }
}

// An animated scroll to a row far down has to arrive exactly on its target by the time limit from
// the style, then drop its animation state and stop asking for frames.
TEST(Scroll, AnimatedScrollLandsWithinItsMaximumTime) {
  Harness h;
  Rect target_row;
  bool scroll_now = false;
  ScrollAreaOutput out;
  auto ui = [&](Ui& ui) {
    out = ScrollArea::vertical().max_height(200).show(ui, [&](Ui& c) {
      for (int i = 0; i < 100; ++i) {
        const Rect r = c.allocate_space({100, 20});
        if (i == 80) {
          target_row = r;
          // Requested during a single step; the frames after it must carry the scroll on from the
          // area's stored animation.
          if (scroll_now) c.scroll_to_rect(r, true);
        }
      }
    });
  };
  h.step(ui);
  h.step(ui);
  const float content = out.state.content_size.y;
  EXPECT_FLOAT_EQ(content, 100 * 20 + 99 * 4);
  scroll_now = true;
  h.step(ui);
  scroll_now = false;
  // Row 80's centre goes to the viewport's centre: 80 x 24 + 10 - 100.
  const float expected = 80 * 24 + 10 - 100;
  const double max_time = Style{}.scroll_animation_max;
  double elapsed = 0.0;
  // Time moves in steps of 0.05 s until the limit is reached or just passed, so the last step may
  // overshoot it slightly.
  while (elapsed < max_time) {
    h.advance(0.05);
    elapsed += 0.05;
    h.step(ui);
  }
  EXPECT_FLOAT_EQ(out.state.offset.y, expected);
  EXPECT_FALSE(out.state.animation.has_value());
  h.step(ui);
  EXPECT_FALSE(h.repaint_delay().has_value());  // no repaint once it landed
}

// The content is 300 x 250 in a view of 100 x 100, so the offset may go up to (200, 150).
// Scrolling without animation applies within the step that asked for it.
TEST(Scroll, WheelAndDeltaScrollAtOnceWithinLimits) {
  Harness h;
  ScrollAreaOutput out;
  std::optional<Vec2> delta;
  auto ui = [&](Ui& ui) {
    out = ScrollArea::both().max_height(100).max_width(100).show(ui, [&](Ui& c) {
      c.allocate_space({300, 250});
      if (delta) c.scroll_with_delta(*delta, false);
      // Cleared inside the callback so that a repeated pass or a later frame does not apply the
      // same delta again.
      delta.reset();
    });
  };
  h.step(ui);
  h.step(ui);
  EXPECT_EQ(out.inner_rect.size(), (Vec2{100, 100}));
  h.pointer_move({50, 50});
  h.wheel({0, -60});
  h.step(ui);
  EXPECT_EQ(out.state.offset, (Vec2{0, 60}));
  h.wheel({0, -1000});
  h.step(ui);
  EXPECT_EQ(out.state.offset, (Vec2{0, 150}));  // content 250 - viewport 100
  delta = Vec2{-500, 30};
  h.step(ui);
  // A positive delta moves the content down or right and so lowers the offset: y goes from 150 to
  // 150 - 30 = 120, while x goes from 0 towards 500 and stops at 200.
  EXPECT_EQ(out.state.offset, (Vec2{200, 120}));
}

// A scroll area 300 x 200 at (50, 50) whose content is `rows` rows 20 high
// across the width the area gives, or, horizontally, `rows` columns 20 wide
// down the height it gives. It keeps what the content was given.
struct BarFixture {
  Harness h;
  bool horizontal = false;
  // Whether the area may shrink to its content across the scrolling axis; along the axis the
  // fixture lets it shrink in both orientations.
  bool shrink_across = true;
  // When false, the content is given the full size across even while a bar shows, and keeps clear
  // of the bar by itself.
  bool bar_room = true;
  int rows = 0;
  Vec2 given;
  Rect used;
  ScrollAreaOutput out;

  // 300 x 200, shared with tests that build their own areas, so the same edges (right at 350,
  // bottom at 250) serve for the expected bar positions.
  static constexpr Rect kRegion{{50, 50}, {350, 250}};

  // The style is set before the first frame, so no layout made with other bar sizes is remembered
  // by the area.
  explicit BarFixture(const Style& style) { h.ctx().set_style(style); }

  // Runs one step, which may take several passes. `given`, `used` and `out` are overwritten in
  // each, so afterwards they describe the last pass, the one that shows.
  void frame() {
    h.step([&](Ui& ui) {
      Ui region = ui.child_ui(kRegion, Layout::vertical());
      ScrollArea area = horizontal ? ScrollArea::horizontal() : ScrollArea::vertical();
      // The two arguments are for x and y. The scrolling axis gets true and the other one
      // `shrink_across`: (true, shrink_across) when horizontal, (shrink_across, true) when
      // vertical.
      area.auto_shrink(horizontal || shrink_across, !horizontal || shrink_across).bar_room(bar_room);
      out = area.max_width(300).max_height(200).show(region, [&](Ui& c) {
        // Read before anything is placed, because the available size goes down as the content
        // takes space.
        given = c.available_size();
        Ui lane = c.child_ui(c.available_rect(), horizontal ? Layout::horizontal() : Layout::vertical());
        for (int i = 0; i < rows; ++i) lane.allocate_space(horizontal ? Vec2{20, given.y} : Vec2{given.x, 20});
        // The rows are laid out in a child that the scroll area's own `Ui` does not measure by
        // itself; without this the content would seem empty and nothing would scroll. `used` is
        // read after it for the same reason.
        c.advance_past_child(lane);
        used = c.min_rect();
      });
    });
  }
  // The painted rectangles lying along the bar's edge (the bar's own: the
  // content paints nothing).
  std::vector<RectShape> bar_rects() const { return h.shapes_of<RectShape>(); }
};

Style thin_floating_style() {
  Style s = Style::dark();
  s.spacing.set_thin_floating_scroll_bars();
  return s;
}

// The thin bar floats over the area but has 6 points set aside for it, taken from the content and
// not from the viewport, and just while there is something to scroll. Five rows are 5 x 20 + 4 x 4
// = 116 long and fit in 200, so they keep the full 300.
TEST(ScrollBars, ContentGivesUpTheAllocatedWidthOnlyWhileItScrolls) {
  struct Case {
    const char* name;
    bool thin;
    bool horizontal;
    bool shrink_across;
    int rows;
    float across;  // what the content is given across the scrolling axis
    bool bar_room = true;
  };
  // 12 rows of 20 with 4 between are 284 long: more than 200, less than 300.
  const Case cases[] = {
      {"thin, vertical, overflowing", true, false, true, 12, 300 - 6},
      {"thin, vertical, overflowing, no shrinking", true, false, false, 12, 300 - 6},
      {"thin, vertical, fitting", true, false, true, 5, 300},
      {"thin, horizontal, overflowing", true, true, true, 12, 200 - 6},
      {"thin, horizontal, fitting", true, true, true, 5, 200},
      {"toolkit default, vertical, overflowing", false, false, true, 12, 300},
      {"thin, vertical, overflowing, the bar's room kept by the content", true, false, true, 12, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BarFixture f(c.thin ? thin_floating_style() : Style::dark());
    f.horizontal = c.horizontal;
    f.shrink_across = c.shrink_across;
    f.bar_room = c.bar_room;
    f.rows = c.rows;
    // Several frames, because an allocation wrongly taken off the remembered size would take
    // effect again in each of them and show up as a shrinking viewport.
    for (int i = 0; i < 4; ++i) f.frame();
    EXPECT_FLOAT_EQ(c.horizontal ? f.given.y : f.given.x, c.across);
    // The viewport keeps its full size across: it does not creep inward
    // by the allocation frame after frame.
    EXPECT_FLOAT_EQ(c.horizontal ? f.out.inner_rect.height() : f.out.inner_rect.width(), c.horizontal ? 200 : 300);
    EXPECT_EQ(f.h.passes(), 1) << "a settled area asks for no pass again";
    // Scrolled to the end, the last row ends at the viewport's end.
    const float max_offset = c.horizontal ? f.out.state.content_size.x - 300 : f.out.state.content_size.y - 200;
    // Areas that fit have nothing to scroll and skip this part. For 12 rows in a vertical area the
    // end is at 284 - 200 = 84; the wheel turns much further, so the limit decides where it stops.
    if (max_offset > 0) {
      f.h.pointer_move({100, 100});
      f.h.wheel(c.horizontal ? Vec2{-1000, 0} : Vec2{0, -1000});
      f.frame();
      f.frame();
      EXPECT_FLOAT_EQ(c.horizontal ? f.out.state.offset.x : f.out.state.offset.y, max_offset);
    }
  }
}

// Whether a bar is needed is known after the content has been laid out. When that changes, the
// pass is discarded and the content laid out again at the new width, so no frame shows rows
// running under a new bar or stopping short of one that has gone.
TEST(ScrollBars, ContentThatStartsOrStopsScrollingIsLaidOutAgainInTheSameFrame) {
  BarFixture f(thin_floating_style());
  f.rows = 5;
  for (int i = 0; i < 3; ++i) f.frame();
  ASSERT_FLOAT_EQ(f.given.x, 300);
  f.rows = 12;
  f.frame();
  EXPECT_FLOAT_EQ(f.given.x, 294) << "the frame shows the content at its narrower width";
  EXPECT_EQ(f.h.passes(), 2);
  // Looks for the reason among all those of the frame instead of comparing the list, so other
  // reasons beside it would not fail the test.
  EXPECT_NE(std::find(f.h.discard_reasons().begin(), f.h.discard_reasons().end(), "scroll bar shown or hidden"),
            f.h.discard_reasons().end());
  f.frame();
  EXPECT_EQ(f.h.passes(), 1);
  // Three rows are 68 long and fit again; the change back to 300 must likewise happen inside the
  // frame, with one extra pass.
  f.rows = 3;
  f.frame();
  EXPECT_FLOAT_EQ(f.given.x, 300);
  EXPECT_EQ(f.h.passes(), 2);
  f.frame();
  EXPECT_EQ(f.h.passes(), 1);
}

// A picture of ratio 0.675 is 202.5 long at width 300 and overflows, but 198.45 long at 294 and
// fits. Deciding anew each time would switch the bar on and off without end, so the area must
// settle: the narrower width stays and no bar is drawn.
TEST(ScrollBars, ContentLongerTheWiderItIsSettlesWithinAFewFrames) {
  // A picture scaled to the width it is given, in the 300 x 200 area: its
  // length is `ratio` times that width (or, horizontally, its width that
  // times the height). Between 200 / 300 and 200 / 294 (horizontally
  // 300 / 200 and 300 / 194) it overflows at the full width and fits
  // beside the bar.
  struct Case {
    const char* name;
    bool horizontal;
    float ratio;
    float across;    // what the content is given across in the end
    bool bar_drawn;  // whether a bar is painted in the end
  };
  const Case cases[] = {
      {"fits either way", false, 0.60f, 300, false},
      {"overflows either way", false, 0.80f, 294, true},
      {"overflows only without the bar's room", false, 0.675f, 294, false},
      {"overflows only without the bar's room, horizontal", true, 1.52f, 194, false},
      {"overflows either way, horizontal", true, 1.60f, 194, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.ctx().set_style(thin_floating_style());
    Vec2 given;
    // A copy that the callback captures by reference, so the picture can be changed later in the
    // same case.
    float ratio = c.ratio;
    auto ui = [&](Ui& ui) {
      Ui region = ui.child_ui(BarFixture::kRegion, Layout::vertical());
      ScrollArea area = c.horizontal ? ScrollArea::horizontal() : ScrollArea::vertical();
      area.max_width(300).max_height(200).show(region, [&](Ui& inner) {
        given = inner.available_size();
        inner.allocate_space(c.horizontal ? Vec2{given.y * ratio, given.y} : Vec2{given.x, given.x * ratio});
      });
    };
    // 20 caps the number of frames; a result below it means that the area came to rest by itself.
    EXPECT_LT(h.run_until_idle(ui, 20), 20) << "the area keeps asking for passes";
    h.step(ui);
    EXPECT_EQ(h.passes(), 1);
    EXPECT_FALSE(h.repaint_delay().has_value() && *h.repaint_delay() == 0.0);
    EXPECT_FLOAT_EQ(c.horizontal ? given.y : given.x, c.across);
    EXPECT_EQ(!h.shapes_of<RectShape>().empty(), c.bar_drawn);
    if (c.horizontal) continue;
    // Content that then shrinks well within the full width has it back.
    ratio = 0.3f;
    EXPECT_LT(h.run_until_idle(ui, 20), 20);
    h.step(ui);
    EXPECT_FLOAT_EQ(given.x, 300);
    EXPECT_TRUE(h.shapes_of<RectShape>().empty());
  }
}

// Follows one bar through its states: 2 wide at rest, also with the pointer over the content, 10
// wide with the pointer on its area or while dragged, and 2 again after release. The blocks depend
// on each other, as the pointer and the offset carry over.
TEST(ScrollBars, ADormantBarIsThinAndWidensUnderThePointerAndWhileDragged) {
  const Style style = thin_floating_style();
  BarFixture f(style);
  f.rows = 40;  // 956 long: the handle is 200 x 200 / 956 long
  for (int i = 0; i < 3; ++i) f.frame();
  const float right = BarFixture::kRegion.max.x;
  const Color32 track = style.visuals.widgets.noninteractive.bg_fill;
  const float handle_len = 200.0f * 200.0f / f.out.state.content_size.y;

  // Track, then handle; both `width` wide against the right edge.
  const auto expect_bar = [&](float width, Color32 track_color, Color32 handle_color, float handle_top) {
    const std::vector<RectShape> rects = f.bar_rects();
    // A failed ASSERT leaves this lambda and not the test, so the blocks after it still run. It
    // guards the two indexed accesses below.
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0].rect, (Rect{{right - width, 50}, {right, 250}}));
    EXPECT_EQ(rects[0].fill, track_color);
    EXPECT_FLOAT_EQ(rects[1].rect.min.x, right - width);
    EXPECT_FLOAT_EQ(rects[1].rect.max.x, right);
    EXPECT_NEAR(rects[1].rect.min.y, handle_top, 1e-3);
    EXPECT_NEAR(rects[1].rect.height(), handle_len, 1e-3);
    EXPECT_EQ(rects[1].fill, handle_color);
  };
  {
    SCOPED_TRACE("no pointer");
    expect_bar(2, track, style.visuals.border, 50);
    // Nothing of the content lies under the dormant bar, nor in the inner
    // margin before it.
    EXPECT_LE(f.used.max.x, right - 6);
  }
  {
    SCOPED_TRACE("pointer over the content");
    f.h.pointer_move({200, 120});
    f.frame();
    expect_bar(2, track, style.visuals.border, 50);
  }
  {
    // 6 points in from the edge: on the bar's area, outside what it draws
    // at rest.
    SCOPED_TRACE("pointer over the bar's area");
    // x = 344 is left of the resting bar, which starts at 348. The area that reacts is thus wider
    // than what is drawn, which makes a thin bar possible to hit.
    f.h.pointer_move({right - 6, 200});
    f.frame();
    f.frame();
    expect_bar(10, track, style.visuals.text_muted, 50);
  }
  {
    SCOPED_TRACE("dragged");
    // The pointer is brought onto the handle, which reaches from 50 to about 91.8, before the
    // button goes down; a press below it would land on the track.
    f.h.pointer_move({right - 6, 60});
    f.frame();
    f.h.pointer_press({right - 6, 60});
    f.frame();
    f.h.pointer_move({right - 6, 90});
    f.frame();
    const float max_offset = f.out.state.content_size.y - 200;
    // The handle can travel 200 - 41.8 = 158.2 points for 756 points of content, so 30 points of
    // pointer movement scroll by about 143.4. The handle's top then lies at 80, that is, 30
    // further down, and stays under the pointer.
    EXPECT_NEAR(f.out.state.offset.y, 30 * max_offset / (200 - handle_len), 1e-2);
    expect_bar(10, track.gamma_multiply(0.6f), style.visuals.accent.gamma_multiply(0.6f),
               50 + (200 - handle_len) * f.out.state.offset.y / max_offset);
    // Still wide while dragged off the bar.
    f.h.pointer_move({150, 90});
    f.frame();
    EXPECT_FLOAT_EQ(f.bar_rects().at(1).rect.width(), 10);
    f.h.pointer_release({150, 90});
    f.frame();
    f.frame();
    EXPECT_FLOAT_EQ(f.bar_rects().at(1).rect.width(), 2);
  }
}

// Content that takes the clip rectangle as its width depends on that rectangle leaving out the
// bar's 6 points. With a clip of 300 and 294 available, it would overflow by the bar's own width
// and bring up a horizontal bar for nothing.
TEST(ScrollBars, ContentSizedToItsVisiblePartDoesNotOverflowIntoTheBar) {
  // Like a staff laid out across the view, scrolling both ways: as wide
  // as the part of it that shows, and taller than the view.
  Harness h;
  h.ctx().set_style(thin_floating_style());
  ScrollAreaOutput out;
  float clip_width = 0.0f;
  auto ui = [&](Ui& ui) {
    Ui region = ui.child_ui(BarFixture::kRegion, Layout::vertical());
    out = ScrollArea::both().auto_shrink(false, false).show(region, [&](Ui& c) {
      clip_width = c.clip_rect().width();
      c.allocate_space({clip_width, 1000});
    });
  };
  for (int i = 0; i < 3; ++i) h.step(ui);
  EXPECT_FLOAT_EQ(clip_width, 300 - 6);
  EXPECT_FLOAT_EQ(out.state.content_size.x, 300 - 6);
  // A track and a handle make one bar; a second bar would double the count.
  EXPECT_EQ(h.shapes_of<RectShape>().size(), 2u) << "the vertical bar only";
  EXPECT_EQ(h.passes(), 1);
  h.pointer_move({100, 100});
  h.wheel({-500, 0});
  h.step(ui);
  EXPECT_EQ(out.state.offset.x, 0.0f) << "nothing to scroll sideways";
}

TEST(ScrollBars, TheToolkitDefaultDrawsAFullHandleAndNoBackground) {
  BarFixture f(Style::dark());
  f.rows = 40;
  for (int i = 0; i < 3; ++i) f.frame();
  const std::vector<RectShape> rects = f.bar_rects();
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_FLOAT_EQ(rects[0].rect.width(), Style{}.spacing.scroll_bar_width);
  EXPECT_FLOAT_EQ(rects[0].rect.max.x, BarFixture::kRegion.max.x);
}

// With bars on both axes, each track stops 6 points short of the corner so that they do not
// overlap: the horizontal one ends at x = 344, the vertical one at y = 244.
TEST(ScrollBars, AShortHandleKeepsItsMinimumLengthAndTheBarsKeepClearOfEachOther) {
  const Style style = thin_floating_style();
  Harness h;
  h.ctx().set_style(style);
  ScrollAreaOutput out;
  auto ui = [&](Ui& ui) {
    Ui region = ui.child_ui(BarFixture::kRegion, Layout::vertical());
    out = ScrollArea::both().max_width(300).max_height(200).show(region, [&](Ui& c) { c.allocate_space({3000, 20000}); });
  };
  for (int i = 0; i < 3; ++i) h.step(ui);
  const std::vector<RectShape> rects = h.shapes_of<RectShape>();
  ASSERT_EQ(rects.size(), 4u);  // track and handle of each bar
  // The indices rely on the order of painting, horizontal bar first and the track before its
  // handle.
  const Rect h_track = rects[0].rect, h_handle = rects[1].rect, v_track = rects[2].rect, v_handle = rects[3].rect;
  EXPECT_EQ(h_track, (Rect{{50, 248}, {350 - 6, 250}}));
  EXPECT_EQ(v_track, (Rect{{348, 50}, {350, 250 - 6}}));
  // In proportion the handle would be 194 x 194 / 20000, not quite 2 points long, so the minimum
  // of 12 applies. The horizontal one comes to 294 x 294 / 3000 = 28.8 and stays in proportion.
  EXPECT_FLOAT_EQ(v_handle.height(), 12);
  EXPECT_NEAR(h_handle.width(), (300 - 6) * (300 - 6) / 3000.0f, 1e-3);
  // Scrolled to the end, the content's corner shows clear of both bars.
  EXPECT_EQ(out.inner_rect, BarFixture::kRegion);
  h.pointer_move({100, 100});
  h.wheel({-100000, -100000});
  h.step(ui);
  h.step(ui);
  // The largest offset is counted from the view less the bars' room: 3000 - 294 = 2706 and 20000 -
  // 194 = 19806. Counted from the full 300 x 200, the last 6 points would stay under the bars.
  EXPECT_EQ(out.state.offset, (Vec2{3000 - 294, 20000 - 194}));
}

TEST(Tooltips, ShowAfterThePointerRestsForTheDelay) {
  Harness h;
  Probe probe;
  bool shown = false;
  auto ui = [&](Ui& ui) {
    const Response r = probe.show(ui, "tip");
    // Reset in each pass, because the tooltip's callback runs just when the tooltip shows and
    // could otherwise leave a true from an earlier frame.
    shown = false;
    r.on_hover_ui([&](Ui& t) {
      shown = true;
      t.allocate_space({50, 10});
    });
  };
  h.step(ui);
  h.pointer_move({10, 10});
  h.step(ui);
  EXPECT_FALSE(shown);
  ASSERT_TRUE(h.repaint_delay().has_value());
  // With the pointer at rest nothing else would cause a frame, so the widget has to ask for one at
  // the time the tooltip is due.
  EXPECT_NEAR(*h.repaint_delay(), 0.5, 1e-9);
  h.advance(0.3);
  h.pointer_move({12, 10});  // moving restarts the wait
  h.step(ui);
  h.advance(0.3);
  h.step(ui);
  EXPECT_FALSE(shown);
  // Since the last move 0.3 + 0.25 = 0.55 s have passed, more than the 0.5 s delay. Counted from
  // the first move, the tooltip would already have shown one step earlier, at 0.6 s.
  h.advance(0.25);
  h.step(ui);
  EXPECT_TRUE(shown);
  // The callback itself paints nothing, so the shapes found in the tooltip's layer are the
  // tooltip's own.
  EXPECT_FALSE(h.shapes(LayerId{Order::Tooltip, probe.last.id.with("tooltip")}).empty());
}

TEST(Output, WindowCommandsCursorClipboardAndUrls) {
  Harness h;
  h.request_close();
  h.step_ctx([](const Context& ctx) {
    // The close request arrives as a flag in the viewport, and the window closes unless the frame
    // answers with a cancel. The second request further down gets no answer and does close it.
    if (ctx.viewport().close_requested) ctx.send_command(command::CancelClose{});
    ctx.send_command(command::BeginResize{ResizeDirection::SW});
    ctx.send_command(command::SetMaximized{true});
    ctx.send_command(command::StartDrag{});
    ctx.set_cursor_icon(CursorIcon::ResizeNeSw);
    ctx.copy_text("copied");
    ctx.open_url("https://example.org/");
  });
  EXPECT_FALSE(h.window().closed);
  EXPECT_EQ(h.window().last_resize, ResizeDirection::SW);
  // Pins the number behind the enum value, so that reordering the directions fails here for code
  // that passes them on as integers.
  EXPECT_EQ(static_cast<int>(ResizeDirection::SW), 7);
  EXPECT_TRUE(h.window().maximized);
  EXPECT_EQ(h.window().drags, 1);
  EXPECT_EQ(h.output().platform.cursor, CursorIcon::ResizeNeSw);
  EXPECT_EQ(h.clipboard(), "copied");
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://example.org/"});
  // The state travels in a circle: the command changes the window, and the next frame reads the
  // change back from the viewport.
  h.step_ctx([](const Context& ctx) { EXPECT_TRUE(ctx.viewport().maximized); });
  h.request_close();
  h.step_ctx([](const Context&) {});
  EXPECT_TRUE(h.window().closed);
}

// The click is seen in pass 0 alone, and that pass is then thrown away. Shapes may be dropped with
// it, but the command cannot be sent again by pass 1, so it has to outlive its pass.
TEST(Output, ACommandSentInADiscardedPassIsKept) {
  Harness h;
  int minimize_clicks = 0;
  auto ui = [&](Ui& ui) {
    const Response r = ui.allocate_exact_size({60, 20}, Sense::click_only(), ui.make_id("minimize"));
    if (r.clicked) {
      ++minimize_clicks;
      ui.ctx().send_command(command::Minimize{});
      ui.ctx().request_discard("layout changed");
    }
  };
  h.step(ui);
  h.click({10, 10});
  h.step(ui);
  EXPECT_EQ(h.passes(), 2);
  EXPECT_EQ(minimize_clicks, 1);
  EXPECT_TRUE(h.window().minimized);
}

TEST(Output, RepaintsFromOtherThreadsWakeTheShell) {
  Harness h;
  h.step_ctx([](const Context&) {});
  EXPECT_FALSE(h.repaint_delay().has_value());
  // The thread holds a copy of the context that refers to the same state, which is how its request
  // reaches the harness. Joining before the checks makes sure the request has been made.
  std::thread t([ctx = h.ctx()] { ctx.request_repaint_after(0.25); });
  t.join();
  ASSERT_EQ(h.repaint_requests().size(), 1u);
  EXPECT_EQ(h.repaint_requests()[0], 0.25);
  h.step_ctx([](const Context&) {});
  // The request made between frames is reported as the delay of the next frame, then used up: the
  // frame after that asks for nothing.
  EXPECT_EQ(h.repaint_delay(), std::optional<double>(0.25));
  h.step_ctx([](const Context&) {});
  EXPECT_FALSE(h.repaint_delay().has_value());
}

// A fixed preference wins over the desktop's theme; System follows the desktop, and falls back to
// dark when the desktop's theme is unknown. One harness serves all rows, so the theme also has to
// switch while running.
TEST(Style, ThemePreferenceFollowsTheDesktop) {
  Harness h;
  struct Row {
    ThemePreference pref;
    DesktopTheme desktop;
    bool dark;
  };
  for (const Row row : {Row{ThemePreference::System, DesktopTheme::Light, false},
                        Row{ThemePreference::System, DesktopTheme::Dark, true},
                        Row{ThemePreference::System, DesktopTheme::Unknown, true},
                        Row{ThemePreference::Light, DesktopTheme::Dark, false},
                        Row{ThemePreference::Dark, DesktopTheme::Light, true}}) {
    // Packs both enum values into one number for the failure message, the preference in the tens
    // and the desktop's theme in the units.
    SCOPED_TRACE(static_cast<int>(row.pref) * 10 + static_cast<int>(row.desktop));
    h.ctx().set_theme_preference(row.pref);
    h.set_desktop_theme(row.desktop);
    // Starts as the opposite of what is expected, so that the row fails if the callback never
    // runs.
    bool dark = !row.dark;
    Color32 background;
    h.step([&](Ui& ui) {
      dark = ui.ctx().dark_mode();
      background = ui.visuals().background;
    });
    EXPECT_EQ(dark, row.dark);
    EXPECT_EQ(background, row.dark ? Color32::from_hex(0x0E0F14) : Color32::from_hex(0xF8F9FC));
  }
}

// The type is the key: asking for one that was not added gives null, and a `Counter` and an `int`
// live side by side without replacing each other.
TEST(Plugins, OneValuePerType) {
  Harness h;
  struct Counter {
    int n = 0;
  };
  EXPECT_EQ(h.ctx().plugin<Counter>(), nullptr);
  h.ctx().add_plugin(std::make_shared<Counter>(Counter{3}));
  h.ctx().add_plugin(std::make_shared<int>(5));
  EXPECT_EQ(h.ctx().plugin<Counter>()->n, 3);
  EXPECT_EQ(*h.ctx().plugin<int>(), 5);
}

#ifndef NDEBUG
// Builds a description that has a label and leaves the other fields at their defaults, for tests
// that look at labels alone.
static WidgetInfo labelled(std::string label) {
  WidgetInfo w;
  w.label = std::move(label);
  return w;
}

TEST(Accessibility, TheTreeHoldsTheKeptPassWhileWantedWithValuesOfRegistration) {
  Harness h;
  int runs = 0;
  std::string label = "first";
  const Id a = Id::from_str("a"), b = Id::from_str("b");
  const LayerId shifted{Order::Foreground, Id::from_str("shifted")};
  bool discard = false;
  // The label is changed at the end of each pass, after the descriptions were registered. Pass 0
  // thus captures "first" and pass 1 "changed", and the captured pass number tells the two apart:
  // the kept node must read "changed 1".
  auto ui = [&](const Context& ctx) {
    if (discard && ctx.pass_index() == 0) ctx.request_discard("measure");
    const int pass = ctx.pass_index();
    // `label` and `pass` are captured by value and so are fixed at registration, while `runs` is
    // captured by reference to count the calls made later. Capturing the label by reference would
    // let later changes into the tree.
    ctx.describe_widget(a, LayerId::background(), Rect::from_min_size({1, 2}, {3, 4}), [&runs, label, pass] {
      ++runs;
      WidgetInfo w;
      w.role = AccessRole::Button;
      w.label = label + " " + std::to_string(pass);
      return w;
    });
    ctx.describe_widget(b, shifted, Rect::from_min_size({0, 0}, {10, 10}), [] { return labelled("b1"); });
    // Same id and layer as the line before: the later description replaces the earlier one, so the
    // tree has one node for `b`, with "b2".
    ctx.describe_widget(b, shifted, Rect::from_min_size({0, 0}, {10, 10}), [] { return labelled("b2"); });
    EXPECT_EQ(runs, 0) << "descriptions run when the pass ends";
    label = "changed";
  };
  h.step_ctx(ui);
  EXPECT_EQ(h.output().access_tree, std::nullopt) << "nobody asked";
  EXPECT_EQ(runs, 0);

  h.ctx().set_access_tree_wanted(true);
  // The layer's shift must be applied to the bounds of `b`, whose (0, 0) comes out as (100, 50);
  // `a` lies on the background and keeps its rectangle.
  h.ctx().set_transform_layer(shifted, TSTransform{1.0f, {100, 50}});
  discard = true;
  label = "first";
  h.step_ctx(ui);
  ASSERT_TRUE(h.output().access_tree);
  // Refers into the harness's output, so no further step is made while `tree` is in use.
  const AccessTree& tree = *h.output().access_tree;
  EXPECT_EQ(runs, 1) << "the discarded pass's descriptions are dropped";
  ASSERT_EQ(tree.nodes.size(), 2u) << "one node per widget";
  EXPECT_EQ(tree.find(a)->info.label, "changed 1") << "values as registered in the kept pass";
  EXPECT_EQ(tree.find(a)->bounds, Rect::from_min_size({1, 2}, {3, 4}));
  EXPECT_EQ(tree.find(b)->info.label, "b2");
  EXPECT_EQ(tree.find(b)->bounds, Rect::from_min_size({100, 50}, {10, 10})) << "screen bounds";
  EXPECT_EQ(tree.find(Id::from_str("c")), nullptr);
}

// Activations asked for from outside are queued and taken one a frame in the order b, off, a, b.
// The request for the disabled widget uses up its frame without a click, and the same widget may
// be queued twice.
TEST(Accessibility, RequestedActivationsClickTheirWidgetsAFrameEachAndTheTreeMarksTheFocus) {
  Harness h;
  Probe a, b, off;
  auto ui = [&](Ui& ui) {
    a.show(ui, "a");
    b.show(ui, "b");
    ui.add_enabled_ui(false, [&](Ui& inner) { off.show(inner, "off"); });
  };
  h.step(ui);
  h.ctx().request_activation(b.last.id);
  h.ctx().request_activation(off.last.id);
  h.ctx().request_activation(a.last.id);
  h.ctx().request_activation(b.last.id);
  struct Row {
    const char* name;
    int a_clicks, b_clicks;
    bool more;  // a frame at once for the next request
  };
  const Row rows[] = {
      {"the first request", 0, 1, true},
      {"a disabled widget is not clicked", 0, 1, true},
      {"the next frame takes the next", 1, 1, true},
      {"the same widget again", 1, 2, false},
      {"nothing left", 1, 2, false},
  };
  EXPECT_FALSE(h.repaint_requests().empty()) << "a request wakes the shell";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.step(ui);
    // An empty delay compares unequal to 0.0, so `more` = false accepts a frame that asks for
    // nothing as well as one that asks for a later repaint.
    EXPECT_EQ(h.repaint_delay() == 0.0, row.more);
    EXPECT_EQ(a.clicks, row.a_clicks);
    EXPECT_EQ(b.clicks, row.b_clicks);
    EXPECT_EQ(a.keyboard_clicks + b.keyboard_clicks, row.a_clicks + row.b_clicks) << "as by the keyboard";
  }
  EXPECT_EQ(off.clicks, 0);
  EXPECT_FALSE(a.last.has_focus || b.last.has_focus) << "an activation leaves the focus where it was";

  h.ctx().set_access_tree_wanted(true);
  // Shows the two enabled probes and describes each with the id, layer and rectangle of the
  // response just received, so the nodes can be found again by `last.id`.
  auto described = [&](Ui& ui) {
    for (Probe* p : {&a, &b}) {
      p->show(ui, p == &a ? "a" : "b");
      ui.ctx().describe_widget(p->last.id, p->last.layer, p->last.rect, [] { return labelled("x"); });
    }
  };
  // Nothing had the focus, so Tab gives it to the first widget, `a`; the tree must then mark `a`
  // and leave `b` unmarked.
  h.key(Key::Tab);
  h.step(described);
  h.step(described);
  ASSERT_TRUE(h.output().access_tree);
  EXPECT_TRUE(h.output().access_tree->find(a.last.id)->focused);
  EXPECT_FALSE(h.output().access_tree->find(b.last.id)->focused);
}

TEST(ContextDeathTest, NestedStepsAssert) {
  // In this style the death test's child process starts the test program afresh instead of
  // continuing from a plain fork, which is the more reliable choice in a program that also starts
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Context ctx;
  // `frame_nr` accesses the context while `write` is still running its callback. The expected
  // outcome is an abort with this message, so callbacks must work on the `ContextState` they are
  // given and not call back into the context.
  EXPECT_DEATH(ctx.write([&](ContextState&) { (void)ctx.frame_nr(); }), "must not start another");
}
#endif
