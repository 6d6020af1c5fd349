// The piano roll's note index over the project limit: 120,000 notes of a
// 30-minute piece (pitches 21..108, in project order: by start, pitch, id).
//   BM_RollWindowIndexed  notes_in over a 10-second, two-octave window near
//                         the end, through the content index;
//   BM_RollWindowPlain    the same window over the plain sequence (a full
//                         scan): the reference (goal: indexed >= 20x faster);
//   BM_RollFrameQueries   one frame's queries: the painting window, a hit
//                         test, the velocity lane's window and is_dense
//                         (goal: under 0.5 ms);
//   BM_RollBuildContent   building the content from the notes (goal: under
//                         10 ms).
//   BM_RollFrameZoomed    one whole roll frame (toolbar, ruler, grid with its
//                         painting, velocity lane in velocity colours) into
//                         the headless harness's recording painter, zoomed
//                         to 10 s near the end (goal: under 1 ms);
//   BM_RollFrameMinute    the same over a minute in the middle (about 4,000
//                         notes in view, around the switch to dense drawing;
//                         goal: under 4 ms);
//   BM_RollFrameWholePiece the same with the whole piece in view: dense runs
//                         and 128-bit stem sets (goal: under 4 ms; the
//                         "shapes" counter must not grow with the notes, run
//                         at 30,000 and 120,000 notes);
//   BM_RollFrameWholePiecePlaying the whole piece while it plays (goal:
//                         under 4 ms; what a frame keeps for the next);
//   BM_RollFrameWholePieceEdited the whole piece with a new content every
//                         frame, as after an edit: nothing kept is used;
//   BM_RollNoteLayer      the note layer alone over the whole piece, dense
//                         (1) against one rectangle per note (0); "runs"
//                         counts the dense run rectangles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <random>
#include <span>
#include <vector>

#include "tessix_kit/theme/theme.hpp"
#include "tessix_studio_kit/piano_roll/content.hpp"
#include "tessix_studio_kit/piano_roll/gestures.hpp"
#include "tessix_studio_kit/piano_roll/paint.hpp"
#include "tessix_studio_kit/piano_roll/widget.hpp"
#include "tessix_ui_harness/harness.hpp"

namespace {

using namespace tessix_studio_kit;

constexpr std::size_t kRollNotes = 120000;
constexpr double kRollSeconds = 1800.0;

const std::vector<RollNote>& roll_piece() {
  static const std::vector<RollNote> notes = [] {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> at(0.0, kRollSeconds);
    std::exponential_distribution<double> len(4.0);
    std::uniform_int_distribution<int> pitch(21, 108);
    std::uniform_int_distribution<int> velocity(20, 120);
    std::vector<RollNote> out(kRollNotes);
    for (std::size_t i = 0; i < kRollNotes; ++i) {
      RollNote& n = out[i];
      n.id = i + 1;
      n.start = at(rng);
      n.end = n.start + 0.03 + len(rng);
      n.pitch = static_cast<std::uint8_t>(pitch(rng));
      n.velocity = static_cast<std::uint8_t>(velocity(rng));
    }
    std::sort(out.begin(), out.end(), [](const RollNote& a, const RollNote& b) {
      if (a.start != b.start) return a.start < b.start;
      if (a.pitch != b.pitch) return a.pitch < b.pitch;
      return a.id < b.id;
    });
    return out;
  }();
  return notes;
}

const RollContent& roll_content() {
  static const RollContent content = [] {
    RollContent c;
    c.reserve(kRollNotes);
    for (const RollNote& n : roll_piece()) c.insert(n);
    return c;
  }();
  return content;
}

constexpr NoteWindow kEndWindow{1780.0, 1790.0, 48, 71};

void run_window(benchmark::State& state, const NoteSource& source) {
  std::size_t found = 0;
  for (auto _ : state) {
    for (const RollNote& n : source.notes_in(kEndWindow)) found += n.velocity;
    benchmark::DoNotOptimize(found);
  }
}

void BM_RollWindowIndexed(benchmark::State& state) { run_window(state, NoteSource(roll_content())); }
void BM_RollWindowPlain(benchmark::State& state) {
  run_window(state, NoteSource(std::span<const RollNote>(roll_piece())));
}

void BM_RollFrameQueries(benchmark::State& state) {
  const NoteSource source(roll_content());
  GridGeometry g;
  g.keys = {{0, 0}, {60, 1280}};
  g.grid = {{60, 0}, {1540, 1280}};
  g.window_start = 1780.0;
  g.window_width = 10.0;
  g.total = kRollSeconds;
  g.row_height = 10.0f;
  const NoteIdSet selected{1000, 1001, 1002};
  const RollSelection sel = RollSelection::many(selected);
  const DenseRaster raster = dense_raster(g, 1.0f);
  std::size_t sum = 0;
  for (auto _ : state) {
    for (const RollNote& n : source.notes_in({1780.0, 1790.0, 36, 84})) sum += n.pitch;  // painting
    const std::optional<NoteHit> hit = hit_test_note(source, sel, g, std::nullopt, kSelectTool, 800.0f, 645.0f);
    for (const RollNote& n : source.notes_in({1780.0, 1790.0, 0, 127})) sum += n.velocity;  // lane
    const bool dense = source.is_dense({1780.0, 1790.0, 0, 127}, raster.columns);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(hit);
    benchmark::DoNotOptimize(dense);
  }
}

void BM_RollBuildContent(benchmark::State& state) {
  const std::vector<RollNote>& notes = roll_piece();
  for (auto _ : state) {
    RollContent c;
    c.reserve(notes.size());
    for (const RollNote& n : notes) c.insert(n);
    benchmark::DoNotOptimize(c.len());
  }
}

// The first n notes of the piece (in the same order) as a content.
const RollContent& roll_content_of(std::size_t n) {
  if (n >= kRollNotes) return roll_content();
  static std::vector<std::pair<std::size_t, std::unique_ptr<RollContent>>> cache;
  for (const auto& [count, c] : cache) {
    if (count == n) return *c;
  }
  auto c = std::make_unique<RollContent>();
  for (std::size_t i = 0; i < n; ++i) c->insert(roll_piece()[i]);
  cache.emplace_back(n, std::move(c));
  return *cache.back().second;
}

std::size_t shape_count(const tessix_ui_harness::Harness& h) {
  std::size_t n = 0;
  for (const tessix_ui::LayerShapes& l : h.output().layers) n += l.shapes.size();
  return n;
}

// Frames of the roll over `contents` (one a frame, in turn), the playhead
// moving `step` seconds a frame from `playhead`.
void run_roll_frames(benchmark::State& state, std::span<const RollContent* const> contents, float zoom, float scroll,
                     double playhead = 1785.0, double step = 0.0) {
  tessix_ui_harness::Harness h{tessix_ui_harness::HarnessOptions{.screen_size = {1600.0f, 1000.0f}}};
  PianoRollState roll_state;
  roll_state.zoom = zoom;
  roll_state.scroll = scroll;
  const NoteIdSet selected{1000, 1001, 1002};
  std::size_t turn = 0;
  const auto frame = [&] {
    h.advance(1.0 / 60.0);
    h.step([&](tessix_ui::Ui& ui) {
      PianoRoll roll(tessix_ui::Id::from_str("lorvi-roll"), NoteSource(*contents[turn++ % contents.size()]),
                     kRollSeconds);
      roll.selection = RollSelection::many(selected);
      roll.show_velocity_lane = true;
      roll.velocity_colors = true;
      roll.playhead = playhead;
      benchmark::DoNotOptimize(piano_roll_widget(roll, ui, roll_state));
    });
    playhead += step;
  };
  frame();
  frame();
  for (auto _ : state) frame();
  state.counters["shapes"] = static_cast<double>(shape_count(h));
}

void run_roll_frames(benchmark::State& state, const RollContent& content, float zoom, float scroll) {
  const RollContent* const one[] = {&content};
  run_roll_frames(state, one, zoom, scroll);
}

void BM_RollFrameZoomed(benchmark::State& state) { run_roll_frames(state, roll_content(), 180.0f, 0.99f); }
void BM_RollFrameMinute(benchmark::State& state) { run_roll_frames(state, roll_content(), 30.0f, 0.5f); }

void BM_RollFrameWholePiece(benchmark::State& state) {
  run_roll_frames(state, roll_content_of(static_cast<std::size_t>(state.range(0))), 1.0f, 0.0f);
}

// Playing from 10 minutes in at 1x: the frames keep the dense runs of the
// notes away from the playhead and walk only those near it, and walk every
// note again each time the playhead leaves what was kept.
void BM_RollFrameWholePiecePlaying(benchmark::State& state) {
  const RollContent* const one[] = {&roll_content()};
  run_roll_frames(state, one, 1.0f, 0.0f, 600.0, 1.0 / 60.0);
}

// Every frame after an edit (here: two contents of the same notes, in turn)
// walks every note: the worst frame.
void BM_RollFrameWholePieceEdited(benchmark::State& state) {
  static const RollContent other = [] {
    RollContent c;
    c.reserve(kRollNotes);
    for (const RollNote& n : roll_piece()) c.insert(n);
    return c;
  }();
  const RollContent* const two[] = {&roll_content(), &other};
  run_roll_frames(state, two, 1.0f, 0.0f);
}

void BM_RollNoteLayer(benchmark::State& state) {
  const NoteSource source(roll_content());
  GridGeometry g;
  g.keys = {{0, 0}, {60, 1280}};
  g.grid = {{60, 0}, {1540, 1280}};
  g.window_width = kRollSeconds;
  g.total = kRollSeconds;
  g.row_height = 10.0f;
  const std::optional<DenseRaster> dense =
      state.range(0) != 0 ? std::optional<DenseRaster>(dense_raster(g, 1.0f)) : std::nullopt;
  tessix_ui_harness::Harness h{tessix_ui_harness::HarnessOptions{.screen_size = {1600.0f, 1300.0f}}};
  NoteLayerStats stats;
  for (auto _ : state) {
    h.step([&](tessix_ui::Ui& ui) {
      stats = paint_note_layer(NoteLayerInput{source}, ui.painter(), tessix_kit::theme_for_ui(ui), g, dense, GestureOutput{});
      benchmark::DoNotOptimize(stats);
    });
  }
  state.counters["shapes"] = static_cast<double>(shape_count(h));
  state.counters["runs"] = static_cast<double>(stats.dense_runs);
}

}  // namespace

BENCHMARK(BM_RollFrameZoomed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollFrameMinute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollFrameWholePiece)->Arg(30000)->Arg(120000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollFrameWholePiecePlaying)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollFrameWholePieceEdited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollNoteLayer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollWindowIndexed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RollWindowPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RollFrameQueries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RollBuildContent)->Unit(benchmark::kMillisecond);
