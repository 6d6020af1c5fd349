// The widget kit's figures:
// - all 230 icons at 16 points painted into a frame and tessellated into a
//   draw list, against the same icons' point lists drawn straight by Dear
//   ImGui 1.86 (`AddPolyline` for strokes, `AddConvexPolyFilled` for fills,
//   its own rectangles and circles) in the same program;
// - eliding 1,210 texts of the kit catalog's lengths to 80 points in real
//   fonts (Inter with the kit's families): with the galleys cached from the
//   frame before, and with every cache cleared first.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessix_kit/fonts/fonts.hpp"
#include "tessix_kit/icons/icons.hpp"
#include "tessix_kit/text/text.hpp"
#include "tessix_ui/ui.hpp"
#include "tessix_ui_sdl/tessellator.hpp"

namespace {

using namespace tessix_ui;

// Measures the cost of drawing the icon set and of eliding a fixed list of texts. Icons go from
// paint_all_icons through Context::run into the frame's layers, which either feed the Tessellator
// or are copied once into plain shapes that an ImDrawList replays, so both sides start from the
// same geometry. Separate benches time the painting and the tessellating alone, to show where the
// combined time goes. The text benches share one list and one elide loop and differ only in what
// happens to the font caches before each pass.
constexpr float kIconSide = 16.0f;
constexpr float kScreen = 800.0f;
const Color32 kInk = Color32::from_rgb(230, 232, 240);

// Lays the icons out 20 to a row in 24-point cells, which leaves 8 points between neighbours. Kind
// 45 is column 5, row 2, so its corner is at (5 * 24 + 4, 2 * 24 + 4) = (124, 52). With 230 icons
// the last row ends at y = 284, well inside the 800-point screen.
Rect icon_rect(int kind) {
  return Rect::from_min_size({static_cast<float>(kind % 20) * 24.0f + 4, static_cast<float>(kind / 20) * 24.0f + 4},
                             {kIconSide, kIconSide});
}

void paint_all_icons(const Context& c) {
  Ui ui = c.background_ui();
  for (int k = 0; k < tessix_kit::kIconCount; ++k)
    tessix_kit::paint_icon(static_cast<tessix_kit::IconKind>(k), ui.painter(), icon_rect(k), kInk);
}

const tessix_ui_sdl::AtlasView kAtlas{1024, 1024, AtlasRect{0, 0, 1, 1}, 0, 1};

void BM_KitIcons230PaintAndTessellate(benchmark::State& state) {
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {kScreen, kScreen});
  tessix_ui_sdl::Tessellator t;
  double time = 0;
  for (auto _ : state) {
    // The addition runs first, so the first frame is at 1/60 s and each later one a sixtieth
    // further on.
    raw.time = time += 1.0 / 60.0;
    const FullOutput out = ctx.run(raw, paint_all_icons);
    t.begin(Rect::from_min_size({0, 0}, {kScreen, kScreen}), kAtlas, 1.0f);
    t.add_layers(out.layers);
    benchmark::DoNotOptimize(t.draw_list().VtxBuffer.Size);
  }
  state.counters["vertices"] = t.draw_list().VtxBuffer.Size;
}
BENCHMARK(BM_KitIcons230PaintAndTessellate)->Unit(benchmark::kMicrosecond);

// The icons' shapes as ImGui draws them, captured once.
struct ImShape {
  enum Kind { stroke_open, stroke_closed, fill, rect_fill, rect_stroke, circle_fill, circle_stroke } kind;
  std::vector<ImVec2> points;
  // Opposite corners of a rectangle. A circle keeps its centre in a and does not use b; paths use
  // points instead of either.
  ImVec2 a, b;
  float radius = 0, width = 0;
  ImU32 color = 0;
};

// Paints one frame and turns its shapes, in painting order, into records that each map to one
// ImDrawList call. Because a record is one call, a fill that is not fully transparent decides the
// kind, and the stroke counts only without one.
std::vector<ImShape> captured_icons() {
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {kScreen, kScreen});
  const FullOutput out = ctx.run(raw, paint_all_icons);
  std::vector<ImShape> shapes;
  const auto col = [](Color32 c) { return IM_COL32(c.r, c.g, c.b, c.a); };
  for (const LayerShapes& l : out.layers) {
    for (const ClippedShape& c : l.shapes) {
      ImShape s{};
      if (const auto* p = std::get_if<PathShape>(&c.shape)) {
        for (Vec2 v : p->points) s.points.push_back({v.x, v.y});
        if (p->fill.a != 0) {
          s.kind = ImShape::fill;
          s.color = col(p->fill);
        } else {
          s.kind = p->closed ? ImShape::stroke_closed : ImShape::stroke_open;
          s.color = col(p->stroke.color);
          s.width = p->stroke.width;
        }
      } else if (const auto* r = std::get_if<RectShape>(&c.shape)) {
        s.a = {r->rect.min.x, r->rect.min.y};
        s.b = {r->rect.max.x, r->rect.max.y};
        // ImGui takes one radius for all the corners, so the north-west one stands for the four.
        s.radius = r->corner_radius.nw;
        s.kind = r->fill.a != 0 ? ImShape::rect_fill : ImShape::rect_stroke;
        s.color = col(r->fill.a != 0 ? r->fill : r->stroke.color);
        s.width = r->stroke.width;
      } else if (const auto* ci = std::get_if<CircleShape>(&c.shape)) {
        s.a = {ci->center.x, ci->center.y};
        s.radius = ci->radius;
        s.kind = ci->fill.a != 0 ? ImShape::circle_fill : ImShape::circle_stroke;
        s.color = col(ci->fill.a != 0 ? ci->fill : ci->stroke.color);
        s.width = ci->stroke.width;
      } else {
        // Shapes other than paths, rectangles and circles are left out; the "shapes" counter of
        // the replay tells how many were kept.
        continue;
      }
      shapes.push_back(std::move(s));
    }
  }
  return shapes;
}

// The shapes are captured before the loop, so only turning ready geometry into vertices is timed.
// That makes BM_KitIcons230TessellateOnly its closest counterpart, rather than the bench that also
// paints.
void BM_ImGuiIcons230PointLists(benchmark::State& state) {
  const std::vector<ImShape> shapes = captured_icons();
  ImDrawListSharedData shared;
  // There is no ImGui context here whose NewFrame would fill the shared data, so it is set by
  // hand. The white pixel is the centre of the first texel of a 1024-texel atlas, matching kAtlas.
  shared.TexUvWhitePixel = {0.5f / 1024, 0.5f / 1024};
  shared.CurveTessellationTol = 1.25f;
  // Fills the table of segment counts by radius that the circle calls below rely on when they pass
  // 0 segments or none.
  shared.SetCircleTessellationMaxError(0.3f);
  shared.ClipRectFullscreen = {0, 0, kScreen, kScreen};
  // _ResetForNewFrame copies these flags into the list, so they must be set before the loop.
  // Textured lines are left off, as they need line coordinates from a built font atlas. The vertex
  // offset flag lets a list with 16-bit indices go past 65,535 vertices.
  shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  ImDrawList list(&shared);
  for (auto _ : state) {
    // Empties the buffers but keeps their capacity, so later iterations rarely allocate. It also
    // clears the texture and clip stacks, which is why the two pushes below need no pops.
    list._ResetForNewFrame();
    // The list is never rendered, so any non-null handle will do.
    list.PushTextureID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    list.PushClipRect({0, 0}, {kScreen, kScreen});
    for (const ImShape& s : shapes) {
      const int n = static_cast<int>(s.points.size());
      switch (s.kind) {
        case ImShape::stroke_open: list.AddPolyline(s.points.data(), n, s.color, ImDrawFlags_None, s.width); break;
        case ImShape::stroke_closed: list.AddPolyline(s.points.data(), n, s.color, ImDrawFlags_Closed, s.width); break;
        case ImShape::fill: list.AddConvexPolyFilled(s.points.data(), n, s.color); break;
        case ImShape::rect_fill: list.AddRectFilled(s.a, s.b, s.color, s.radius); break;
        case ImShape::rect_stroke: list.AddRect(s.a, s.b, s.color, s.radius, 0, s.width); break;
        case ImShape::circle_fill: list.AddCircleFilled(s.a, s.radius, s.color); break;
        case ImShape::circle_stroke: list.AddCircle(s.a, s.radius, s.color, 0, s.width); break;
      }
    }
    benchmark::DoNotOptimize(list.VtxBuffer.Size);
  }
  state.counters["vertices"] = list.VtxBuffer.Size;
  state.counters["shapes"] = static_cast<double>(shapes.size());
}
BENCHMARK(BM_ImGuiIcons230PointLists)->Unit(benchmark::kMicrosecond);

// 1,210 texts of the catalog's kind: labels, menu rows, hints and dialog
// sentences from 3 to 90 characters, a few in Cyrillic and German.
const std::vector<std::string>& catalog_like_texts() {
  static const std::vector<std::string> texts = [] {
    const char* words[] = {"Open",    "recent",  "project", "Export", "score",  "as",        "MusicXML", "the",
                           "tempo",   "track",   "piano",   "roll",   "Zoom",   "selection", "to",       "fit",
                           "Einstellungen", "\u041d\u0430\u0441\u0442\u0440\u043e\u0439\u043a\u0438",
                           "Transpose", "by", "semitones", "Quantize", "notes", "grid", "metronome", "count-in"};
    // A fixed seed and plain remainders, rather than a standard distribution whose results differ
    // between libraries, give the same texts on every platform.
    std::mt19937 rng(44);
    std::vector<std::string> out;
    // Six of every ten texts get 1 to 3 words and the other four get 4 to 13, which makes 726
    // short and 484 long ones. The count of 1210 is repeated in the seconds_per_text counters and
    // must change with them.
    for (int i = 0; i < 1210; ++i) {
      // Mostly short labels, some sentences: lengths as a catalog has them.
      const int count = i % 10 < 6 ? 1 + static_cast<int>(rng() % 3) : 4 + static_cast<int>(rng() % 10);
      std::string t;
      for (int w = 0; w < count; ++w) {
        if (w) t += ' ';
        t += words[rng() % std::size(words)];
      }
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

std::unique_ptr<Fonts> kit_fonts() {
  FontDefinitions defs = FontDefinitions::defaults();
  tessix_kit::add_kit_fonts(defs, FontData{});
  return Fonts::shaped(std::move(defs));
}

// Lays out every text within 80 points and counts those that had to be shortened. The counter is
// overwritten on each pass, so it holds the count of one pass and not a sum.
void elide_all(Fonts& fonts, benchmark::State& state) {
  std::size_t elided = 0;
  for (const std::string& t : catalog_like_texts())
    elided += tessix_kit::layout_text_elided(fonts, t, FontId::proportional(13), 80).elided ? 1 : 0;
  benchmark::DoNotOptimize(elided);
  state.counters["elided"] = static_cast<double>(elided);
}

void BM_KitElide1210CachedFrame(benchmark::State& state) {
  auto fonts = kit_fonts();
  for (auto _ : state) {
    fonts->begin_frame();
    elide_all(*fonts, state);
  }
  // kIsRate divides the number of texts by the elapsed time and kInvert turns the result over.
  // 1,000 iterations in 2 s are 1,210,000 texts, or 605,000 per second, reported as about 1.65 us
  // per text.
  state.counters["seconds_per_text"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1210,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KitElide1210CachedFrame)->Unit(benchmark::kMicrosecond);

void BM_KitElide1210Cold(benchmark::State& state) {
  auto fonts = kit_fonts();
  // Flips between 1.0 and 1.001, so no two calls in a row pass the same density, while a change of
  // a tenth of a percent leaves the layout work almost the same.
  float ppp = 1.0f;
  for (auto _ : state) {
    // A change of the pixel density drops every cached galley and glyph.
    ppp = ppp == 1.0f ? 1.001f : 1.0f;
    fonts->set_pixels_per_point(ppp);
    elide_all(*fonts, state);
  }
  state.counters["seconds_per_text"] = benchmark::Counter(static_cast<double>(state.iterations()) * 1210,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_KitElide1210Cold)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The two halves of the kit's figure on their own: painting the shapes in a
// frame, and tessellating the frame's shapes.
void BM_KitIcons230PaintOnly(benchmark::State& state) {
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {kScreen, kScreen});
  double time = 0;
  for (auto _ : state) {
    raw.time = time += 1.0 / 60.0;
    const FullOutput out = ctx.run(raw, paint_all_icons);
    benchmark::DoNotOptimize(out.layers.size());
  }
}
BENCHMARK(BM_KitIcons230PaintOnly)->Unit(benchmark::kMicrosecond);

void BM_KitIcons230TessellateOnly(benchmark::State& state) {
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {kScreen, kScreen});
  // Painted once, outside the timing; out is const, so every iteration tessellates the same
  // layers.
  const FullOutput out = ctx.run(raw, paint_all_icons);
  tessix_ui_sdl::Tessellator t;
  for (auto _ : state) {
    t.begin(Rect::from_min_size({0, 0}, {kScreen, kScreen}), kAtlas, 1.0f);
    t.add_layers(out.layers);
    benchmark::DoNotOptimize(t.draw_list().VtxBuffer.Size);
  }
}
BENCHMARK(BM_KitIcons230TessellateOnly)->Unit(benchmark::kMicrosecond);
}  // namespace
