// The roll's toolbar, grid painting and velocity lane, the waveform preview
// and the fader, in the headless harness with scripted frames and recorded
// shapes.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tessix_kit/animation/mix_color.hpp"
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/theme/theme.hpp"
#include "piano_roll/column_bits.hpp"
#include "piano_roll/frame_memory.hpp"
#include "tessix_studio_kit/fader/fader.hpp"
#include "tessix_studio_kit/piano_roll/paint.hpp"
#include "tessix_studio_kit/piano_roll/ruler.hpp"
#include "tessix_studio_kit/piano_roll/toolbar.hpp"
#include "tessix_studio_kit/piano_roll/velocity.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"
#include "tessix_studio_kit/waveform/preview.hpp"
#include "tessix_ui/containers.hpp"
#include "tessix_ui/text/galley.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace tessix_studio_kit {
namespace {

using tessix_ui::Color32;
using tessix_ui::GalleyShape;
using tessix_ui::Id;
using tessix_ui::Key;
using tessix_ui::LineSegmentShape;
using tessix_ui::MeshShape;
using tessix_ui::Modifiers;
using tessix_ui::Rect;
using tessix_ui::RectShape;
using tessix_ui::Ui;
using tessix_ui::Vec2;
using tessix_ui_harness::Harness;
using tessix_ui_harness::HarnessOptions;

// Builds a note from the fields the tests vary; the other members of RollNote keep their defaults.
// The velocity default of 80 leaves room for note_row to add up to 39 and stay within 127.
RollNote studio_note(std::uint64_t id, double start, double end, std::uint8_t pitch, std::uint8_t velocity = 80) {
  RollNote n;
  n.id = id;
  n.start = start;
  n.end = end;
  n.pitch = pitch;
  n.velocity = velocity;
  return n;
}

// Collects the text of every galley painted in the last step, in paint order. Some tests compare
// the whole vector, so a change in the order of drawing shows up there as well as a missing label.
std::vector<std::string> galley_texts(const Harness& h) {
  std::vector<std::string> out;
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) out.push_back(g.galley->text);
  return out;
}

// Compares whole strings, not substrings: looking for "1" does not match a painted "127", which
// the lane's scale test relies on.
bool has_text(const Harness& h, std::string_view text) {
  const std::vector<std::string> all = galley_texts(h);
  return std::find(all.begin(), all.end(), text) != all.end();
}

// Gives the place and size of the first galley with exactly this text, or nullopt when the last
// frame painted none. The toolbar helpers use it to find buttons relative to a label instead of
// hard-coding x positions.
std::optional<Rect> galley_rect(const Harness& h, std::string_view text) {
  for (const GalleyShape& g : h.shapes_of<GalleyShape>()) {
    if (g.galley->text == text) return Rect::from_min_size(g.pos, {g.galley->width, g.galley->height});
  }
  return std::nullopt;
}

// ---- velocity colours and the toolbar ----

TEST(VelocityColor, RampsBetweenTheFourStopsAndClampsTheVelocity) {
  struct Row {
    const char* name;
    int velocity;
    bool dark;
    std::uint32_t rgb;
  };
  // The stops sit at velocities 34, 64, 94 and 127. Anything below 34 takes the first stop's
  // colour, and 300 is clamped to 127 before the lookup. The light and dark themes have their own
  // colours, so each row names the theme it asks for.
  const Row rows[] = {{"top, dark", 127, true, 0xF63A60},  {"top, light", 127, false, 0xD62048},
                      {"first stop", 34, true, 0x5684F8},  {"below the first stop", 10, true, 0x5684F8},
                      {"zero", 0, true, 0x5684F8},         {"above 127", 300, true, 0xF63A60},
                      {"second stop", 64, true, 0x12DAAE}, {"third stop", 94, false, 0xD08C06}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(velocity_color(row.velocity, row.dark), Color32::from_hex(row.rgb));
  }
  // Half-way between the first two stops.
  const Color32 mid = velocity_color(49, true);
  // 49 lies 15 above the stop at 34, and the stops are 30 apart, so the mix is 15 / 30 = 0.5.
  EXPECT_EQ(mid, tessix_kit::mix_color(Color32::from_hex(0x5684F8), Color32::from_hex(0x12DAAE), 0.5f));
}

TEST(RollToolbar, TheZoomReadoutIsFitThenOneDecimalThenTheShortestF32Text) {
  const tessix_kit::TextCatalog en = tessix_kit::kit_catalog_for_language(tessix_kit::UiLanguage::En);
  const tessix_kit::TextCatalog de = tessix_kit::kit_catalog_for_language(tessix_kit::UiLanguage::De);
  struct Row {
    double z;
    bool german;
    const char* text;
  };
  // The rows sit on both sides of each change of format. 1.02 still reads as fit while 1.03 prints
  // a number. 9.99999 is below 10, so it gets one decimal and rounds to "10.0", whereas 10.0
  // itself takes the shortest text and prints "10". 11.390625 is 1.5 to the sixth power, a value
  // the zoom buttons reach from 1.
  const Row rows[] = {{1.0, false, "Time: Fit"},     {1.02, false, "Time: Fit"},  {1.03, false, "1.0\u00D7"},
                      {2.34, true, "2,3\u00D7"},     {2.34, false, "2.3\u00D7"},  {9.99999, false, "10.0\u00D7"},
                      {10.0, false, "10\u00D7"},     {16.0, false, "16\u00D7"},   {11.390625, false, "11.390625\u00D7"},
                      {11.390625, true, "11,390625\u00D7"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(zoom_readout_text(row.z, row.german ? tessix_kit::UiLanguage::De : tessix_kit::UiLanguage::En,
                                row.german ? de : en),
              row.text);
  }
  // The x1.5 buttons over a long piece: never more digits than the f32 needs.
  PianoRollState state;
  const double duration = 1800.0;
  // Each pass multiplies the zoom in effect by 1.5, as repeated clicks would. The limit of 40
  // passes ends the loop even if the zoom stops growing short of kMaxTimeZoom.
  for (int i = 0; i < 40 && state.zoom < kMaxTimeZoom; ++i) {
    const double z = effective_time_zoom(state.zoom, duration);
    TimeViewport::scroll_for_zoom(state, duration, z * 1.5, 0.5);
    const double shown = effective_time_zoom(state.zoom, duration);
    // Below 10 the text is rounded to one decimal, so it cannot be expected to parse back to the
    // same float.
    if (shown < 10.0) continue;
    std::string text = zoom_readout_text(shown, tessix_kit::UiLanguage::En, en);
    SCOPED_TRACE(text);
    // The multiplication sign takes more than one byte in UTF-8, so its length is measured, not
    // assumed. It has to go before the count below, because isdigit must not be given negative
    // char values.
    text.resize(text.size() - std::string("\u00D7").size());
    float parsed = 0.0f;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), parsed).ec, std::errc{});
    // The text must be exact as well as short: reading it back has to give the same float. English
    // is used here because from_chars accepts only a point as the decimal separator.
    EXPECT_EQ(parsed, static_cast<float>(shown));
    const std::size_t digits = static_cast<std::size_t>(std::count_if(text.begin(), text.end(), ::isdigit));
    // Nine significant digits are enough to identify any 32-bit float, so a longer text would mean
    // that the double's digits leaked into the readout.
    EXPECT_LE(digits, 9u);
  }
  // A zoom of 65536 over 60 seconds would show less than a millisecond. The window is held at 0.1
  // s instead, and 60 / 0.1 = 600.
  EXPECT_DOUBLE_EQ(effective_time_zoom(65536.0f, 60.0), 600.0);  // the 0.1 s window
}

// A roll over a few notes, toolbar shown, at the top of a wide window.
struct ToolbarRig {
  Harness h{HarnessOptions{.screen_size = {1280.0f, 600.0f}}};
  RollContent content;
  PianoRollState state;
  NoteIdSet set;
  RollSelection selection;
  bool editable = true;
  bool lane = false;
  bool velocity_colors = false;
  // Filled in by frame(), together with the panel rectangle. The button helpers compute their
  // positions from both, so frame() has to run before any of them is called.
  float spacing = 0.0f;
  Rect panel;
  RollOutput out;
  const Id roll_id = Id::from_str("lorvi-roll");

  // Runs one 60 Hz frame with the rig's current settings copied onto a fresh PianoRoll. What has
  // to survive between frames lives in state and under roll_id, so tests change the rig's members
  // and call this again to see the effect.
  RollOutput frame(const std::function<void(Ui&)>& after = {}) {
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      spacing = ui.spacing().item_spacing.x;
      // Has to be read before the widget is added, because the widget takes up space and the
      // available rectangle then no longer starts at the toolbar.
      panel = ui.available_rect();
      PianoRoll roll(roll_id, NoteSource(content), 60.0);
      roll.selection = selection;
      roll.editable = editable;
      roll.show_velocity_lane = lane;
      roll.velocity_colors = velocity_colors;
      roll.playhead = 2.0;
      out = piano_roll_widget(roll, ui, state);
      // Runs in the same pass, after the widget, so a test can look at the input that the widget
      // left over.
      if (after) after(ui);
    });
    return out;
  }
  // The row-height buttons sit on either side of the readout.
  Vec2 taller() const {
    // The readout must have been painted in the last frame with the current row height, because
    // the result is dereferenced unchecked. Twelve points is half a button's width, so the
    // returned point is the button's centre.
    const Rect r = *galley_rect(h, readout());
    return {r.max.x + spacing + 12.0f, panel.min.y + 12.0f};
  }
  Vec2 shorter() const {
    const Rect r = *galley_rect(h, readout());
    return {r.min.x - spacing - 12.0f, panel.min.y + 12.0f};
  }
  // Left of the shorter button: separator, the 64-point scrubber, frame.
  Vec2 frame_button() const {
    const Vec2 s = shorter();
    // Walks left from the centre of the shorter button: 12 points to its edge, a gap, 13 for the
    // separator, a gap, 64 for the scrubber, a gap, then 12 to the centre of the frame button. A
    // change to the toolbar's layout between these two buttons has to be repeated here.
    return {s.x - 12.0f - spacing - 13.0f - spacing - 64.0f - spacing - 12.0f, s.y};
  }
  // Rebuilds the label from the state, so it matches the painted text only when a frame has run
  // since row_height last changed.
  std::string readout() const { return std::to_string(std::lround(state.row_height)) + "px"; }
  // Queues the click and runs the frame that handles it, so the state can be checked as soon as
  // this returns.
  void click(Vec2 at) {
    h.click(at);
    frame();
  }
};

TEST(RollToolbar, RowHeightButtonsStepByTwoWithinTenToThirty) {
  ToolbarRig rig;
  rig.frame();
  EXPECT_TRUE(has_text(rig.h, "16px"));
  // 29 plus a step of 2 would be 31, so the first click shows that the height is held at 30, and
  // the second that it stays there. The frame in between repaints the readout, which taller()
  // needs to find the button.
  rig.state.row_height = 29.0f;
  rig.frame();
  rig.click(rig.taller());
  EXPECT_EQ(rig.state.row_height, 30.0f);
  rig.click(rig.taller());
  EXPECT_EQ(rig.state.row_height, 30.0f);
  // 11 minus 2 would be 9, which is held at 10.
  rig.state.row_height = 11.0f;
  rig.frame();
  rig.click(rig.shorter());
  EXPECT_EQ(rig.state.row_height, 10.0f);
}

TEST(RollToolbar, ReadOnlyRollsHaveNoToolsAndTheViewHint) {
  ToolbarRig rig;
  rig.editable = false;
  rig.frame();
  EXPECT_FALSE(has_text(rig.h, "Select"));
  EXPECT_FALSE(has_text(rig.h, "Snap"));
  // The hint depends first on whether the roll can be edited and then on the tool: a read-only
  // roll speaks of panning, an editable one of adding notes, and the draw tool of painting.
  EXPECT_TRUE(has_text(rig.h, "Ctrl+Scroll zoom \u00B7 Drag to pan \u00B7 Dbl-click seek"));
  rig.editable = true;
  rig.frame();
  EXPECT_TRUE(has_text(rig.h, "Select"));
  EXPECT_TRUE(has_text(rig.h, "Ctrl+Scroll zoom \u00B7 Dbl-click add \u00B7 Alt free"));
  rig.state.tool = RollTool::Draw;
  rig.frame();
  EXPECT_TRUE(has_text(rig.h, "Drag to paint \u00B7 Alt free"));
}

TEST(RollToolbar, FrameIsGreyedWhileInteractingOrWithNothingSelected) {
  ToolbarRig rig;
  // Half a second of a 60 second roll, so framing this note has to raise the zoom clearly above
  // its starting value.
  rig.content.insert(studio_note(1, 10.0, 10.5, 60));
  rig.frame();
  const float zoom = rig.state.zoom;
  // Nothing selected.
  rig.click(rig.frame_button());
  EXPECT_EQ(rig.state.zoom, zoom);
  // Selected, but a marquee is running.
  rig.selection = RollSelection::one(1);
  // A value of 0 here already counts as a running marquee; only the default-constructed one,
  // assigned further down, counts as idle.
  rig.state.marquee.additive = 0;
  rig.frame();
  rig.click(rig.frame_button());
  EXPECT_EQ(rig.state.zoom, zoom);
  // Idle: the click frames the note.
  rig.state.marquee = {};
  rig.frame();
  rig.click(rig.frame_button());
  EXPECT_GT(rig.state.zoom, zoom);
}

TEST(RollToolbar, AltWheelChangesRowsByAPointPerTwentyAndNeverScrollsTheGrid) {
  ToolbarRig rig;
  rig.frame();
  const float before = rig.state.row_height;
  // Reads the scroll that is still unclaimed in the context. Called after the widget in the same
  // frame, it shows what later code would receive.
  const auto left_over = [](Ui& ui) {
    return ui.ctx().read([](const tessix_ui::ContextState& s) { return s.input.scroll_delta; });
  };
  // Starts at a value other than zero, so the check below cannot pass merely because the callback
  // did not run.
  Vec2 rest{1.0f, 1.0f};
  rig.h.pointer_move({600.0f, 300.0f});
  // 40 points of wheel at 20 per point of row height gives 2 more points.
  rig.h.wheel({0.0f, 40.0f}, Modifiers{.alt = true});
  rig.frame([&](Ui& ui) { rest = left_over(ui); });
  EXPECT_FLOAT_EQ(rig.state.row_height, before + 2.0f);
  EXPECT_EQ(rest, (Vec2{0.0f, 0.0f}));  // consumed before the grid's scroll area saw it
  // 1000 points down would take 50 off the row height, far past the limit, so the height must stop
  // exactly at kMinRowHeight.
  rig.h.wheel({0.0f, -1000.0f}, Modifiers{.alt = true});
  rig.frame();
  EXPECT_EQ(rig.state.row_height, kMinRowHeight);
  // Without Alt the rows stay and the wheel is left to the scroll area.
  rig.h.wheel({0.0f, 40.0f});
  rig.frame();
  EXPECT_EQ(rig.state.row_height, kMinRowHeight);
}

TEST(RollToolbar, ANarrowRowEndsAfterTheSnapPicker) {
  // The snap picker must be there at both widths, while the zoom readout, which comes after it,
  // must appear only in the wide row.
  for (const float width : {300.0f, 1280.0f}) {
    SCOPED_TRACE(width);
    ToolbarRig rig;
    rig.h.set_screen_size({width, 600.0f});
    rig.frame();
    EXPECT_TRUE(has_text(rig.h, "Snap"));
    EXPECT_EQ(has_text(rig.h, "Time: Fit"), width > 1000.0f);
  }
}

// ---- grid painting ----

// Tall enough for all 128 rows at 10 points.
const HarnessOptions kPaintScreen{.screen_size = {1000.0f, 1400.0f}};

// A grid of all 128 rows with a 48-point key strip to its left, both starting at y 0. Pitch 0 is
// the bottom row, so the row of pitch p ends p times row_height above grid.max.y; the clips in the
// tests are worked out from that. The total length is at least 60 seconds, also when the window is
// shorter.
GridGeometry paint_geometry(float width, double window, float row_height) {
  GridGeometry g;
  g.keys = Rect{{0, 0}, {48, 128.0f * row_height}};
  g.grid = Rect{{48, 0}, {48 + width, 128.0f * row_height}};
  g.window_width = window;
  g.total = std::max(window, 60.0);
  g.row_height = row_height;
  return g;
}

// Runs one frame that paints through `body` with a clip; returns the shapes.
template <class F>
void paint_frame(Harness& h, Rect clip, F&& body) {
  // The painter and the theme can only be had from a live Ui, so the body runs inside the step.
  // The recorded shapes are read from the harness afterwards.
  h.step([&](Ui& ui) {
    const tessix_ui::Painter p = ui.painter().with_clip_rect(clip);
    body(p, tessix_kit::theme_for_ui(ui));
  });
}

// Counts only vertical segments that run the full height from top to bottom, within 0.01 points,
// and that are drawn downwards. Shorter marks and horizontal row lines do not count.
std::size_t vertical_lines(const Harness& h, float top, float bottom) {
  std::size_t n = 0;
  for (const LineSegmentShape& l : h.shapes_of<LineSegmentShape>()) {
    if (l.a.x == l.b.x && l.a.y <= top + 0.01f && l.b.y >= bottom - 0.01f) ++n;
  }
  return n;
}

TEST(NoteGridPaint, FineSnapLinesFallBackToTheGridTicks) {
  Harness h{kPaintScreen};
  PianoRollState state;  // 1/16 at 120 BPM
  struct Row {
    const char* name;
    double window;
    bool snap_lines;
  };
  // At 120 BPM a beat lasts 0.5 s and a sixteenth 0.125 s. 400 points over 40 s is 10 points a
  // second, or 1.25 a sixteenth; over 2 s it is 200 points a second, or 25 a sixteenth.
  const Row rows[] = {{"40 s over 400 points: 1.25 points a sixteenth", 40.0, false},
                      {"2 s over 400 points: 25 points a sixteenth", 2.0, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const GridGeometry g = paint_geometry(400.0f, row.window, 2.0f);
    paint_frame(h, g.grid, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
      paint_grid_background(p, theme, g, false, 0, state, 0.0, false);
    });
    const TickPlan ticks = grid_ticks(g, state);
    // Two seconds hold 16 sixteenths, which have 17 lines counting both ends. The tick plan's
    // range is inclusive as well, hence the plus one.
    const std::size_t expected = row.snap_lines ? 17u : static_cast<std::size_t>(ticks.last - ticks.first + 1);
    EXPECT_EQ(vertical_lines(h, g.grid.min.y, g.grid.max.y), expected);
  }
}

TEST(NoteGridPaint, KeyStripLabelsCRowsAndLightsOnlyAfterTheStart) {
  Harness h{kPaintScreen};
  const std::vector<RollNote> notes{studio_note(1, 0.0, 1.0, 64)};
  const NoteSource source{std::span<const RollNote>(notes)};
  // Nine points is tall enough for a label and eight is not.
  for (const float rows : {9.0f, 8.0f}) {
    SCOPED_TRACE(rows);
    const GridGeometry g = paint_geometry(400.0f, 10.0, rows);
    // Rows are counted up from the bottom, so the top edge is 62 rows above it, where row 61 ends,
    // and the bottom edge is 60 rows above it, where row 60 begins. Only one C lies in that band,
    // so exactly one label is expected.
    const Rect clip{{0, g.grid.max.y - 62.0f * rows}, {448, g.grid.max.y - 60.0f * rows}};  // rows 60 and 61
    paint_frame(h, clip, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
      paint_key_strip(p, theme, g, false, 0, source, 0.5);
    });
    EXPECT_EQ(galley_texts(h), rows >= 9.0f ? std::vector<std::string>{"C4"} : std::vector<std::string>{});
  }
  // Pitch 64 sounds from 0: lit at 0.5, not at 0.
  const GridGeometry g = paint_geometry(400.0f, 10.0, 10.0f);
  // A playhead of 0 means that nothing is playing, so the key stays unlit although the note covers
  // time 0.
  for (const double playhead : {0.5, 0.0}) {
    SCOPED_TRACE(playhead);
    std::optional<Color32> accent;
    paint_frame(h, g.keys, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
      // The expected colour depends on the theme, which is known only inside the frame, so it is
      // stored here and compared after the step.
      accent = tessix_kit::mix_color(theme.accent, Color32::white(), 0.35f);
      paint_key_strip(p, theme, g, false, 0, source, playhead);
    });
    const std::vector<RectShape> rects = h.shapes_of<RectShape>();
    const bool lit = std::any_of(rects.begin(), rects.end(), [&](const RectShape& r) { return r.fill == *accent; });
    EXPECT_EQ(lit, playhead > 0.0);
  }
}

// Tells whether the last frame has a rectangle with these four edges, each within 0.01 points.
// Fill and stroke are ignored, so it shows where a note was drawn but not how.
bool painted_rect_at(const Harness& h, Rect want) {
  const std::vector<RectShape> rects = h.shapes_of<RectShape>();
  return std::any_of(rects.begin(), rects.end(), [&](const RectShape& r) {
    return std::abs(r.rect.min.x - want.min.x) < 0.01f && std::abs(r.rect.min.y - want.min.y) < 0.01f &&
           std::abs(r.rect.max.x - want.max.x) < 0.01f && std::abs(r.rect.max.y - want.max.y) < 0.01f;
  });
}

TEST(NoteGridPaint, AGroupMovePreviewDrawsTheSelectionShiftedAndFindsNotesMovedIntoView) {
  Harness h{kPaintScreen};
  const GridGeometry g = paint_geometry(400.0f, 10.0, 10.0f);
  // Note 1 is selected and in view, note 2 is selected but below the view, and note 3 is in view
  // but not selected. Only the first two may move.
  const std::vector<RollNote> notes{studio_note(1, 1.0, 2.0, 62), studio_note(2, 3.0, 4.0, 58),
                                    studio_note(3, 5.0, 6.0, 63)};
  const NoteSource source{std::span<const RollNote>(notes)};
  const NoteIdSet set{1, 2};
  const RollSelection selection = RollSelection::many(set);
  const Rect clip{{0, g.grid.max.y - 70.0f * 10.0f}, {448, g.grid.max.y - 60.0f * 10.0f}};  // rows 60..69
  GestureOutput gestures;
  // The 2 is the pitch shift: 62 is drawn at 64, and 58 comes into view at 60. A lookup over the
  // visible rows alone would miss the second, since its stored pitch is still outside them.
  gestures.group = GroupDragPreview{0, 0, 2, 0.0};
  paint_frame(h, clip, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
    (void)paint_note_layer(NoteLayerInput{source, &selection}, p, theme, g, std::nullopt, gestures);
  });
  EXPECT_TRUE(painted_rect_at(h, note_rect(g, 64, 1.0, 2.0)));   // two rows up
  EXPECT_FALSE(painted_rect_at(h, note_rect(g, 62, 1.0, 2.0)));
  EXPECT_TRUE(painted_rect_at(h, note_rect(g, 60, 3.0, 4.0)));   // moved in from row 58
  EXPECT_TRUE(painted_rect_at(h, note_rect(g, 63, 5.0, 6.0)));   // unselected: stays
}

TEST(NoteGridPaint, DenseModeBoundsTheShapesByRowsAndColumnsAndPaintsWhatTheHitTestFinds) {
  Harness h{kPaintScreen};
  // 800 points over 1800 seconds is about 0.44 points a second, so a note of 0.05 s is a small
  // fraction of a pixel wide.
  const GridGeometry g = paint_geometry(800.0f, 1800.0, 10.0f);
  RollContent content;
  std::uint64_t seed = 7;
  // The generator starts from a fixed seed, so every run builds the same 120000 notes and a
  // failure can be repeated.
  for (std::uint64_t i = 0; i < 120000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the upper 53 bits and the divisor is 2 to the power 53, which gives an
    // evenly spread fraction from 0 up to but not including 1. The pitches then fall on 48 rows,
    // 40 to 87.
    const double start = static_cast<double>(seed >> 11) / 9007199254740992.0 * 1799.0;
    content.insert(studio_note(i + 1, start, start + 0.05, static_cast<std::uint8_t>(40 + (seed >> 40) % 48)));
  }
  const NoteSource source(content);
  const DenseRaster raster = dense_raster(g, 1.0f);
  // Without this the checks below would be made on a frame that draws its notes one by one.
  ASSERT_TRUE(source.is_dense({0.0, 1800.0, 0, 127}, raster.columns));
  NoteLayerStats stats;
  paint_frame(h, g.grid, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
    stats = paint_note_layer(NoteLayerInput{source}, p, theme, g, raster, GestureOutput{});
  });
  EXPECT_EQ(stats.notes, 0u);
  EXPECT_GT(stats.dense_runs, 0u);
  // Separate runs in one row need at least one empty column between them, so 800 columns hold at
  // most about 400 runs. The limit of 48 * 4 * 401 = 76992 depends on the screen and the rows and
  // not on the number of notes.
  EXPECT_LE(stats.dense_runs, 48 * 4 * (raster.columns / 2 + 1));  // rows x classes x runs a row can hold
  EXPECT_TRUE(h.shapes_of<RectShape>().empty());
  ASSERT_EQ(h.shapes_of<MeshShape>().size(), 1u);
  // A tiny note the hit test finds lies in a painted run of its row.
  const RollNote probe = *source.find(5000);
  // Takes the centre of the pixel column that the note's start falls in, not the start itself,
  // because runs cover whole columns. Adding 0.5 is right for one pixel a point, as the raster
  // here was made.
  const float x = g.grid.min.x + static_cast<float>(std::floor((probe.start - g.window_start) * raster.pixels_per_second)) + 0.5f;
  const float y = note_rect(g, probe.pitch, probe.start, probe.end).center().y;
  const std::optional<NoteHit> hit = hit_test_note(source, RollSelection::none(), g, raster, kExactHit, x, y);
  ASSERT_TRUE(hit.has_value());
  const MeshShape runs = h.shapes_of<MeshShape>().front();
  bool covered = false;
  // Each run is a quad of four vertices in which the first and the third are opposite corners, so
  // those two give its rectangle.
  for (std::size_t q = 0; q + 3 < runs.vertices.size(); q += 4) {
    covered = covered || Rect{runs.vertices[q].pos, runs.vertices[q + 2].pos}.contains({x, y});
  }
  EXPECT_TRUE(covered);
}

// The dense layer against the notes themselves: per visible row, the colour
// of each painted run and the pixel columns it covers (sampled at column
// centres inside the clip), as worked out note by note from the notes'
// classes, columns and velocities.
using DenseCover = std::map<std::pair<int, std::uint32_t>, std::set<std::size_t>>;

// Packs a colour, alpha included, into one integer, so that colours can be ordered and used as map
// keys.
std::uint32_t rgba_key(Color32 c) {
  return static_cast<std::uint32_t>(c.r) << 24 | static_cast<std::uint32_t>(c.g) << 16 |
         static_cast<std::uint32_t>(c.b) << 8 | c.a;
}

// One scene for the dense layer. The defaults describe the plain case, so a fixture names only
// what it changes. Designated initialisers have to follow the order of declaration, so moving a
// member here breaks the table that uses them.
struct DenseFixture {
  const char* name = "";
  std::vector<RollNote> notes{};
  double window = 100.0;
  float pixels_per_point = 1.0f;
  std::vector<std::uint64_t> selected{};
  // 0 means no playhead, as in the widget's own painting, so a note that covers time 0 is not lit
  // by default.
  double playhead = 0.0;
  bool velocity_colors = false;
  std::int32_t group_pitch_delta = 0;  // a group move preview when not 0
  Rect clip{};                         // relative to the grid; empty: the whole grid
};

DenseCover expected_cover(const DenseFixture& f, const GridGeometry& g, const DenseRaster& raster, Rect clip,
                          const tessix_kit::KitTheme& theme, std::vector<RollNote>& wide) {
  // Works out the answer the slow way: each note is shifted if dragged, dropped if out of view,
  // given a class, and then marked in every column it touches. Notes too wide for a run go to the
  // caller's list instead, to be looked for as rectangles. At the end neighbouring columns are
  // grouped to find the colour of each run.
  const auto [low, high] = visible_rows(g, clip);
  // (pitch, class) -> column -> loudest velocity
  std::map<std::pair<int, int>, std::map<std::size_t, int>> columns;
  for (RollNote n : f.notes) {
    const bool selected = std::find(f.selected.begin(), f.selected.end(), n.id) != f.selected.end();
    const bool dragged = selected && f.group_pitch_delta != 0;
    // The shift comes before the test on visible rows, so a note dragged into view counts and one
    // dragged out of it does not.
    if (dragged) n.pitch = static_cast<std::uint8_t>(n.pitch + f.group_pitch_delta);
    // The comparisons are strict, so a note that only touches the edge of the window or lies in
    // the first or last visible row is still considered.
    if (n.pitch < low || n.pitch > high || n.end < g.window_start || n.start > g.window_start + g.window_width) continue;
    // Both ends of the note count as playing, while a playhead of 0 lights nothing.
    const bool playing = f.playhead > 0.0 && f.playhead >= n.start && f.playhead <= n.end;
    if (!is_tiny_note(n.start, n.end, raster)) {
      wide.push_back(n);
      continue;
    }
    const Rect row = note_rect(g, n.pitch, n.start, n.end).intersect(clip);
    if (!(row.height() > 0.0f)) continue;  // only the row's gap shows
    // The order decides when several states apply: dragged wins over selected, and selected over
    // playing. A selected note under the playhead therefore belongs to the selected class.
    const int cls = dragged ? 3 : (selected ? 2 : (playing ? 1 : 0));
    const PixelColumns cols = tiny_note_columns(n.start, n.end, raster);
    // The columns are half-open, from c0 up to but not including c1. A note that starts before the
    // window has a negative c0, so both ends are limited to the raster before the value is used as
    // an index.
    for (double c = std::max(cols.c0, 0.0); c < std::min(cols.c1, static_cast<double>(raster.columns)); c += 1.0) {
      // Converts a column's centre from pixels to points. At two pixels a point, column 3 has its
      // centre at 3.5 / 2 = 1.75 points from the grid's left edge.
      const float centre = g.grid.min.x + (static_cast<float>(c) + 0.5f) / raster.pixels_per_point;
      if (centre < clip.min.x || centre > clip.max.x) continue;
      // A column seen for the first time starts at 0, so the maximum below works without a
      // separate case.
      int& loudest = columns[{n.pitch, cls}][static_cast<std::size_t>(c)];
      loudest = std::max(loudest, static_cast<int>(clamp_velocity(n.velocity)));
    }
  }
  DenseCover out;
  for (const auto& [slot, row] : columns) {
    // Runs of neighbouring columns take the colour of their loudest note.
    for (auto it = row.begin(); it != row.end();) {
      // Extends the run as long as the next column is exactly one further on. Columns 3, 4, 5 and
      // 8 give two runs, 3 to 5 and 8 alone, and each takes the colour of its own loudest note.
      auto end = std::next(it);
      int loudest = it->second;
      while (end != row.end() && end->first == std::prev(end)->first + 1) loudest = std::max(loudest, (end++)->second);
      // Runs in one row that end up with the same colour share one set. The comparison is thus
      // about which pixels have which colour, not about how the painter divides them into quads.
      std::set<std::size_t>& cover =
          out[{slot.first, rgba_key(dense_run_color(theme, slot.second, f.velocity_colors, loudest))}];
      for (; it != end; ++it) cover.insert(it->first);
    }
  }
  return out;
}

// Reads the painted mesh back into the same form as expected_cover. A quad's pitch comes from the
// height of its centre, and its colour from its first vertex.
DenseCover painted_cover(const MeshShape& mesh, const GridGeometry& g, const DenseRaster& raster) {
  DenseCover out;
  for (std::size_t q = 0; q + 3 < mesh.vertices.size(); q += 4) {
    const Rect r{mesh.vertices[q].pos, mesh.vertices[q + 2].pos};
    // A quad without area covers no pixel, and would otherwise leave an empty entry that makes the
    // maps differ.
    if (!(r.width() > 0.0f) || !(r.height() > 0.0f)) continue;
    std::set<std::size_t>& cover = out[{g.pitch_at(r.center().y), rgba_key(mesh.vertices[q].color)}];
    for (std::size_t c = 0; c < raster.columns; ++c) {
      const float centre = g.grid.min.x + (static_cast<float>(c) + 0.5f) / raster.pixels_per_point;
      // A column counts when its centre is covered, the same rule as in expected_cover, so a
      // column cut by the clip's edge is judged alike on both sides.
      if (centre >= r.min.x && centre <= r.max.x) cover.insert(c);
    }
  }
  return out;
}

// A row of `count` notes from `start`, one every `step` seconds, `length` long.
std::vector<RollNote> note_row(std::uint64_t first_id, std::uint8_t pitch, double start, double step,
                               double length, int count, std::uint8_t velocity = 80) {
  std::vector<RollNote> out;
  for (int i = 0; i < count; ++i) {
    // Multiplied out from the start instead of added up step by step, so that rounding does not
    // pile up along a row of 300 notes.
    const double at = start + step * i;
    // Varies the loudness along the row: from 80 the velocities go 80, 117, 114, 111 and so on,
    // never more than 39 above the base. Rows that start at 127 are built with a single note, so
    // they stay at 127.
    out.push_back(studio_note(first_id + static_cast<std::uint64_t>(i), at, at + length, pitch,
                              static_cast<std::uint8_t>(velocity + (i * 37) % 40)));
  }
  return out;
}

// Appends the parts in the order given and does not sort them, so the plain list can jump back in
// time where one part ends and the next begins.
std::vector<RollNote> joined(std::initializer_list<std::vector<RollNote>> parts) {
  std::vector<RollNote> out;
  for (const std::vector<RollNote>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NoteGridPaint, DenseRunsShowEveryTinyNoteInItsRowClassAndColumns) {
  // 800 points over 100 s: 8 points a second.
  const std::vector<RollNote> run = note_row(1, 60, 2.0, 0.1, 0.05, 300);      // touching: one long run
  // At 8 points a second a step of 0.5 s is 4 columns, and 0.02 s covers only 0.16 of one, which
  // leaves clear gaps between the notes.
  const std::vector<RollNote> gaps = note_row(1001, 62, 1.0, 0.5, 0.02, 150);  // one column every 4
  // 4 seconds at 8 points a second is 32 points, too wide for a run, so these have to appear as
  // rectangles of their own.
  const std::vector<RollNote> wide = note_row(2001, 64, 5.0, 12.0, 4.0, 8);    // 32 points wide
  std::vector<RollNote> spread;
  for (int pitch = 40; pitch < 80; ++pitch) {
    // Every row holds 100 notes and the ids advance by 100 per pitch, from 7000 for pitch 40, so
    // no id is used twice. The start shifts with the pitch, so that the rows do not all fill the
    // same columns.
    const std::vector<RollNote> r = note_row(3000 + 100u * pitch, static_cast<std::uint8_t>(pitch), 0.3 * (pitch % 7),
                                             0.7, 0.03, 100);
    spread.insert(spread.end(), r.begin(), r.end());
  }
  // Ids 100 to 139 are inside the long run, from 11.9 s to 15.8 s. Id 131 starts at 15.0 s and is
  // still sounding at 15.02, so in the fixture that has both a selection and that playhead it is
  // selected and playing at once. Id 1050 adds a selected note from the row with gaps.
  std::vector<std::uint64_t> middle;
  for (std::uint64_t id = 100; id < 140; ++id) middle.push_back(id);
  middle.push_back(1050);
  // Each fixture isolates one reason for a run to split or change colour. In the partial view the
  // clip's sides at 100.25 and 500.5 fall inside pixel columns, and its top at 605 cuts the row of
  // pitch 67, which spans 600 to 610.
  const DenseFixture fixtures[] = {
      {.name = "a dense run and a row of single columns", .notes = joined({run, gaps})},
      {.name = "zoomed in: wide and tiny notes in the same rows",
       .notes = joined({note_row(1, 60, 0.0, 0.3, 0.01, 30), note_row(101, 60, 0.15, 1.5, 1.0, 6),
                        note_row(201, 61, 0.0, 0.05, 0.02, 200)}),
       .window = 10.0},
      {.name = "a partial view: the clip cuts rows and columns",
       .notes = joined({spread, wide}),
       .clip = Rect{{100.25f, 605.0f}, {500.5f, 800.0f}}},
      {.name = "selected notes inside a dense run", .notes = joined({run, gaps}), .selected = middle},
      {.name = "playing notes at the playhead", .notes = joined({run, gaps, wide}), .playhead = 15.02},
      {.name = "velocity colours: each run in its loudest note's colour",
       .notes = joined({run, gaps, spread}),
       .selected = middle,
       .playhead = 20.0,
       .velocity_colors = true},
      {.name = "velocity colours: the loudest notes cross the window's edges",
       .notes = joined({note_row(1, 66, -0.1, 1.0, 0.2, 1, 127), note_row(11, 66, 0.1, 0.1, 0.1, 20, 20),
                        note_row(31, 67, 98.0, 0.1, 0.1, 19, 20), note_row(51, 67, 99.9, 1.0, 0.3, 1, 127)}),
       .velocity_colors = true},
      {.name = "two pixels a point",
       .notes = joined({run, gaps, wide}),
       .pixels_per_point = 2.0f,
       .selected = middle,
       .playhead = 15.02},
      {.name = "a group move two rows up", .notes = joined({run, gaps}), .selected = middle, .group_pitch_delta = 2},
  };
  Harness h{kPaintScreen};
  for (const DenseFixture& f : fixtures) {
    RollContent content;
    for (const RollNote& n : f.notes) content.insert(n);
    // The same notes go through a plain sequence and through the indexed content, which find notes
    // in different ways but must paint the same.
    const NoteSource sources[] = {NoteSource(std::span<const RollNote>(f.notes)), NoteSource(content)};
    for (const NoteSource& source : sources) {
      SCOPED_TRACE(std::string(f.name) + (source.content() != nullptr ? ", indexed" : ", plain"));
      const GridGeometry g = paint_geometry(800.0f, f.window, 10.0f);
      const DenseRaster raster = dense_raster(g, f.pixels_per_point);
      // A fixture's clip is relative to the grid and is moved right past the key strip here. One
      // with no width stands for the whole grid.
      const Rect clip = f.clip.width() > 0.0f ? f.clip.translate({g.grid.min.x, 0.0f}) : g.grid;
      const NoteIdSet set{std::vector<std::uint64_t>(f.selected)};
      const RollSelection selection = RollSelection::many(set);
      GestureOutput gestures;
      if (f.group_pitch_delta != 0) gestures.group = GroupDragPreview{0, 0, f.group_pitch_delta, 0.0};
      DenseCover want;
      std::vector<RollNote> wide_notes;
      paint_frame(h, clip, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
        NoteLayerInput in{source, &selection, f.playhead, f.velocity_colors};
        (void)paint_note_layer(in, p, theme, g, raster, gestures);
        // Computed inside the frame because the expected colours need the theme. It also fills the
        // list of wide notes that is checked below.
        want = expected_cover(f, g, raster, clip, theme, wide_notes);
      });
      const std::vector<MeshShape> meshes = h.shapes_of<MeshShape>();
      // All runs of all rows and classes have to share one mesh; a mesh per row would fail here.
      ASSERT_EQ(meshes.size(), 1u);
      EXPECT_EQ(painted_cover(meshes.front(), g, raster), want);
      for (const RollNote& n : wide_notes) {
        const Rect r = note_rect(g, n.pitch, n.start, n.end);
        // note_rect gives the whole note, not cut by the clip, so a wide note that lies fully
        // outside may be left out by the painter and is not asked for.
        if (r.intersects(clip)) {
          EXPECT_TRUE(painted_rect_at(h, r)) << "wide note " << n.id;
        }
      }
    }
  }
}

// Every shape of the last frame, written out exactly (floats in hex), one
// line a shape: two frames that paint the same give the same lines.
std::vector<std::string> frame_shapes(const Harness& h) {
  std::vector<std::string> out;
  // The hexadecimal form writes a floating-point value without rounding, so two numbers give the
  // same text only when they are equal, and even 0 and -0 differ.
  const auto num = [](std::string& s, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, " %a", v);
    s += buf;
  };
  // The four channels together stay below 2 to the power 32, which a double holds exactly, so
  // different colours give different text.
  const auto color = [&](std::string& s, Color32 c) { num(s, c.r * 16777216.0 + c.g * 65536.0 + c.b * 256.0 + c.a); };
  const auto rect = [&](std::string& s, Rect r) {
    num(s, r.min.x);
    num(s, r.min.y);
    num(s, r.max.x);
    num(s, r.max.y);
  };
  for (const tessix_ui::LayerShapes& layer : h.output().layers) {
    for (const tessix_ui::ClippedShape& c : layer.shapes) {
      // The kind and the clip come first for every shape. A kind with no branch below is compared
      // by these two alone, so its contents would have to be added here to be checked.
      std::string line = "kind " + std::to_string(c.shape.index()) + " clip";
      rect(line, c.clip_rect);
      if (const auto* r = std::get_if<RectShape>(&c.shape)) {
        rect(line, r->rect);
        // Writes one corner only, so a difference confined to the other three would not show.
        num(line, r->corner_radius.nw);
        color(line, r->fill);
        num(line, r->stroke.width);
        color(line, r->stroke.color);
        num(line, static_cast<int>(r->stroke_kind));
        num(line, r->blur_width);
      } else if (const auto* m = std::get_if<MeshShape>(&c.shape)) {
        for (const tessix_ui::Vertex& v : m->vertices) {
          num(line, v.pos.x);
          num(line, v.pos.y);
          color(line, v.color);
        }
        for (std::uint32_t i : m->indices) num(line, i);
      } else if (const auto* l = std::get_if<LineSegmentShape>(&c.shape)) {
        num(line, l->a.x);
        num(line, l->a.y);
        num(line, l->b.x);
        num(line, l->b.y);
        num(line, l->stroke.width);
        color(line, l->stroke.color);
      } else if (const auto* g = std::get_if<GalleyShape>(&c.shape)) {
        num(line, g->pos.x);
        num(line, g->pos.y);
        color(line, g->color);
        line += " " + g->galley->text;
      } else if (const auto* path = std::get_if<tessix_ui::PathShape>(&c.shape)) {
        for (const Vec2 v : path->points) {
          num(line, v.x);
          num(line, v.y);
        }
        color(line, path->fill);
        color(line, path->stroke.color);
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

// A dense frame keeps the runs of the notes its playhead cannot light for
// the next; each frame of a sequence (one harness, so one record) paints
// exactly what the same frame paints with nothing kept (a harness of its
// own each). The steps change what the record was made from one at a time.
TEST(NoteGridPaint, FramesThatKeepTheDenseRunsPaintWhatAWalkOverEveryNotePaints) {
  const GridGeometry g = paint_geometry(800.0f, 300.0, 10.0f);
  std::vector<RollNote> notes;
  std::uint64_t seed = 11;
  for (std::uint64_t i = 0; i < 6000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double start = static_cast<double>(seed >> 11) / 9007199254740992.0 * 299.0;
    // One note in 50 is wide enough to be drawn on its own.
    const double length = i % 50 == 0 ? 4.0 + static_cast<double>(i % 7) : 0.05 + static_cast<double>(i % 5) * 0.1;
    notes.push_back(studio_note(i + 1, start, start + length, static_cast<std::uint8_t>(36 + (seed >> 40) % 60),
                                static_cast<std::uint8_t>(1 + (seed >> 20) % 127)));
  }
  // After sorting, an index into the list follows time and no longer matches the order of the ids.
  // The selections and the edit therefore take their ids through the list.
  std::sort(notes.begin(), notes.end(), [](const RollNote& a, const RollNote& b) { return a.start < b.start; });
  RollContent content;
  for (const RollNote& n : notes) content.insert(n);
  // Builds the content anew with one note a row higher. The number of notes and their times stay
  // the same, so only a check that notices the change itself can tell that kept runs are out of
  // date.
  const auto edited = [&] {
    RollContent c;
    for (RollNote n : notes) {
      if (n.id == notes[100].id) n.pitch = static_cast<std::uint8_t>(n.pitch + 1);
      c.insert(n);
    }
    return c;
  };
  const NoteIdSet some{notes[10].id, notes[3000].id, notes[3001].id, notes[5999].id};
  const NoteIdSet fewer{notes[10].id, notes[3000].id};
  // Has as many ids as the smaller selection but none in common with it, so comparing sizes alone
  // would not reveal the change.
  const NoteIdSet other{notes[11].id, notes[3002].id};
  struct Step {
    const char* name;
    double playhead = 0.0;
    const NoteIdSet* selected = nullptr;
    bool velocity_colors = false;
    bool edit = false;    // the content is rebuilt in place with one note moved
    double scroll = 0.0;  // window start
    float top = 0.0f;     // the clip's top: rows above it are not visible
    float pixels_per_point = 1.0f;
    bool marquee = false;  // a marquee drag over part of the grid
  };
  // The order matters: each step is painted against the record that the one before it left behind.
  // Members that are not given fall back to their defaults, which is why the later steps repeat
  // the selection and the colours.
  const Step steps[] = {
      {"no playhead"},
      {"the same again", 0.0},
      {"a playhead", 150.0},
      {"the playhead plays on inside what was kept", 152.5},
      {"on again, across a wide note's start", 154.0},
      {"past what was kept", 170.0},
      {"back before it", 40.0},
      {"a selection", 40.0, &some},
      {"a smaller selection", 40.0, &fewer},
      {"a selection of as many other notes", 40.0, &other},
      {"velocity colours", 40.0, &other, true},
      {"a marquee drag", 40.0, &other, true, false, 0.0, 0.0f, 1.0f, true},
      {"the marquee gone", 40.0, &other, true},
      {"fewer rows in view", 40.0, &other, true, false, 0.0, 400.0f},
      {"two pixels a point", 40.0, &other, true, false, 0.0, 400.0f, 2.0f},
      {"the content edited in place", 40.5, &other, true, true},
      {"the window moved", 41.0, &other, true, false, 1.25},
      {"the playhead gone again", 0.0, &other, true, false, 1.25},
  };
  // Lives through all the steps, so whatever is remembered under the memory id carries over from
  // one step to the next.
  Harness kept{kPaintScreen};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Assigned to the same object, so its address does not change although the notes do. Later
    // steps go on with the edited content.
    if (step.edit) content = edited();
    GridGeometry at = g;
    at.window_start = step.scroll;
    const DenseRaster raster = dense_raster(at, step.pixels_per_point);
    const NoteSource source(content);
    // Runs are kept only for dense frames, so each step has to stay dense for the comparison to
    // mean anything.
    ASSERT_TRUE(source.is_dense({at.window_start, at.window_start + at.window_width, 0, 127}, raster.columns));
    const RollSelection selection =
        step.selected != nullptr ? RollSelection::many(*step.selected) : RollSelection::none();
    GestureOutput gestures;
    if (step.marquee) gestures.marquee = Rect{{200.0f, 300.0f}, {500.0f, 900.0f}};
    const Rect clip{{at.grid.min.x, step.top}, at.grid.max};
    const auto frame = [&](Harness& h, bool keep) {
      h.advance(1.0 / 60.0);
      paint_frame(h, clip, [&](const tessix_ui::Painter& p, const tessix_kit::KitTheme& theme) {
        NoteLayerInput in{source, &selection, step.playhead, step.velocity_colors};
        // The only difference between the two frames: without an id the layer has nothing to store
        // its runs under and walks over the notes.
        if (keep) in.memory_id = Id::from_str("dense-runs");
        (void)paint_note_layer(in, p, theme, at, raster, gestures);
      });
      return frame_shapes(h);
    };
    const std::vector<std::string> got = frame(kept, true);
    // A new harness for every step, so that nothing from an earlier frame can reach the expected
    // shapes.
    Harness fresh{kPaintScreen};
    const std::vector<std::string> want = frame(fresh, false);
    // Checked first, as the loop below indexes both lists by the same position.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The line for a mesh lists every vertex and can be huge, so the message shows only its
      // beginning.
      ASSERT_TRUE(got[i] == want[i]) << "shape " << i << " differs: " << got[i].substr(0, 160);
    }
    // Two empty frames would compare equal, so the frame must also be shown to contain something.
    EXPECT_GT(want.size(), 20u);  // wide notes one by one, and the runs
  }
}

// ---- the velocity lane ----

TEST(VelocityLane, DragDeltasKeepEveryVelocityInsideOneTo127) {
  // Note 4 has velocity 0, below the range of 1 to 127 that a drag can reach, to show how a drag
  // treats a start outside it.
  const std::vector<RollNote> notes{studio_note(1, 0.0, 1.0, 60, 100), studio_note(2, 1.0, 2.0, 62, 10),
                                    studio_note(3, 2.0, 3.0, 64, 120), studio_note(4, 3.0, 4.0, 65, 0)};
  const NoteSource source{std::span<const RollNote>(notes)};
  const NoteIdSet group{2, 3};
  const float inner = 70.0f;
  struct Row {
    const char* name;
    RollSelection selection;
    std::size_t note;
    float dy;  // upwards
    int delta;
  };
  // The full height of 70 points stands for 126 steps. Half of it gives 63, but 100 can rise by
  // only 27. The group moves as one: its loudest note, 120, allows 7 up, and its quietest, 10,
  // allows 9 down. From velocity 0, a single point is 1.8 steps and rounds to 2.
  const Row rows[] = {
      {"100 up half the height: +63, clamped to +27", RollSelection::none(), 0, 35.0f, 27},
      {"100 down the full height stops at 1", RollSelection::none(), 0, -70.0f, -99},
      {"a group of 10..120 up", RollSelection::many(group), 1, 35.0f, 7},
      {"a group of 10..120 down", RollSelection::many(group), 2, -70.0f, -9},
      {"back at the start", RollSelection::many(group), 2, 0.0f, 0},
      {"velocity 0 back at the start", RollSelection::none(), 3, 0.0f, 0},
      {"velocity 0 pulled down", RollSelection::none(), 3, -30.0f, 0},
      {"velocity 0 up a step", RollSelection::none(), 3, 1.0f, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const VelocityDrag drag = velocity_drag_start(row.selection, source, notes[row.note], 200.0f);
    // Screen y grows downwards, so an upward move is subtracted from the press position.
    EXPECT_EQ(velocity_drag_delta(drag, 200.0f - row.dy, inner), row.delta);
  }
  const VelocityDrag drag = velocity_drag_start(RollSelection::none(), source, notes[0], 200.0f);
  // A lane without height, or with one that is not a number, gives no change instead of dividing
  // by it.
  EXPECT_EQ(velocity_drag_delta(drag, 100.0f, 0.0f), 0);
  EXPECT_EQ(velocity_drag_delta(drag, 100.0f, std::nanf("")), 0);
}

// The lane alone at the top of the window: 82 points, label column 60,
// a 10-second window.
struct LaneRig {
  Harness h{HarnessOptions{.screen_size = {760.0f, 400.0f}}};
  std::vector<RollNote> notes{studio_note(1, 1.0, 1.5, 60, 100), studio_note(2, 3.0, 3.5, 64, 40),
                              studio_note(3, 5.0, 5.5, 67, 64)};
  PianoRollState state;
  NoteIdSet set;
  RollSelection selection;
  // With 6 points of margin above and below, 82 leaves the 70 points of inner height that the
  // velocity sums in these tests are based on.
  float height = 82.0f;
  bool velocity_colors = false;
  Rect inner;
  // Copied out of the frame so that a test can work out expected colours after the step.
  tessix_kit::KitTheme theme;
  std::vector<RollEvent> events;

  std::vector<RollEvent> frame() {
    h.advance(1.0 / 60.0);
    // Each call returns only the events of its own frame; a test that follows a whole drag has to
    // collect them itself.
    events.clear();
    h.step([&](Ui& ui) {
      const Vec2 at = ui.cursor();
      const float right = std::max(at.x + std::max(ui.available_size().x, 120.0f) - 4.0f, at.x + 100.0f);
      // Repeats the lane's own layout: 60 points of labels on the left and 6 points of margin
      // above and below. If the lane's layout changes, these sums have to change with it, or the
      // clicks land beside the stems.
      inner = Rect{{at.x + 60.0f, at.y + 6.0f}, {right, at.y + height - 6.0f}};
      LaneInput in;
      in.selection = &selection;
      in.roll_id = Id::from_str("lorvi-roll");
      in.notes = NoteSource(std::span<const RollNote>(notes));
      in.label_width = 60.0f;
      in.window = TimeWindow{0.0, 10.0, 10.0};
      in.velocity_colors = velocity_colors;
      theme = tessix_kit::theme_for_ui(ui);
      velocity_lane(ui, in, state, events, height);
    });
    return events;
  }
  // A point 2 points below the top of a note's stem, so that a press lands on the stem itself. The
  // x position is the note's start as a share of the 10-second window.
  Vec2 stem_top(const RollNote& n) const {
    return {inner.min.x + static_cast<float>(n.start / 10.0) * inner.width(), stem_y(inner, n.velocity) + 2.0f};
  }
};

TEST(VelocityLane, AClickSelectsAndSoundsAndShiftTogglesAMany) {
  LaneRig rig;
  rig.frame();
  rig.h.click(rig.stem_top(rig.notes[1]));
  std::vector<RollEvent> e = rig.frame();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], RollEvent(roll_event::SelectOnly{2}));
  // The sound uses the pitch and velocity of the note that was clicked, 64 and 40, and comes after
  // the selection event.
  EXPECT_EQ(e[1], RollEvent(roll_event::AuditionWithVelocity{64, 40}));
  // Shift with a Many: only a toggle, no sound.
  rig.set = NoteIdSet{1, 3};
  rig.selection = RollSelection::many(rig.set);
  // The key is there only to carry the Shift state into the harness, so that the clicks that
  // follow are made with Shift held until it is released at the end.
  rig.h.key_press(Key::F12, Modifiers::with_shift());
  rig.frame();
  rig.h.click(rig.stem_top(rig.notes[1]));
  e = rig.frame();
  EXPECT_EQ(e, std::vector<RollEvent>{roll_event::ToggleSelection{2}});
  // Shift with a single selection: select and sound.
  rig.selection = RollSelection::one(1);
  rig.h.click(rig.stem_top(rig.notes[1]));
  e = rig.frame();
  EXPECT_EQ(e, (std::vector<RollEvent>{roll_event::SelectOnly{2}, roll_event::AuditionWithVelocity{64, 40}}));
  rig.h.key_release(Key::F12);
  rig.frame();
  EXPECT_FALSE(rig.state.velocity_drag.active());
}

TEST(VelocityLane, ADragChangesTheVelocityOnReleaseAndABackToStartDragNothing) {
  struct Row {
    const char* name;
    float dy;
    std::vector<RollEvent> expected;
  };
  // 20 points of 70 is 36 of the 126 steps, and 40 + 36 = 76 is the velocity that sounds. The
  // second row ends where it began, so it changes nothing and, unlike a click, does not sound the
  // note either.
  const Row rows[] = {
      {"up 20 points", 20.0f,
       {roll_event::SelectOnly{2}, roll_event::ChangeVelocity{2, 36}, roll_event::AuditionWithVelocity{64, 76}}},
      {"back to the start", 0.0f, {roll_event::SelectOnly{2}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LaneRig rig;
    rig.frame();
    const Vec2 from = rig.stem_top(rig.notes[1]);
    rig.h.pointer_press(from);
    std::vector<RollEvent> all = rig.frame();
    // Moves 30 points first in both rows, so that even the drag that returns to its start has
    // become a real drag and is not taken for a click.
    rig.h.pointer_move(from + Vec2{0.0f, -30.0f});
    for (const RollEvent& e : rig.frame()) all.push_back(e);
    EXPECT_TRUE(rig.state.velocity_drag.active());
    rig.h.pointer_move(from + Vec2{0.0f, -row.dy});
    for (const RollEvent& e : rig.frame()) all.push_back(e);
    rig.h.pointer_release(from + Vec2{0.0f, -row.dy});
    for (const RollEvent& e : rig.frame()) all.push_back(e);
    EXPECT_EQ(all, row.expected);
    EXPECT_FALSE(rig.state.velocity_drag.active());
  }
}

TEST(VelocityLane, CollapsingDuringADragCancelsItAndShortLanesHaveNoScale) {
  LaneRig rig;
  rig.frame();
  EXPECT_TRUE(has_text(rig.h, "127"));
  EXPECT_TRUE(has_text(rig.h, "1"));
  const Vec2 from = rig.stem_top(rig.notes[0]);
  rig.h.pointer_press(from);
  rig.frame();
  rig.h.pointer_move(from + Vec2{0.0f, -20.0f});
  rig.frame();
  ASSERT_TRUE(rig.state.velocity_drag.active());
  rig.state.velocity_collapsed = true;  // as the toggle does between frames
  // The collapsed frame drops the drag without an event, so the unfinished change is not applied.
  EXPECT_TRUE(rig.frame().empty());
  EXPECT_FALSE(rig.state.velocity_drag.active());
  // The button is still down when the lane collapses. Letting go afterwards must not bring the
  // cancelled change back.
  rig.h.pointer_release(from + Vec2{0.0f, -20.0f});
  EXPECT_TRUE(rig.frame().empty());
  // The toggle itself: a click on the label cell expands it again.
  rig.h.click({rig.inner.min.x - 30.0f, 10.0f});
  rig.frame();
  EXPECT_FALSE(rig.state.velocity_collapsed);
  rig.height = 57.0f;
  rig.frame();
  EXPECT_FALSE(has_text(rig.h, "127"));
  EXPECT_FALSE(has_text(rig.h, "1"));
}

// Intervals that overlap or touch joined, in order.
std::vector<std::pair<float, float>> joined_spans(std::vector<std::pair<float, float>> spans) {
  // Sorting by start lets a single pass do the joining, since a span can then only touch the last
  // one written.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<float, float>> out;
  for (const auto& s : spans) {
    // The small tolerance joins spans that should meet exactly but differ by rounding. (0, 6) and
    // (1, 7) become (0, 7).
    if (!out.empty() && s.first <= out.back().second + 1e-3f) {
      // The larger end is kept because a span can lie wholly inside the one before it.
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The loops over every note ask a selection through its id bounds first:
// they answer as the selection does, at and around them.
TEST(SelectionBounds, AnswerAsTheSelectionDoesAtAndAroundTheBounds) {
  const NoteIdSet empty;
  const NoteIdSet single{40};
  // The bounds run from 7 to the largest id, so 8 and 10 are inside them without being selected.
  // For those, the bounds alone cannot give the answer.
  const NoteIdSet several{7, 9, 1000, ~std::uint64_t{0}};
  const NoteIdSet low{0, 3};
  // The empty set has no smallest or largest id, and the ids 0 and the maximum are where adding or
  // subtracting one would wrap around.
  const RollSelection selections[] = {RollSelection::none(),         RollSelection::one(0),
                                      RollSelection::one(40),        RollSelection::one(~std::uint64_t{0}),
                                      RollSelection::many(empty),    RollSelection::many(single),
                                      RollSelection::many(several),  RollSelection::many(low)};
  const std::uint64_t ids[] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 39, 40, 41, 999, 1000, 1001, ~std::uint64_t{0} - 1,
                               ~std::uint64_t{0}};
  for (const RollSelection& s : selections) {
    const SelectionBounds bounds(s);
    for (const std::uint64_t id : ids) {
      EXPECT_EQ(bounds.contains(id), s.contains(id)) << "kind " << static_cast<int>(s.kind()) << ", id " << id;
    }
  }
}

// A span of columns sets exactly its own bits, inside a word, at its edges
// and across several words, over whatever the row already held.
TEST(ColumnBits, ASpanSetsItsColumnsAndNoOthers) {
  // The spans include the first column and leave out the last. {70, 70} is empty and {90, 80} runs
  // backwards, and both must set nothing. {0, 64} fills a word exactly, while {63, 65} takes one
  // bit on each side of a word's edge.
  const std::pair<std::size_t, std::size_t> spans[] = {{0, 1},   {5, 9},   {0, 64},   {63, 64},  {63, 65},
                                                       {64, 128}, {1, 191}, {70, 70}, {90, 80}, {127, 192}};
  // The second pattern has the lowest and the highest bit of each word set beforehand, so a write
  // that replaces a word instead of adding to it is noticed.
  for (const std::uint64_t before : {std::uint64_t{0}, std::uint64_t{0x8000000000000001}}) {
    for (const auto& [a, b] : spans) {
      SCOPED_TRACE(testing::Message() << a << ".." << b << " over " << before);
      std::uint64_t row[3] = {before, before, before};
      set_columns(row, a, b);
      for (std::size_t c = 0; c < 192; ++c) {
        const bool want = (c >= a && c < b) || ((before >> (c % 64)) & 1) != 0;
        ASSERT_EQ(((row[c / 64] >> (c % 64)) & 1) != 0, want) << "column " << c;
      }
    }
  }
}

// The dense lane's column sets become rows per velocity, and each row's
// runs are joined across short gaps: both against a walk over every bit.
TEST(ColumnBits, SetsTurnIntoRowsAndRunsJoinAcrossGapsNoWiderThanTheReach) {
  std::uint64_t seed = 3;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed;
  };
  // The sizes lie on both sides of a 64-column word, with larger ones for rows of several words.
  for (const std::size_t columns : {1u, 63u, 64u, 65u, 130u, 1480u}) {
    SCOPED_TRACE(columns);
    std::vector<std::array<std::uint64_t, 2>> sets(columns);
    for (auto& set : sets) {
      // Sparse and full columns, and empty 64-column blocks of one half.
      const std::uint64_t kind = next() % 4;
      // The low half holds velocities 0 to 63 and the high half 64 to 127. Combining two random
      // words leaves about a quarter of the bits set. The values in the braces are evaluated from
      // left to right, so the sequence of random numbers is the same on every run.
      set = {kind == 0 ? 0 : next() & next(), kind == 1 ? ~std::uint64_t{0} : (kind == 2 ? 0 : next())};
    }
    const std::size_t words = (columns + 63) / 64 + 1;  // more words than the columns need
    // The rows start out with stray bits, so the conversion has to write every word, including the
    // spare one at the end of each row, and cannot count on zeroed memory.
    std::vector<std::uint64_t> rows(128 * words, 0x5555);
    column_sets_to_rows(sets, words, rows.data());
    for (std::size_t v = 0; v < 128; ++v) {
      for (std::size_t c = 0; c < words * 64; ++c) {
        // Columns beyond the last set must read as empty in every row.
        const bool want = c < columns && ((sets[c][v / 64] >> (v % 64)) & 1) != 0;
        const bool got = ((rows[v * words + c / 64] >> (c % 64)) & 1) != 0;
        ASSERT_EQ(got, want) << "velocity " << v << " column " << c;
      }
    }
  }
  // Runs joined the way the lane joined them before: a run starting at n
  // continues the one before when n - last <= reach.
  const auto walk = [](const std::vector<std::uint64_t>& row, std::size_t columns, float reach) {
    // Steps from run to run with next_column, which looks for a set or a clear bit and returns the
    // column count when there is none. Both ends of a run are inclusive, hence the minus one after
    // each search for a clear column.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t words = row.size();
    std::size_t c = next_column(row.data(), words, columns, 0, true);
    while (c < columns) {
      const std::size_t first = c;
      std::size_t last = next_column(row.data(), words, columns, c, false) - 1;
      for (std::size_t n = next_column(row.data(), words, columns, last + 1, true);
           n < columns && static_cast<float>(n - last) <= reach;
           n = next_column(row.data(), words, columns, last + 1, true)) {
        last = next_column(row.data(), words, columns, n, false) - 1;
      }
      out.emplace_back(first, last);
      c = next_column(row.data(), words, columns, last + 1, true);
    }
    return out;
  };
  // The distance goes from the last set column to the next set one, so a gap of one empty column
  // counts as 2: a reach of 1.5 leaves it open and 2 closes it. Infinity joins the whole row.
  // Comparisons with NaN are false, so NaN joins nothing.
  const float reaches[] = {0.5f, 1.0f, 1.5f, 2.0f, 6.0f, 6.5f, 12.0f, 63.0f, 64.0f, 65.0f, 200.0f, 5000.0f,
                           std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  // Shared by all the calls, whose rows differ in length, so the result must not depend on what an
  // earlier call left in it.
  std::vector<std::uint64_t> scratch;
  for (const std::size_t columns : {1u, 64u, 70u, 300u, 1480u}) {
    for (int density = 0; density < 5; ++density) {
      std::vector<std::uint64_t> row((columns + 63) / 64, 0);
      for (std::size_t c = 0; c < columns; ++c) {
        const std::uint64_t r = next() % 100;
        // In the regular pattern columns 0 to 36 are set and 37 to 73 are clear, so the next run
        // starts 38 after the last set column: a reach of 12 keeps them apart and 63 joins them.
        const bool set = density == 0   ? r < 2                                   // sparse
                         : density == 1 ? r < 60                                  // short gaps
                         : density == 2 ? (c / 37) % 3 != 1                       // regular gaps of 37
                         : density == 3 ? c == 0 || c + 1 == columns              // the two ends
                                        : true;                                   // full
        if (set) row[c / 64] |= std::uint64_t{1} << (c % 64);
      }
      for (const float reach : reaches) {
        SCOPED_TRACE(::testing::Message() << columns << " columns, density " << density << ", reach " << reach);
        std::vector<std::pair<std::size_t, std::size_t>> got;
        for_each_joined_run(row.data(), columns, reach, scratch,
                            [&](std::size_t first, std::size_t last) { got.emplace_back(first, last); });
        EXPECT_EQ(got, walk(row, columns, reach));
      }
    }
  }
}

TEST(VelocityLane, DenseStemsAndCapsCoverWhatEveryNoteDraws) {
  for (const bool velocity_colors : {false, true}) {
    SCOPED_TRACE(velocity_colors ? "velocity colours" : "plain colours");
    LaneRig rig;
    rig.velocity_colors = velocity_colors;
    rig.notes.clear();
    std::uint64_t seed = 11;
    for (std::uint64_t id = 1; id <= 3000; ++id) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      // Stays below 9.9 so that the notes start inside the 10-second window. The velocities cover
      // 1 to 127.
      const double at = static_cast<double>(seed >> 11) / 9007199254740992.0 * 9.9;
      rig.notes.push_back(studio_note(id, at, at + 0.05, 60, static_cast<std::uint8_t>(1 + (seed >> 40) % 127)));
    }
    std::vector<std::uint64_t> picked;
    // Selects every 97th note, 30 in all, so that both batches are present and selected notes
    // share columns with unselected ones.
    for (std::uint64_t id = 97; id <= 3000; id += 97) picked.push_back(id);
    rig.set = NoteIdSet(picked);
    rig.selection = RollSelection::many(rig.set);
    rig.frame();
    const Rect inner = rig.inner;
    const std::size_t columns = static_cast<std::size_t>(std::round(inner.width()));
    ASSERT_GT(3000u, 3 * columns) << "the lane is dense";
    // Per batch and column the velocities present, as each note sets them.
    std::map<std::pair<bool, std::size_t>, std::set<int>> present;
    for (const RollNote& n : rig.notes) {
      // The position is rounded to a float before the column is taken. Worked out in double alone,
      // a note near the edge of a column could fall into its neighbour.
      const float x = inner.min.x + static_cast<float>(n.start * (inner.width() / 10.0));
      const double c = std::floor(x - inner.min.x);
      if (c >= 0.0 && c < static_cast<double>(columns)) {
        present[{rig.set.contains(n.id), static_cast<std::size_t>(c)}].insert(clamp_velocity(n.velocity));
      }
    }
    // Selected notes have one fixed colour in either mode; only unselected ones are coloured by
    // velocity.
    const auto batch_color = [&](bool selected, int velocity) {
      if (selected) return velocity_colors ? rig.theme.text : rig.theme.accent;
      return velocity_colors ? velocity_color(velocity, rig.theme.dark) : rig.theme.text_muted;
    };
    // Stems: (x, top, colour) per column; caps: per (top, colour) the spans
    // they cover.
    std::set<std::tuple<long, long, std::uint32_t>> want_stems, got_stems;
    std::map<std::pair<long, std::uint32_t>, std::vector<std::pair<float, float>>> want_caps, got_caps;
    // Turns a coordinate into hundredths of a point, so that positions can be compared as integers
    // in sets and maps.
    const auto key = [](float v) { return std::lround(v * 100.0f); };
    for (const auto& [slot, velocities] : present) {
      const float x = inner.min.x + static_cast<float>(slot.second);
      // Stems all start at the bottom, so within a batch the tallest hides the others in its
      // column, and only its top and colour matter. The set is ordered, so the last entry is the
      // highest.
      const int highest = *velocities.rbegin();
      want_stems.insert({key(x), key(stem_y(inner, highest)), rgba_key(batch_color(slot.first, highest))});
      // Caps sit at different heights and do not hide one another that way, so each velocity
      // present in the column needs its own. Each is 6 points wide and overlaps those of
      // neighbouring columns, so the spans are joined before they are compared.
      for (const int v : velocities) {
        want_caps[{key(stem_y(inner, v)), rgba_key(batch_color(slot.first, v))}].push_back({x - 3.0f, x + 3.0f});
      }
    }
    for (const MeshShape& mesh : rig.h.shapes_of<MeshShape>()) {
      for (std::size_t q = 0; q + 3 < mesh.vertices.size(); q += 4) {
        const Rect r{mesh.vertices[q].pos, mesh.vertices[q + 2].pos};
        const std::uint32_t color = rgba_key(mesh.vertices[q].color);
        // Quads are told apart by shape: a stem is 1.6 points wide and reaches the bottom of the
        // lane, and a cap is 3 points high.
        if (std::abs(r.width() - 1.6f) < 1e-3f && std::abs(r.max.y - inner.max.y) < 1e-3f) {
          got_stems.insert({key(r.center().x), key(r.min.y), color});
        } else if (std::abs(r.height() - 3.0f) < 1e-3f) {
          got_caps[{key(r.center().y), color}].push_back({r.min.x, r.max.x});
        } else {
          ADD_FAILURE() << "a quad that is neither a stem nor a cap";
        }
      }
    }
    EXPECT_EQ(got_stems, want_stems);
    ASSERT_EQ(got_caps.size(), want_caps.size());
    for (auto& [cap, spans] : want_caps) {
      const std::vector<std::pair<float, float>> want = joined_spans(spans);
      // Looking up a cap that was not painted gives an empty list, and the size check on the next
      // line then fails.
      const std::vector<std::pair<float, float>> got = joined_spans(got_caps[cap]);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].first, want[i].first, 1e-3f);
        EXPECT_NEAR(got[i].second, want[i].second, 1e-3f);
      }
    }
  }
}

// A dense lane keeps its stems' columns for the next frame: each frame of a
// sequence paints exactly what the same frame paints with nothing kept.
TEST(VelocityLane, FramesThatKeepTheDenseColumnsPaintWhatAWalkOverEveryNotePaints) {
  std::vector<RollNote> notes;
  std::uint64_t seed = 5;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const double start = static_cast<double>(seed >> 11) / 9007199254740992.0 * 299.0;
    notes.push_back(studio_note(i + 1, start, start + 0.2, static_cast<std::uint8_t>(40 + (seed >> 40) % 40),
                                static_cast<std::uint8_t>((seed >> 20) % 128)));
  }
  RollContent content;
  for (const RollNote& n : notes) content.insert(n);
  // Both selections have three notes and none in common, so a kept result must be compared by
  // which notes are selected, not by how many.
  const NoteIdSet some{notes[7].id, notes[2000].id, notes[4999].id};
  const NoteIdSet other{notes[8].id, notes[2001].id, notes[4998].id};
  struct Step {
    const char* name;
    const NoteIdSet* selected = nullptr;
    bool velocity_colors = false;
    bool edit = false;  // the content rebuilt in place with one velocity changed
    double start = 0.0;
  };
  const Step steps[] = {
      {"first"},
      {"the same again"},
      {"a selection", &some},
      {"a selection of as many other notes", &other},
      {"velocity colours", &some, true},
      {"the content edited in place", &some, true, true},
      {"the window moved", &some, true, false, 2.5},
      {"the selection gone", nullptr, true, false, 2.5},
  };
  Harness kept{HarnessOptions{.screen_size = {760.0f, 400.0f}}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.edit) {
      RollContent c;
      for (RollNote n : notes) {
        // Flips one bit worth 64, so the velocity always changes and stays within 0 to 127: 10
        // becomes 74 and 100 becomes 36.
        if (n.id == notes[10].id) n.velocity = static_cast<std::uint8_t>(n.velocity ^ 64);
        c.insert(n);
      }
      content = std::move(c);
    }
    const RollSelection selection =
        step.selected != nullptr ? RollSelection::many(*step.selected) : RollSelection::none();
    const auto frame = [&](Harness& h, bool keep) {
      // The state is new for each frame, so anything carried over comes from what the harness's
      // context keeps under the roll's id.
      PianoRollState state;
      std::vector<RollEvent> events;
      h.advance(1.0 / 60.0);
      h.step([&](Ui& ui) {
        LaneInput in;
        in.selection = &selection;
        in.roll_id = Id::from_str("lorvi-roll");
        // A plain sequence is never kept: it stands for a frame with nothing kept.
        in.notes = keep ? NoteSource(content) : NoteSource(std::span<const RollNote>(notes));
        in.label_width = 60.0f;
        // The window is 3 seconds shorter than the piece, so moving its start to 2.5 still leaves
        // its end, 299.5, inside the 300 seconds.
        in.window = TimeWindow{step.start, 297.0, 300.0};
        in.velocity_colors = step.velocity_colors;
        velocity_lane(ui, in, state, events, 82.0f);
      });
      return frame_shapes(h);
    };
    // Must come after the content was rebuilt above. That loop flips the bit on copies of these
    // notes, so changing the list first would flip it twice and leave the content with the old
    // velocity.
    if (step.edit) notes[10].velocity = static_cast<std::uint8_t>(notes[10].velocity ^ 64);
    const std::vector<std::string> got = frame(kept, true);
    Harness fresh{HarnessOptions{.screen_size = {760.0f, 400.0f}}};
    const std::vector<std::string> want = frame(fresh, false);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_TRUE(got[i] == want[i]) << "shape " << i << " differs: " << got[i].substr(0, 160);
    }
  }
}

// ---- the waveform preview ----

TEST(WaveformRuler, StepsAndLabelsFollowTheSpan) {
  // The results fit labels at least 75 points apart. Over 400 points, 60 s needs a step of 11250
  // ms and takes 15000, and 1 s needs 187.5 ms and takes 200.
  EXPECT_EQ(waveform_ruler_step(60000, 400.0f), 15000u);
  EXPECT_EQ(waveform_ruler_step(1000, 400.0f), 200u);
  EXPECT_EQ(waveform_ruler_step(100000000, 100.0f), 75600000u);  // 7.5e7 ms: up to 21 whole hours
  std::vector<std::string> labels;
  for (std::uint64_t t = 0; t <= 60000; t += 15000) labels.push_back(waveform_time_label(t, 15000, tessix_kit::UiLanguage::En));
  EXPECT_EQ(labels, (std::vector<std::string>{"0:00", "0:15", "0:30", "0:45", "1:00"}));
  struct Row {
    tessix_kit::UiLanguage language;
    std::uint64_t ms;
    std::uint64_t step;
    const char* text;
  };
  // Hundredths appear only when the step is shorter than a second; with a step of 1000 the half
  // second is cut off, not rounded up. The separator is a comma except in English and Japanese.
  // From one hour on, an hours field is added: 3725 s is 1:02:05.
  const Row rows[] = {{tessix_kit::UiLanguage::En, 1500, 500, "0:01.50"}, {tessix_kit::UiLanguage::De, 1500, 500, "0:01,50"},
                      {tessix_kit::UiLanguage::Fr, 61250, 50, "1:01,25"}, {tessix_kit::UiLanguage::Ru, 1500, 200, "0:01,50"},
                      {tessix_kit::UiLanguage::Pt, 1500, 200, "0:01,50"}, {tessix_kit::UiLanguage::Es, 1500, 200, "0:01,50"},
                      {tessix_kit::UiLanguage::Ja, 1500, 200, "0:01.50"}, {tessix_kit::UiLanguage::En, 1500, 1000, "0:01"},
                      {tessix_kit::UiLanguage::En, 3725000, 5000, "1:02:05"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(waveform_time_label(row.ms, row.step, row.language), row.text);
  }
  // In the widget: a 60 s span over 400 points.
  Harness h{HarnessOptions{.screen_size = {600.0f, 200.0f}}};
  // The ruler spans x 100 to 500, so its 400 points lead to the same 15-second step as above.
  h.step([](Ui& ui) { waveform_ruler(ui, {100.0f, 500.0f}, 0, 60000); });
  EXPECT_EQ(galley_texts(h), (std::vector<std::string>{"0:00", "0:15", "0:30", "0:45", "1:00"}));
}

struct WaveRig {
  Harness h{HarnessOptions{.screen_size = {600.0f, 200.0f}}};
  // Flat peaks, so that by default all bars have the same height and a test sees only the effect
  // of what it changes.
  std::vector<float> peaks = std::vector<float>(1400, 0.5f);
  WaveformOutput out;

  WaveformOutput frame(const std::function<void(WaveformPreview&)>& set = {}) {
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      WaveformPreview w(Id::from_str("lorvi-waveform"), peaks);
      // The caller adjusts the preview after it is built and before the widget runs, so one rig
      // serves all the display options.
      if (set) set(w);
      out = waveform_preview_widget(w, ui);
    });
    return out;
  }
  // Bars by column: lit columns have a 2.2-point halo first.
  std::vector<bool> lit_columns() const {
    std::vector<bool> lit;
    bool halo = false;
    for (const LineSegmentShape& l : h.shapes_of<LineSegmentShape>()) {
      // Bars, cores and halos are recognised by stroke width alone, so the widths of the other
      // lines are skipped here. If the widget's stroke widths change, this reader and bar_heights
      // have to change too.
      if (l.a.x != l.b.x || l.stroke.width == 1.5f || l.stroke.width == 4.0f || l.stroke.width == 1.0f) continue;
      if (l.stroke.width == 2.2f) {
        halo = true;
      } else if (l.stroke.width == 1.4f) {
        // A halo applies to the next line only. The bar takes the flag and clears it, so the core
        // that follows is always recorded as unlit and is dropped below.
        lit.push_back(halo);
        halo = false;
      }
    }
    std::vector<bool> columns;
    for (std::size_t i = 0; i < lit.size(); i += 2) columns.push_back(lit[i]);  // bar, then core
    return columns;
  }
  std::vector<float> bar_heights() const {
    std::vector<float> out;
    int k = 0;
    for (const LineSegmentShape& l : h.shapes_of<LineSegmentShape>()) {
      // The counter comes last in the condition, so it advances only for lines of the bar's width,
      // and the even ones are bars.
      if (l.a.x == l.b.x && l.stroke.width == 1.4f && (k++ % 2) == 0) out.push_back(l.b.y - l.a.y);
    }
    return out;
  }
};

TEST(WaveformPreview, BarsLightByPlayheadAndSelectionAtTheirCentres) {
  WaveRig rig;
  rig.frame([](WaveformPreview& w) { w.playhead(1.0f); });
  std::vector<bool> lit = rig.lit_columns();
  ASSERT_FALSE(lit.empty());
  EXPECT_TRUE(std::all_of(lit.begin(), lit.end(), [](bool b) { return b; }));
  rig.frame([](WaveformPreview& w) { w.playhead(0.0f); });
  lit = rig.lit_columns();
  EXPECT_TRUE(std::none_of(lit.begin(), lit.end(), [](bool b) { return b; }));
  // The ends are given in reverse to show that the widget puts them in order.
  rig.frame([](WaveformPreview& w) { w.selection(0.75f, 0.25f); });
  lit = rig.lit_columns();
  const std::size_t f = lit.size();
  for (std::size_t i = 0; i < f; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) / static_cast<double>(f);
    SCOPED_TRACE(i);
    // A column is lit by its centre, with both ends of the selection included. The comparison is
    // made in float, since a centre close to an end could otherwise fall on the other side.
    EXPECT_EQ(lit[i], static_cast<float>(centre) >= 0.25f && static_cast<float>(centre) <= 0.75f);
  }
}

TEST(WaveformPreview, ARangeNarrowerThanABinStillTakesOneBinPerColumn) {
  WaveRig rig;
  // Ten bins, so bin 5 covers the fractions from 0.5 to 0.6. The range from 0.52 to 0.5201 is a
  // thousandth of that bin, and every column must still show its peak.
  rig.peaks = std::vector<float>(10, 0.1f);
  rig.peaks[5] = 0.9f;
  rig.frame([](WaveformPreview& w) { w.time_range(0.52, 0.5201); });
  const std::vector<float> heights = rig.bar_heights();
  ASSERT_FALSE(heights.empty());
  for (float h : heights) EXPECT_FLOAT_EQ(h, heights.front());
  EXPECT_GT(heights.front(), 30.0f);  // bin 5's 0.9, not an empty range's minimum
  // Empty peaks: strip, centre line and playhead only.
  rig.peaks.clear();
  rig.frame([](WaveformPreview& w) { w.playhead(0.5f); });
  EXPECT_TRUE(rig.bar_heights().empty());
  EXPECT_FALSE(rig.h.shapes_of<LineSegmentShape>().empty());
}

TEST(WaveformPreview, TheEnvelopeMapsSeventyTwoDecibelsOntoTheHalfHeight) {
  struct Row {
    const char* name;
    float peak;
    float share;  // of the half height
  };
  // -60 dB is 12 above the floor of -72, and 12 / 72 is one sixth. -80 dB is below the floor, so
  // it has no height at all.
  const Row rows[] = {{"full scale", 1.0f, 1.0f}, {"-60 dBFS", 0.001f, 1.0f / 6.0f}, {"-80 dBFS", 0.0001f, 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WaveRig rig;
    rig.peaks = std::vector<float>(100, row.peak);
    WaveformOutput o = rig.frame([](WaveformPreview& w) {
      w.style = WaveformStyle::Envelope;
      w.height(64.0f);
    });
    // The envelope leaves 3 points free at the top and bottom of the plot, and its half height
    // never falls below 1.
    const float half = std::max(o.plot.height() / 2.0f - 3.0f, 1.0f);
    const std::vector<MeshShape> meshes = rig.h.shapes_of<MeshShape>();
    // Silence gives no mesh at all, not a flat one.
    if (row.share == 0.0f) {
      EXPECT_TRUE(meshes.empty());
      continue;
    }
    ASSERT_EQ(meshes.size(), 1u);
    float top = 1e9f;
    // Screen y grows downwards, so the smallest y is the highest point of the envelope.
    for (const tessix_ui::Vertex& v : meshes[0].vertices) top = std::min(top, v.pos.y);
    EXPECT_NEAR(o.plot.center().y - top, row.share * half, 1e-3f);
  }
}

TEST(WaveformPreview, ClicksAndDragsSeekWithTheFractionClamped) {
  WaveRig rig;
  rig.frame();
  const Rect plot = rig.out.plot;
  rig.h.click({plot.min.x + plot.width() * 0.25f, plot.center().y});
  EXPECT_TRUE(rig.frame().seek_requested);
  EXPECT_NEAR(rig.out.seek_fraction, 0.25f, 1e-4f);
  rig.h.pointer_press({plot.center().x, plot.center().y});
  rig.frame();
  // Well outside the plot both ways. The drag goes on although the pointer has left the widget,
  // and the fraction stops at 1.
  rig.h.pointer_move({plot.max.x + 50.0f, plot.center().y + 100.0f});
  EXPECT_EQ(rig.frame().seek_fraction, 1.0f);
  rig.h.pointer_release({plot.max.x + 50.0f, plot.center().y + 100.0f});
  // This frame handles the release, so the one after it is the first without a button down and
  // must not ask for a seek.
  rig.frame();
  EXPECT_FALSE(rig.frame().seek_requested);
}

TEST(TimelineKeyboardSeek, ArrowsStepByModifierAndHomeEndJump) {
  Harness h{HarnessOptions{.screen_size = {600.0f, 200.0f}}};
  std::vector<float> peaks(100, 0.5f);
  std::uint64_t position = 5000;
  std::optional<std::uint64_t> result;
  Rect strip;
  const auto frame = [&] {
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      const WaveformOutput o = waveform_preview_widget(WaveformPreview(Id::from_str("lorvi-waveform"), peaks), ui);
      strip = o.response.rect;
      result = timeline_keyboard_seek(o.response, ui, position, 60000);
      // The result is fed back as the next position, so the rows of the table build on each other.
      if (result) position = *result;
    });
  };
  frame();
  h.key_press(Key::ArrowRight);
  frame();
  EXPECT_FALSE(result.has_value());  // not focused yet
  // The click gives the strip the keyboard focus. The seek it asks for is not read here, so the
  // position is still 5000 when the first row starts.
  h.click(strip.center());
  frame();
  frame();
  struct Row {
    const char* name;
    Key key;
    Modifiers modifiers;
    std::optional<std::uint64_t> position;
  };
  // A plain arrow moves 10 ms, with Shift 1000 and with Alt 1: 5000, 5010, 4010, 4011. Ctrl gives
  // no result and leaves 4011 in place. At either end an arrow still returns the position, because
  // the key was handled even though nothing moved.
  const Row rows[] = {{"Right", Key::ArrowRight, {}, 5010},
                      {"Shift+Left", Key::ArrowLeft, Modifiers::with_shift(), 4010},
                      {"Alt+Right", Key::ArrowRight, Modifiers{.alt = true}, 4011},
                      {"Ctrl+Right is left alone", Key::ArrowRight, Modifiers::with_ctrl(), std::nullopt},
                      {"End", Key::End, {}, 60000},
                      {"Right at the end", Key::ArrowRight, {}, 60000},
                      {"Home", Key::Home, {}, 0},
                      {"Left at 0", Key::ArrowLeft, {}, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    h.key_press(row.key, row.modifiers);
    // Released before the frame runs, so that no key is still held when the next row begins.
    h.key_release(row.key, row.modifiers);
    frame();
    EXPECT_EQ(result, row.position);
  }
}

// ---- the fader ----

TEST(FaderRange, BoundsFractionsAndDrags) {
  // A range must be in order and have finite ends. Equal ends are allowed, as the cases with 2 and
  // 2 show.
  EXPECT_FALSE(FaderRange::make(1.0f, 0.0f).has_value());
  EXPECT_FALSE(FaderRange::make(std::nanf(""), 1.0f).has_value());
  EXPECT_FALSE(FaderRange::make(0.0f, std::numeric_limits<float>::infinity()).has_value());
  const FaderRange bipolar = *FaderRange::make(-1.0f, 1.0f);
  EXPECT_FLOAT_EQ(bipolar.zero_fraction(), 0.5f);
  // 0.25 is 1.25 above the lower end of a range 2 wide, and 1.25 / 2 = 0.625.
  EXPECT_FLOAT_EQ(bipolar.fraction(0.25f), 0.625f);
  const FaderRange unit = *FaderRange::make(0.0f, 1.0f);
  EXPECT_FLOAT_EQ(unit.zero_fraction(), 0.5f);
  // 0.5 + 0.75 is past the end and stops at 1. A drag that leaves the value where it was, or is
  // not a number, returns nothing, so the caller can tell it from a change.
  EXPECT_EQ(unit.value_from_drag(0.5f, 0.75), 1.0f);
  EXPECT_EQ(unit.value_from_drag(0.5f, 0.0), std::nullopt);
  EXPECT_EQ(unit.value_from_drag(0.5f, std::nan("")), std::nullopt);
  // A range with equal ends has no room to move, and its fraction is 0 instead of the result of
  // dividing by zero.
  EXPECT_EQ(FaderRange::make(2.0f, 2.0f)->value_from_drag(2.0f, 0.5), std::nullopt);
  EXPECT_EQ(FaderRange::make(2.0f, 2.0f)->fraction(2.0f), 0.0f);
  EXPECT_EQ(unit.clamp(std::numeric_limits<float>::infinity()), 1.0);
  EXPECT_EQ(unit.clamp(-std::numeric_limits<float>::infinity()), 0.0);
  // NaN has no place in the range and becomes the lower end, whereas clamp_position refuses it
  // altogether.
  EXPECT_EQ(FaderRange::make(0.5f, 1.0f)->clamp(std::nanf("")), 0.5);
  EXPECT_EQ(unit.clamp_position(1.5f), 1.0f);
  EXPECT_EQ(unit.clamp_position(std::nanf("")), std::nullopt);
  float stored = 0.0f;
  // 0 and -0 compare as equal, so a plain comparison would miss this change. The second call finds
  // -0 already stored and reports nothing.
  EXPECT_TRUE(FaderRange::set_if_changed(stored, true, -0.0f));  // the sign counts
  EXPECT_FALSE(FaderRange::set_if_changed(stored, true, -0.0f));
  // A false second argument blocks the write whatever the value is, and NaN is never stored.
  EXPECT_FALSE(FaderRange::set_if_changed(stored, false, 0.5f));
  EXPECT_FALSE(FaderRange::set_if_changed(stored, true, std::nanf("")));
  struct Row {
    float value;
    const char* text;
  };
  // At most two decimals, with trailing zeros left out: 12.3456 rounds to 12.35, and 10.50 is
  // shortened to 10.5.
  for (const Row row : {Row{0.15f, "15%"}, Row{0.0f, "0%"}, Row{0.5f, "50%"}, Row{1.0f, "100%"}, Row{0.123456f, "12.35%"},
                        Row{0.105f, "10.5%"}}) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(fader_percent_text(row.value), row.text);
  }
}

struct FaderRig {
  Harness h{HarnessOptions{.screen_size = {300.0f, 400.0f}}};
  std::string label = "Piano";
  float value = 0.5f;
  float default_value = 0.8f;
  FaderStripResult result;
  Rect track;
  FaderStripResult frame() {
    h.advance(1.0 / 60.0);
    h.step([&](Ui& ui) {
      FaderStrip s(Id::from_str("strip"), value);
      s.label = label;
      s.default_value = default_value;
      s.size(60.0f, 300.0f);
      // The strip works on the rig's own value, so a test sees the effect of a click or drag there
      // as soon as the frame is done.
      result = fader_strip(s, ui);
    });
    // The track: the 6-point column in the faint line colour.
    for (const RectShape& r : h.shapes_of<RectShape>()) {
      // Found by its shape, 6 points wide and more than 100 high, because the strip does not
      // report where the track is.
      if (std::abs(r.rect.width() - 6.0f) < 0.01f && r.rect.height() > 100.0f) track = r.rect;
    }
    return result;
  }
  // The area in which the pointer sets the value reaches 7 points beyond the track at both ends.
  // The tests need it to turn a value into a pointer position.
  Rect area() const { return Rect{{track.min.x, track.min.y - 7.0f}, {track.max.x, track.max.y + 7.0f}}; }
};

TEST(FaderStrip, ANameWiderThanTheStripIsShortenedAndShowsWholeInATooltip) {
  // Fixed advance: 6.9 points a character at 11.5 points; the 60-point
  // strip leaves 52 for the name (7 characters).
  struct Row {
    const char* label;
    const char* shown;
  };
  // "Accompagnement" has 14 letters and needs about 97 points. Seven characters take 48.3, so six
  // letters and the ellipsis fit into 52.
  for (const Row row : {Row{"Piano", "Piano"}, Row{"Accompagnement", "Accomp\u2026"}}) {
    SCOPED_TRACE(row.label);
    FaderRig rig;
    rig.label = row.label;
    rig.frame();
    std::optional<GalleyShape> name;
    for (const GalleyShape& g : rig.h.shapes_of<GalleyShape>()) {
      // Looks for the first three letters only, so the galley is found whether or not the name was
      // shortened.
      if (g.galley && g.galley->text.starts_with(std::string(row.shown).substr(0, 3))) name = g;
    }
    ASSERT_TRUE(name);
    EXPECT_EQ(name->galley->text, row.shown);
    EXPECT_LE(name->galley->width, 52.0f);
    rig.h.pointer_move(name->pos + Vec2{2.0f, 2.0f});
    rig.frame();
    // The pointer has to rest for a while before the tooltip opens, so a second passes between the
    // frame that notices it and the one that is checked.
    rig.h.advance(1.0);
    rig.frame();
    bool tooltip = false;
    for (const GalleyShape& g : rig.h.shapes_of<GalleyShape>()) tooltip = tooltip || (g.galley && g.galley->text == row.label && g.galley->text != row.shown);
    // A name that is shown whole needs no tooltip, so one is expected only where the two texts
    // differ.
    EXPECT_EQ(tooltip, std::string(row.label) != row.shown);
  }
}

TEST(FaderStrip, ClicksJumpShiftDragsAreFineAndDoubleClicksRestore) {
  FaderStrip sized(Id::from_str("s"), *std::make_unique<float>(0.0f));
  sized.size(30.0f, 60.0f);
  // Sizes that are too small are raised to 46 by 108. A width that is not a number leaves the old
  // width in place, and the height given with it still applies.
  EXPECT_EQ(sized.width, 46.0f);
  EXPECT_EQ(sized.height, 108.0f);
  sized.size(std::nanf(""), 200.0f);
  EXPECT_EQ(sized.width, 46.0f);
  EXPECT_EQ(sized.height, 200.0f);

  FaderRig rig;
  rig.frame();
  const Rect a = rig.area();
  // A quarter of the way down from the top, where the value is highest, so the click sets 1 - 0.25
  // = 0.75.
  rig.h.click({a.center().x, a.min.y + 0.25f * a.height()});
  EXPECT_TRUE(rig.frame().value_changed);
  EXPECT_FLOAT_EQ(rig.value, 0.75f);
  // Shift drag over the full height: a quarter of the range.
  rig.h.key_press(Key::F12, Modifiers::with_shift());
  rig.frame();
  // With Shift held, the press itself must not move the value to the pointer. A jump to this spot
  // near the top would leave the final value well above 0.5.
  rig.h.pointer_press({a.center().x, a.min.y + 10.0f});
  bool began = rig.frame().drag_began;
  for (int i = 1; i <= 4; ++i) {
    rig.h.pointer_move({a.center().x, a.min.y + 10.0f + a.height() * static_cast<float>(i) / 4.0f});
    // The start is collected over several frames, as the press alone need not count as the
    // beginning of a drag.
    began = rig.frame().drag_began || began;
  }
  rig.h.pointer_release({a.center().x, a.min.y + 10.0f + a.height()});
  EXPECT_TRUE(rig.frame().drag_ended);
  EXPECT_TRUE(began);
  // The full height moves the value by a quarter of the range, so 0.75 goes down to 0.5.
  EXPECT_NEAR(rig.value, 0.5f, 0.011f);
  rig.h.key_release(Key::F12);
  rig.frame();
  // A double click restores the default; within 1e-4 of it is no change.
  struct Row {
    const char* name;
    float default_value;
    bool changed;
    float value;
  };
  // 0.50005 is only 0.00005 away from 0.5, inside the tolerance, so the strip reports no change
  // and keeps the old value.
  for (const Row row : {Row{"far", 0.8f, true, 0.8f}, Row{"within 1e-4", 0.50005f, false, 0.5f}}) {
    SCOPED_TRACE(row.name);
    rig.default_value = row.default_value;
    rig.value = 0.5f;
    // A second passes so that the first click here is not joined with the last one of the row
    // before into a double click.
    rig.h.advance(1.0);
    rig.frame();
    rig.h.click(a.center());  // the first click lands on 0.5 itself
    EXPECT_FALSE(rig.frame().value_changed);
    // Short enough for the two clicks to count as a double click.
    rig.h.advance(0.1);
    rig.h.click(a.center());
    EXPECT_EQ(rig.frame().value_changed, row.changed);
    EXPECT_FLOAT_EQ(rig.value, row.value);
  }
}

}  // namespace
}  // namespace tessix_studio_kit
