// The ruler, the bend curve, the note-grid gestures and the roll widget, in
// the headless harness with scripted frames.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/state/memory.hpp"
#include "tessix_studio_kit/piano_roll/bend.hpp"
#include "tessix_studio_kit/piano_roll/ruler.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text_edit.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_studio_kit {
namespace {

using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::Modifiers;
using tessix_ui::PathShape;
using tessix_ui::PointerButton;
using tessix_ui::Rect;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

// Fields not set here keep the defaults of RollNote, so a test that cares about another property
// has to set it on the returned note.
RollNote widget_note(std::uint64_t id, double start, double end, std::uint8_t pitch, std::uint8_t velocity = 80) {
  RollNote n;
  n.id = id;
  n.start = start;
  n.end = end;
  n.pitch = pitch;
  n.velocity = velocity;
  return n;
}

// Builds a ruler strip 24 points high beside a 60-point key strip. The total of 1000 s is far
// longer than most windows used here, and the row height is chosen so that 128 rows fill the strip
// exactly.
GridGeometry ruler_geometry(double start, double width, float strip_width) {
  GridGeometry g;
  g.keys = Rect{{0, 0}, {60, 24}};
  g.grid = Rect{{60, 0}, {60 + strip_width, 24}};
  g.window_start = start;
  g.window_width = width;
  g.total = 1000.0;
  g.row_height = 24.0f / 128.0f;
  return g;
}

// Returns the label texts alone, for tests about wording and step. Each text is measured as one
// point wide, so the spacing rule between neighbours does not drop labels at the tick distances
// used here.
std::vector<std::string> label_texts(const GridGeometry& g, const TickPlan& plan, bool beats, SnapDivision div,
                                     double tempo, tessix_kit::UiLanguage language = tessix_kit::UiLanguage::En) {
  std::vector<std::string> out;
  for (const RulerLabel& l : ruler_labels(g, plan, beats, div, tempo, language, [](std::string_view) { return 1.0f; })) {
    out.push_back(l.text);
  }
  return out;
}

TEST(TimeRuler, TicksAndLabelsFollowTheDensity) {
  {
    // 740 points over 10 s is 74 points a second, so a one-second step already leaves room for a
    // label and the texts take the minutes and seconds form.
    const GridGeometry g = ruler_geometry(0.0, 10.0, 740.0f);
    const TickPlan p = ruler_ticks(false, g, SnapDivision::Sixteenth, 120.0);
    EXPECT_DOUBLE_EQ(p.step, 1.0);
    const std::vector<std::string> labels = label_texts(g, p, false, SnapDivision::Sixteenth, 120.0);
    ASSERT_GE(labels.size(), 3u);
    EXPECT_EQ(labels[0], "0:00");
    EXPECT_EQ(labels[1], "0:01");
  }
  {
    // At 1480 points a second a step of 0.05 s is again 74 points wide. Steps below a second
    // switch the text from the "0:01" form to decimal seconds.
    const GridGeometry g = ruler_geometry(0.0, 0.5, 740.0f);
    const TickPlan p = ruler_ticks(false, g, SnapDivision::Sixteenth, 120.0);
    EXPECT_NEAR(p.step, 0.05, 1e-12);
    EXPECT_EQ(label_texts(g, p, false, SnapDivision::Sixteenth, 120.0)[1], "0.05 s");
  }
  {
    // At 290 points a second one sixteenth, 0.125 s, would be 36.25 points wide. The expected step
    // is twice that, 0.25 s or 72.5 points, and since beats count from 1 the ticks at 0, 0.25 and
    // 0.5 s read 1, 1.5 and 2.
    const GridGeometry g = ruler_geometry(0.0, 2.0, 580.0f);
    const TickPlan p = ruler_ticks(true, g, SnapDivision::Sixteenth, 120.0);
    EXPECT_DOUBLE_EQ(p.step, 0.25);  // half a beat at 120 BPM
    const std::vector<std::string> labels = label_texts(g, p, true, SnapDivision::Sixteenth, 120.0);
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 3), (std::vector<std::string>{"1", "1.5", "2"}));
  }
  {
    // An eighth triplet is a third of a beat, 0.5 / 3 s at 120 BPM, or about 133 points here.
    // Thirds have no short decimal form, so the labels between beats are written as fractions.
    const GridGeometry g = ruler_geometry(0.0, 2.0, 1600.0f);
    const TickPlan p = ruler_ticks(true, g, SnapDivision::EighthTriplet, 120.0);
    EXPECT_NEAR(p.step, 0.5 / 3.0, 1e-12);
    const std::vector<std::string> labels = label_texts(g, p, true, SnapDivision::EighthTriplet, 120.0);
    EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + 4),
              (std::vector<std::string>{"1", "1+1/3", "1+2/3", "2"}));
  }
  {
    // Long windows step by the fixed list, then by hours.
    EXPECT_DOUBLE_EQ(ruler_ticks(false, ruler_geometry(0, 600.0, 740.0f), SnapDivision::Off, 120).step, 60.0);
    // 60 s of a 600 s window is 74 points. For 200000 s the step is ten hours, about 133 points.
    EXPECT_DOUBLE_EQ(ruler_ticks(false, ruler_geometry(0, 200000.0, 740.0f), SnapDivision::Off, 120).step, 36000.0);
    // Minutes run on past an hour: 3660 s is 61 full minutes and reads "61:00", not "1:01:00".
    EXPECT_EQ(ruler_label_text(false, SnapDivision::Off, 120, 0, 60, 3660.0, tessix_kit::UiLanguage::En), "61:00");
  }
}

TEST(TimeRuler, SecondsTextsAreLocalised) {
  struct Row {
    tessix_kit::UiLanguage language;
    const char* text;
  };
  // The table covers two separate differences: the unit, with its spacing (none before the Korean
  // one), and the decimal mark, which is a comma in German and French.
  const Row rows[] = {{tessix_kit::UiLanguage::En, "0.5 s"},  {tessix_kit::UiLanguage::ZhCn, "0.5 秒"},
                      {tessix_kit::UiLanguage::Ja, "0.5 秒"}, {tessix_kit::UiLanguage::Ko, "0.5초"},
                      {tessix_kit::UiLanguage::De, "0,5 s"},  {tessix_kit::UiLanguage::Fr, "0,5 s"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ruler_label_text(false, SnapDivision::Off, 120.0, 0.0, 0.1, 0.5, row.language), row.text);
  }
  // Beat labels take the decimal comma too. 1.125 s at 0.5 s a beat is 2.25 beats, and counting
  // from 1 makes it 3.25.
  EXPECT_EQ(ruler_label_text(true, SnapDivision::Sixteenth, 120.0, 0.0, 0.125, 1.125, tessix_kit::UiLanguage::De),
            "3,25");
}

TEST(TimeRuler, CrowdedLabelsAreSkippedAndTheFirstWins) {
  const GridGeometry g = ruler_geometry(0.0, 10.0, 740.0f);
  // With a label width of 70 points the first text covers 64 to 134. The second would begin at
  // 138, closer than the 8-point gap checked below, so it gives way to the one already placed.
  const TickPlan p = ruler_ticks(false, g, SnapDivision::Off, 120.0);  // ticks 74 points apart
  const std::vector<RulerLabel> labels = ruler_labels(g, p, false, SnapDivision::Off, 120.0,
                                                      tessix_kit::UiLanguage::En, [](std::string_view) { return 70.0f; });
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "0:00");
  EXPECT_FLOAT_EQ(labels[0].x, 64.0f);  // kept 4 points inside the strip
  EXPECT_EQ(labels[1].text, "0:02");    // 0:01 would start 4 points after 0:00 ends
  for (std::size_t i = 1; i < labels.size(); ++i) EXPECT_GE(labels[i].x - (labels[i - 1].x + 70.0f), 8.0f);
}

TEST(TimeRuler, APlayheadAtTheWindowEndSitsAtTheRightEdgeAndAClickSeeks) {
  Harness h;
  PianoRollState state;
  // The window runs from 2 s to 6 s over 400 points, so one second is 100 points and the grid
  // spans x = 60 to 460.
  const GridGeometry g = ruler_geometry(2.0, 4.0, 400.0f);
  // Runs one frame and hands back what the ruler asked for. Input queued on the harness
  // beforehand, such as a click, is handled by the next call.
  const auto frame = [&](double playhead) {
    RulerSeek seek;
    h.step([&](Ui& ui) { seek = time_ruler(ui, Id::from_str("roll"), tessix_kit::KitTheme::dark_palette(), g, state, playhead); });
    return seek;
  };
  frame(6.0);
  const tessix_ui::Color32 accent = tessix_kit::KitTheme::dark_palette().accent;
  std::vector<PathShape> markers;
  // The playhead marker is picked out of the frame's shapes as a closed path filled with the
  // accent colour, so another closed accent shape on the ruler would break the count below.
  for (const PathShape& p : h.shapes_of<PathShape>()) {
    if (p.closed && p.fill == accent) markers.push_back(p);
  }
  ASSERT_EQ(markers.size(), 1u);
  // The end of the window is inclusive: 6.0 s maps to x = 460 and is still drawn, while 6.5 s in
  // the next frame is outside and draws no marker.
  EXPECT_FLOAT_EQ(markers[0].points[2].x, g.grid.max.x);
  frame(6.5);
  EXPECT_TRUE(std::none_of(h.shapes_of<PathShape>().begin(), h.shapes_of<PathShape>().end(),
                           [&](const PathShape& p) { return p.closed && p.fill == accent; }));

  // x = 160 lies 100 points into the grid, which is one second after the window start at 2 s,
  // hence a seek to 3 s.
  h.click({160.0f, 12.0f});
  const RulerSeek seek = frame(0.0);
  ASSERT_TRUE(seek.requested);
  EXPECT_NEAR(seek.time, 3.0, 1e-6);
  // A click left of the grid, over the key strip, switches the ruler's unit instead of seeking.
  h.click({30.0f, 12.0f});
  frame(0.0);
  EXPECT_TRUE(state.ruler_beats);
}

// ---- bend curves ----

struct BendRig {
  // The 1280-point grid holds 128 rows of 10 points, so a bend value of 1 moves the curve up by
  // one row, or 10 points, which makes the expected coordinates easy to work out by hand.
  Harness h;
  GridGeometry g;
  BendRig() {
    g.grid = Rect{{0, 0}, {400, 1280}};
    g.window_start = 0.0;
    g.window_width = 4.0;  // 100 points a second
    g.total = 4.0;
    g.row_height = 10.0f;
  }
  // The polylines drawn for a note from 1 s to 3 s at pitch 60.
  std::vector<PathShape> draw(std::span<const BendPoint> points, bool hold, bool* drawn = nullptr) {
    // The result is stored outside the callback because the painter exists only while the step
    // runs. The caller reads it afterwards through the optional pointer.
    bool any = false;
    h.step([&](Ui& ui) {
      const Rect note = note_rect(g, 60, 1.0, 3.0);
      any = paint_bend_curve(ui.painter(), g, note, points, hold, 1.0, tessix_ui::Color32::white());
    });
    if (drawn) *drawn = any;
    return h.shapes_of<PathShape>();
  }
  // Height of a curve with zero bend, the baseline that the tests measure from.
  float centre() const { return note_rect(g, 60, 1.0, 3.0).center().y; }
};

// A single point applies to the whole note: its value is extended flat to both edges, from x = 100
// to x = 300. The value 0.5 raises the line by half of a 10-point row.
TEST(BendCurve, AOneValueLineIsFlatHalfARowAboveTheCentre) {
  BendRig rig;
  const BendPoint points[] = {{0.5, 0.5f}};
  const std::vector<PathShape> lines = rig.draw(points, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points.front().x, 100.0f);
  EXPECT_EQ(lines[0].points.back().x, 300.0f);
  for (const Vec2 p : lines[0].points) EXPECT_FLOAT_EQ(p.y, rig.centre() - 5.0f);
  EXPECT_EQ(lines[0].stroke.width, 1.25f);
}

TEST(BendCurve, HoldStepsAtTheSecondPoint) {
  BendRig rig;
  // Point times count from the note's start, not from the window: 1.0 on a note that starts at 1 s
  // lies at 2 s, or x = 200. Holding keeps the old value up to there, then jumps, which gives two
  // points with the same x.
  const BendPoint points[] = {{0.0, 0.0f}, {1.0, 1.0f}};
  const std::vector<PathShape> lines = rig.draw(points, true);
  ASSERT_EQ(lines.size(), 1u);
  const float c = rig.centre();
  const std::vector<Vec2> expected{{100, c}, {200, c}, {200, c - 10}, {300, c - 10}};
  EXPECT_EQ(lines[0].points, expected);
}

TEST(BendCurve, NearZeroValuesDrawNothingAndOneAboveDrawsTheWholeCurve) {
  BendRig rig;
  // Starts as true so that the check for false proves the call wrote the flag.
  bool drawn = true;
  const BendPoint flat[] = {{0.1, 0.01f}, {0.5, -0.01f}, {1.5, 0.005f}};
  EXPECT_TRUE(rig.draw(flat, false, &drawn).empty());
  EXPECT_FALSE(drawn);
  // One value of 0.02 is enough for drawing, and then the small values are not dropped: three
  // points plus the two at the note's edges make five.
  const BendPoint one[] = {{0.1, 0.01f}, {0.5, 0.02f}, {1.5, 0.005f}};
  const std::vector<PathShape> lines = rig.draw(one, false, &drawn);
  EXPECT_TRUE(drawn);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points.size(), 5u);
}

// Point density must not drive the cost of a curve. The 10000 samples fall between x = 150 and x =
// 150.9, so they are reduced to a few points that still show how far the curve swings.
TEST(BendCurve, ThousandsOfPointsInOneColumnKeepAtMostFour) {
  BendRig rig;
  std::vector<BendPoint> points;
  for (int i = 0; i < 10000; ++i) {
    // 0.5 s .. 0.509 s: one column at 100 points a second.
    points.push_back({0.5 + 0.009 * i / 10000.0, static_cast<float>(std::sin(i * 0.37))});
  }
  const std::vector<PathShape> lines = rig.draw(points, false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LE(lines[0].points.size(), 6u);  // four plus the two edge points
  const auto [lo, hi] = std::minmax_element(lines[0].points.begin(), lines[0].points.end(),
                                            [](Vec2 a, Vec2 b) { return a.y < b.y; });
  EXPECT_LT(lo->y, rig.centre() - 9.0f);  // the run's extremes survive
  EXPECT_GT(hi->y, rig.centre() + 9.0f);
}

// ---- note-grid gestures ----

// A grid of 128 ten-point rows beside a 60-point key strip, 10 s over 736
// points, with its notes and selection, driven frame by frame.
struct GridRig {
  // The screen is taller than the 1280-point grid, so the pointer can reach each row without
  // vertical scrolling.
  Harness h{HarnessOptions{.screen_size = {800.0f, 1400.0f}}};
  // This list is the tests' editable copy. The grid reads content instead, so a change here shows
  // only after rebuild().
  std::vector<RollNote> notes;
  RollContent content;
  NoteIdSet set;
  RollSelection selection;
  PianoRollState state;
  bool editable = true;
  double duration = 10.0;
  std::vector<RollEvent> events;
  NoteMenuCallback menu;
  // Output of the latest pass. at() and several tests take positions from its geometry, so it
  // describes the zoom and scroll of the last frame, not values written to state since then.
  NoteGridOutput last;
  // Must stay the same id in each frame, because focus requests and gestures that span frames
  // refer to it.
  const Id grid_id = Id::from_str("lorvi-roll").with("note-grid");

  // Runs a frame at once so that last.geometry is filled in before a test calls at().
  explicit GridRig(std::vector<RollNote> n = {}) : notes(std::move(n)) {
    rebuild();
    frame();
  }
  void rebuild() {
    content = RollContent();
    for (const RollNote& n : notes) content.insert(n);
  }
  // The set is a member, not a local, so it lives as long as the selection built from it.
  void select_many(std::initializer_list<std::uint64_t> ids) {
    set = NoteIdSet(ids);
    selection = RollSelection::many(set);
  }
  // The events of the frame's last pass (the one that is kept).
  std::vector<RollEvent> frame() {
    // Time moves by a sixtieth of a second per frame. Double-click detection and edge scrolling
    // depend on this clock, which is why tests add a full second where two clicks must stay
    // separate.
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      // Clearing belongs inside the callback: a step may run it for more than one pass, and
      // clearing outside would leave the events of a dropped pass in the list.
      events.clear();
      // The roll is put together anew from the rig's fields, so a test changes the selection, the
      // duration or the menu by assigning the field before the next frame.
      PianoRoll roll(Id::from_str("lorvi-roll"), NoteSource(content), duration);
      roll.selection = selection;
      roll.editable = editable;
      roll.context_menu = menu;
      last = note_grid(ui, 1280.0f, grid_id, TimeViewport::visible_window(state, duration), 60.0f, roll, state,
                       events, tessix_kit::KitTheme::dark_palette());
    });
    return events;
  }
  // Pitch 0 is the bottom row, so the height is counted up from the grid's lower edge, with half a
  // row added to hit the centre. Pitch 60 with 10-point rows lies 605 points above the edge. Call
  // frame() after changing zoom or scroll, or the position is out of date.
  Vec2 at(double t, std::uint8_t pitch) const {
    const GridGeometry& g = last.geometry;
    return {g.x_of(t), g.grid.max.y - (static_cast<float>(pitch) + 0.5f) * g.row_height};
  }
  // Modifiers reach the harness together with a key event, so a key the tests do not otherwise use
  // carries them until let_go() releases it.
  void hold(Modifiers m) { h.key_press(Key::F12, m); }
  void let_go() { h.key_release(Key::F12); }
  // Press, move in steps and (unless held) release, one frame each.
  std::vector<RollEvent> drag(Vec2 from, Vec2 to, int steps = 3, bool release = true) {
    h.pointer_move(from);
    h.pointer_press(from);
    std::vector<RollEvent> all = frame();
    for (int i = 1; i <= steps; ++i) {
      h.pointer_move(from + (to - from) * (static_cast<float>(i) / static_cast<float>(steps)));
      const std::vector<RollEvent> e = frame();
      all.insert(all.end(), e.begin(), e.end());
    }
    if (release) {
      h.pointer_release(to);
      const std::vector<RollEvent> e = frame();
      all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  }
};

// Picks the events of one kind and keeps their order, so tests can ignore others that share the
// frame.
template <class T>
std::vector<T> events_of(const std::vector<RollEvent>& events) {
  std::vector<T> out;
  for (const RollEvent& e : events) {
    if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

TEST(NoteGrid, ClicksSelectClearOrToggle) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60, 70), widget_note(2, 5.0, 6.0, 64)});
  struct Row {
    const char* name;
    bool many;
    bool shift;
    double t;
    std::vector<RollEvent> expected;
  };
  // The order within a row matters, since whole lists are compared: the audition comes before the
  // selection. With Shift a click on empty grid leaves the selection alone, and a click on a note
  // toggles it without sound.
  const std::vector<Row> rows = {
      {"empty grid", false, false, 4.0, {roll_event::ClearSelection{}}},
      {"empty grid, Shift and Many", true, true, 4.0, {}},
      {"note", false, false, 2.5, {roll_event::AuditionWithVelocity{60, 70}, roll_event::SelectOnly{1}}},
      {"note, Shift and Many", true, true, 2.5, {roll_event::ToggleSelection{1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.many) {
      rig.select_many({1, 2});
    } else {
      rig.selection = RollSelection::none();
    }
    if (row.shift) rig.hold(Modifiers::with_shift());
    rig.h.advance(1.0);  // no double click
    rig.h.click(rig.at(row.t, 60));
    EXPECT_EQ(rig.frame(), row.expected);
    // Shift is released and a frame is run so that the modifier does not carry over into the next
    // row.
    rig.let_go();
    rig.frame();
  }
}

TEST(NoteGrid, ABodyPressAuditionsAndAnEdgePressDoesNot) {
  // Velocity 0 is used on purpose: the audition is expected with velocity 1, so even a silent note
  // can be heard.
  GridRig rig({widget_note(1, 2.0, 4.0, 60, 0)});
  rig.h.pointer_press(rig.at(3.0, 60));
  EXPECT_EQ(events_of<roll_event::AuditionWithVelocity>(rig.frame()),
            (std::vector<roll_event::AuditionWithVelocity>{{60, 1}}));
  rig.h.pointer_release(rig.at(3.0, 60));
  rig.frame();
  rig.h.advance(1.0);
  // One point inside the note's start counts as the resize edge, not the body.
  const Vec2 edge = rig.at(2.0, 60) + Vec2{1.0f, 0.0f};
  rig.h.pointer_press(edge);
  EXPECT_TRUE(events_of<roll_event::AuditionWithVelocity>(rig.frame()).empty());
  rig.h.pointer_release(edge);
  rig.frame();
  // The key strip sounds its pitch.
  rig.h.click({30.0f, rig.at(0.0, 72).y});
  // A key has no note behind it, so the event is the plain one without a velocity.
  EXPECT_EQ(events_of<roll_event::Audition>(rig.frame()), (std::vector<roll_event::Audition>{{72}}));
}

TEST(NoteGrid, DrawClicksAddASnappedOrAFreeNote) {
  GridRig rig;
  rig.state.tool = RollTool::Draw;
  // 1.3 s lies in the sixteenth cell from 1.25 to 1.375 s at 120 BPM. A click fills that one cell,
  // and the new note is auditioned with velocity 96.
  rig.h.click(rig.at(1.3, 62));
  const std::vector<RollEvent> snapped = rig.frame();
  ASSERT_EQ(snapped.size(), 2u);
  const auto add = std::get<roll_event::AddNote>(snapped[0]);
  EXPECT_NEAR(add.start, 1.25, 1e-9);
  EXPECT_NEAR(add.end, 1.375, 1e-9);
  EXPECT_EQ(add.pitch, 62);
  EXPECT_EQ(std::get<roll_event::AuditionWithVelocity>(snapped[1]), (roll_event::AuditionWithVelocity{62, 96}));

  rig.h.advance(1.0);
  rig.state.zoom = 4.0f;  // a 2.5-second window
  // Needed before at() is called again, because the new zoom changes the geometry it reads.
  rig.frame();
  rig.hold(Modifiers{.alt = true});
  const Vec2 p = rig.at(1.3, 62);
  rig.h.click(p);
  const std::vector<roll_event::AddNote> free = events_of<roll_event::AddNote>(rig.frame());
  ASSERT_EQ(free.size(), 1u);
  // The expected start is read back from the pointer position, since 1.3 s turned into a float
  // coordinate does not return exactly. Alt turns snapping off, so the start follows the pointer.
  const double t = rig.last.geometry.time_at(p.x);
  EXPECT_NEAR(free[0].start, t, 1e-9);
  EXPECT_NEAR(free[0].end - free[0].start, 0.2, 1e-9);  // clamp(0.08 x 2.5 s, 0.15, 0.45)
}

TEST(NoteGrid, ADrawDragAddsOnReleaseAndEscapeDropsIt) {
  GridRig rig;
  rig.state.tool = RollTool::Draw;
  // The drag is left open to show that adding is tied to the release: until then there is only a
  // preview in last.gestures.draw.
  std::vector<RollEvent> during = rig.drag(rig.at(1.3, 62), rig.at(2.6, 62), 3, false);
  EXPECT_TRUE(events_of<roll_event::AddNote>(during).empty());
  ASSERT_TRUE(rig.last.gestures.draw);
  rig.h.pointer_release(rig.at(2.6, 62));
  const std::vector<roll_event::AddNote> added = events_of<roll_event::AddNote>(rig.frame());
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NEAR(added[0].start, 1.25, 1e-9);
  // The end snaps as well: 2.6 s goes to the line at 2.625 s.
  EXPECT_NEAR(added[0].end, 2.625, 1e-9);

  rig.h.advance(1.0);
  during = rig.drag(rig.at(4.3, 50), rig.at(5.6, 50), 3, false);
  // Escape gets a frame of its own, so the draw is already dropped when the release arrives and
  // finds nothing to finish.
  rig.h.key(Key::Escape);
  rig.frame();
  rig.h.pointer_release(rig.at(5.6, 50));
  const std::vector<RollEvent> after = rig.frame();
  EXPECT_TRUE(events_of<roll_event::AddNote>(after).empty());
  EXPECT_FALSE(rig.state.draw_anchor);
}

TEST(NoteGrid, ANoteDragEditsOnlyOnReleaseAndNotAfterAnAbort) {
  const std::vector<RollNote> notes{widget_note(1, 2.0, 3.0, 60), widget_note(2, 6.0, 7.0, 40)};
  struct Row {
    const char* name;
    int abort;  // 0 none, 1 Escape, 2 the note vanishes
  };
  // The three rows share the same drag and differ only in what happens between the last move and
  // the release. Each builds a new rig, so no gesture state passes from one to the next.
  for (const Row row : {Row{"released", 0}, Row{"escape", 1}, Row{"note gone", 2}}) {
    SCOPED_TRACE(row.name);
    GridRig rig(notes);
    const std::vector<RollEvent> during = rig.drag(rig.at(2.5, 60), rig.at(3.5, 62), 3, false);
    EXPECT_TRUE(events_of<roll_event::MoveNote>(during).empty());
    ASSERT_TRUE(rig.last.gestures.single_drag);
    // The preview already shows the target pitch, two rows up, while no edit has been sent.
    EXPECT_EQ(rig.last.gestures.single_drag->pitch, 62);
    if (row.abort == 1) rig.h.key(Key::Escape);
    if (row.abort == 2) {
      // The note is taken out of the content while the pointer still holds it. The gesture stores
      // a note id, so it has to end once that id is gone instead of sending a move for it.
      rig.notes.erase(rig.notes.begin());
      rig.rebuild();
    }
    if (row.abort != 0) rig.frame();
    rig.h.pointer_release(rig.at(3.5, 62));
    const std::vector<RollEvent> done = rig.frame();
    const std::vector<roll_event::MoveNote> moves = events_of<roll_event::MoveNote>(done);
    if (row.abort != 0) {
      EXPECT_TRUE(moves.empty());
      EXPECT_FALSE(rig.state.note_gesture.active());
      continue;
    }
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].pitch, 62);
    // The drag covers one second, so the start goes from 2.0 to 3.0 s.
    EXPECT_NEAR(moves[0].start, 3.0, 1e-9);  // snapped to the sixteenth grid
    // The note was not selected before the drag. Its selection is sent in the release frame
    // together with the move.
    EXPECT_EQ(events_of<roll_event::SelectOnly>(done), (std::vector<roll_event::SelectOnly>{{1}}));
  }
}

TEST(NoteGrid, AGroupDragAbortsWhenTheSelectionChanges) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60), widget_note(2, 4.0, 5.0, 62)});
  rig.select_many({1, 2});
  rig.drag(rig.at(2.5, 60), rig.at(3.5, 60), 3, false);
  ASSERT_TRUE(rig.last.gestures.group.active());
  // The group that was grabbed had two notes. Moving the new selection would edit something other
  // than what the preview showed, so the gesture ends.
  rig.select_many({1});
  rig.frame();
  rig.h.pointer_release(rig.at(3.5, 60));
  EXPECT_TRUE(events_of<roll_event::MoveSelection>(rig.frame()).empty());
}

TEST(NoteGrid, MarqueeSelectsOnReleaseAndEscapeCancelsIt) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60), widget_note(2, 4.0, 5.0, 62), widget_note(3, 8.0, 9.0, 62)});
  rig.select_many({2, 3});
  // The rectangle spans 1.0 to 4.5 s and pitches 58 to 64. Note 2 is only partly covered, from 4.0
  // s, and still counts; note 3 starts at 8 s and is left out although it was selected, because
  // the result replaces the old selection.
  std::vector<RollEvent> e = rig.drag(rig.at(1.0, 64), rig.at(4.5, 58));
  const std::vector<roll_event::SelectMany> picked = events_of<roll_event::SelectMany>(e);
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(picked[0].additive);

  rig.h.advance(1.0);
  rig.drag(rig.at(1.0, 64), rig.at(4.5, 58), 3, false);
  ASSERT_TRUE(rig.last.gestures.marquee);
  rig.h.key(Key::Escape);
  rig.frame();
  rig.h.pointer_release(rig.at(4.5, 58));
  EXPECT_TRUE(events_of<roll_event::SelectMany>(rig.frame()).empty());
}

TEST(NoteGrid, AMiddleDragPansAndEscapeEndsItWithoutEdits) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60)});
  rig.state.zoom = 4.0f;
  rig.state.scroll = 0.5f;
  rig.frame();
  // The window covers 2.5 of 10 s, and scroll is the share of the hidden 7.5 s, so 0.5 starts it
  // at 3.75 s. The position is taken relative to that start to be sure it is on screen.
  const Vec2 from = rig.at(rig.last.geometry.window_start + 1.0, 60);
  rig.h.pointer_move(from);
  rig.h.pointer_press(from, PointerButton::Middle);
  rig.frame();
  rig.h.pointer_move(from + Vec2{100.0f, 0.0f});
  const std::vector<RollEvent> e = rig.frame();
  // Dragging to the right brings earlier time into view, so scroll goes down.
  EXPECT_LT(rig.state.scroll, 0.5f);
  const float panned = rig.state.scroll;
  rig.h.key(Key::Escape);
  rig.frame();
  // The middle button is still held here, so an unchanged scroll shows that Escape ended the pan
  // and that further movement does not resume it.
  rig.h.pointer_move(from + Vec2{200.0f, 0.0f});
  rig.frame();
  EXPECT_EQ(rig.state.scroll, panned);
  EXPECT_TRUE(e.empty());
}

TEST(NoteGrid, DeleteNeedsFocusForManyAndNeverReachesAFocusedTextField) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60), widget_note(2, 4.0, 5.0, 62)});
  rig.select_many({1, 2});
  rig.h.pointer_move(rig.at(6.0, 30));
  rig.h.key(Key::Delete);
  EXPECT_TRUE(rig.frame().empty());  // hovered but not focused
  // The request is followed by a frame so that focus is in place before the key arrives.
  rig.h.ctx().focus_request(rig.grid_id);
  rig.frame();
  rig.h.key(Key::Delete);
  EXPECT_EQ(rig.frame(), (std::vector<RollEvent>{roll_event::DeleteSelection{}}));

  // One note: hovering is enough, unless a text field holds the keyboard.
  rig.selection = RollSelection::one(2);
  // Focus is taken away again, so only the pointer resting over the grid can let the next key
  // through.
  rig.h.ctx().focus_request(tessix_ui::kNoId);
  rig.h.key(Key::Backspace);
  EXPECT_EQ(rig.frame(), (std::vector<RollEvent>{roll_event::DeleteNote{2}}));

  std::string text = "abc";
  const Id field = Id::from_str("name-field");
  // A frame of its own, because the text field has to be shown in the same pass as the grid for
  // the two to compete for the key.
  const auto with_field = [&] {
    rig.events.clear();
    rig.h.step([&](Ui& ui) {
      PianoRoll roll(Id::from_str("lorvi-roll"), NoteSource(rig.content), rig.duration);
      roll.selection = rig.selection;
      rig.last = note_grid(ui, 1280.0f, rig.grid_id, TimeViewport::visible_window(rig.state, rig.duration), 60.0f,
                           roll, rig.state, rig.events, tessix_kit::KitTheme::dark_palette());
      tessix_ui::SingleLineEdit(text).with_id(field).show(ui);
    });
    return rig.events;
  };
  // The field is shown once before it is given focus, and once more afterwards so that the focus
  // has settled when Backspace is pressed.
  with_field();
  rig.h.ctx().focus_request(field);
  with_field();
  rig.h.key(Key::Backspace);
  EXPECT_TRUE(with_field().empty());
}

TEST(NoteGrid, ADoubleClickOnANoteSeeksToItsStart) {
  GridRig rig({widget_note(1, 2.0, 3.0, 60)});
  rig.h.click(rig.at(2.5, 60));
  rig.frame();
  rig.h.click(rig.at(2.5, 60));
  // The second click comes one frame after the first. The seek goes to the note's start at 2.0 s,
  // not to the clicked 2.5 s.
  EXPECT_EQ(events_of<roll_event::Seek>(rig.frame()), (std::vector<roll_event::Seek>{{2.0}}));
}

TEST(NoteGrid, HoldingADragAtTheRightEdgeScrollsAtMostOnePointTwoWindowsASecond) {
  GridRig rig({widget_note(1, 2.0, 2.5, 60)});
  rig.duration = 100.0;
  rig.state.zoom = 10.0f;  // 10-second window
  rig.frame();
  const Vec2 edge{rig.last.geometry.grid.max.x - 1.0f, rig.at(0.0, 60).y};
  rig.drag(rig.at(2.2, 60), edge, 3, false);
  // Read after the drag has reached the edge, so the scrolling during its steps is not counted.
  const float before = rig.state.scroll;
  double seconds = 0.0;
  for (int i = 0; i < 60; ++i) {
    rig.frame();
    seconds += 1.0 / 60.0;
  }
  // Scroll runs from 0 to 1 over the hidden 90 s, and a window is 10 s, so a change of 1 is nine
  // windows. The limit of 1.2 windows a second therefore allows about 0.133 of scroll in the 60
  // frames.
  const double windows = (rig.state.scroll - before) * (100.0 - 10.0) / 10.0;
  EXPECT_GT(windows, 0.5);
  EXPECT_LE(windows, 1.2 * seconds + 1e-3);
  // At the limit the remaining distance, at most nine windows, takes about 7.5 s, or 450 frames.
  // 600 frames leave a margin while still ending the loop if scrolling stalls, and the final value
  // must stop at exactly 1.
  for (int i = 0; i < 600 && rig.state.scroll < 1.0f; ++i) rig.frame();
  EXPECT_EQ(rig.state.scroll, 1.0f);
}

TEST(NoteGrid, ASecondaryClickOnANoteOpensTheMenuForIt) {
  // Notes 1 and 2 meet at 3.0 s on one pitch and are both selected, the case in which they can be
  // joined.
  GridRig rig({widget_note(1, 2.0, 3.0, 60), widget_note(2, 3.0, 4.0, 60), widget_note(3, 6.0, 7.0, 60)});
  rig.select_many({1, 2});
  std::vector<NoteMenuContext> shown;
  // The callback both records its context and adds an event, which shows that what a menu pushes
  // comes out with the grid's own events.
  rig.menu = [&](Ui&, const tessix_ui::Response&, const NoteMenuContext& c, std::vector<RollEvent>& events, double) {
    shown.push_back(c);
    events.push_back(roll_event::DeleteNote{c.note.id});
  };
  rig.frame();
  rig.h.click(rig.at(2.5, 60), PointerButton::Secondary);
  EXPECT_EQ(rig.frame(), (std::vector<RollEvent>{roll_event::DeleteNote{1}}));
  ASSERT_FALSE(shown.empty());
  // The last recorded context is the one compared, as the callback may run more than once while
  // the menu is open.
  EXPECT_EQ(shown.back().note.id, 1u);
  EXPECT_EQ(shown.back().selected_count, 2u);
  EXPECT_NEAR(shown.back().click_time, 2.5, 0.02);
  EXPECT_TRUE(shown.back().later_note_on_pitch);
  EXPECT_TRUE(shown.back().joinable);
  EXPECT_EQ(rig.state.menu_target, 1u);
  // A secondary click off the notes closes it.
  const std::size_t calls = shown.size();
  rig.h.click(rig.at(8.5, 30), PointerButton::Secondary);
  rig.frame();
  EXPECT_FALSE(rig.state.menu_target);
  EXPECT_EQ(shown.size(), calls);
}

TEST(NoteGrid, TheCursorShowsEdgesAndAPlainDragOnEmptyGridPans) {
  GridRig rig({widget_note(1, 2.0, 4.0, 60)});
  struct Row {
    const char* name;
    Vec2 at;
    tessix_ui::CursorIcon cursor;
    HitZone edge;
  };
  // Edge positions are two points inside the note, and all are computed at zoom 1, before the zoom
  // changes below. Over the keys no edge is hovered, so the zone stays at Body.
  const Row rows[] = {
      {"start edge", rig.at(2.0, 60) + Vec2{2.0f, 0.0f}, tessix_ui::CursorIcon::ResizeHorizontal, HitZone::StartEdge},
      {"end edge", rig.at(4.0, 60) - Vec2{2.0f, 0.0f}, tessix_ui::CursorIcon::ResizeHorizontal, HitZone::EndEdge},
      {"body", rig.at(3.0, 60), tessix_ui::CursorIcon::Grab, HitZone::Body},
      {"keys", {30.0f, rig.at(3.0, 60).y}, tessix_ui::CursorIcon::PointingHand, HitZone::Body},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.h.pointer_move(row.at);
    rig.frame();
    EXPECT_EQ(rig.h.output().platform.cursor, row.cursor);
    EXPECT_EQ(rig.last.gestures.hovered_edge.zone, row.edge);
  }
  rig.state.zoom = 4.0f;
  rig.state.scroll = 0.5f;
  rig.frame();
  const Vec2 from = rig.at(rig.last.geometry.window_start + 1.0, 30);
  // Zoomed in and with nothing selected, a plain drag on empty grid pans. In the marquee test the
  // same drag, at zoom 1 with two notes selected, draws a rectangle instead.
  const std::vector<RollEvent> e = rig.drag(from, from + Vec2{-120.0f, 0.0f}, 3, false);
  EXPECT_GT(rig.state.scroll, 0.5f);  // the content follows the pointer
  EXPECT_EQ(rig.h.output().platform.cursor, tessix_ui::CursorIcon::Grabbing);
  rig.h.pointer_release(from + Vec2{-120.0f, 0.0f});
  rig.frame();
  EXPECT_TRUE(e.empty());
  EXPECT_FALSE(rig.state.is_interacting());
}

TEST(NoteGrid, DenseModeHitsTinyNotesByTheirPixelColumns) {
  GridGeometry g;
  g.grid = Rect{{60, 0}, {796, 1280}};
  g.window_width = 10.0;  // 73.6 points a second
  g.total = 10.0;
  // One millisecond is about 0.07 points wide, far less than a pixel.
  const std::vector<RollNote> notes{widget_note(1, 5.0, 5.001, 60)};
  const NoteSource source{std::span<const RollNote>(notes)};
  const DenseRaster raster = dense_raster(g, 1.0f);
  const float y = 1280.0f - 60.5f * g.row_height;
  // 5 s times 73.6 is 368, so the note falls in the one-pixel column from x = 428 to 429.
  const float column = 60.0f + std::floor(5.0f * 73.6f);
  struct Row {
    const char* name;
    float x;
    bool dense;
    bool hit;
  };
  // Dense mode accepts just the column the note is painted in. Without it the note is drawn wider
  // than its length, and the hit area follows that drawn rectangle, so 2.5 points to the right
  // still hits.
  const Row rows[] = {{"inside its column", column + 0.5f, true, true},
                      {"the next column", column + 1.5f, true, false},
                      {"the drawn rectangle without dense mode", column + 2.5f, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<DenseRaster> dense = row.dense ? std::optional<DenseRaster>(raster) : std::nullopt;
    EXPECT_EQ(hit_test_note(source, RollSelection::none(), g, dense, kExactHit, row.x, y).has_value(), row.hit);
  }
  // Touching counts: a rectangle that begins at the column's right edge, 429, meets the note, and
  // one that begins a tenth of a point later does not. The rectangle may have zero height.
  EXPECT_TRUE(note_intersects_rect(notes[0], g, raster, Rect{{column + 1.0f, y}, {column + 5.0f, y}}));
  EXPECT_FALSE(note_intersects_rect(notes[0], g, raster, Rect{{column + 1.1f, y}, {column + 5.0f, y}}));
}

TEST(NoteDrag, GroupsStayInsideTheRangesAndResizedNotesKeepTheirMinimum) {
  const std::vector<RollNote> notes{widget_note(1, 1.0, 2.0, 0), widget_note(2, 3.0, 3.5, 10),
                                    widget_note(3, 5.0, 5.1, 20)};
  const NoteSource source{std::span<const RollNote>(notes)};
  const NoteIdSet set{1, 2, 3};
  const RollSelection sel = RollSelection::many(set);
  const std::optional<SnapGrid> none;
  // Limits apply to the group as a whole, so that its shape is kept. Note 1 is already at pitch 0,
  // so none of the three moves down.
  DragRequest down{DragKind::Move, 0, -5, 0.0};
  DragResolution r = resolve_note_drag(source, sel, notes[1], down, none, 10.0);
  EXPECT_TRUE(r.group);
  EXPECT_EQ(r.pitch_delta, 0);
  DragRequest left{DragKind::Move, 0, 0, -4.0};
  // The earliest note starts at 1.0 s, so the group can move left by one second of the four
  // requested.
  EXPECT_DOUBLE_EQ(resolve_note_drag(source, sel, notes[1], left, none, 10.0).time_delta, -1.0);
  DragRequest shrink{DragKind::Resize, 1, 0, -1.0};
  // The shortest note sets the limit, not the dragged one: note 3 is 0.1 s long and keeps 0.02 s,
  // which leaves 0.08 s for the whole group.
  EXPECT_NEAR(resolve_note_drag(source, sel, notes[0], shrink, none, 10.0).time_delta, -0.08, 1e-9);
  // With a grid the dragged note's end lands on a line inside the bounds.
  const SnapGrid grid{0.0, 0.125};
  // The end would reach 3.8 s, between the lines at 3.75 and 3.875 s, so the change is adjusted
  // until it lies on a line.
  const double snapped = resolve_note_drag(source, sel, notes[1], DragRequest{DragKind::Resize, 1, 0, 0.3}, grid, 10.0)
                             .time_delta;
  EXPECT_NEAR(std::fmod(3.5 + snapped, 0.125), 0.0, 1e-9);
  // No reachable line: the note stays.
  EXPECT_EQ(snap_delta(0.0, 1.0, 0.5, 0.2, -0.1, 0.1), 0.0);
}

// ---- the roll widget ----

struct RollRig {
  Harness h{HarnessOptions{.screen_size = {900.0f, 500.0f}}};
  RollContent content;
  PianoRollState state;
  NoteIdSet set;
  RollSelection selection;
  double duration = 60.0;
  bool follow = false;
  RollOutput out;
  const Id roll_id = Id::from_str("lorvi-roll");

  // Runs the whole widget for one frame. The optional callback runs in the same pass right after
  // it, so it sees the input that the widget left over.
  RollOutput frame(const std::function<void(Ui&)>& after = {}) {
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      PianoRoll roll(roll_id, NoteSource(content), duration);
      roll.selection = selection;
      roll.show_toolbar = false;
      roll.follow_selection = follow;
      out = piano_roll_widget(roll, ui, state);
      if (after) after(ui);
    });
    return out;
  }
  // Gives the row at the middle of the visible pitch range, counted from the top, from the
  // viewport the widget keeps in memory under its id. Pitch p is centred on row 127.5 - p, so
  // middle C, pitch 60, gives 67.5. Returns -1 when nothing has been stored.
  float centre_row() const {
    const std::optional<PitchViewport> pv =
        tessix_kit::memory_get<PitchViewport>(h.ctx(), roll_id.with("pitch-viewport"));
    return pv ? (pv->offset + pv->view_height / 2.0f) / pv->row_height : -1.0f;
  }
};

TEST(PianoRollWidget, CentresOnMiddleCThenOnTheFirstNotesAndKeepsThePitchOnResize) {
  RollRig rig;
  rig.frame();
  EXPECT_NEAR(rig.centre_row(), 67.5f, 0.01f);
  rig.content.insert(widget_note(1, 1.0, 2.0, 96));
  rig.content.insert(widget_note(2, 1.0, 2.0, 100));
  rig.frame();
  // The view centres on 98, the middle of pitches 96 and 100, although the empty roll had already
  // been centred once.
  EXPECT_NEAR(rig.centre_row(), 127.5f - 98.0f, 0.01f);
  rig.h.set_screen_size({900.0f, 700.0f});
  rig.frame();
  rig.frame();
  // A taller window shows more rows around the same centre. The wider tolerance allows for a shift
  // of about half a row.
  EXPECT_NEAR(rig.centre_row(), 127.5f - 98.0f, 0.6f);
}

TEST(PianoRollWidget, CtrlWheelZoomsAndIsConsumedAndAWheelDuringADragIsSwallowed) {
  RollRig rig;
  rig.content.insert(widget_note(1, 10.0, 12.0, 60));
  rig.frame();
  rig.h.pointer_move({400.0f, 200.0f});
  rig.h.wheel({0.0f, 50.0f}, Modifiers::with_ctrl());
  // Starts at a value other than the neutral 1, so the check shows it was really read. A factor of
  // 1 means no zoom is left for widgets around the roll.
  float zoom_left = 0.0f;
  rig.frame([&](Ui& ui) { zoom_left = ui.ctx().read([](const tessix_ui::ContextState& s) { return s.input.zoom_factor; }); });
  EXPECT_GT(rig.state.zoom, 1.0f);
  EXPECT_EQ(zoom_left, 1.0f);

  // The gesture is written straight into the state, which is enough for the widget to treat a drag
  // as running.
  rig.state.note_gesture = {1, 0.0f, 0.0f, HitZone::Body};
  const float scroll = rig.state.scroll;
  const float zoom = rig.state.zoom;
  rig.h.wheel({40.0f, 0.0f});
  tessix_ui::Vec2 left_over{1.0f, 1.0f};
  rig.frame([&](Ui& ui) { left_over = ui.ctx().read([](const tessix_ui::ContextState& s) { return s.input.scroll_delta; }); });
  EXPECT_EQ(rig.state.scroll, scroll);
  EXPECT_EQ(rig.state.zoom, zoom);
  // The wheel movement is consumed even though it changes nothing, so a container around the roll
  // does not scroll during the drag.
  EXPECT_EQ(left_over, (tessix_ui::Vec2{0.0f, 0.0f}));
}

TEST(PianoRollWidget, FollowingScrollsToANewNoteOnlyWhenItIsOutOfView) {
  RollRig rig;
  rig.follow = true;
  rig.content.insert(widget_note(1, 40.0, 41.0, 30));
  rig.content.insert(widget_note(2, 41.0, 42.0, 32));
  rig.content.insert(widget_note(3, 42.0, 43.0, 100));
  rig.state.zoom = 6.0f;  // a 10-second window
  // A first frame without a selection lets the next one see note 1 as newly selected.
  rig.frame();
  rig.selection = RollSelection::one(1);
  RollOutput o = rig.frame();
  rig.frame();
  // The note is placed 15 percent into the window: with 10 s visible and a start at 40 s, the
  // window begins at 38.5 s.
  EXPECT_NEAR((40.0 - o.window_start) / (o.window_end - o.window_start), 0.15, 1e-4);
  EXPECT_NEAR(rig.centre_row(), 127.5f - 30.0f, 0.01f);
  const float centre = rig.centre_row();
  // Note 2 is on screen in both time and pitch: nothing moves.
  rig.selection = RollSelection::one(2);
  const RollOutput same = rig.frame();
  // A second frame is run before the pitch position is read, so a late scroll would show up in the
  // comparison.
  rig.frame();
  EXPECT_EQ(same.window_start, o.window_start);
  EXPECT_EQ(rig.centre_row(), centre);
  // Note 3 is in time but far above: only the pitch view moves.
  rig.selection = RollSelection::one(3);
  rig.frame();
  o = rig.frame();
  EXPECT_EQ(o.window_start, same.window_start);
  EXPECT_NEAR(rig.centre_row(), 127.5f - 100.0f, 0.01f);
}

TEST(PianoRollWidget, FKeyFramesTheSelectionWhileTheGridHasFocus) {
  RollRig rig;
  rig.content.insert(widget_note(1, 30.0, 30.1, 60));
  rig.selection = RollSelection::one(1);
  rig.frame();
  // The key is meant for the focused grid, so the id has to match the one the widget gives its
  // note grid.
  rig.h.ctx().focus_request(rig.roll_id.with("note-grid"));
  rig.frame();
  rig.h.key(Key::F);
  const RollOutput o = rig.frame();
  // The note lasts only 0.1 s. The window is not narrowed below 2 s, which for a 60 s roll means a
  // zoom of at most 30.
  EXPECT_GE(o.window_end - o.window_start, 2.0 - 1e-6);
  EXPECT_LE(o.window_start, 30.0);
  EXPECT_GE(o.window_end, 30.1);
  EXPECT_GT(rig.state.zoom, 1.0f);
}

}  // namespace
}  // namespace tessix_studio_kit
