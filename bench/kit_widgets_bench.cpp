// The gallery's busiest frame of kit widgets beside Dear ImGui 1.86 drawing
// the same in the same program, both headless: a menu bar with a File menu
// of 20 rows, a select over 250 voices with a filter, 30 buttons, 10 text
// fields and 5 progress bars, recorded and tessellated (ours through the
// multi-pass driver with real fonts, then the tessellator; ImGui's NewFrame
// to Render). Only one popup is open at a time, so the frame comes in two
// states: "menu" (File open with its submenu) and "select" (the select's
// popup open, filtered by "voice" to 200 options).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <array>
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "tessix_kit/theme/theme.hpp"
#include "tessix_ui_harness/harness.hpp"
#include "tessix_ui_sdl/tessellator.hpp"
#include "widgets_page.hpp"

namespace {

using namespace tessix_ui;

constexpr float kWidth = 1280.0f;
constexpr float kHeight = 720.0f;

enum class BusiestPopup : int { Menu = 0, Select = 1 };

void BM_KitWidgetsBusiestFrame(benchmark::State& state) {
  const auto popup = static_cast<BusiestPopup>(state.range(0));
  tessix_ui_harness::HarnessOptions options;
  options.screen_size = {kWidth, kHeight};
  options.text = tessix_ui_harness::TextMode::RealFonts;
  tessix_ui_harness::Harness h(options);
  tessix_gallery::WidgetsPageState page;
  tessix_gallery::WidgetsMenuRects rects;
  const auto frame = [&](Ui& ui) {
    tessix_kit::apply_theme(tessix_kit::KitTheme::dark_palette(), ui.ctx());
    rects = tessix_gallery::widgets_busiest_part(ui, page);
  };
  h.step(frame);
  if (popup == BusiestPopup::Menu) {
    // Open File with a click, then rest the pointer on the submenu row.
    h.click(rects.heading.center());
    (void)h.run_until_idle(frame, 5);
    h.pointer_move(rects.submenu_row.center());
    (void)h.run_until_idle(frame, 5);
  } else {
    // Open the select and type the filter into its focused search field.
    h.click(rects.select_field.center());
    (void)h.run_until_idle(frame, 5);
    h.type_text("voice");
    (void)h.run_until_idle(frame, 5);
    if (page.voice_filter != "voice") {
      state.SkipWithError("the select's filter did not take the typed text");
      return;
    }
  }
  tessix_ui_sdl::Tessellator t;
  const tessix_ui_sdl::AtlasView atlas{1024, 1024, AtlasRect{0, 0, 1, 1}, 0, 1};
  for (auto _ : state) {
    h.advance(1.0 / 60.0);
    const FullOutput& out = h.step(frame);
    t.begin(Rect::from_min_size({0, 0}, {kWidth, kHeight}), atlas, 1.0f);
    t.add_layers(out.layers);
    benchmark::DoNotOptimize(t.draw_list().VtxBuffer.Size);
  }
  state.counters["layers"] = static_cast<double>(h.output().layers.size());
  state.counters["passes"] = h.passes();
  state.counters["vertices"] = t.draw_list().VtxBuffer.Size;
}
BENCHMARK(BM_KitWidgetsBusiestFrame)->ArgName("select_open")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Whether `label` holds `needle` (lower-case ASCII) ignoring ASCII case.
bool imgui_bench_contains_folded(const std::string& label, const char* needle) {
  std::string folded = label;
  for (char& c : folded) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return folded.find(needle) != std::string::npos;
}

struct ImGuiWidgetsFrame {
  std::array<std::array<char, 64>, 10> fields{};
  std::array<char, 64> voice_filter{};
  const std::vector<std::string>& voices = tessix_gallery::widgets_voice_labels();
  int voice = 0;
  int shown_voices = 0;
  ImVec2 heading{};
  ImVec2 submenu{};
  ImVec2 combo{};

  void draw() {
    ImGui::NewFrame();
    if (ImGui::BeginMainMenuBar()) {
      const bool file_open = ImGui::BeginMenu("File");
      heading = ImGui::GetItemRectMin();
      if (file_open) {
        for (int i = 0; i < 20; ++i) {
          const std::string label = "Menu row " + std::to_string(i + 1);
          if (i == 5) {
            const bool sub_open = ImGui::BeginMenu(label.c_str());
            submenu = ImGui::GetItemRectMin();
            if (sub_open) {
              for (int j = 0; j < 8; ++j) ImGui::MenuItem(("Recent file " + std::to_string(j + 1)).c_str());
              ImGui::EndMenu();
            }
          } else {
            ImGui::MenuItem(label.c_str(), i % 4 == 0 ? "Ctrl+A" : nullptr, i == 3, i != 9);
          }
        }
        ImGui::EndMenu();
      }
      if (ImGui::BeginMenu("Edit")) {
        ImGui::MenuItem("Undo");
        ImGui::EndMenu();
      }
      if (ImGui::BeginMenu("View", false)) ImGui::EndMenu();
      ImGui::EndMainMenuBar();
    }
    ImGui::SetNextWindowPos({0, 30});
    ImGui::SetNextWindowSize({kWidth, kHeight - 30});
    ImGui::Begin("widgets", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::SetNextItemWidth(220);
    ImGui::SetNextWindowSizeConstraints({0, 0}, {FLT_MAX, 300});
    const bool combo_open = ImGui::BeginCombo("##voice", voices[static_cast<std::size_t>(voice)].c_str());
    if (!combo_open) combo = ImGui::GetItemRectMin();
    if (combo_open) {
      ImGui::InputTextWithHint("##filter", "Filter voices", voice_filter.data(), voice_filter.size());
      ImGui::Separator();
      shown_voices = 0;
      for (std::size_t i = 0; i < voices.size(); ++i) {
        if (voice_filter[0] != '\0' && !imgui_bench_contains_folded(voices[i], voice_filter.data())) continue;
        ++shown_voices;
        if (ImGui::Selectable(voices[i].c_str(), static_cast<int>(i) == voice)) voice = static_cast<int>(i);
      }
      ImGui::EndCombo();
    }
    for (int i = 0; i < 30; ++i) {
      ImGui::Button(("Button " + std::to_string(i + 1)).c_str());
      if (i % 10 != 9) ImGui::SameLine();
    }
    for (int i = 0; i < 10; ++i) {
      ImGui::SetNextItemWidth(180);
      ImGui::InputText(("##field" + std::to_string(i)).c_str(), fields[i].data(), fields[i].size(),
                       i == 9 ? ImGuiInputTextFlags_Password : 0);
      if (i % 5 != 4) ImGui::SameLine();
    }
    for (int i = 0; i < 5; ++i) ImGui::ProgressBar(0.2f * static_cast<float>(i) + 0.1f, {-1, 6});
    ImGui::End();
    ImGui::Render();
  }
};

void BM_ImGuiWidgetsBusiestFrame(benchmark::State& state) {
  const auto popup = static_cast<BusiestPopup>(state.range(0));
  ImGuiContext* context = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.DisplaySize = {kWidth, kHeight};
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  io.DeltaTime = 1.0f / 60.0f;
  ImGuiWidgetsFrame frame;
  frame.draw();
  if (popup == BusiestPopup::Menu) {
    // Press and release on File, then rest on the submenu's row.
    io.MousePos = {frame.heading.x + 8, frame.heading.y + 6};
    io.MouseDown[0] = true;
    frame.draw();
    io.MouseDown[0] = false;
    frame.draw();
    frame.draw();
    io.MousePos = {frame.submenu.x + 20, frame.submenu.y + 6};
  } else {
    // Press and release on the combo, its filter holding "voice".
    std::strcpy(frame.voice_filter.data(), "voice");
    io.MousePos = {frame.combo.x + 20, frame.combo.y + 6};
    io.MouseDown[0] = true;
    frame.draw();
    io.MouseDown[0] = false;
  }
  for (int i = 0; i < 30; ++i) frame.draw();
  if (popup == BusiestPopup::Select && frame.shown_voices != 200) {
    state.SkipWithError("the combo did not open on 200 filtered voices");
    ImGui::DestroyContext(context);
    return;
  }
  for (auto _ : state) {
    frame.draw();
    benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
  }
  state.counters["windows"] = ImGui::GetDrawData()->CmdListsCount;
  state.counters["vertices"] = ImGui::GetDrawData()->TotalVtxCount;
  ImGui::DestroyContext(context);
}
BENCHMARK(BM_ImGuiWidgetsBusiestFrame)->ArgName("select_open")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
