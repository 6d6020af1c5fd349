// Text layout figures: 2,000 button-sized labels measured once a frame, the
// way widgets measure their texts, beside Dear ImGui's CalcTextSize on the
// same labels in the same face (DejaVu Sans, 14 points).
//
//   TextCachedGalleys      every label through Fonts::layout_no_wrap with all
//                          galleys cached (a steady frame)
//   TextImGuiCalcTextSize  ImGui::CalcTextSize on every label, inside a frame
//   TextShapedFirstFrame   the first frame: every label shaped and its glyphs
//                          rasterised (a fresh Fonts each iteration)
//   TextFixedAdvance       the headless harness's text mode, cached
//
// The goal: cached galleys take at most 2x CalcTextSize's time (ImGui only
// sums advances; no shaping, fallback or galley is involved there).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "font_core/embedded_fonts.hpp"
#include "tessix_ui/text/fonts.hpp"

namespace {

constexpr int label_count = 2000;
constexpr float font_size = 14.0f;

const std::vector<std::string>& labels() {
    static const std::vector<std::string> texts = [] {
        const char* words[] = {"Open", "Save", "Export", "Recent", "Transcribe", "Separate", "Quantize",
                               "Staff split", "Tempo", "Key", "Undo", "Redo", "Play", "Loop", "Mixer"};
        std::vector<std::string> out;
        for (int i = 0; i < label_count; ++i) {
            out.push_back(std::string(words[i % 15]) + " " + std::to_string(i) + (i % 3 == 0 ? " settings" : ""));
        }
        return out;
    }();
    return texts;
}

// Steady frames: every label measured once a frame, all galleys cached.
void measure_cached_frames(benchmark::State& state, tessix_ui::Fonts& fonts) {
    const auto font = tessix_ui::FontId::proportional(font_size);
    for (const std::string& label : labels()) {
        (void)fonts.layout_no_wrap(label, font);
    }
    for (auto _ : state) {
        fonts.begin_frame();
        float total = 0.0f;
        for (const std::string& label : labels()) {
            total += fonts.layout_no_wrap(label, font)->width;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * label_count);
}

void TextCachedGalleys(benchmark::State& state) { measure_cached_frames(state, *tessix_ui::Fonts::shaped()); }
BENCHMARK(TextCachedGalleys)->Unit(benchmark::kMicrosecond);

void TextImGuiCalcTextSize(benchmark::State& state) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    const auto bytes = font_core::dejavu_sans_font_data();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;  // the bytes are static
    io.Fonts->AddFontFromMemoryTTF(const_cast<std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                                   font_size, &config);
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
    io.DisplaySize = ImVec2(1440.0f, 900.0f);
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = nullptr;
    for (auto _ : state) {
        ImGui::NewFrame();
        float total = 0.0f;
        for (const std::string& label : labels()) {
            total += ImGui::CalcTextSize(label.data(), label.data() + label.size()).x;
        }
        benchmark::DoNotOptimize(total);
        ImGui::EndFrame();
    }
    ImGui::DestroyContext();
    state.SetItemsProcessed(state.iterations() * label_count);
}
BENCHMARK(TextImGuiCalcTextSize)->Unit(benchmark::kMicrosecond);

void TextShapedFirstFrame(benchmark::State& state) {
    const auto font = tessix_ui::FontId::proportional(font_size);
    for (auto _ : state) {
        auto fonts = tessix_ui::Fonts::shaped();
        float total = 0.0f;
        for (const std::string& label : labels()) {
            total += fonts->layout_no_wrap(label, font)->width;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * label_count);
}
BENCHMARK(TextShapedFirstFrame)->Unit(benchmark::kMillisecond);

void TextFixedAdvance(benchmark::State& state) { measure_cached_frames(state, *tessix_ui::Fonts::fixed_advance()); }
BENCHMARK(TextFixedAdvance)->Unit(benchmark::kMicrosecond);

}  // namespace
