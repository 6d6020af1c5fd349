// The toolkit beside Dear ImGui 1.86 in the same program:
// - 2,000 labelled buttons laid out and recorded in one frame (ours through
//   the multi-pass driver, shaped text) against an ImGui frame of 2,000
//   `Button`s, both wrapped into rows of a 1920-point window;
// - 5,000 shapes (rounded fills, rounded outlines, circles, segments)
//   tessellated into a draw list against the same shapes as direct
//   `ImDrawList` calls.
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <vector>

#include "tessix_ui/text/fonts.hpp"
#include "tessix_ui/ui.hpp"
#include "tessix_ui_sdl/tessellator.hpp"

namespace {

using namespace tessix_ui;

constexpr int kButtons = 2000;
constexpr int kShapes = 5000;
constexpr float kWidth = 1920.0f;
constexpr float kHeight = 2400.0f;

// The list is built once, on the first call, and both button benchmarks read it. The numbers also
// keep ImGui's widget ids apart, because it derives them from the label.
const std::vector<std::string>& button_labels() {
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kButtons; ++i) out.push_back("Button " + std::to_string(i));
    return out;
  }();
  return labels;
}

void BM_TessixButtons(benchmark::State& state) {
  Context ctx;
  std::shared_ptr<Fonts> fonts(Fonts::shaped());
  ctx.set_fonts(fonts);
  RawInput raw;
  raw.screen_rect = Rect::from_min_size({0, 0}, {kWidth, kHeight});
  double t = 0.0;
  std::size_t shapes = 0;
  for (auto _ : state) {
    fonts->begin_frame();
    // The assignment groups from the right: t moves on first and raw.time gets the new value, so
    // the first frame is at 1/60 s and each later one 1/60 s further.
    raw.time = t += 1.0 / 60.0;
    // The callback captures nothing and only reads the labels, so the driver can run it more than
    // once for one frame without changing its input.
    const FullOutput out = ctx.run(raw, [](const Context& c) {
      Ui ui = c.background_ui();
      ui.horizontal_wrapped([](Ui& row) {
        for (const std::string& label : button_labels()) row.button(label);
      });
    });
    // Starting again from zero on each pass makes the counter report one frame's shapes, not the
    // sum over all iterations.
    shapes = 0;
    for (const LayerShapes& l : out.layers) shapes += l.shapes.size();
    benchmark::DoNotOptimize(shapes);
  }
  state.counters["shapes"] = static_cast<double>(shapes);
}
BENCHMARK(BM_TessixButtons)->Unit(benchmark::kMicrosecond);

void BM_ImGuiButtons(benchmark::State& state) {
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A null name keeps ImGui from reading or writing its settings file during the run.
  io.IniFilename = nullptr;
  io.DisplaySize = {kWidth, kHeight};
  // With ImGui's default 16-bit indices, vertices past 65,536 can be reached only through an
  // offset. The label text alone has about 18,900 visible glyphs of four vertices each, some
  // 75,000 in one window.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;  // as the OpenGL 3 renderer sets it
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // This call builds the font atlas, which NewFrame requires; the pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  for (auto _ : state) {
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({kWidth, kHeight});
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoDecoration);
    const ImGuiStyle& style = ImGui::GetStyle();
    // The content region is relative to the window, so the window position is added to get the
    // screen coordinates that GetItemRectMax returns.
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const std::vector<std::string>& labels = button_labels();
    for (std::size_t i = 0; i < labels.size(); ++i) {
      ImGui::Button(labels[i].c_str());
      // The wrapping of ImGui's own demo: stay on the row while the next fits.
      if (i + 1 < labels.size()) {
        const float last = ImGui::GetItemRectMax().x;
        // This is where the next button would end: spacing, text and padding on both sides. With
        // ImGui's default style, a row ending at 1800 and a 70-point text give 1800 + 8 + 70 + 8 =
        // 1886, below the right edge of 1912, so the button stays on the row.
        const float next = last + style.ItemSpacing.x + ImGui::CalcTextSize(labels[i + 1].c_str()).x +
                           style.FramePadding.x * 2;
        if (next < right) ImGui::SameLine();
      }
    }
    ImGui::End();
    // Render also ends the frame, and GetDrawData is valid only after it, until the next NewFrame.
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_ImGuiButtons)->Unit(benchmark::kMicrosecond);

// The same 5,000 shapes for both: a grid of rounded fills, rounded
// outlines, circles and segments.
struct BenchShape {
  // 0 is a rounded fill, 1 a rounded outline, 2 a circle and 3 a segment, which both switches take
  // as their default case. The two switches must agree, or the benchmarks draw different shapes.
  int kind;
  Rect rect;
};

std::vector<BenchShape> bench_shapes() {
  std::vector<BenchShape> out;
  for (int i = 0; i < kShapes; ++i) {
    // For i = 205 the cell is column 5, row 2, at (95, 38), and the kind is 1. The whole grid ends
    // at (1897, 947), inside the clip area of both benchmarks.
    const float x = static_cast<float>(i % 100) * 19.0f, y = static_cast<float>(i / 100) * 19.0f;
    out.push_back({i % 4, Rect::from_min_size({x, y}, {16, 16})});
  }
  return out;
}

void BM_TessixTessellate5000(benchmark::State& state) {
  std::vector<LayerShapes> layers(1);
  // The shapes are made before the loop, so the figure covers tessellation and not their
  // construction.
  for (const BenchShape& s : bench_shapes()) {
    Shape shape;
    const Color32 c{200, 120, 40, 255};
    switch (s.kind) {
      case 0: shape = RectShape{s.rect, CornerRadius::same(4), c, {}}; break;
      case 1: shape = RectShape{s.rect, CornerRadius::same(4), {}, {1, c}, StrokeKind::Middle}; break;
      case 2: shape = CircleShape{s.rect.center(), 8, c, {}}; break;
      default: shape = LineSegmentShape{s.rect.min, s.rect.max, {1, c}}; break;
    }
    layers[0].shapes.push_back({Rect::everything(), std::move(shape)});
  }
  tessix_ui_sdl::Tessellator t;
  const tessix_ui_sdl::AtlasView atlas{1024, 1024, AtlasRect{0, 0, 1, 1}, 0, 1};
  for (auto _ : state) {
    t.begin(Rect::from_min_size({0, 0}, {kWidth, kHeight}), atlas, 1.0f);
    t.add_layers(layers);
    benchmark::DoNotOptimize(t.draw_list().VtxBuffer.Size);
  }
  state.counters["vertices"] = t.draw_list().VtxBuffer.Size;
}
BENCHMARK(BM_TessixTessellate5000)->Unit(benchmark::kMicrosecond);

void BM_ImDrawListDirect5000(benchmark::State& state) {
  const std::vector<BenchShape> shapes = bench_shapes();
  ImDrawListSharedData shared;
  // This is the centre of the first texel of a 1024 by 1024 texture, the point ImGui samples for
  // untextured fills.
  shared.TexUvWhitePixel = {0.5f / 1024, 0.5f / 1024};
  shared.CurveTessellationTol = 1.25f;
  // Circles and rounded corners take their segment counts from a table by radius, and this call
  // fills it; the shared data starts out zeroed.
  shared.SetCircleTessellationMaxError(0.3f);
  shared.ClipRectFullscreen = {0, 0, kWidth, kHeight};
  // _ResetForNewFrame copies these flags into the list, so they must be set before the loop. The
  // flag for textured lines is left out, as it would need line coordinates that are not set here.
  shared.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  ImDrawList list(&shared);
  const ImU32 c = IM_COL32(200, 120, 40, 255);
  for (auto _ : state) {
    // The reset empties the buffers but keeps their memory, and it clears the texture and clip
    // stacks, which is why the two pushes below need no pops.
    list._ResetForNewFrame();
    list.PushTextureID(reinterpret_cast<ImTextureID>(std::uintptr_t{1}));
    list.PushClipRect({0, 0}, {kWidth, kHeight});
    for (const BenchShape& s : shapes) {
      const ImVec2 a{s.rect.min.x, s.rect.min.y}, b{s.rect.max.x, s.rect.max.y};
      switch (s.kind) {
        case 0: list.AddRectFilled(a, b, c, 4.0f); break;
        case 1: list.AddRect(a, b, c, 4.0f, 0, 1.0f); break;
        case 2: list.AddCircleFilled({(a.x + b.x) / 2, (a.y + b.y) / 2}, 8.0f, c); break;
        default: list.AddLine(a, b, c, 1.0f); break;
      }
    }
    benchmark::DoNotOptimize(list.VtxBuffer.Size);
  }
  state.counters["vertices"] = list.VtxBuffer.Size;
}
BENCHMARK(BM_ImDrawListDirect5000)->Unit(benchmark::kMicrosecond);

}  // namespace
